// The process frame of quarn-data, in namespace quarn::server: the settings
// of the command line, the listener that hands each accepted connection to a
// thread of its own, the interrupt prompt and the end of the process. Its
// files touch the table only through the store's and the protocol's calls:
// main.cpp creates and publishes it, shutdown.cpp releases it.
//
// The main thread runs the start-up and then the listener. SIGINT and SIGTERM
// are blocked in every thread; a watcher thread for each takes it with
// sigwait and answers it there, in ordinary thread context. SIGPIPE, SIGTTIN and SIGTTOU
// are ignored, so a console reader that has gone or a terminal that belongs
// to another process group makes a write or a read fail instead of ending or
// stopping the process. Every console line goes through console/console.h,
// so no thread here waits on a console that nobody reads. Connection threads
// are detached and never joined: the process ends through end_process, which
// releases the table with data_mutex held and never returns.
#ifndef QUARN_SERVER_SERVER_H
#define QUARN_SERVER_SERVER_H

#include <netinet/in.h>
#include <stdint.h>

#include "journal/journal.h"
#include "protocol/port.h"

namespace quarn::server {

constexpr int64_t default_size = 200;
constexpr int listen_backlog = 128;

// Exit statuses. exit_failure ends a start that fails (an interrupt watcher
// that cannot be started, a bind address that is not one, an --fsync value
// that is no policy, a table that cannot be allocated, a journal that cannot
// be used) and a listener that fails (open_server's listener_failed, a
// connection thread that cannot be started included), even though the latter
// otherwise ends in order, the table released and "freed data store!" printed
// as on every end: a script or service manager that started the server must
// not read a failure as success. The ordinary ends, the prompt's "y", SIGTERM
// and an accept loop that ended, are exit_normal.
constexpr int exit_normal = 0;
constexpr int exit_failure = 1;

// Statuses of open_server.
constexpr uint16_t accept_loop_ended = 0;
constexpr uint16_t listener_failed = 1;

// How long start-up, the prompt and the shutdown wait for their console lines
// to be written before they go on.
constexpr int console_wait_ms = 1000;

struct server_settings {
  int64_t size = default_size;            // records of the table, as given
  int64_t port = default_server_port;     // as given; the listener binds its low 16 bits
  in_addr_t address = htonl(INADDR_ANY);  // in network byte order
  int64_t idle_seconds = 0;               // -t; 0 or less: no time limit
  bool address_valid = true;              // false once a -b value was not an address
  bool quiet = false;                     // -q: no progress line per command
  const char* journal_path = nullptr;     // -j: argv's text, or null for no journal
  fsync_policy fsync = fsync_policy::everysec;
  bool fsync_given = false;
  bool fsync_valid = true;  // false once a --fsync value was not a policy
};

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no socket the server opens later takes one of them. Call it first.
void open_missing_standard_descriptors();

// When an argument is exactly "-h", "--help" or "--version" (the first of
// them counts), prints the option list or the version line on standard output and
// returns true; the caller then ends with exit_normal. False otherwise, having
// printed nothing.
[[nodiscard]] bool answer_information_option(int argc, char** argv);

// When an argument is "--repair-journal" or "--repair-journal=FILE" (the
// first of them counts), sets file to the journal to repair (the next
// argument, or the text after '='; null when "--repair-journal" is the last
// argument) and returns true; the caller then repairs it instead of serving.
// False otherwise, file unchanged.
[[nodiscard]] bool find_repair_request(int argc, char** argv, const char*& file);

// Scans argv[1..argc-1] one position at a time. At "-s" the next argument is
// taken as the size and "size: N" printed; at "-p" the next as the port and
// "port: N" printed; at "-t" the next as the idle time-out in seconds and
// "timeout: N" printed; at "-b" the next as the IPv4 address to listen on and
// "address: A" printed; at "-q", which takes no value and prints nothing,
// quiet is set. A number is converted as strtol does in base 10 and
// then narrowed to 32 bits, so a value is itself scanned as an argument too,
// and an option given twice is applied twice. Every setting is applied as
// given; a warning on standard error says when a value is not a whole number
// within 32 bits, a port lies outside 0-65535 (and which port is listened on),
// the size is 0 or negative, the time-out is negative (no time-out then), an
// option has no value after it, an argument is passed over, or a -b value is
// not an IPv4 address in dotted form (address_valid is then false). At "-j"
// or "--journal" the next argument names the journal ("journal: FILE"
// printed); at "--fsync" the next is its policy ("fsync: P" printed), a
// warning, with fsync_valid false, when it is none of always, everysec and
// no, and one when it comes without -j. The long options also take their
// value joined by '=' in the same argument ("--fsync=always"), an argument
// that is applied wherever it stands.
server_settings scan_settings(int argc, char** argv);

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts later), ignores SIGPIPE, SIGTTIN and SIGTTOU, and starts the watcher
// threads that answer each SIGINT with break_handler and SIGTERM, even while
// the prompt waits, with end_process(exit_normal). Returns false, with errno
// set, when a watcher cannot be started. REQUIRES: called before any other thread exists.
[[nodiscard]] bool start_interrupt_watch();

