// Peers that go away at every point of an exchange, floods of connections and
// bytes of every value: the server answers by its rules or ends that one
// connection, keeps running, and every slot serves again afterwards.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>

#include "tests/integration/busy_server.h"

namespace quarn {

namespace quarn_test {
namespace {

using clock = std::chrono::steady_clock;

constexpr int longest_line = 511;
const std::string long_text(longest_line, 't');
// A client with a small window that asks for this text again and again but
// reads no reply stops the server inside a send long before the last reply.
const std::string long_text_request = lines({"GET STRING", "long"});
constexpr int unread_request_count = 600;
// The server has stopped sending when its progress lines stop for this long.
constexpr milliseconds stall_time{150};

enum class cut { close, reset };

struct fault_point {
  const char* name;
  std::string answered;  // sent and answered in full before the cut
  std::string answer;
  std::string partial;   // sent just before the cut
  const char* report;    // the console message, before ": " and the reason
  bool in_command_read;  // the loop's failure, which also prints read_failed_line
  bool in_reply;         // the cut comes while the server waits in a send
};

const fault_point fault_points[] = {
    {"mid-command", "", "", "STORE IN", "read command string", true, false},
    {"mid-name", "", "", "STORE INT64\nna", "read command string: string name", false, false},
    {"mid-value", "", "", "STORE STRING\nname\nhal", "read command string: string value", false,
     false},
    {"between commands", lines({"STORE INT64", "between", "1"}), "OK\n", "", "read command string",
     true, false},
    {"mid-reply", "", "", "", "write command string: string", false, true},
};

struct fault {
  const fault_point& point;
  cut how;
};

std::vector<fault> every_fault() {
  std::vector<fault> faults;
  for (const fault_point& point : fault_points) {
    faults.push_back({point, cut::close});
    faults.push_back({point, cut::reset});
  }
  return faults;
}

// What the server gives as the reason when the peer closed or reset; a cut
// while the server sends may also give a broken pipe, so there only the
// message is certain.
std::string expected_report(const fault& f) {
  if (f.point.in_reply) {
    return std::string(f.point.report) + ": ";
  }
  return std::string(f.point.report) +
         (f.how == cut::close ? ": connection closed by peer" : ": Connection reset by peer");
}

bool matches(const std::string& line, const fault& f) {
  const std::string expected = expected_report(f);
  return f.point.in_reply ? line.rfind(expected, 0) == 0 : line == expected;
}

// Each fault applied has a report of its own among reports.
void expect_a_report_for_each(const std::vector<const fault*>& applied,
                              std::vector<std::string> reports) {
  for (const fault* f : applied) {
    auto found = std::find_if(reports.begin(), reports.end(),
                              [&](const std::string& line) { return matches(line, *f); });
    EXPECT_NE(found, reports.end()) << f->point.name << " expects " << expected_report(*f);
    if (found != reports.end()) {
      reports.erase(found);
    }
  }
}

class peer_faults : public busy_server {
 protected:
  // Stores the long text that replying clients ask for, on a connection that
  // then logs out.
  ::testing::AssertionResult stored_long_text() {
    auto storer = connect_served();
    if (!storer) return ::testing::AssertionFailure() << "the storer was not served";
    if (!storer->send(lines({"STORE STRING", "long", long_text})) ||
        storer->receive_like("OK\n") != "OK\n") {
      return ::testing::AssertionFailure() << "the long text was not stored";
    }
    if (!storer->send(lines({"LOGOUT"})) || !storer->closed_by_server()) {
      return ::testing::AssertionFailure() << "LOGOUT did not close the storer";
    }
    return ::testing::AssertionSuccess();
  }

