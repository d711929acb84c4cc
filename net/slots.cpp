#include <unistd.h>

#include "net/net.h"

namespace quarn {

socket_slot sockets[slot_count];

int claim_slot(int16_t fd) {
  for (int slot = 0; slot < slot_count; ++slot) {
    if (sockets[slot].conn_fd == free_slot_fd) {
      sockets[slot].conn_fd = fd;
      sockets[slot].read_start = 0;
      sockets[slot].read_end = 0;
      sockets[slot].reply_end = 0;
      return slot;
    }
  }
  return -1;
}

void unclaim_slot(int slot) {
  sockets[slot].conn_fd = free_slot_fd;
}

void free_slot(int16_t slot) {
  close(sockets[slot].conn_fd);
  sockets[slot].conn_fd = free_slot_fd;
}

void release_slot(int16_t slot) {
  mutex_lock lock(data_mutex);
  free_slot(slot);
}

}  // namespace quarn
