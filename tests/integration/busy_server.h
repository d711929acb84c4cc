// A fixture for tests that drive many connections, commands or faults: the
// server's console is read on threads of its own, so that its thousands of
// progress lines never fill a pipe, and the tests look at what was printed.
#ifndef QUARN_TESTS_INTEGRATION_BUSY_SERVER_H
#define QUARN_TESTS_INTEGRATION_BUSY_SERVER_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace quarn {

namespace quarn_test {

// True when the connection answers the unmatched request, and only that.
bool serves(client& connection, milliseconds timeout = wait_limit);

class busy_server : public ::testing::Test {
 protected:
  // Starts the server with a default table and collects its console.
  void SetUp() override;

  // Connects and returns the client once the server has answered it, so that
  // it owns a slot; null when it is not served.
  std::unique_ptr<client> connect_served(bool small_window = false);
  // Connects a served client for each slot into clients; fails, naming the
  // first slot, when one is not served.
  ::testing::AssertionResult filled_every_slot(std::vector<std::unique_ptr<client>>& clients);
  // Succeeds when ten new clients, held open together, are all served, the
  // console shows each of the slots 0 to 9 serving again (no slot was lost)
  // and the server still runs; otherwise says which of these failed.
  ::testing::AssertionResult every_slot_serves();

  // Waits until the server holds at most most descriptors; false when it
  // still holds more after wait_limit.
  bool wait_for_descriptors_at_most(int most);
  // Waits until the server holds no more descriptors than before its first
  // client: every connection's descriptor is closed and its slot free again.
  bool wait_until_idle() { return wait_for_descriptors_at_most(idle_descriptors_); }

  pid_t pid() const { return server_.process->pid(); }
  int idle_descriptors() const { return idle_descriptors_; }
  uint16_t port() const { return server_.port; }
  line_collector& out() { return *out_; }
  line_collector& err() { return *err_; }

 private:
  // Declared before the collectors, which read its streams and so end first.
  started_server server_;
  std::unique_ptr<line_collector> out_;
  std::unique_ptr<line_collector> err_;
  int idle_descriptors_ = -1;
};

}  // namespace quarn_test

}  // namespace quarn

#endif
