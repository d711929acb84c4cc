// Pipelined writers beside pipelined readers, in-process over socketpairs:
// runs of stores and removes under one hold keep the table's rules while
// other connections read and write. Each writer owns its names, so its
// replies are known; between phases, with every connection idle, the table
// must be what the model says: the records freed and taken are the ones the
// lowest-free rule picks, whatever the interleaving. Readers look up names
// that stay put all along and must always see the first match in table order.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "protocol/protocol.h"
#include "store/store.h"
#include "store/store_c.h"
#include "tests/protocol/served_connection.h"

namespace quarn {
namespace {

using quarn_test::send_all;
using quarn_test::serve_on_a_slot;
using quarn_test::served_slot;

constexpr int writers = 4;
constexpr int readers = 3;
constexpr int names_per_writer = 200;
constexpr int burst = 16;
constexpr int reader_reads = 3000;
// Three records named "dup" take records 0 to 2 before the writers start.
constexpr int64_t duplicates = 3;
constexpr int64_t table_size = duplicates + int64_t{writers} * names_per_writer;
constexpr int reply_wait_ms = 10000;

std::string name_of(const char* stem, int writer, int number) {
  std::string name = std::to_string(writer);
  name.insert(name.begin(), 'w');
  return name.append(stem).append(std::to_string(number));
}

int64_t value_of(int writer, int number) {
  return writer * 1000 + number;
}

// A client end of a served connection.
struct connection_end {
  int fd = -1;
  served_slot served;
};

// Receives until count bytes have come; what came, whole or not.
std::string receive_bytes(int fd, size_t count) {
  std::string received;
  while (received.size() < count) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, reply_wait_ms) != 1) break;
    char chunk[4096];
    const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    received.append(chunk, static_cast<size_t>(got));
  }
  return received;
}

// One command with its lines and the reply it must get.
struct exchange_step {
  std::string lines;
  std::string reply;
};

// Sends the steps in pipelined bursts and counts the replies that differ.
int mismatches(int fd, const std::vector<exchange_step>& steps) {
  int wrong = 0;
  for (size_t start = 0; start < steps.size(); start += burst) {
    const size_t end = std::min(steps.size(), start + burst);
    std::string request;
    std::string expected;
    for (size_t index = start; index < end; ++index) {
      request += steps[index].lines;
      expected += steps[index].reply;
    }
    if (!send_all(fd, request)) return wrong + 1;
    if (receive_bytes(fd, expected.size()) != expected) ++wrong;
  }
  return wrong;
}

exchange_step store_step(const std::string& name, int64_t value) {
  return {"STORE INT64\n" + name + "\n" + std::to_string(value) + "\n", "OK\n"};
}

exchange_step remove_step(const std::string& name, int64_t value) {
  return {"REMOVE INT64\n" + name + "\n", std::to_string(value) + "\n"};
}

// The records in use, and the name each holds, with every connection idle.
std::vector<std::string> table_names() {
  std::vector<std::string> names(table_size);
  mutex_lock lock(data_mutex);
  const data_store* store = data_mem.load();
  for (int64_t index = 0; index < table_size; ++index) {
    if (store->elements[index].type != TYPE_FREE) names[index] = store->elements[index].name;
  }
  return names;
}

std::set<int64_t> free_records(const std::vector<std::string>& names) {
  std::set<int64_t> found;
  for (int64_t index = 0; index < table_size; ++index) {
    if (names[index].empty()) found.insert(index);
  }
  return found;
}

// Runs every writer's steps at once beside the readers; the wrong replies.
int run_phase(std::vector<connection_end>& ends,
              const std::vector<std::vector<exchange_step>>& steps) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  clients.reserve(writers + readers);
  for (int writer = 0; writer < writers; ++writer) {
    clients.emplace_back([&, writer] { wrong += mismatches(ends[writer].fd, steps[writer]); });
  }
  // Readers: exact, prefix and general patterns of the duplicates, which
  // nothing changes; the first in table order holds 100.
  const std::vector<exchange_step> lookups = {{"GET INT64\ndup\n", "100\n"},
                                              {"GET INT64\ndu.*\n", "100\n"},
                                              {"GET INT64\n.*p\n", "100\n"},
                                              {"GET INFO\nd.p\n", "dup\nINT64\nOK\n"}};
  std::vector<exchange_step> reads(reader_reads);
  for (size_t index = 0; index < reads.size(); ++index) reads[index] = lookups[index % 4];
  for (int reader = 0; reader < readers; ++reader) {
    clients.emplace_back([&, reader] { wrong += mismatches(ends[writers + reader].fd, reads); });
  }
  for (std::thread& client : clients) client.join();
  return wrong.load();
}

TEST(write_run_concurrency, runs_keep_the_lowest_free_record_and_first_match_beside_readers) {
  ASSERT_EQ(open_store_c(table_size), 0);
  set_progress_lines(false);
  for (int64_t value : {100, 101, 102}) {
    ASSERT_EQ(data_mem.load()->store_int64("dup", value), store_success);
  }
  std::vector<connection_end> ends(writers + readers);
  for (connection_end& end : ends) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    end.fd = pair[1];
    end.served = serve_on_a_slot(pair[0]);
    ASSERT_GE(end.served.slot, 0);
  }

  // Every writer stores its names: the table fills exactly.
  std::vector<std::vector<exchange_step>> steps(writers);
  for (int writer = 0; writer < writers; ++writer) {
    for (int number = 0; number < names_per_writer; ++number) {
      steps[writer].push_back(store_step(name_of("n", writer, number), value_of(writer, number)));
    }
  }
  EXPECT_EQ(run_phase(ends, steps), 0);
  const std::vector<std::string> full = table_names();
  EXPECT_TRUE(free_records(full).empty());

  // Every writer removes its even names by exact name and gets their values.
  std::set<int64_t> removed_records;
  for (int writer = 0; writer < writers; ++writer) {
    steps[writer].clear();
    for (int number = 0; number < names_per_writer; number += 2) {
      const std::string name = name_of("n", writer, number);
      steps[writer].push_back(remove_step(name, value_of(writer, number)));
      removed_records.insert(std::find(full.begin(), full.end(), name) - full.begin());
    }
  }
  EXPECT_EQ(run_phase(ends, steps), 0);
  const std::vector<std::string> halved = table_names();
  EXPECT_EQ(free_records(halved), removed_records);

  // New names, fewer than the records freed: they take the lowest free ones.
  const int new_per_writer = names_per_writer / 4;
  for (int writer = 0; writer < writers; ++writer) {
    steps[writer].clear();
    for (int number = 0; number < new_per_writer; ++number) {
      steps[writer].push_back(store_step(name_of("m", writer, number), value_of(writer, number)));
    }
  }
  EXPECT_EQ(run_phase(ends, steps), 0);
  std::set<int64_t> expected_free = removed_records;
  for (int taken = 0; taken < writers * new_per_writer; ++taken) {
    expected_free.erase(expected_free.begin());
  }
  EXPECT_EQ(free_records(table_names()), expected_free);

  for (connection_end& end : ends) {
    shutdown(end.fd, SHUT_WR);
    end.served.server.join();
    close(end.fd);
  }
  set_progress_lines(true);
  close_store_c();
}

}  // namespace
}  // namespace quarn
