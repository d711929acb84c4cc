// The busy_server fixture: a real server whose console is drained on threads
// of its own, and the checks on its descriptors and connections.
#include "tests/integration/busy_server.h"

#include <chrono>
#include <thread>

namespace quarn {

namespace quarn_test {

bool serves(client& connection, milliseconds timeout) {
  return connection.send(unmatched_request) &&
         connection.receive_like(unmatched_reply, timeout) == unmatched_reply;
}

void busy_server::SetUp() {
  server_ = start_serving();
  ASSERT_TRUE(server_.process);
  out_ = std::make_unique<line_collector>(server_.process->out());
  err_ = std::make_unique<line_collector>(server_.process->err());
  // Counted before the fixture connects a client, so that wait_until_idle has a baseline without
  // connections.
  idle_descriptors_ = open_descriptor_count(pid());
  ASSERT_GT(idle_descriptors_, 0);
}

bool busy_server::wait_for_descriptors_at_most(int most) {
  const auto deadline = std::chrono::steady_clock::now() + wait_limit;
  while (open_descriptor_count(pid()) > most) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

std::unique_ptr<client> busy_server::connect_served(bool small_window) {
  auto connection = client::connect(server_.port, wait_limit, small_window);
  if (!connection || !serves(*connection)) {
    return nullptr;
  }
  return connection;
}

// One at a time, each seen served before the next connects, so that each
// holds its slot before another arrives.
::testing::AssertionResult busy_server::filled_every_slot(
    std::vector<std::unique_ptr<client>>& clients) {
  clients.clear();
  for (int slot = 0; slot < slot_count; ++slot) {
    // On failure the null pointer stays as the last element of clients.
    clients.push_back(connect_served());
    if (!clients.back()) {
      return ::testing::AssertionFailure() << "client " << slot << " was not served";
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult busy_server::every_slot_serves() {
  size_t served_before[slot_count];
  for (int slot = 0; slot < slot_count; ++slot) {
    // Lines from earlier clients count too, so only growth proves anything: with 4 lines before,
    // the wait below is for 6.
    served_before[slot] = out().count(progress_line(slot));
  }
  std::vector<std::unique_ptr<client>> clients;
  if (::testing::AssertionResult filled = filled_every_slot(clients); !filled) return filled;
  // Each served client has printed its slot's progress line at its start and
  // after its request.
  for (int slot = 0; slot < slot_count; ++slot) {
    if (!out().wait_for(progress_line(slot), served_before[slot] + 2)) {
      return ::testing::AssertionFailure() << "slot " << slot << " printed no progress line";
    }
  }
  if (!server_.process->running()) return ::testing::AssertionFailure() << "the server ended";
  return ::testing::AssertionSuccess();
}

}  // namespace quarn_test

}  // namespace quarn
