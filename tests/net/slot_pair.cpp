// The net tests' socketpair whose one end owns a slot.
#include "tests/net/slot_pair.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace quarn {

namespace {

// This is how long the sender sleeps between two looks at the slot's unread count, so sending many
// small pieces adds little waiting for each.
constexpr std::chrono::microseconds queue_poll_interval{50};

// Limits both directions of one end, so a receive or send that stays blocked for the limit fails
// with EAGAIN.
bool set_wait_limit(int fd, std::chrono::seconds limit) {
  const timeval tv{static_cast<time_t>(limit.count()), 0};
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

}  // namespace

// SIGALRM keeps its default action, which ends the process.
void slot_pair_test::SetUp() {
  // Set before anything that can block; TearDown cancels it, so each test gets the full limit for
  // itself.
  alarm(test_time_limit_seconds);
  // Newlines never occur in pattern_bytes, so bytes left over from an earlier
  // test cannot pass for a transfer that did not happen.
  memset(sockets[slot].io_buf, '\n', io_buf_size);
  ASSERT_TRUE(connect_fresh_pair());
}

void slot_pair_test::TearDown() {
  close_ends();
  alarm(0);
}

bool slot_pair_test::connect_fresh_pair() {
  // Closing the old pair first lets a test call this in a loop without using up descriptors.
  close_ends();
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
    return false;
  }
  // The slot and peer take over both ends before the time-outs are set, so close_ends still closes
  // them if that step fails.
  sockets[slot].conn_fd = static_cast<int16_t>(ends[0]);
  // This pair does not come from claim_slot, so the buffer offsets are cleared here; otherwise a
  // read could return bytes of the previous connection.
  sockets[slot].read_start = 0;
  sockets[slot].read_end = 0;
  sockets[slot].reply_end = 0;
  peer = ends[1];
  return set_wait_limit(ends[0], wait_limit) && set_wait_limit(ends[1], wait_limit);
}

void slot_pair_test::close_ends() {
  if (sockets[slot].conn_fd != free_slot_fd) close(sockets[slot].conn_fd);
  // Marking the slot free makes a second call harmless, as when TearDown follows a test that
  // already closed its ends.
  sockets[slot].conn_fd = free_slot_fd;
  close_peer();
}

void slot_pair_test::close_peer() {
  if (peer >= 0) close(peer);
  peer = -1;
}

bool slot_pair_test::send_from_peer(std::string_view bytes) {
  // A short send counts as failure, and MSG_NOSIGNAL turns a closed slot end into an error instead
  // of SIGPIPE.
  return send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool slot_pair_test::send_from_peer_apart(const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) {
    // Each piece gets a deadline of its own. Once it passes, the piece is sent anyway.
    const auto give_up = std::chrono::steady_clock::now() + wait_limit;
    // An unreadable count is -1, which also ends the wait.
    while (unread_at_slot() > 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(queue_poll_interval);
    }
    if (!send_from_peer(piece)) {
      return false;
    }
  }
  return true;
}

bool slot_pair_test::send_from_peer_in_pieces(std::string_view bytes, size_t piece_size) {
  std::vector<std::string> pieces;
  // piece_size must be above 0, or start would never advance. The last piece may be shorter: 2500
  // bytes in pieces of 1000 give 1000, 1000 and 500.
  for (size_t start = 0; start < bytes.size(); start += piece_size) {
    pieces.emplace_back(bytes.substr(start, piece_size));
  }
  return send_from_peer_apart(pieces);
}

std::string slot_pair_test::receive_at_peer(size_t count) {
  std::string received(count, '\0');
  size_t position = 0;
  while (position < count) {
    const ssize_t got = recv(peer, received.data() + position, count - position, 0);
    if (got <= 0) break;
    position += static_cast<size_t>(got);
  }
  received.resize(position);
  return received;
}

bool slot_pair_test::peer_has_input() {
  pollfd request{peer, POLLIN, 0};
  return poll(&request, 1, 0) > 0;
}

int slot_pair_test::unread_at_slot() {
  int unread = -1;
  // FIONREAD counts what is still queued in the socket; bytes already moved to the slot's
  // read-ahead buffer are no longer included.
  return ioctl(slot_fd(), FIONREAD, &unread) == 0 ? unread : -1;
}

std::string pattern_bytes(size_t count) {
  constexpr int values = 255;  // every byte value but the newline
  std::string bytes(count, '\0');
  for (size_t index = 0; index < count; ++index) {
    const int value = static_cast<int>(index % values);
    // Values from 10 up move by one to skip the newline: index 9 gives 9, 10 gives 11, 254 gives
    // 255, and 255 starts again at 0.
    bytes[index] = static_cast<char>(value < '\n' ? value : value + 1);
  }
  return bytes;
}

}  // namespace quarn
