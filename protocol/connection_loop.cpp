#include <stdint.h>
#include <stdio.h>

#include "net/net.h"
#include "protocol/protocol.h"

namespace {

bool read_command_line(connection& c) {
  if (socket_read_string(c.slot, reinterpret_cast<uint8_t*>(c.command), command_buffer_size) == 0) {
    return true;
  }
  report_transfer_failure("read command string");
  puts("read string ERROR!!");
  return false;
}

void serve(connection& c) {
  for (;;) {
    printf("socket_conn_handler: %i running...\n", c.slot);
    if (!read_command_line(c)) {
      return;
    }
    if (is_http_line(c.command)) {
      printf("socket_conn_handler: %i HTTP request refused, connection closed\n", c.slot);
      return;
    }
    exchange run = find_exchange(c.command);
    if (run != nullptr && !run(c)) {
      return;
    }
  }
}

}  // namespace

void* socket_conn_handler(void* slot) {
  connection c{};
  c.slot = static_cast<int16_t>(reinterpret_cast<intptr_t>(slot));
  serve(c);
  release_slot(c.slot);
  return nullptr;
}
