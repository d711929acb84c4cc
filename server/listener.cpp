// The listener of quarn-data: the listening socket, the accept loop and the
// hand-over of each connection to a slot (net/) and a detached thread running
// the protocol's connection loop (protocol/). It takes data_mutex only to
// claim a slot and start its thread; it never reads or changes the table.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <limits>

#include "console/console.h"
#include "net/net.h"
#include "protocol/protocol.h"
#include "server/server.h"

namespace quarn::server {

namespace {

constexpr int no_slot = -1;

// Keep-alive on every accepted connection: a peer silent this long is probed,
// every probe_interval_seconds, and given up after probe_count unanswered
// probes, about 90 s after it went silent.
constexpr int keepalive_idle_seconds = 60;
constexpr int probe_interval_seconds = 10;
constexpr int probe_count = 3;

// An accept that failed for want of descriptors or memory is tried again
// after this pause; the failure is reported at most once per report interval.
constexpr timespec shortage_pause{0, 100'000'000};
constexpr time_t shortage_report_seconds = 1;

// Outcome of handing one accepted connection to a thread.
enum class hand_over { served, closed, thread_failed };

// SO_REUSEPORT lets a second server start on the same port, and the system
// would then spread clients between two separate tables.
void warn_of_another_listener(int listener, uint16_t port) {
  if (port != 0 && port_has_another_listener(listener, port)) {
    console_print(console_stream::err,
                  "warning: another process already listens on port %u: clients are spread "
                  "between its table and this one\n",
                  port);
  }
}

// The opening line shows the port as given. With 0 the system picks the
// port, and a value outside 16 bits listens on its low 16 bits: the port
// that clients must use is then told on standard error.
void tell_port_listened_on(int listener, int64_t given_port) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return;
  const uint16_t port = ntohs(bound.sin_port);
  if (port != given_port) {
    console_print(console_stream::err, "listening on port %u\n", port);
  }
}

int open_listener(const server_settings& settings) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) {
    console_perror("socket failed");
    return -1;
  }
  int enable = 1;
  if (setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &enable, sizeof enable) != 0) {
    console_perror("setsockopt");
    return -1;
  }
  const uint16_t port = static_cast<uint16_t>(settings.port);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = settings.address;
  address.sin_port = htons(port);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    console_perror("bind failed");
    return -1;
  }
  if (listen(listener, listen_backlog) < 0) {
    console_perror("listen");
    return -1;
  }
  notify_service_manager(service_state::ready);
  tell_port_listened_on(listener, settings.port);
  warn_of_another_listener(listener, port);
  return listener;
}

// The errors that accept(2) reports for one connection that went wrong, or
// passes on from the network, rather than for the listener itself.
bool is_retried_accept_error(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// The errors of a process or system that has run short of descriptors or
// memory for a moment; the connection waits in the queue meanwhile.
bool is_resource_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// When the listener last reported a shortage, for as long as it runs.
struct shortage_reports {
  bool made = false;
  time_t last = 0;  // seconds of the monotonic clock
};

time_t now_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}

// Reports the shortage unless one was reported within the last interval.
void report_shortage(shortage_reports& reports) {
  const time_t now = now_seconds();
  if (!reports.made || now - reports.last >= shortage_report_seconds) {
    console_perror("accept failed, retrying");
    reports = {true, now};
  }
}

// The next accepted descriptor, or -1 when accepting must stop.
int accept_connection(int listener, shortage_reports& reports) {
  for (;;) {
    int connection = accept(listener, nullptr, nullptr);
    if (connection >= 0 || (!is_retried_accept_error(errno) && !is_resource_shortage(errno))) {
      return connection;
    }
    if (is_resource_shortage(errno)) {
      report_shortage(reports);
      nanosleep(&shortage_pause, nullptr);
    }
  }
}

struct socket_option {
  int level;
  int name;
  int value;
  const char* failure;
};

// TCP_NODELAY: replies of several sends (a GET INFO answer) would otherwise
// wait for the peer's delayed acknowledgement between sends. Keep-alive: a
// peer that vanished without a word (power loss, a dropped route) would hold
// its slot for ever. A connection whose option cannot be set is served
// without it.
constexpr socket_option connection_options[] = {
    {IPPROTO_TCP, TCP_NODELAY, 1, "setsockopt TCP_NODELAY"},
    {SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt SO_KEEPALIVE"},
    {IPPROTO_TCP, TCP_KEEPIDLE, keepalive_idle_seconds, "setsockopt TCP_KEEPIDLE"},
    {IPPROTO_TCP, TCP_KEEPINTVL, probe_interval_seconds, "setsockopt TCP_KEEPINTVL"},
    {IPPROTO_TCP, TCP_KEEPCNT, probe_count, "setsockopt TCP_KEEPCNT"},
};

void configure_connection(int connection) {
  for (const socket_option& option : connection_options) {
    if (setsockopt(connection, option.level, option.name, &option.value, sizeof option.value) !=
        0) {
      console_perror(option.failure);
    }
  }
}

int start_connection_thread(int slot) {
  // The slot number travels by value in the thread's argument.
  void* slot_argument = reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
      static_cast<intptr_t>(slot));
  return start_detached_thread(socket_conn_handler, slot_argument);
}

// Claims the lowest free slot for the connection and starts its thread, both
// under data_mutex. On a failed start the slot is free again and error holds
// the code of the thread creation.
hand_over claim_and_start(int16_t connection, int64_t time_limit_seconds, int& error) {
  mutex_lock lock(data_mutex);
  int slot = claim_slot(connection, time_limit_seconds);
  if (slot == no_slot) {
    return hand_over::closed;
  }
  error = start_connection_thread(slot);
  if (error != 0) {
    unclaim_slot(slot);
    return hand_over::thread_failed;
  }
  return hand_over::served;
}

// A connection that cannot be served is closed at once rather than left open.
hand_over serve_connection(int connection, int64_t time_limit_seconds) {
  if (connection > std::numeric_limits<int16_t>::max()) {
    close(connection);
    return hand_over::closed;
  }
  int error = 0;
  hand_over outcome = claim_and_start(static_cast<int16_t>(connection), time_limit_seconds, error);
  if (outcome != hand_over::served) {
    close(connection);
  }
  if (outcome == hand_over::thread_failed) {
    errno = error;
    console_perror("could not create thread");
  }
  return outcome;
}

}  // namespace

uint16_t open_server(const server_settings& settings) {
  int listener = open_listener(settings);
  if (listener < 0) {
    return listener_failed;
  }
  shortage_reports reports;
  for (;;) {
    int connection = accept_connection(listener, reports);
    if (connection < 0) {
      return accept_loop_ended;
    }
    configure_connection(connection);
    if (serve_connection(connection, settings.idle_seconds) == hand_over::thread_failed) {
      return listener_failed;
    }
  }
}

}  // namespace quarn::server
