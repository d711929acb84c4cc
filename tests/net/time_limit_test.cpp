// The time limit of a slot: how long a receive waits for the first byte of a
// command and for the rest of it.
#include <errno.h>

#include <chrono>
#include <thread>

#include "tests/net/slot_pair.h"

namespace quarn {
namespace {

constexpr int64_t limit_ms = 1000;
constexpr std::chrono::milliseconds limit{limit_ms};

class time_limit_test : public slot_pair_test {
 protected:
  void SetUp() override {
    slot_pair_test::SetUp();
    sockets[slot].time_limit_ms = limit_ms;
    sockets[slot].expired = time_out::none;
  }
  void TearDown() override {
    sockets[slot].time_limit_ms = 0;
    sockets[slot].expired = time_out::none;
    slot_pair_test::TearDown();
  }

  // Reads one line at the slot as a command's first line.
  int16_t read_command_line() {
    begin_command(slot);
    return socket_read_string(slot, line_, sizeof line_);
  }

  uint8_t line_[64];
};

}  // namespace

TEST_F(time_limit_test, no_byte_within_the_limit_ends_the_wait_as_idle) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_command_line(), line_read_failed);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(slot_time_out(slot), time_out::idle);
  EXPECT_GE(std::chrono::steady_clock::now() - start, limit);
}

// Each byte comes within the limit of the one before it; the line does not
// come within the limit of its first byte.
TEST_F(time_limit_test, a_line_that_trickles_in_past_the_limit_of_its_first_byte_ends_as_command) {
  std::thread trickler([this] {
    for (char byte : std::string("GET INFO\n")) {
      if (!send_from_peer(std::string(1, byte))) return;
      std::this_thread::sleep_for(limit / 4);
    }
  });
  EXPECT_EQ(read_command_line(), line_read_failed);
  EXPECT_EQ(slot_time_out(slot), time_out::command);
  trickler.join();
}

// Bytes that came with an earlier command begin the next one only when the
// server comes to it, however long the earlier command took.
TEST_F(time_limit_test, a_command_received_ahead_begins_when_it_is_read) {
  ASSERT_TRUE(send_from_peer("first\nsec"));
  ASSERT_EQ(read_command_line(), 0);
  std::this_thread::sleep_for(limit + limit / 2);
  std::thread rest([this] {
    std::this_thread::sleep_for(limit / 2);
    EXPECT_TRUE(send_from_peer("ond\n"));
  });
  EXPECT_EQ(read_command_line(), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(line_), "second");
  EXPECT_EQ(slot_time_out(slot), time_out::none);
  rest.join();
}

}  // namespace quarn
