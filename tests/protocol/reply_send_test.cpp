// Every reply of the command loop leaves in one send. The connection runs over
// a socketpair of records (SOCK_SEQPACKET): each send of the server arrives
// as one record, so a reply sent in several sends shows as a first record that
// holds only part of it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "protocol/protocol.h"
#include "tests/support/text.h"

namespace quarn {

namespace {

constexpr int64_t table_size = 8;
constexpr timeval wait_limit{5, 0};

struct request_reply {
  std::string request;
  std::string reply;
};

// The client's end of a record socketpair whose other end owns a slot served
// by socket_conn_handler on a thread of its own.
class record_connection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(open_store_c(table_size), 0); }
  static void TearDownTestSuite() { close_store_c(); }

  void SetUp() override {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    client_ = ends[1];
    ASSERT_EQ(setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &wait_limit, sizeof wait_limit), 0);
    int slot;
    {
      mutex_lock lock(data_mutex);
      slot = claim_slot(static_cast<int16_t>(ends[0]));
    }
    ASSERT_GE(slot, 0);
    // The slot number travels by value in the thread's argument.
    void* slot_argument = reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
        static_cast<intptr_t>(slot));
    server_ = std::thread(socket_conn_handler, slot_argument);
  }

  void TearDown() override {
    // Closing the client's end ends the connection if LOGOUT has not.
    close(client_);
    if (server_.joinable()) server_.join();
  }

  bool send_record(const std::string& record) {
    return send(client_, record.data(), record.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(record.size());
  }

  // The next record, or "" when the connection ends or the wait limit passes.
  std::string receive_record() {
    char record[4096];
    const ssize_t got = recv(client_, record, sizeof record, 0);
    return got > 0 ? std::string(record, static_cast<size_t>(got)) : "";
  }

  int client_ = -1;
  std::thread server_;
};

}  // namespace

TEST_F(record_connection, each_reply_arrives_in_one_record) {
  const request_reply exchanges[] = {
      {"STORE INT64\ncount\n42\n", "OK\n"},
      {"STORE DOUBLE\nratio\n0.5\n", "OK\n"},
      {"STORE STRING\ngreeting\nhello world\n", "OK\n"},
      {"GET INT64\nco.*\n", "42\n"},
      {"GET DOUBLE\nrat.*\n", "0.5000000000\n"},
      {"GET STRING\ngreet.*\n", "hello world\n"},
      {"GET INFO\nr.*\n", "ratio\nDOUBLE\nOK\n"},
      {"GET INFO\ng.*\n", "greeting\nSTRING\nOK\n"},
      {"GET INFO\nnothing\n", "ERROR\n"},
      {"GET INT64\nratio\n", "ERROR\n"},
      {"REMOVE INT64\ncount\n", "42\n"},
      {"REMOVE STRING\ngreeting\n", "hello world\n"},
      {"REMOVE DOUBLE\nratio\n", "0.5000000000\n"},
      {"REMOVE DOUBLE\nratio\n", "ERROR\n"},
  };
  for (const request_reply& exchange : exchanges) {
    SCOPED_TRACE(exchange.request);
    ASSERT_TRUE(send_record(exchange.request));
    EXPECT_EQ(receive_record(), exchange.reply);
  }
  ASSERT_TRUE(send_record("LOGOUT\n"));
  EXPECT_EQ(receive_record(), "") << "LOGOUT sends nothing";
}

// Commands that arrive together are answered together; a reply whose next
// command is not all there yet leaves at once.
TEST_F(record_connection, replies_of_commands_sent_together_leave_in_one_record) {
  ASSERT_TRUE(send_record("STORE INT64\ncount\n42\n"));
  ASSERT_EQ(receive_record(), "OK\n");
  const request_reply exchanges[] = {
      {repeated("GET INT64\ncount\n", 16), repeated("42\n", 16)},
      {"GET INFO\ncount\nGET INT64\nnothing\nREMOVE INT64\ncount\n",
       "count\nINT64\nOK\nERROR\n42\n"},
      {"GET INFO\nnothing\nGET IN", "ERROR\n"},
      {"T64\nnothing\n", "ERROR\n"},
  };
  for (const request_reply& exchange : exchanges) {
    SCOPED_TRACE(exchange.request);
    ASSERT_TRUE(send_record(exchange.request));
    EXPECT_EQ(receive_record(), exchange.reply);
  }
}

// An integer comes back as "%lli" prints it, for the extremes and for values
// drawn at random over every width.
TEST_F(record_connection, integer_replies_read_as_printf_prints_them) {
  std::vector<int64_t> values = {0, 1, -1, 9, 10, -10, INT64_MAX, INT64_MIN, INT64_MIN + 1};
  std::mt19937_64 random(19);
  for (int n = 0; n < 300; ++n) {
    values.push_back(static_cast<int64_t>(random() >> (random() % 64)) * (n % 2 == 0 ? 1 : -1));
  }
  for (int64_t value : values) {
    char printed[32];
    snprintf(printed, sizeof printed, "%lli", static_cast<long long>(value));
    SCOPED_TRACE(printed);
    ASSERT_TRUE(send_record("STORE INT64\nv\n" + std::string(printed) +
                            "\nGET INT64\nv\nREMOVE INT64\nv\n"));
    EXPECT_EQ(receive_record(), "OK\n" + std::string(printed) + "\n" + printed + "\n");
  }
}

}  // namespace quarn
