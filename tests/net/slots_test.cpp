// The connection slots: every slot free at start, the lowest free one taken
// by each claim, none for the eleventh, and a release that closes the
// connection under data_mutex and leaves nothing for the next claim.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/net.h"

namespace quarn {

namespace {

// Descriptor numbers for claims that never close what they claim.
constexpr int16_t first_claimed_fd = 100;

int claim(int16_t fd) {
  mutex_lock lock(data_mutex);
  return claim_slot(fd);
}

void unclaim(int slot) {
  mutex_lock lock(data_mutex);
  unclaim_slot(slot);
}

class slots_test : public ::testing::Test {
 protected:
  void TearDown() override {
    // Only marks the slots free and closes nothing, because most claimed numbers were never opened
    // by the test.
    for (socket_slot& s : sockets) s.conn_fd = free_slot_fd;
  }
};

}  // namespace

// No fixture is used, so the free state has to come from the table itself.
TEST(slots_at_start, every_slot_starts_free) {
  for (const socket_slot& s : sockets) EXPECT_EQ(s.conn_fd, free_slot_fd);
}

TEST_F(slots_test, claims_take_the_lowest_free_slot_first) {
  EXPECT_EQ(claim(first_claimed_fd), 0);
  EXPECT_EQ(claim(first_claimed_fd + 1), 1);
  EXPECT_EQ(claim(first_claimed_fd + 2), 2);
  unclaim(1);
  EXPECT_EQ(sockets[1].conn_fd, free_slot_fd);
  // Slots 0 and 2 are still held, so the gap at 1 is filled before 3 is touched.
  EXPECT_EQ(claim(first_claimed_fd + 3), 1);
  EXPECT_EQ(claim(first_claimed_fd + 4), 3);
  EXPECT_EQ(sockets[0].conn_fd, first_claimed_fd);
  EXPECT_EQ(sockets[1].conn_fd, first_claimed_fd + 3);
  EXPECT_EQ(sockets[3].conn_fd, first_claimed_fd + 4);
}

TEST_F(slots_test, eleventh_claim_finds_no_slot_and_changes_nothing) {
  for (int slot = 0; slot < slot_count; ++slot) {
    EXPECT_EQ(claim(static_cast<int16_t>(first_claimed_fd + slot)), slot);
  }
  EXPECT_EQ(claim(first_claimed_fd + slot_count), -1);
  for (int slot = 0; slot < slot_count; ++slot) {
    EXPECT_EQ(sockets[slot].conn_fd, first_claimed_fd + slot);
  }
}

TEST_F(slots_test, release_closes_the_connection_and_frees_the_slot_for_reuse) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  // Slot 0 is occupied first, so the release below has to act on its argument and not on the first
  // slot.
  EXPECT_EQ(claim(first_claimed_fd), 0);
  ASSERT_EQ(claim(static_cast<int16_t>(ends[0])), 1);

  release_slot(1);
  EXPECT_EQ(sockets[1].conn_fd, free_slot_fd);
  // This must come before anything opens a descriptor, which could take the same number again.
  EXPECT_EQ(fcntl(ends[0], F_GETFD), -1) << "the descriptor is still open";
  char byte;
  // Without waiting, 0 means the stream ended; an end still open would give -1.
  EXPECT_EQ(recv(ends[1], &byte, 1, MSG_DONTWAIT), 0) << "the peer sees no end of stream";
  EXPECT_EQ(claim(first_claimed_fd + 1), 1);
  close(ends[1]);
}

// The first connection leaves a line it sent in the slot's read-ahead buffer;
// the next connection to claim the slot reads only its own bytes.
TEST_F(slots_test, claim_empties_what_the_last_connection_left_buffered) {
  int first[2];
  int second[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
  ASSERT_EQ(claim(static_cast<int16_t>(first[0])), 0);
  // The first read takes the 7 bytes of "LOGOUT\n"; the other 12 stay unread, and "STORE INT64"
  // would come out below if the claim kept them.
  ASSERT_EQ(send(first[1], "LOGOUT\nSTORE INT64\n", 19, 0), 19);
  uint8_t line[32];
  ASSERT_EQ(socket_read_string(0, line, sizeof line), 0);
  ASSERT_STREQ(reinterpret_cast<const char*>(line), "LOGOUT");
  release_slot(0);

  ASSERT_EQ(claim(static_cast<int16_t>(second[0])), 0);
  ASSERT_EQ(send(second[1], "GET INT64\n", 10, 0), 10);
  ASSERT_EQ(socket_read_string(0, line, sizeof line), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(line), "GET INT64");
  release_slot(0);
  close(first[1]);
  close(second[1]);
}

// While the test holds data_mutex, a release running on another thread must
// wait: the slot stays owned and its connection open until the lock is free.
TEST_F(slots_test, release_waits_for_data_mutex) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  ASSERT_EQ(claim(static_cast<int16_t>(ends[0])), 0);

  // Locked before the thread starts, so the release cannot get in first.
  data_mutex.lock();
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    release_slot(0);
    released = true;
  });
  // Gives a release that ignores the mutex time to finish and be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(released);
  EXPECT_EQ(sockets[0].conn_fd, ends[0]);
  EXPECT_EQ(fcntl(ends[0], F_GETFD), 0);
  // Joining before this unlock would wait for ever.
  data_mutex.unlock();
  releaser.join();

  EXPECT_TRUE(released);
  EXPECT_EQ(sockets[0].conn_fd, free_slot_fd);
  close(ends[1]);
}

}  // namespace quarn