// Prints the prompt, waits for it to be written, and reads one non-blank
// character from standard input. "y" or "Y" ends the process with
// exit_normal, and so does an answer that cannot be read: standard input at
// its end, a failed read, or a controlling terminal whose foreground process
// group is not this process's. A terminal that is not the process's
// controlling terminal is read as any other input. Any other answer returns and serving goes on.
void break_handler();

// Binds settings.address on the low 16 bits of settings.port, with
// SO_REUSEPORT as the one option of the listening socket, listens with
// listen_backlog and accepts connections on the calling thread. Once it
// listens, it tells the service manager it is ready, prints "listening on
// port N" on standard error when the port listened on differs from
// settings.port as given (0, or a value outside 16 bits), and warns there
// when another socket already listens on the same port. An accept that fails
// for want of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) is
// tried again after a short pause, with at most one console line a second;
// one that fails for a connection that went wrong is tried again at once; any
// other failure ends the loop (accept_loop_ended). Each connection gets
// TCP_NODELAY, TCP keep-alive (probes after 60 s of silence, every 10 s, 3
// unanswered ones end it) and, under data_mutex, the lowest free slot, with a
// time limit of settings.idle_seconds on its sends and commands when that is
// positive (net/net.h), and a detached thread running socket_conn_handler;
// one that finds no free slot, or whose descriptor does not fit a slot's
// conn_fd, is closed at once. Returns listener_failed, after one perror
// report, when the socket cannot be set up or a thread cannot be started.
// REQUIRES: data_mem is set; the caller does not hold data_mutex.
[[nodiscard]] uint16_t open_server(const server_settings& settings);

// True when a socket of another process listens on port: one in the system's
// TCP tables (IPv4 and IPv6) that is not own_listener. False also when the
// tables cannot be read.
[[nodiscard]] bool port_has_another_listener(int own_listener, uint16_t port);

// What notify_service_manager tells: ready once the journal is replayed and
// the listener listens, stopping once the end of the process has begun.
enum class service_state { ready, stopping };

// Sends "READY=1" or "STOPPING=1" to the service manager whose socket
// NOTIFY_SOCKET names (a systemd unit of Type=notify); does nothing when the
// variable is not set, when the send fails, or in a build without libsystemd.
void notify_service_manager(service_state state);

// Tells the service manager it is stopping, takes data_mutex (and never
// gives it back), releases the table published in data_mem if there is one,
// ends receiving on every connection, prints "freed data store!" as the
// console's last line, waits up to console_wait_ms for the console to be
// written and ends the process with status, without running static
// destructors while other threads still run.
// REQUIRES: the caller does not hold data_mutex.
[[noreturn]] void end_process(int status);

}  // namespace quarn::server

#endif
