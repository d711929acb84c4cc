// The process frame: the settings of the command line, the listener that
// hands each accepted connection to a thread of its own, the interrupt prompt
// and the end of the process.
//
// The main thread runs the start-up and then the listener. SIGINT is blocked
// in every thread; one watcher thread takes it with sigwait and runs the
// prompt there, in ordinary thread context. Connection threads are detached
// and never joined: the process ends through end_process, which releases the
// table with data_mutex held and never returns.
#ifndef QUARN_SERVER_SERVER_H
#define QUARN_SERVER_SERVER_H

#include <stdint.h>

constexpr int64_t default_size = 200;
constexpr int64_t default_port = 2020;
constexpr int listen_backlog = 3;

// Exit statuses: a normal end, and a table that cannot be allocated or a
// listener that cannot be set up.
constexpr int exit_normal = 0;
constexpr int exit_failure = 1;

// Statuses of open_server.
constexpr uint16_t accept_loop_ended = 0;
constexpr uint16_t listener_failed = 1;

struct server_settings {
  int64_t size = default_size;
  int64_t port = default_port;
};

// Scans argv[1..argc-1] one position at a time. At "-s" the next argument is
// taken as the size and "size: N" printed; at "-p" the next as the port and
// "port: N" printed. A value is converted as strtol does in base 10 and then
// narrowed to 32 bits, so a value is itself scanned as an argument too, and
// an option given twice is applied twice. An option in the last position, and
// every other argument, is passed over without a message.
server_settings scan_settings(int argc, char** argv);

// Blocks SIGINT in the calling thread (and so in every thread it starts later)
// and starts the watcher thread that answers each SIGINT with break_handler.
// Returns false, with errno set, when the watcher cannot be started.
// REQUIRES: called before any other thread exists.
bool start_interrupt_watch();

// Prints the prompt and reads one non-blank character from standard input.
// "y" or "Y", or standard input at its end, ends the process with exit_normal;
// any other answer returns and serving goes on.
void break_handler();

// Binds the IPv4 wildcard address on the low 16 bits of port, with
// SO_REUSEPORT as the one socket option, listens and accepts connections on
// the calling thread until accept fails with an error that is not to be
// retried (accept_loop_ended). Each connection gets TCP_NODELAY and, under
// data_mutex, the lowest free slot and a detached thread running
// socket_conn_handler; one that finds no free slot, or whose descriptor does
// not fit a slot's conn_fd, is closed at once. Returns listener_failed, after
// one perror report, when the socket cannot be set up or a thread cannot be
// started. REQUIRES: data_mem is set; the caller does not hold data_mutex.
uint16_t open_server(int64_t port);

// Takes data_mutex (and never gives it back), releases the table published in
// data_mem if there is one, prints "freed data store!", flushes standard output
// and ends the process with status, without running static destructors while
// other threads still run. REQUIRES: the caller does not hold data_mutex.
[[noreturn]] void end_process(int status);

#endif
