// Lines that begin an HTTP request end the connection unserved; lines that
// only look like one are ignored or served as before.
#include <gtest/gtest.h>

#include "tests/integration/lockstep_server.h"

namespace quarn {

namespace quarn_test {
namespace {

std::string refused_line(int slot) {
  return "socket_conn_handler: " + std::to_string(slot) +
         " HTTP request refused, connection closed";
}

class cross_protocol : public lockstep_server {
 protected:
  // Sends text and expects the connection closed unanswered, with the one
  // console line; the slot is then free for the next connection.
  // Succeeds when a new connection on slot 0 that sends text is closed and
  // the console reports the refusal.
  ::testing::AssertionResult refuses(const std::string& text) {
    std::unique_ptr<client> connection;
    if (::testing::AssertionResult connected = connects_on(0, connection); !connected) {
      return connected;
    }
    if (!connection->send(text)) return ::testing::AssertionFailure() << "send failed";
    if (!connection->closed_by_server()) return ::testing::AssertionFailure() << "still open";
    const std::optional<std::string> line = out().read_line();
    if (line != refused_line(0)) {
      return ::testing::AssertionFailure() << "console printed " << line.value_or("nothing");
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(cross_protocol, browser_post_is_refused_and_its_body_stores_nothing) {
  const std::string body = lines({"STORE INT64", "x", "1"});
  const std::string request =
      "POST /submit HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
      "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  EXPECT_TRUE(refuses(request));
  // The next console line is the next connection's: the refusal came once.
  std::unique_ptr<client> checker;
  ASSERT_TRUE(connects_on(0, checker));
  ASSERT_TRUE(checker->send(lines({"GET INT64", "x", "GET INFO", ".*"})));
  EXPECT_EQ(checker->receive_like("ERROR\nERROR\n"), "ERROR\nERROR\n");
}

// The unit tests of is_http_line cover which lines are HTTP lines; here a
// Host line, the other kind than the request line above, ends a connection.
TEST_F(cross_protocol, host_line_ends_the_connection) {
  EXPECT_TRUE(refuses(lines({"Host: 127.0.0.1:2020\r"}) + unmatched_request));
}

TEST_F(cross_protocol, line_that_only_resembles_http_is_ignored) {
  std::unique_ptr<client> connection;
  ASSERT_TRUE(connects_on(0, connection));
  ASSERT_TRUE(connection->send(lines({"GET / HTTP/2"})));
  EXPECT_EQ(out().read_line(), progress_line(0));
  ASSERT_TRUE(connection->send(lines({"STORE INT64", "x", "1", "GET INFO", "x"})));
  EXPECT_EQ(connection->receive_like("OK\nx\nINT64\nOK\n"), "OK\nx\nINT64\nOK\n");
}

TEST_F(cross_protocol, http_text_inside_an_exchange_is_data) {
  std::unique_ptr<client> connection;
  ASSERT_TRUE(connects_on(0, connection));
  ASSERT_TRUE(connection->send(lines({"STORE STRING", "Host: x", "GET / HTTP/1.1"})));
  EXPECT_EQ(connection->receive_like("OK\n"), "OK\n");
  ASSERT_TRUE(connection->send(lines({"GET STRING", "Host: x"})));
  EXPECT_EQ(connection->receive_like("GET / HTTP/1.1\n"), "GET / HTTP/1.1\n");
}

}  // namespace
}  // namespace quarn_test

}  // namespace quarn
