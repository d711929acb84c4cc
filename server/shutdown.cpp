#include <stdio.h>
#include <unistd.h>

#include "server/server.h"
#include "store/store.h"

namespace {

void release_table(data_store* store) REQUIRES(data_mutex) {
  store->remove_all();
  delete[] store->elements;
  delete store;
}

}  // namespace

void end_process(int status) {
  // Held until the process is gone: no connection thread touches the table
  // while it is released, nor after.
  data_mutex.lock();
  data_store* store = data_mem.exchange(nullptr);
  if (store != nullptr) {
    release_table(store);
  }
  puts("freed data store!");
  fflush(stdout);
  _exit(status);
}
