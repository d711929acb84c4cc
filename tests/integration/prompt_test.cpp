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

  // Succeeds when an interrupt makes the server print its prompt.
  ::testing::AssertionResult prompts_when_interrupted() {
    process().interrupt();
    if (out().read_until(prompt) == prompt) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no prompt";
  }

  // Writes text to the prompt; false when the process's input is gone.
  [[nodiscard]] bool answer(std::string_view text) { return process().write_input(text); }

  // Succeeds when the server prints the freed line last, exits with status
  // 0 and has closed the connection.
  ::testing::AssertionResult ended_normally() {
    const std::optional<std::string> rest = out().read_to_end();
    if (rest != freed_line) {
      return ::testing::AssertionFailure() << "printed " << rest.value_or("no end of output");
    }
    std::optional<exit_result> result = process().wait_exit();
    if (!result) return ::testing::AssertionFailure() << "still running";
    if (!result->exited || result->code != 0) {
      return ::testing::AssertionFailure()
             << (result->exited ? "exit status " : "killed by signal ") << result->code;
    }
    if (!connection_->closed_by_server()) {
      return ::testing::AssertionFailure() << "the connection is still open";
    }
    return ::testing::AssertionSuccess();
  }

  // Succeeds when the connection made before the prompt is still served
  // after it and the server runs on.
  ::testing::AssertionResult still_serving() {
    if (!connection_->send(unmatched_request)) {
      return ::testing::AssertionFailure() << "send failed";
    }
    const std::string reply = connection_->receive_like(unmatched_reply);
    if (reply != unmatched_reply) return ::testing::AssertionFailure() << "replied " << reply;
    const std::optional<std::string> line = out().read_line();
    if (line != running_line) {
      return ::testing::AssertionFailure() << "console printed " << line.value_or("nothing");
    }
    if (!process().running()) return ::testing::AssertionFailure() << "the server ended";
    return ::testing::AssertionSuccess();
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
    ASSERT_TRUE(server.prompts_when_interrupted());
    ASSERT_TRUE(server.answer(answer));
    EXPECT_TRUE(server.ended_normally());
  }
}

TEST(prompt, other_answer_lets_serving_go_on_and_the_next_interrupt_asks_again) {
  prompted_server server;
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(server.prompts_when_interrupted());
  ASSERT_TRUE(server.answer("n\n"));
  EXPECT_TRUE(server.still_serving());
  ASSERT_TRUE(server.prompts_when_interrupted());
  ASSERT_TRUE(server.answer("x\n"));
  EXPECT_TRUE(server.still_serving());
}

TEST(prompt, rest_of_an_answer_is_read_by_the_next_prompt) {
  prompted_server server;
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(server.prompts_when_interrupted());
  ASSERT_TRUE(server.answer("ny\n"));
  EXPECT_TRUE(server.still_serving());
  ASSERT_TRUE(server.prompts_when_interrupted());
  EXPECT_TRUE(server.ended_normally());
}

TEST(prompt, empty_lines_do_not_answer) {
  prompted_server server;
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(server.prompts_when_interrupted());
  ASSERT_TRUE(server.answer("\n\n"));
  EXPECT_TRUE(server.still_serving());
  // The prompt still waits: a "y" now, without a new interrupt, ends the process.
  ASSERT_TRUE(server.answer("y\n"));
  EXPECT_TRUE(server.ended_normally());
}

TEST(prompt, end_of_input_at_the_prompt_ends_the_process_with_status_0) {
  prompted_server server;
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(server.prompts_when_interrupted());
  server.process().close_input();
  EXPECT_TRUE(server.ended_normally());
}

}  // namespace
}  // namespace quarn_test

}  // namespace quarn
