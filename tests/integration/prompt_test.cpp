// The interrupt prompt of the real binary and the end of the process.
#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace quarn {

namespace quarn_test {
namespace {

constexpr char prompt[] = "\nexe: break,  exit now (y/n)? ";
constexpr char freed_line[] = "freed data store!\n";
const std::string running_line = progress_line(0);

// A server with one connection on slot 0, its console read up to date.
class prompted_server {
 public:
  prompted_server() : server_(start_serving()) {
    if (!server_.process) {
      return;
    }
    connection_ = client::connect(server_.port);
    if (connection_ && out().read_line() != running_line) {
      connection_.reset();
    }
  }

  bool ready() const { return connection_ != nullptr; }
  child_process& process() { return *server_.process; }
  stream_reader& out() { return server_.process->out(); }
  client& connection() { return *connection_; }

  void interrupt_and_expect_prompt() {
    process().interrupt();
    EXPECT_EQ(out().read_until(prompt), prompt);
  }

  // Writes text to the prompt; false when the process's input is gone.
  [[nodiscard]] bool answer(std::string_view text) { return process().write_input(text); }

  void expect_normal_end() {
    EXPECT_EQ(out().read_to_end(), freed_line);
    std::optional<exit_result> result = process().wait_exit();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->exited);
    EXPECT_EQ(result->code, 0);
    EXPECT_TRUE(connection_->closed_by_server());
  }

  // The connection made before the prompt is still served after it.
  void expect_serving() {
    ASSERT_TRUE(connection_->send(unmatched_request));
    EXPECT_EQ(connection_->receive_like(unmatched_reply), unmatched_reply);
    EXPECT_EQ(out().read_line(), running_line);
    EXPECT_TRUE(process().running());
  }

 private:
  started_server server_;
  std::unique_ptr<client> connection_;
};

TEST(prompt, answer_beginning_with_y_ends_the_process_with_status_0) {
  const char* const answers[] = {"y\n", "Y\n", "yes\n", "  \n\n Yo\n"};
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    prompted_server server;
    ASSERT_TRUE(server.ready());
    server.interrupt_and_expect_prompt();
    ASSERT_TRUE(server.answer(answer));
    server.expect_normal_end();
  }
}

TEST(prompt, other_answer_lets_serving_go_on_and_the_next_interrupt_asks_again) {
  prompted_server server;
  ASSERT_TRUE(server.ready());
  server.interrupt_and_expect_prompt();
  ASSERT_TRUE(server.answer("n\n"));
  server.expect_serving();
  server.interrupt_and_expect_prompt();
  ASSERT_TRUE(server.answer("x\n"));
  server.expect_serving();
}

TEST(prompt, rest_of_an_answer_is_read_by_the_next_prompt) {
  prompted_server server;
  ASSERT_TRUE(server.ready());
  server.interrupt_and_expect_prompt();
  ASSERT_TRUE(server.answer("ny\n"));
  server.expect_serving();
  server.interrupt_and_expect_prompt();
  server.expect_normal_end();
}

TEST(prompt, empty_lines_do_not_answer) {
  prompted_server server;
  ASSERT_TRUE(server.ready());
  server.interrupt_and_expect_prompt();
  ASSERT_TRUE(server.answer("\n\n"));
  server.expect_serving();
  // The prompt still waits: a "y" now, without a new interrupt, ends the process.
  ASSERT_TRUE(server.answer("y\n"));
  server.expect_normal_end();
}

TEST(prompt, end_of_input_at_the_prompt_ends_the_process_with_status_0) {
  prompted_server server;
  ASSERT_TRUE(server.ready());
  server.interrupt_and_expect_prompt();
  server.process().close_input();
  server.expect_normal_end();
}

}  // namespace
}  // namespace quarn_test

}  // namespace quarn
