// A socketpair whose one end owns a slot while the test plays the peer on the
// other; each new pair starts with an empty read-ahead buffer, as a claimed
// slot does. Both ends time out after a few seconds, so a primitive that waits
// for bytes that never come fails its test instead of hanging it; an alarm
// ends the test process if a primitive spins without waiting.
#ifndef QUARN_TESTS_NET_SLOT_PAIR_H
#define QUARN_TESTS_NET_SLOT_PAIR_H

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "net/net.h"

namespace quarn {

class slot_pair_test : public ::testing::Test {
 protected:
  // Not slot 0, so a primitive that ignores its slot argument is caught.
  static constexpr int slot = 3;
  static constexpr std::chrono::seconds wait_limit{3};
  static constexpr unsigned test_time_limit_seconds = 20;

  void SetUp() override;
  void TearDown() override;

  // Replaces both ends with a new connected pair; false when the pair cannot
  // be made or given its time-outs.
  [[nodiscard]] bool connect_fresh_pair();
  void close_ends();
  void close_peer();
  int slot_fd() const { return sockets[slot].conn_fd; }

  // Sends bytes from the peer in one call; false when they do not all go.
  [[nodiscard]] bool send_from_peer(std::string_view bytes);
  // Sends each piece from the peer only once the slot has received every byte
  // sent before it, so that no receive at the slot takes bytes of two pieces.
  // Gives up waiting after wait_limit. Run it beside the reads that take them.
  // False when a piece does not all go; the pieces after it are not sent.
  [[nodiscard]] bool send_from_peer_apart(const std::vector<std::string>& pieces);
  // The same for bytes cut into pieces of piece_size.
  [[nodiscard]] bool send_from_peer_in_pieces(std::string_view bytes, size_t piece_size);
  // Receives exactly count bytes at the peer (fewer if the wait limit passes).
  std::string receive_at_peer(size_t count);
  // True when a byte is waiting at the peer or its stream has ended.
  bool peer_has_input();
  // The number of bytes sent by the peer and not yet received at the slot, or
  // -1 when it cannot be read.
  int unread_at_slot();

  int peer = -1;
};

// count copies of a repeating pattern of all byte values but the newline.
std::string pattern_bytes(size_t count);

}  // namespace quarn

#endif
