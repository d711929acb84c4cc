// The rows of /proc/net/tcp, parsed.
#include "tests/support/tcp_table.h"

#include <stdio.h>

#include <fstream>
#include <string>

namespace quarn {

namespace quarn_test {

// A row reads "sl: local-address:port remote-address:port state tx:rx
// timer:when retransmits uid timeout inode ...", numbers in hexadecimal
// except the last three.
std::vector<tcp_socket> tcp_sockets() {
  std::vector<tcp_socket> sockets;
  std::ifstream table("/proc/net/tcp");
  std::string row;
  std::getline(table, row);  // column titles
  while (std::getline(table, row)) {
    tcp_socket entry{};
    unsigned local_port = 0, remote_port = 0;
    if (sscanf(row.c_str(), " %*d: %x:%x %*x:%x %x %*x:%*x %x:%lx %*x %*u %*d %lu",
               &entry.local_address, &local_port, &remote_port, &entry.state, &entry.timer,
               &entry.expires, &entry.inode) == 7) {
      entry.local_port = static_cast<uint16_t>(local_port);
      entry.remote_port = static_cast<uint16_t>(remote_port);
      sockets.push_back(entry);
    }
  }
  return sockets;
}

}  // namespace quarn_test

}  // namespace quarn
