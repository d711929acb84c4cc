// The connection loop served in-process over a socketpair, as the listener
// starts it: a slot claimed for one end and socket_conn_handler on a thread
// of its own, and the client's sends that go whole or fail.
#ifndef QUARN_TESTS_PROTOCOL_SERVED_SLOT_H
#define QUARN_TESTS_PROTOCOL_SERVED_SLOT_H

#include <stdint.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "net/net.h"
#include "protocol/protocol.h"

namespace quarn {

struct served_slot {
  int slot = -1;
  std::thread server;
};

// Claims the lowest free slot for fd and serves it on a new thread.
inline served_slot serve_on_a_slot(int fd) {
  served_slot served;
  {
    mutex_lock lock(data_mutex);
    served.slot = claim_slot(static_cast<int16_t>(fd));
  }
  // The slot number travels by value in the thread's argument.
  served.server = std::thread(socket_conn_handler,
                              reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
                                  static_cast<intptr_t>(served.slot)));
  return served;
}

// Sends all of bytes; false when a send fails.
inline bool send_all(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t moved = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (moved <= 0) return false;
    sent += static_cast<size_t>(moved);
  }
  return true;
}

}  // namespace quarn

#endif
