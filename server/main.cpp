#include <stdio.h>
#include <unistd.h>

#include <new>

#include "server/server.h"
#include "store/store.h"

namespace {

// Creates the table with every record free and records the port; null when it
// cannot be allocated.
data_store* create_table(const server_settings& settings) {
  data_store* store = new (std::nothrow) data_store{};
  if (store == nullptr) {
    return nullptr;
  }
  if (store->init_mem(settings.size) != store_success) {
    delete store;
    return nullptr;
  }
  store->init_port(settings.port);
  return store;
}

}  // namespace

int main(int argc, char** argv) {
  // Each console line reaches a pipe or a file as soon as it is printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!start_interrupt_watch()) {
    perror("could not create thread");
    return exit_failure;
  }
  puts("quarn-data 1.0.2 - in-memory store of named values over TCP");
  puts("quarn-data -s <size> -p <port>");
  const server_settings settings = scan_settings(argc, argv);
  data_store* store = create_table(settings);
  if (store == nullptr) {
    puts("ERROR allocating data stucture!");
    fflush(stdout);
    _exit(exit_failure);
  }
  data_mem.store(store);
  printf("allocated: %lli elements for data storage\n", static_cast<long long>(settings.size));
  printf("opening server on port: %lli ...\n", static_cast<long long>(settings.port));
  end_process(open_server(settings.port) == listener_failed ? exit_failure : exit_normal);
}
