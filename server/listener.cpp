#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>

#include "net/net.h"
#include "protocol/protocol.h"
#include "server/server.h"

namespace {

constexpr int no_slot = -1;

// Outcome of handing one accepted connection to a thread.
enum class hand_over { served, closed, thread_failed };

int open_listener(int64_t port) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) {
    perror("socket failed");
    return -1;
  }
  int enable = 1;
  if (setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &enable, sizeof enable) != 0) {
    perror("setsockopt");
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    perror("bind failed");
    return -1;
  }
  if (listen(listener, listen_backlog) < 0) {
    perror("listen");
    return -1;
  }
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

// The next accepted descriptor, or -1 when accepting must stop.
int accept_connection(int listener) {
  for (;;) {
    int connection = accept(listener, nullptr, nullptr);
    if (connection >= 0 || !is_retried_accept_error(errno)) {
      return connection;
    }
  }
}

// Replies of several sends (a GET INFO answer) would otherwise wait for the
// peer's delayed acknowledgement between sends.
void disable_send_delay(int connection) {
  int enable = 1;
  if (setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &enable, sizeof enable) != 0) {
    perror("setsockopt TCP_NODELAY");
  }
}

int start_connection_thread(pthread_t& thread, int slot) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  int result = pthread_create(&thread, &attributes, socket_conn_handler,
                              reinterpret_cast<void*>(static_cast<intptr_t>(slot)));
  pthread_attr_destroy(&attributes);
  return result;
}

// Claims the lowest free slot for the connection and starts its thread, both
// under data_mutex. On a failed start the slot is free again and error holds
// the code of the thread creation.
hand_over claim_and_start(int16_t connection, pthread_t (&threads)[slot_count], int& error) {
  mutex_lock lock(data_mutex);
  int slot = claim_slot(connection);
  if (slot == no_slot) {
    return hand_over::closed;
  }
  error = start_connection_thread(threads[slot], slot);
  if (error != 0) {
    unclaim_slot(slot);
    return hand_over::thread_failed;
  }
  return hand_over::served;
}

// A connection that cannot be served is closed at once rather than left open.
hand_over serve_connection(int connection, pthread_t (&threads)[slot_count]) {
  if (connection > std::numeric_limits<int16_t>::max()) {
    close(connection);
    return hand_over::closed;
  }
  int error = 0;
  hand_over outcome = claim_and_start(static_cast<int16_t>(connection), threads, error);
  if (outcome != hand_over::served) {
    close(connection);
  }
  if (outcome == hand_over::thread_failed) {
    errno = error;
    perror("could not create thread");
  }
  return outcome;
}

}  // namespace

uint16_t open_server(int64_t port) {
  int listener = open_listener(port);
  if (listener < 0) {
    return listener_failed;
  }
  pthread_t threads[slot_count];
  for (;;) {
    int connection = accept_connection(listener);
    if (connection < 0) {
      return accept_loop_ended;
    }
    disable_send_delay(connection);
    if (serve_connection(connection, threads) == hand_over::thread_failed) {
      return listener_failed;
    }
  }
}
