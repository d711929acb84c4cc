// The loop of one connection: its progress lines, reading each command line,
// handing the stores and removes already read ahead to a run under one hold
// and every other command to its exchange, and the end of the connection.
// It touches the connection's own slot and storage and the console.
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "console/console.h"
#include "net/net.h"
#include "protocol/protocol.h"

namespace quarn {

namespace {

std::atomic<bool> progress_lines_shown{true};

// The replies still queued when the connection ends.
constexpr char queued_send_failed[] = "write command string: string";

// Once the shutdown has released the table no command is taken: the
// connection ends without a word, whatever it was waiting for.
bool shutdown_begun() {
  return data_mem.load() == nullptr;
}

// The line differs only in the slot's one digit, so it is not formatted.
constexpr char progress_line[] = "socket_conn_handler: 0 running...\n";
constexpr size_t progress_slot_digit = sizeof "socket_conn_handler: " - 1;
static_assert(slot_count <= 10, "a slot number is one digit");

// A time-out is reported by its own line alone.
bool read_command_line(connection& c) {
  begin_command(c.slot);
  if (socket_read_string(c.slot, reinterpret_cast<uint8_t*>(c.command), command_buffer_size) == 0) {
    return !shutdown_begun();
  }
  if (shutdown_begun()) {
    return false;
  }
  report_transfer_failure(c.slot, "read command string");
  if (slot_time_out(c.slot) == time_out::none) {
    console_write(console_stream::out, "read string ERROR!!\n");
  }
  return false;
}

void serve(connection& c) {
  while (!shutdown_begun()) {
    const write_run writes = run_buffered_writes(c);
    if (writes == write_run::ended) {
      return;
    }
    if (writes == write_run::served) {
      continue;
    }
    print_progress_line(c.slot);
    if (!read_command_line(c)) {
      return;
    }
    // No command text is an HTTP line, so only the other lines are looked at.
    exchange run = find_exchange(c.command);
    if (run == nullptr && is_http_line(c.command)) {
      console_print(console_stream::out,
                    "socket_conn_handler: %i HTTP request refused, connection closed\n", c.slot);
      return;
    }
    if (run != nullptr && !run(c)) {
      return;
    }
  }
}

}  // namespace

void print_progress_line(int16_t slot) {
  if (progress_lines_shown.load(std::memory_order_relaxed)) {
    char line[sizeof progress_line];
    memcpy(line, progress_line, sizeof progress_line);
    line[progress_slot_digit] = static_cast<char>('0' + slot);
    console_write(console_stream::out, line);
  }
}

void set_progress_lines(bool shown) {
  progress_lines_shown.store(shown, std::memory_order_relaxed);
}

void* socket_conn_handler(void* slot) {
  connection c{};
  c.slot = static_cast<int16_t>(reinterpret_cast<intptr_t>(slot));
  // The lines of the commands that arrived together leave together, in one
  // hold of the console's lock, when the replies do.
  console_gather_lines();
  serve(c);
  if (send_queued_replies(c.slot) != 0) {
    report_transfer_failure(c.slot, queued_send_failed);
  }
  console_stop_gathering();
  release_slot(c.slot);
  return nullptr;
}

}  // namespace quarn
