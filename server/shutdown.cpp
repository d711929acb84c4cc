#include <stdio.h>
#include <unistd.h>

#include "server/server.h"
#include "store/store.h"

void end_process(int status) {
  // Held until the process is gone: no connection thread touches the table
  // while it is released, nor after.
  data_mutex.lock();
  release_published_store();
  puts("freed data store!");
  fflush(stdout);
  _exit(status);
}
