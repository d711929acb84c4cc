// The one end of quarn-data's process: under data_mutex, which it never gives
// back, it finishes the journal, releases the table and the slots' streams,
// writes the last console line and exits.
#include <unistd.h>

#include "console/console.h"
#include "net/net.h"
#include "server/server.h"
#include "store/store.h"

namespace quarn::server {

void end_process(int status) {
  notify_service_manager(service_state::stopping);
  // Held until the process is gone: no connection thread touches the table
  // while it is released, nor after. Threads that already hold the pointer
  // wait for the lock inside the store's operations; later ones find data_mem
  // null.
  data_mutex.lock();
  // The journal's last records reach the disk before the table goes; the
  // release itself is not journaled.
  if (data_store* store = data_mem.load())
    store->finish_journal(std::chrono::milliseconds(console_wait_ms));
  release_published_store();
  // No connection takes another command: a thread waiting for one sees its
  // stream end, and the line is the console's last.
  stop_receiving_on_every_slot();
  console_write_last(console_stream::out, "freed data store!\n", console_wait_ms);
  console_drain(console_wait_ms);
  _exit(status);
}

}  // namespace quarn::server