  // Brings the connection on slot to the point where the fault cuts it.
  ::testing::AssertionResult prepared(client& connection, int slot, const fault_point& point) {
    if (!point.answered.empty()) {
      if (!connection.send(point.answered)) return ::testing::AssertionFailure() << "send failed";
      const std::string answer = connection.receive_like(point.answer);
      if (answer != point.answer) {
        return ::testing::AssertionFailure() << "answered \"" << answer << '"';
      }
    }
    if (!connection.send(point.partial)) return ::testing::AssertionFailure() << "send failed";
    if (point.in_reply) {
      replying_.push_back({slot, out().count(progress_line(slot))});
      if (!connection.send(unread_requests)) {
        return ::testing::AssertionFailure() << "sending the unread requests failed";
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Waits until the progress lines of the replying slots stop coming and as
  // many server threads wait inside a send, each slot before all its requests
  // were served; fails, saying which did not happen, when that does not come
  // within wait_limit.
  ::testing::AssertionResult replies_stall() {
    const auto deadline = clock::now() + wait_limit;
    size_t served = served_by_replying();
    auto last_change = clock::now();
    auto stalled = [&] {
      return clock::now() - last_change >= stall_time &&
             threads_in_system_call(pid(), SYS_sendto) == static_cast<int>(replying_.size());
    };
    while (!stalled() && clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
      if (size_t now = served_by_replying(); now != served) {
        served = now;
        last_change = clock::now();
      }
    }
    const bool stopped = stalled();
    std::vector<replying_slot> replying;
    replying.swap(replying_);
    if (!stopped) {
      return ::testing::AssertionFailure()
             << threads_in_system_call(pid(), SYS_sendto) << " threads in a send";
    }
    for (const replying_slot& slot : replying) {
      if (out().count(progress_line(slot.slot)) - slot.served_before >=
          static_cast<size_t>(unread_request_count)) {
        return ::testing::AssertionFailure()
               << "slot " << slot.slot << " sent every reply; it was not stopped in a send";
      }
    }
    return ::testing::AssertionSuccess();
  }

 private:
  size_t served_by_replying() {
    size_t served = 0;
    for (const replying_slot& replying : replying_) {
      served += out().count(progress_line(replying.slot));
    }
    return served;
  }

  struct replying_slot {
    int slot;
    size_t served_before;
  };
  std::vector<replying_slot> replying_;
  const std::string unread_requests = repeated(long_text_request, unread_request_count);
};

TEST_F(peer_faults, peers_that_close_or_reset_anywhere_leave_every_slot_serving) {
  constexpr int rounds = slot_count;
  ASSERT_TRUE(stored_long_text());
  const std::vector<fault> faults = every_fault();
  int injected = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(wait_until_idle());
    const size_t reports_before = err().collected().size();
    const size_t command_reads_before = out().count(read_failed_line);
    std::vector<std::unique_ptr<client>> clients;
    std::vector<const fault*> applied;
    size_t command_read_faults = 0;
    // With every slot free, the client connected n-th gets slot n; each round
    // gives each slot another fault.
    for (int slot = 0; slot < slot_count; ++slot) {
      clients.push_back(connect_served(true));
      ASSERT_TRUE(clients.back());
      applied.push_back(&faults[(slot + round) % faults.size()]);
      ASSERT_TRUE(prepared(*clients.back(), slot, applied.back()->point));
      command_read_faults += applied.back()->point.in_command_read ? 1 : 0;
    }
    EXPECT_TRUE(replies_stall());
    for (int slot = 0; slot < slot_count; ++slot) {
      if (applied[slot]->how == cut::reset) {
        clients[slot]->close_with_reset();
      }
      clients[slot].reset();
      ++injected;
    }
    ASSERT_TRUE(err().wait_for_total(reports_before + slot_count));
    const std::vector<std::string> reports = err().collected();
    expect_a_report_for_each(applied,
                             {reports.begin() + static_cast<long>(reports_before), reports.end()});
    EXPECT_TRUE(out().wait_for(read_failed_line, command_reads_before + command_read_faults));
  }
  std::cout << "[ figures  ] " << injected << " peer faults injected in " << rounds << " rounds of "
            << slot_count << " connections\n";
  ASSERT_TRUE(wait_until_idle());
  EXPECT_TRUE(every_slot_serves());
}

TEST_F(peer_faults, flood_of_connections_is_closed_at_once_while_ten_clients_are_served) {
  constexpr int flood = 400;
  std::vector<std::unique_ptr<client>> holders;
  ASSERT_TRUE(filled_every_slot(holders));
  const int held = open_descriptor_count(pid());
  struct holder_record {
    std::atomic<int> round_trips{0};
    bool unserved = false;
  };
  std::atomic<bool> flooding{true};
  std::vector<holder_record> records(slot_count);
  std::vector<std::thread> workers;
  workers.reserve(slot_count);
  for (int slot = 0; slot < slot_count; ++slot) {
    workers.emplace_back([&, slot] {
      holder_record& record = records[slot];
      while (flooding && !record.unserved) {
        record.unserved = !serves(*holders[slot]);
        ++record.round_trips;
      }
    });
  }
  std::vector<int> before_flood(slot_count);
  for (int slot = 0; slot < slot_count; ++slot) {
    before_flood[slot] = records[slot].round_trips;
  }
  auto every_holder_answered_during_flood = [&] {
    for (int slot = 0; slot < slot_count; ++slot) {
      if (records[slot].round_trips <= before_flood[slot] + 1) return false;
    }
    return true;
  };
  // Every other extra connection is reset by its own side at once; the server
  // accepts it all the same. The others wait to be closed by the server. The
  // flood goes on past its count until each holder has had a whole round trip
  // during it, so that a worker thread that starts late has been served
  // meanwhile too; a holder that is never answered ends it at the deadline.
  const auto deadline = clock::now() + wait_limit;
  int most_descriptors = held;
  int closed_by_server = 0;
  int extra = 0;
  clock::duration slowest_close{};
  for (; extra < flood || (!every_holder_answered_during_flood() && clock::now() < deadline);
       ++extra) {
    auto connection = client::connect(port());
    ASSERT_TRUE(connection) << "extra connection " << extra;
    if (extra % 2 == 0) {
      connection->close_with_reset();
    } else {
      const auto connected = clock::now();
      EXPECT_TRUE(connection->closed_by_server()) << "extra connection " << extra;
      slowest_close = std::max(slowest_close, clock::now() - connected);
      ++closed_by_server;
    }
    most_descriptors = std::max(most_descriptors, open_descriptor_count(pid()));
  }
  flooding = false;
  for (std::thread& worker : workers) {
    worker.join();
  }
  // The listener closes each extra connection before it accepts the next.
  EXPECT_LE(most_descriptors, held + 1);
  EXPECT_TRUE(wait_for_descriptors_at_most(held));
  EXPECT_EQ(open_descriptor_count(pid()), held);
  int served = 0;
  for (int slot = 0; slot < slot_count; ++slot) {
    EXPECT_FALSE(records[slot].unserved) << "slot " << slot;
    EXPECT_GT(records[slot].round_trips, before_flood[slot] + 1)
        << "slot " << slot << " had no round trip during the flood";
    EXPECT_TRUE(serves(*holders[slot])) << "slot " << slot;
    served += records[slot].round_trips;
  }
  std::cout << "[ figures  ] " << extra << " extra connections (" << closed_by_server
            << " closed by the server, " << extra - closed_by_server
            << " reset by the client; slowest close "
            << std::chrono::duration_cast<std::chrono::microseconds>(slowest_close).count()
            << " us), " << served << " requests served meanwhile, " << most_descriptors
            << " descriptors at most, " << held << " held\n";
}

}  // namespace
}  // namespace quarn_test

}  // namespace quarn
