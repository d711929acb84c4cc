// Start-up guard of quarn-data: puts /dev/null on a standard descriptor that
// the process was started without. It touches descriptors 0 to 2 alone,
// before any other thread or socket exists.
#include <fcntl.h>
#include <unistd.h>

#include "server/server.h"

namespace quarn::server {

void open_missing_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) {
      continue;
    }
    // open takes the lowest free descriptor, which is fd itself, because every
    // descriptor below it is open by now.
    const int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

}  // namespace quarn::server
