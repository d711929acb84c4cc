// The ten connection slots: their claim by the listener and release by their
// owners, both under data_mutex, and the shutdown's stop of every receive. It
// touches the slots and closes the descriptor of a slot it frees.
#include <sys/socket.h>
#include <unistd.h>

#include "net/net.h"

namespace quarn {

socket_slot sockets[slot_count];

namespace {

constexpr int64_t milliseconds_per_second = 1000;

// The slot as a new connection finds it: no byte of an earlier one, the
// connection's own time limit.
void prepare_slot(socket_slot& s, int16_t fd, int64_t time_limit_seconds) {
  s.conn_fd = fd;
  s.read_start = 0;
  s.read_end = 0;
  s.reply_end = 0;
  s.time_limit_ms = time_limit_seconds > 0 ? time_limit_seconds * milliseconds_per_second : 0;
  // command_start_ms may keep an old value, as it is read only while this is true.
  s.command_begun = false;
  s.expired = time_out::none;
}

}  // namespace

int claim_slot(int16_t fd, int64_t time_limit_seconds) {
  for (int slot = 0; slot < slot_count; ++slot) {
    if (sockets[slot].conn_fd == free_slot_fd) {
      prepare_slot(sockets[slot], fd, time_limit_seconds);
      return slot;
    }
  }
  return -1;
}

void unclaim_slot(int slot) {
  sockets[slot].conn_fd = free_slot_fd;
}

void stop_receiving_on_every_slot() {
  for (const socket_slot& s : sockets) {
    if (s.conn_fd != free_slot_fd) shutdown(s.conn_fd, SHUT_RD);
  }
}

void free_slot(int16_t slot) {
  // Must come first, because the next line overwrites the descriptor.
  close(sockets[slot].conn_fd);
  sockets[slot].conn_fd = free_slot_fd;
}

void release_slot(int16_t slot) {
  mutex_lock lock(data_mutex);
  free_slot(slot);
}

}  // namespace quarn
