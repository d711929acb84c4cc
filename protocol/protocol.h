// The line protocol of one connection: a command line, then a name line and,
// for the store commands, a value line; the reply is "OK", "ERROR" or the
// requested value as one line ("GET INFO": name, type and "OK").
//
// Each connection thread owns its slot of sockets (net/net.h) and its
// connection record below; neither is shared, so nothing here takes a lock
// except the store operations themselves, which take data_mutex for the time
// they touch the table, and a run of buffered writes, which takes it once for
// the store operations of several commands. No lock is held across a network
// transfer. Every exchange loads data_mem for each store operation and answers
// "ERROR" when it is null: the table has been released and the process is
// ending. Console lines go through console/console.h and never wait.
#ifndef QUARN_PROTOCOL_PROTOCOL_H
#define QUARN_PROTOCOL_PROTOCOL_H

#include <stdint.h>

#include "store/store.h"

namespace quarn {

constexpr int64_t command_buffer_size = 1024;  // command lines of at most 1023 characters
constexpr int64_t argument_line_size = 512;    // name and value lines of at most 511
// The value buffer holds one byte more than a value line may fill, so that a
// text of text_limit characters stored through the C entry points is sent back
// whole.
constexpr int64_t value_buffer_size = text_buffer_size;
constexpr int64_t name_out_size = 512;

// The value line of a command, or the text of its reply, and the registers a
// number is parsed, fetched or removed into: what a value kind reads and
// writes (protocol/commands.cpp), for a connection and for each command of a
// run of buffered writes.
struct value_registers {
  char value[value_buffer_size];  // the value line read, or the reply text
  int64_t integer;                // the INT64 register
  double number;                  // the DOUBLE register
};

// The working storage of one connection, owned by its thread. The registers
// keep the last number parsed, fetched or removed into them until the
// connection ends; the lookups compile their patterns through patterns, so
// that a pattern the client sends again is not compiled again.
struct connection : value_registers {
  int16_t slot;                       // the slot the connection owns, 0 to 9
  char command[command_buffer_size];  // the last command line read
  char name[argument_line_size];      // the last name or pattern line read
  char name_out[name_out_size];       // the whole name GET INFO found
  pattern_cache patterns;             // the patterns of the lookups, compiled
};

// Runs one exchange for the command line just read: reads its argument lines
// from c.slot, runs the store operation on the published table, which takes
// data_mutex itself, and sends the reply to c.slot. It may overwrite every
// buffer and register of c. Returns true when the connection goes on; false
// when it ends, after exactly one console message: the report of the transfer
// that failed, or "> LOGOUT: OK". REQUIRES: the calling thread owns c.slot.
using exchange = bool (*)(connection&);

// The exchange for a command text, matched whole and case-sensitive; null for
// any other line, which the loop ignores unless it is an HTTP line. A pure
// lookup in a fixed table: it reads nothing but command, and the exchange it
// returns stays valid for the life of the process. Commands that differ only
// in "STRING" and "BYTE" share one exchange.
[[nodiscard]] exchange find_exchange(const char* command);

// True when a command line is the first line of an HTTP/1.0 or HTTP/1.1
// request, or its Host header line, which no client of this protocol sends but
// a browser does when a web page makes it post to this port. A request line is
// a method (one or more characters of an HTTP token: ASCII letters, digits and
// !#$%&'*+-.^_`|~, any case), one blank, a target of one or more characters
// other than a blank, one blank and "HTTP/1.0" or "HTTP/1.1", optionally
// followed by one carriage return. A Host line begins with "Host:", the name in
// any case and the colon right after it; the rest is any text. Nothing else
// matches: "GET INFO", "HTTP/1.1" alone, "GET / HTTP/2", doubled blanks or a
// leading blank. The loop ends a connection at such a line, running nothing
// more on it, after printing "socket_conn_handler: N HTTP request refused,
// connection closed" (N the slot) on standard output. A pure function of the
// text up to its NUL, independent of the locale. REQUIRES: line is
// NUL-terminated.
[[nodiscard]] bool is_http_line(const char* line);

// What run_buffered_writes did: nothing (the caller serves the next command
// as an exchange), served a run (the connection goes on), or ended the
// connection after a failed send, reported as the exchange reports it.
enum class write_run { none, served, ended };

// The most commands one run takes.
constexpr int longest_write_run = 64;

// Serves, under one hold of data_mutex, the store and remove commands at the
// front of c.slot's read-ahead buffer that it already holds whole, when
// there are at least two, instead of taking the lock once for each; none,
// having sent, printed and changed nothing, otherwise. A run takes at most
// longest_write_run commands and ends before any other command, before a
// remove whose pattern is no exact name (its lookup may walk the table, so it
// runs alone as an exchange) and before its replies could outgrow the room
// left in the reply queue, so that, as with its exchanges, nothing of it is
// sent before its last reply is queued. Each command prints its progress line
// and any console line of its store operation under the hold, in the order
// sent. After the hold the run waits for each command's journal record, in
// order, before any reply; then each command's lines are taken from the
// buffer and its reply is queued as its exchange's is, so the bytes sent and
// the console lines are those of running the exchanges one by one.
// REQUIRES: the calling thread owns c.slot.
[[nodiscard]] write_run run_buffered_writes(connection& c);

// Prints the connection's progress line, "socket_conn_handler: N
// running...", when progress lines are shown (set_progress_lines).
void print_progress_line(int16_t slot);

// Whether each connection prints its progress line, "socket_conn_handler: N
// running...", before it reads each command line: true until set otherwise.
// Every other console line of a connection is printed either way. The process
// frame sets it before the listener starts; any thread may read it.
void set_progress_lines(bool shown);

// The thread entry for a claimed slot; the argument carries the slot number by
// value. Serves command lines until "LOGOUT", an HTTP line, a failed
// transfer or the shutdown: once data_mem is null it takes no further command
// line and ends without a console line. Its console lines gather and are
// handed over with each send and before each receive (console/console.h),
// in the order printed. Then it sends the replies still queued (reporting a failure
// as a failed reply, "write command string: string"), then calls release_slot once and ends. Always
// returns null. REQUIRES: the slot is owned and its conn_fd set.
void* socket_conn_handler(void* slot);

}  // namespace quarn

#endif
