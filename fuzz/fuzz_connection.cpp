// Feeds arbitrary bytes to the connection loop as everything one client sends.
//
// One end of a socketpair owns a connection slot; the input goes into the
// other end at once, which is then shut for writing, so the loop meets the
// end of the stream after the last byte. A reader thread drains the replies so
// that no send of the loop waits. socket_conn_handler runs on the calling
// thread until the connection ends; afterwards the slot must be free, its
// descriptor closed, the reader must see the end of the stream after whole
// reply lines, and the 8-record table must hold to its rules. The table is
// emptied for the next input. The server's console lines go to /dev/null.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "fuzz/support.h"
#include "net/net.h"
#include "protocol/protocol.h"

namespace quarn {

namespace {

// Longer inputs are cut to this length: it bounds the time per input and
// always fits the socket's send buffer, so the whole input is written before
// the loop starts.
constexpr size_t max_session_bytes = 4096;
constexpr size_t reply_chunk = 4096;

void send_all(int fd, const uint8_t* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    const ssize_t count = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    require(count > 0);
    sent += static_cast<size_t>(count);
  }
}

// What the client end received. Every reply is one or more whole lines of
// text without NUL bytes (a text the loop stores ends at its first NUL), so
// the replies hold no NUL and, unless empty, end with a newline.
struct reply_stream {
  size_t size = 0;
  bool holds_nul = false;
  char last = '\0';
};

// Reads replies until the stream ends, as it does once release_slot closes
// the connection's end; a close that leaves input unread resets the stream
// instead, after every reply sent before it has been read.
void drain_replies(int fd, reply_stream& replies) {
  char buffer[reply_chunk];
  ssize_t count;
  while ((count = read(fd, buffer, sizeof buffer)) > 0) {
    const size_t received = static_cast<size_t>(count);
    replies.holds_nul = replies.holds_nul || memchr(buffer, '\0', received) != nullptr;
    replies.last = buffer[received - 1];
    replies.size += received;
  }
  require(count == 0 || errno == ECONNRESET);
}

void check_replies(const reply_stream& replies) {
  require(!replies.holds_nul);
  require(replies.size == 0 || replies.last == '\n');
}

int claim(int fd) QUARN_EXCLUDES(data_mutex) {
  mutex_lock lock(data_mutex);
  return claim_slot(static_cast<int16_t>(fd));
}

bool slot_is_free(int slot) QUARN_EXCLUDES(data_mutex) {
  mutex_lock lock(data_mutex);
  return sockets[slot].conn_fd == free_slot_fd;
}

void check_and_empty(data_store& table) QUARN_EXCLUDES(data_mutex) {
  {
    mutex_lock lock(data_mutex);
    check_table(table);
  }
  empty_table(table);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return initialize_table_target(argc, argv);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  data_store& table = fuzz_table();
  int ends[2];
  require(socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0);
  const int connection_end = ends[0];
  const int client_end = ends[1];
  const int slot = claim(connection_end);
  require(slot >= 0);

  send_all(client_end, data, std::min(size, max_session_bytes));
  require(shutdown(client_end, SHUT_WR) == 0);
  reply_stream replies;
  std::thread reader(drain_replies, client_end, std::ref(replies));
  // The slot number travels by value in the thread's argument.
  socket_conn_handler(reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
      static_cast<intptr_t>(slot)));

  require(slot_is_free(slot));
  require(fcntl(connection_end, F_GETFD) == -1);
  reader.join();
  close(client_end);
  check_replies(replies);
  check_and_empty(table);
  return 0;
}

}  // namespace quarn
