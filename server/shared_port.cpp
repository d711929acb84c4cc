// Finds another listener on the server's port in the TCP tables of its network
// namespace, read through /proc/self, which a unit with ProcSubset=pid keeps.
#include <stdio.h>
#include <sys/stat.h>

#include "server/server.h"

namespace quarn::server {

namespace {

constexpr const char* tcp_tables[] = {"/proc/self/net/tcp", "/proc/self/net/tcp6"};
constexpr unsigned listen_state = 0x0A;

// True when a row of table is a listening socket on port other than
// own_inode. A row reads "sl: local-address:port remote-address:port state
// tx:rx timer:when retransmits uid timeout inode ...", numbers in hexadecimal
// except the last four.
bool table_has_other_listener(const char* table, unsigned long own_inode, uint16_t port) {
  FILE* rows = fopen(table, "re");
  if (rows == nullptr) return false;
  bool found = false;
  char row[512];
  while (!found && fgets(row, sizeof row, rows) != nullptr) {
    unsigned local_port = 0, state = 0;
    unsigned long inode = 0;
    const int fields =
        sscanf(row, " %*d: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %*x:%*x %*x:%*x %*x %*u %*d %lu",
               &local_port, &state, &inode);
    found = fields == 3 && state == listen_state && local_port == port && inode != own_inode;
  }
  fclose(rows);
  return found;
}

}  // namespace

bool port_has_another_listener(int own_listener, uint16_t port) {
  struct stat own {};
  if (fstat(own_listener, &own) != 0) return false;
  for (const char* table : tcp_tables) {
    if (table_has_other_listener(table, static_cast<unsigned long>(own.st_ino), port)) return true;
  }
  return false;
}

}  // namespace quarn::server
