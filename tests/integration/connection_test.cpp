// Slots, the command loop and the ways a connection ends, against the real
// binary.
#include <gtest/gtest.h>

#include "tests/integration/lockstep_server.h"

namespace quarn {

namespace quarn_test {
namespace {

using connection_test = lockstep_server;

TEST_F(connection_test, eleventh_client_is_closed_unserved) {
  std::vector<std::unique_ptr<client>> clients;
  for (int slot = 0; slot < slot_count; ++slot) {
    ASSERT_TRUE(connects_on(slot, clients.emplace_back()));
  }
  auto eleventh = client::connect(port());
  ASSERT_TRUE(eleventh);
  EXPECT_TRUE(eleventh->closed_by_server());

  ASSERT_TRUE(clients[3]->send(lines({"LOGOUT"})));
  ASSERT_TRUE(clients[3]->closed_by_server());
  // No progress line for the eleventh came before the logout's line.
  EXPECT_EQ(out().read_line(), "> LOGOUT: OK");
  std::unique_ptr<client> next;
  ASSERT_TRUE(connects_on(3, next));
  for (auto& connection : clients) {
    if (connection != clients[3]) {
      ASSERT_TRUE(connection->send(unmatched_request));
      EXPECT_EQ(connection->receive_like(unmatched_reply), unmatched_reply);
    }
  }
}

TEST_F(connection_test, freed_slot_goes_to_the_next_connection_then_the_lowest_free) {
  std::unique_ptr<client> first, second, third, fourth, fifth;
  ASSERT_TRUE(connects_on(0, first));
  ASSERT_TRUE(connects_on(1, second));
  ASSERT_TRUE(connects_on(2, third));
  second->finish_sending();
  ASSERT_TRUE(second->closed_by_server());
  EXPECT_EQ(err().read_line(), "read command string: connection closed by peer");
  EXPECT_EQ(out().read_line(), read_failed_line);
  ASSERT_TRUE(connects_on(1, fourth));
  ASSERT_TRUE(connects_on(3, fifth));
}

TEST_F(connection_test, all_ten_slots_are_free_again_after_their_connections_end) {
  std::vector<std::unique_ptr<client>> clients;
  for (int slot = 0; slot < slot_count; ++slot) {
    ASSERT_TRUE(connects_on(slot, clients.emplace_back()));
  }
  // Even slots log out, odd ones close their side, in reverse order.
  for (int slot = slot_count - 1; slot >= 0; --slot) {
    if (slot % 2 == 0) {
      ASSERT_TRUE(clients[slot]->send(lines({"LOGOUT"})));
    } else {
      clients[slot]->finish_sending();
    }
    ASSERT_TRUE(clients[slot]->closed_by_server());
  }
  clients.clear();
  for (int slot = 0; slot < slot_count; ++slot) {
    clients.push_back(client::connect(port()));
    ASSERT_TRUE(clients.back());
    ASSERT_TRUE(out().skip_to_line(progress_line(slot)));
  }
}

TEST_F(connection_test, logout_sends_nothing_and_frees_the_slot) {
  std::unique_ptr<client> connection;
  ASSERT_TRUE(connects_on(0, connection));
  ASSERT_TRUE(connection->send(lines({"LOGOUT"})));
  EXPECT_TRUE(connection->closed_by_server());
  EXPECT_EQ(out().read_line(), "> LOGOUT: OK");
  std::unique_ptr<client> next;
  ASSERT_TRUE(connects_on(0, next));
}

// Bytes that came after the logout in the same burst are dropped with the
// connection: the next client of the slot is served from its own first line.
TEST_F(connection_test, bytes_sent_after_logout_never_reach_the_next_client_of_the_slot) {
  std::unique_ptr<client> leaving;
  ASSERT_TRUE(connects_on(0, leaving));
  ASSERT_TRUE(leaving->send(lines({"LOGOUT", "STORE INT64", "left", "1"})));
  EXPECT_TRUE(leaving->closed_by_server());
  EXPECT_EQ(out().read_line(), "> LOGOUT: OK");
  std::unique_ptr<client> next;
  ASSERT_TRUE(connects_on(0, next));
  ASSERT_TRUE(next->send(unmatched_request));
  EXPECT_EQ(next->receive_like(unmatched_reply), unmatched_reply);
  EXPECT_EQ(out().read_line(), progress_line(0));
}

// The unit tests of find_exchange cover which lines name a command; here one
// that does not, with the carriage return a client may send, is passed over.
TEST_F(connection_test, unrecognised_line_is_ignored_without_a_reply) {
  std::unique_ptr<client> connection;
  ASSERT_TRUE(connects_on(0, connection));
  ASSERT_TRUE(connection->send(lines({"STORE INT64\r"})));
  EXPECT_EQ(out().read_line(), progress_line(0));
  ASSERT_TRUE(connection->send(unmatched_request));
  EXPECT_EQ(connection->receive_like(unmatched_reply), unmatched_reply);
}

TEST_F(connection_test, lines_after_an_unrecognised_command_are_read_as_commands) {
  std::unique_ptr<client> connection;
  ASSERT_TRUE(connects_on(0, connection));
  ASSERT_TRUE(connection->send(lines({"STORE INT64 ", "count", "LOGOUT"})));
  EXPECT_TRUE(connection->closed_by_server());
  EXPECT_EQ(out().read_line(), progress_line(0));
  EXPECT_EQ(out().read_line(), progress_line(0));
  EXPECT_EQ(out().read_line(), "> LOGOUT: OK");
}

TEST_F(connection_test, command_line_of_1023_characters_is_read_whole_and_ignored) {
  std::unique_ptr<client> connection;
  ASSERT_TRUE(connects_on(0, connection));
  ASSERT_TRUE(connection->send(std::string(1023, 'C') + "\n" + unmatched_request));
  EXPECT_EQ(connection->receive_like(unmatched_reply), unmatched_reply);
  EXPECT_EQ(out().read_line(), progress_line(0));
}

TEST_F(connection_test, failed_command_line_read_ends_the_connection_and_frees_its_slot) {
  struct failure {
    const char* name;
    std::string sent;
    bool then_finish;
    const char* report;
  };
  const failure failures[] = {
      {"peer closes mid-line", "GET IN", true, "read command string: connection closed by peer"},
      {"peer closes between commands", "", true, "read command string: connection closed by peer"},
  };
  std::unique_ptr<client> connection;
  ASSERT_TRUE(connects_on(0, connection));
  for (const failure& f : failures) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(connection->send(f.sent));
    if (f.then_finish) {
      connection->finish_sending();
    }
    EXPECT_TRUE(connection->closed_by_server());
    EXPECT_EQ(err().read_line(), f.report);
    EXPECT_EQ(out().read_line(), read_failed_line);
    ASSERT_TRUE(connects_on(0, connection));
  }
}

TEST_F(connection_test, server_keeps_serving_after_a_client_resets_mid_reply) {
  // Far more replies than the client reads, so that the server's sends meet a
  // reset connection, which must not raise a signal in the server; and few
  // enough that their progress lines fit the console pipe, which this test
  // does not read, even when the server serves them all before the reset.
  constexpr int unread_requests = 1500;
  std::unique_ptr<client> leaving;
  ASSERT_TRUE(connects_on(0, leaving));
  ASSERT_TRUE(leaving->send(repeated(unmatched_request, unread_requests)));
  leaving->close_with_reset();
  std::optional<std::string> report = err().read_line();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->rfind("write command string: string: ", 0) == 0 ||
              report->rfind("read command string", 0) == 0)
      << *report;
  auto next = client::connect(port());
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->send(unmatched_request));
  EXPECT_EQ(next->receive_like(unmatched_reply), unmatched_reply);
  EXPECT_TRUE(process().running());
}

}  // namespace
}  // namespace quarn_test

}  // namespace quarn
