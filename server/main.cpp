// quarn-data's main: the start-up in its order (descriptors, options, signal
// watch, console, table, journal), then the listener, and the end. It alone
// creates the table and publishes it in data_mem.
#include <stdio.h>
#include <unistd.h>

#include <new>

#include "console/console.h"
#include "journal/repair.h"
#include "protocol/protocol.h"
#include "server/server.h"
#include "store/store.h"

namespace quarn::server {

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

// Ends the process before it listens, once its last lines are written, with
// the status of a failed start (see exit_failure).
[[noreturn]] void end_without_serving() {
  console_drain(console_wait_ms);
  _exit(exit_failure);
}

// Replays the journal that settings name into store and attaches it, before
// the listener opens; ends the start when the file cannot be used. The
// journal lives as long as the process.
void start_journal(data_store& store, const server_settings& settings) {
  journal_options options;
  options.path = settings.journal_path;
  options.policy = settings.fsync;
  auto* log = new journal(options);
  const open_result opened = store.attach_journal(*log);
  if (opened.status != open_status::opened) {
    console_print(console_stream::err, "%s: the server does not start\n", opened.message.c_str());
    end_without_serving();
  }
  if (opened.replay.dropped_bytes > 0) {
    console_print(console_stream::err,
                  "warning: journal: %llu bytes of a torn or damaged tail of %s dropped\n",
                  static_cast<unsigned long long>(opened.replay.dropped_bytes),
                  settings.journal_path);
  }
  console_print(console_stream::out, "journal: %llu records replayed, fsync %s\n",
                static_cast<unsigned long long>(opened.replay.records),
                fsync_policy_name(settings.fsync));
}

// Runs --repair-journal on file and answers the exit status: exit_normal
// once the file holds no damage, exit_failure when nothing could be done.
// Its one line goes to standard output on success, else to standard error.
int repair_journal_file(const char* file) {
  if (file == nullptr) {
    fputs("quarn-data: --repair-journal needs the journal's file after it\n", stderr);
    return exit_failure;
  }
  const repair_result result = repair_journal(file);
  const bool repaired =
      result.status == repair_status::repaired || result.status == repair_status::undamaged;
  fputs(repair_report(result).c_str(), repaired ? stdout : stderr);
  return repaired ? exit_normal : exit_failure;
}

}  // namespace

}  // namespace quarn::server

int main(int argc, char** argv) {
  using namespace quarn;
  using namespace quarn::server;
  open_missing_standard_descriptors();
  if (answer_information_option(argc, argv)) {
    return exit_normal;
  }
  if (const char* repair_file = nullptr; find_repair_request(argc, argv, repair_file)) {
    return repair_journal_file(repair_file);
  }
  if (!start_interrupt_watch()) {
    console_perror("could not create thread");
    return exit_failure;
  }
  if (!console_start()) {
    console_perror("could not create console thread");
  }
  console_write(console_stream::out,
                "quarn-data 1.0.2 - in-memory store of named values over TCP\n");
  console_write(console_stream::out, "quarn-data -s <size> -p <port>\n");
  const server_settings settings = scan_settings(argc, argv);
  if (!settings.address_valid || !settings.fsync_valid) {
    end_without_serving();
  }
  data_store* store = create_table(settings);
  if (store == nullptr) {
    console_write(console_stream::out, "ERROR allocating data stucture!\n");
    end_without_serving();
  }
  set_progress_lines(!settings.quiet);
  console_print(console_stream::out, "allocated: %lli elements for data storage\n",
                static_cast<long long>(settings.size));
  if (settings.journal_path != nullptr) start_journal(*store, settings);
  data_mem.store(store);
  console_print(console_stream::out, "opening server on port: %lli ...\n",
                static_cast<long long>(settings.port));
  console_drain(console_wait_ms);
  // A listener that failed ends in order like every other end, but with the
  // failure's status (see exit_failure).
  end_process(open_server(settings) == listener_failed ? exit_failure : exit_normal);
}
