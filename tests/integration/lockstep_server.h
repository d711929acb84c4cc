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

#include "tests/integration/harness.h"

namespace quarn_test {

class lockstep_server : public ::testing::Test {
 protected:
  // Starts the server with a default table.
  void SetUp() override { restart({}); }

  // Starts a new server with extra arguments in place of the running one,
  // its console read up to the opening line.
  void restart(const std::vector<std::string>& extra_arguments);

  // Connects and expects the progress line of slot as the next console line;
  // the client is null when it cannot connect.
  std::unique_ptr<client> connect_on(int slot);

  uint16_t port() const { return server_.port; }
  child_process& process() { return *server_.process; }
  stream_reader& out() { return server_.process->out(); }
  stream_reader& err() { return server_.process->err(); }

 private:
  started_server server_;
};

}  // namespace quarn_test

#endif
