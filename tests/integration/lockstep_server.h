// A fixture for tests that read the server's console line by line, in step
// with what their clients send: each console line is expected in turn, so a
// test sees exactly what was printed and in which order. It suits tests whose
// server prints no more than a pipe holds before the test reads it; tests
// that drive thousands of commands use busy_server instead.
#ifndef QUARN_TESTS_INTEGRATION_LOCKSTEP_SERVER_H
#define QUARN_TESTS_INTEGRATION_LOCKSTEP_SERVER_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace quarn {

namespace quarn_test {

class lockstep_server : public ::testing::Test {
 protected:
  // Starts the server with a default table.
  void SetUp() override { ASSERT_TRUE(restarted({})); }

  // Starts a new server with extra arguments in place of the running one,
  // its console read up to the opening line; fails when no server starts.
  ::testing::AssertionResult restarted(const std::vector<std::string>& extra_arguments);

  // Connects a new client into connection and reads the next console line;
  // succeeds when the client connected and that line is the progress line of
  // slot, and otherwise says what happened instead.
  ::testing::AssertionResult connects_on(int slot, std::unique_ptr<client>& connection);

  uint16_t port() const { return server_.port; }
  child_process& process() { return *server_.process; }
  stream_reader& out() { return server_.process->out(); }
  stream_reader& err() { return server_.process->err(); }

 private:
  started_server server_;
};

}  // namespace quarn_test

}  // namespace quarn

#endif
