// The system's table of IPv4 TCP sockets (/proc/net/tcp), read row by row.
#ifndef QUARN_TESTS_SUPPORT_TCP_TABLE_H
#define QUARN_TESTS_SUPPORT_TCP_TABLE_H

#include <stdint.h>

#include <vector>

namespace quarn {

namespace quarn_test {

// The state of a listening socket.
inline constexpr unsigned tcp_listen_state = 0x0A;

// One row of the table.
struct tcp_socket {
  uint32_t local_address;  // as the table prints it: 127.0.0.1 is 0x0100007F
  uint16_t local_port;
  uint16_t remote_port;
  unsigned state;         // tcp_listen_state: listening
  unsigned timer;         // 2: the keep-alive timer runs
  unsigned long expires;  // clock ticks until the timer expires
  unsigned long inode;    // as /proc/<pid>/fd names it: "socket:[inode]"
};

// Every row of the table, in its order; empty when it cannot be read.
std::vector<tcp_socket> tcp_sockets();

}  // namespace quarn_test

}  // namespace quarn

#endif
