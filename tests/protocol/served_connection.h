// The protocol tests' harness: a connection served by the real connection
// loop over a socketpair, the client's side driven by the test, the console
// captured.
#ifndef QUARN_TESTS_PROTOCOL_SERVED_CONNECTION_H
#define QUARN_TESTS_PROTOCOL_SERVED_CONNECTION_H

#include <stdint.h>

#include <string>
#include <thread>
#include <vector>

namespace quarn {

namespace quarn_test {

// The records of the table serve_connection opens.
constexpr int64_t served_table_size = 12;

// How the client sends its stream and reads the replies.
struct client_plan {
  std::vector<std::string> receives;  // each arrives in a receive of its own
  bool slow_reader = false;           // reads small pieces with pauses
};

// What the connection produced: the bytes the client received and every
// console line, standard output and standard error in the order written.
struct served_connection {
  std::string replies;
  std::string console;
};

// A connection served on the lowest free slot by socket_conn_handler on a
// thread of its own, as the listener starts it.
struct served_slot {
  int slot = -1;
  std::thread server;
};

// Claims the lowest free slot for fd, the server's end of a connection, and
// starts socket_conn_handler on it. REQUIRES: a table is open.
served_slot serve_on_a_slot(int fd);

// Sends all of bytes; false when the peer has gone.
bool send_all(int fd, const std::string& bytes);

// Appends what arrives on fd to replies until the peer closes its end or
// nothing arrives for the wait limit; slow reads small pieces with pauses.
void read_replies(int fd, bool slow, std::string& replies);

// Serves one connection on a fresh table of served_table_size records over a
// stream socketpair: the connection loop on a thread of its own, the client
// sending each receive only once the server has taken every byte sent before
// it (none after the connection has ended), a reader collecting the replies
// until the server closes its end. The console goes straight to descriptors 1
// and 2 in a program that never starts the console's writer, and is captured
// from both in the order written; a console that cannot be captured comes
// back empty. The table is closed again at the end; a table or socketpair that
// cannot be made gives an empty result.
served_connection serve_connection(const client_plan& plan);

}  // namespace quarn_test

}  // namespace quarn

#endif
