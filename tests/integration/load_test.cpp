// Many clients at once, each checking every reply against a model of its own
// elements, beside clients that are silent, slow or hostile: replies keep
// coming, in step, and nothing stored is lost or changed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "client/client.h"
#include "tests/integration/busy_server.h"

namespace quarn {

namespace quarn_test {
namespace {

using clock = std::chrono::steady_clock;

constexpr int longest_name_length = 126;

double to_ms(clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

struct latencies {
  void add(clock::duration taken) {
    worst = std::max(worst, taken);
    total += taken;
    ++count;
  }
  void add(const latencies& other) {
    worst = std::max(worst, other.worst);
    total += other.total;
    count += other.count;
  }
  std::string summary() const {
    char text[128];
    snprintf(text, sizeof text, "%d round trips, mean %.3f ms, worst %.3f ms", count,
             count == 0 ? 0.0 : to_ms(total) / count, to_ms(worst));
    return text;
  }

  clock::duration worst{};
  clock::duration total{};
  int count = 0;
};

enum class kind { text, integer, number };

const char* kind_line(kind k) {
  switch (k) {
    case kind::integer:
      return "INT64";
    case kind::number:
      return "DOUBLE";
    default:
      return "STRING";
  }
}

struct element {
  kind k;
  std::string text;
  int64_t integer = 0;
  double number = 0;
};

// What the server sends back for a stored double: the number written with ten
// decimals.
double as_sent_back(double number) {
  char text[400];
  snprintf(text, sizeof text, "%10.10f", number);
  return strtod(text, nullptr);
}

// One client on names of its own ("c<id>_<n>"), running random commands of
// every kind and checking each reply against what it has stored. It keeps at
// most live_limit elements, so that ten of them fit any table of 100 free
// records.
class model_client {
 public:
  static constexpr int name_count = 24;
  static constexpr size_t live_limit = 10;

  model_client(int id, uint16_t port) : id_(id), random_(seed + static_cast<unsigned>(id)) {
    connect_options options;
    options.host = "127.0.0.1";
    options.port = port;
    // A reply may wait behind a few of the costliest lookups in a sanitizer
    // build; only a failing server makes a client wait this long.
    options.reply_timeout_ms = reply_time_limit_ms;
    connected_ = connection_.connect(options).status == reply_status::ok;
  }

  bool connected() const { return connected_; }
  const std::string& failure() const { return failure_; }
  const latencies& timing() const { return timing_; }
  // How many gets and removes sent back a stored value that was checked.
  int values_checked() const { return values_checked_; }

  // Commands run so far; may be read while another thread runs them.
  int steps_taken() const { return steps_taken_.load(); }

  // One random command; false, with failure() telling why, when a reply is
  // not what the model expects.
  bool step() {
    const bool as_expected = random_command();
    ++steps_taken_;
    return as_expected;
  }

  // Fetches every element it holds, then removes each; false on the first
  // reply that differs from the model.
  bool read_back_and_clear() {
    const std::map<std::string, element> held = live_;
    for (const auto& [name, e] : held) {
      if (!fetch(name, e.k, false) || !fetch(name, e.k, true)) {
        return false;
      }
    }
    return live_.empty() || fail("elements left in the model");
  }

 private:
  // The command step() runs, drawn from the client's random sequence.
  bool random_command() {
    const std::string name =
        "c" + std::to_string(id_) + "_" + std::to_string(random_() % name_count);
    // Mostly the kind the name holds, so that most gets and removes find it.
    auto found = live_.find(name);
    const kind k = found != live_.end() && random_() % 4 != 0 ? found->second.k
                                                              : static_cast<kind>(random_() % 3);
    switch (random_() % 4) {
      case 0:
        if (live_.size() < live_limit && found == live_.end()) {
          return store(name, random_element(k));
        }
        [[fallthrough]];
      case 1:
        return fetch(name, k, false);
      case 2:
        return fetch(name, k, true);
      default:
        return info(name);
    }
  }

  static constexpr unsigned seed = 6061;
  static constexpr int reply_time_limit_ms = 15000;
  static constexpr size_t longest_text = 511;

  element random_element(kind k) {
    const uint64_t high = random_();
    const uint64_t bits = high << 32 | random_();
    element e{k, {}, static_cast<int64_t>(bits), 0};
    std::uniform_real_distribution<double> mantissa(-1, 1);
    const double fraction = mantissa(random_);
    e.number = std::ldexp(fraction, static_cast<int>(random_() % 100) - 30);
    const size_t lengths[] = {0, 1, 2, 5, random_() % (longest_text + 1), longest_text};
    e.text.resize(lengths[random_() % std::size(lengths)]);
    for (char& c : e.text) {
      // Printable text, high bytes, tabs and carriage returns; no newline.
      static constexpr char extra[] = {'\t', '\r', '\x80', '\xff'};
      c = random_() % 8 == 0 ? extra[random_() % 4] : static_cast<char>(' ' + random_() % 95);
    }
    if (e.text == "ERROR") {
      e.text += '!';  // the protocol cannot tell a text "ERROR" from the error reply
    }
    return e;
  }

  template <typename call>
  auto timed(call&& run) {
    const auto start = clock::now();
    auto result = run();
    timing_.add(clock::now() - start);
    return result;
  }

  bool fail(const std::string& why) {
    failure_ =
        "client " + std::to_string(id_) + ", command " + std::to_string(timing_.count) + ": " + why;
    return false;
  }

  bool store(const std::string& name, const element& e) {
    ack_reply got = timed([&] {
      switch (e.k) {
        case kind::integer:
          return connection_.store_int64(name, e.integer);
        case kind::number:
          return connection_.store_double(name, e.number);
        default:
          return random_() % 2 ? connection_.store_string(name, e.text)
                               : connection_.store_byte(name, e.text);
      }
    });
    if (got.status != reply_status::ok) {
      return fail("store of " + name + " not ok: " + got.reason);
    }
    live_[name] = e;
    return true;
  }

  // A get or remove of kind k; it succeeds only when the model holds the name
  // with that kind.
  bool fetch(const std::string& name, kind k, bool remove) {
    auto found = live_.find(name);
    const bool expected = found != live_.end() && found->second.k == k;
    bool same = false;
    reply_status status = reply_status::error;
    switch (k) {
      case kind::integer: {
        int64_reply got = timed(
            [&] { return remove ? connection_.remove_int64(name) : connection_.get_int64(name); });
        status = got.status;
        same = expected && got.value == found->second.integer;
        break;
      }
      case kind::number: {
        double_reply got = timed([&] {
          return remove ? connection_.remove_double(name) : connection_.get_double(name);
        });
        status = got.status;
        same = expected && got.value == as_sent_back(found->second.number);
        break;
      }
      default: {
        const bool as_byte = random_() % 2;
        text_reply got = timed([&] {
          return remove
                     ? (as_byte ? connection_.remove_byte(name) : connection_.remove_string(name))
                     : (as_byte ? connection_.get_byte(name) : connection_.get_string(name));
        });
        status = got.status;
        same = expected && got.value == found->second.text;
      }
    }
    const std::string what = std::string(remove ? "remove " : "get ") + kind_line(k) + " " + name;
    if (!expected) {
      return status == reply_status::error || fail(what + ": expected an error");
    }
    if (status != reply_status::value || !same) {
      return fail(what + ": value lost or changed");
    }
    if (remove) {
      live_.erase(found);
    }
    ++values_checked_;
    return true;
  }

  bool info(const std::string& name) {
    info_reply got = timed([&] { return connection_.get_info(name); });
    auto found = live_.find(name);
    if (found == live_.end()) {
      return got.status == reply_status::error || fail("info " + name + ": expected an error");
    }
    return (got.status == reply_status::value && got.value.name == name &&
            got.value.kind == kind_line(found->second.k)) ||
           fail("info " + name + ": wrong name or kind");
  }

  int id_;
  std::mt19937 random_;
  client_connection connection_;
  bool connected_ = false;
  std::map<std::string, element> live_;
  latencies timing_;
  int values_checked_ = 0;
  std::atomic<int> steps_taken_{0};
  std::string failure_;
};

// Model clients with the ids first.. that run on threads of their own, each
// until it has run steps commands or keep_going() turns false, or a reply is
// wrong.
class model_crew {
 public:
  model_crew(uint16_t port, int first, int count) {
    for (int id = first; id < first + count; ++id) {
      // One at a time, each served before the next connects, so that each
      // holds its slot before another arrives.
      clients_.push_back(std::make_unique<model_client>(id, port));
      if (clients_.back()->connected()) {
        clients_.back()->step();
      }
    }
  }

  bool all_connected() const {
    return std::all_of(clients_.begin(), clients_.end(),
                       [](const auto& c) { return c->connected() && c->failure().empty(); });
  }

  void run(int steps, const std::function<bool()>& keep_going) {
    std::vector<std::thread> threads;
    for (auto& c : clients_) {
      threads.emplace_back([&c, steps, &keep_going] {
        for (int step = 0; step < steps && keep_going() && c->step(); ++step) {
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
  }

  // Succeeds when every client saw only right replies; otherwise gives the
  // first client's failure.
  ::testing::AssertionResult every_reply_right() const {
    for (const auto& c : clients_) {
      if (!c->failure().empty()) return ::testing::AssertionFailure() << c->failure();
    }
    return ::testing::AssertionSuccess();
  }

  // Has every client read its values back and remove them; succeeds when all
  // of them do, otherwise gives the first client's failure.
  ::testing::AssertionResult read_back() {
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    for (const auto& c : clients_) {
      if (!c->read_back_and_clear() && result)
        result = ::testing::AssertionFailure() << c->failure();
    }
    return result;
  }

  latencies timing() const {
    latencies all;
    for (const auto& c : clients_) {
      all.add(c->timing());
    }
    return all;
  }

  int values_checked() const {
    int checked = 0;
    for (const auto& c : clients_) {
      checked += c->values_checked();
    }
    return checked;
  }

  // True once every client has run at least steps commands; may be called
  // while the crew runs.
  bool every_client_took(int steps) const {
    return std::all_of(clients_.begin(), clients_.end(),
                       [steps](const auto& c) { return c->steps_taken() >= steps; });
  }

  // The fewest commands any one client ran.
  int fewest_commands() const {
    int fewest = std::numeric_limits<int>::max();
    for (const auto& c : clients_) {
      fewest = std::min(fewest, c->timing().count);
    }
    return fewest;
  }

 private:
  std::vector<std::unique_ptr<model_client>> clients_;
};

using load = busy_server;

TEST_F(load, ten_clients_running_mixed_commands_lose_and_change_nothing) {
  constexpr int steps = 1000;
  latencies timing;
  int values_checked = 0;
  {
    model_crew crew(port(), 0, slot_count);
    ASSERT_TRUE(crew.all_connected());
    crew.run(steps, [] { return true; });
    EXPECT_TRUE(crew.every_reply_right());
    EXPECT_TRUE(crew.read_back());
    timing = crew.timing();
    values_checked = crew.values_checked();
  }
  ASSERT_TRUE(wait_until_idle());
  auto checker = connect_served();
  ASSERT_TRUE(checker);
  ASSERT_TRUE(checker->send(lines({"GET INFO", ".*"})));
  EXPECT_EQ(checker->receive_like("ERROR\n"), "ERROR\n")
      << "the table holds an element that no client stored";
  std::cout << "[ figures  ] " << slot_count << " clients: " << timing.summary() << ", "
            << values_checked << " stored values sent back and checked\n";
}

// A client that sends nothing, one that stops inside an exchange and one that
// sends a byte every few milliseconds hold their slots while the others are
// served. The others run only while the trickle lasts, so a server that
// waited on it would let each of them finish hardly one command.
TEST_F(load, silent_and_trickling_clients_do_not_slow_the_others) {
  constexpr milliseconds byte_interval{5};
  constexpr size_t trickled_value = 400;  // about two seconds of bytes
  constexpr int fewest_others_commands = 50;
  auto silent = connect_served();
  auto stopped = connect_served();
  auto trickling = connect_served();
  ASSERT_TRUE(silent && stopped && trickling);
  ASSERT_TRUE(stopped->send(lines({"STORE STRING", "stopped"})));
  const std::string value(trickled_value, 'v');
  const std::string trickle = lines({"STORE STRING", "trickle", value, "GET STRING", "trickle"});
  model_crew crew(port(), 0, slot_count - 3);
  ASSERT_TRUE(crew.all_connected());
  std::atomic<bool> trickled{false};
  std::thread trickler([&] {
    for (char byte : trickle) {
      if (!trickling->send(std::string_view(&byte, 1))) {
        break;
      }
      std::this_thread::sleep_for(byte_interval);
    }
    trickled = true;
  });
  const auto start = clock::now();
  crew.run(std::numeric_limits<int>::max(), [&] { return !trickled; });
  const auto trickle_time = clock::now() - start;
  trickler.join();
  EXPECT_TRUE(crew.every_reply_right());
  const latencies others = crew.timing();
  EXPECT_GT(crew.fewest_commands(), fewest_others_commands) << others.summary();
  EXPECT_EQ(trickling->receive_like("OK\n" + value + "\n"), "OK\n" + value + "\n");
  ASSERT_TRUE(stopped->send(lines({"held"})));
  EXPECT_EQ(stopped->receive_like("OK\n"), "OK\n");
  EXPECT_TRUE(serves(*silent));
  std::cout << "[ figures  ] trickle of " << trickle.size() << " bytes over " << to_ms(trickle_time)
            << " ms; " << slot_count - 3 << " others: " << others.summary() << ", fewest "
            << crew.fewest_commands() << " by one client\n";
}

std::string counted(const std::string& item, int times, const std::string& tail) {
  return item + "{" + std::to_string(times) + "}" + tail;
}

// The costliest patterns the store accepts, each walking the whole table
// without a match, and patterns it refuses before they run.
std::vector<std::string> hostile_patterns() {
  return {
      repeated("a*", 97) + "c",
      repeated("(a*)", 39) + "c",
      repeated("(a*)*", 32) + "c",
      counted("(.*)", 37, "c"),
      counted("((a*)*)", 20, "c"),
      counted("(a|a*)", 20, "c"),
      "(?=" + repeated("a*", 45) + "c)" + repeated("a*", 45) + "c",
      "(a*)\\1c",
      "(a?){5000}c",
      "(?=.*(?=.*(?=.*)))a*c",
      "((?=.*)a?){100}c",
      repeated("(", 300) + repeated(")", 200),
  };
}

TEST_F(load, hostile_patterns_do_not_stop_the_replies_of_nine_others) {
  constexpr int long_names = 50;
  // Every pattern once, for at least shortest_attack and until each of the
  // others has run fewest_others_commands under attack, but never beyond
  // longest_attack or most_hostile_lookups: a sanitizer build runs one costly
  // lookup in about half a second, slower still on a loaded machine.
  constexpr milliseconds shortest_attack{1000};
  constexpr milliseconds longest_attack{30000};
  constexpr int fewest_others_commands = 5;
  constexpr int most_hostile_lookups = 2000;
  // Generous: a reply may wait behind several of the costliest lookups, each
  // taking up to a second in a sanitizer build on a loaded machine. A pattern
  // whose cost were not bounded would hold the lock far longer.
  constexpr milliseconds worst_allowed{8000};
  const std::string long_name = std::string(longest_name_length - 1, 'a') + "b";
  auto hostile = connect_served();
  ASSERT_TRUE(hostile);
  for (int stored = 0; stored < long_names; ++stored) {
    ASSERT_TRUE(hostile->send(lines({"STORE INT64", long_name, std::to_string(stored)})));
    ASSERT_EQ(hostile->receive_like("OK\n"), "OK\n");
  }
  model_crew crew(port(), 0, slot_count - 1);
  ASSERT_TRUE(crew.all_connected());
  const std::vector<std::string> patterns = hostile_patterns();
  latencies lookups;
  std::atomic<bool> attacking{true};
  std::thread attacker([&] {
    const auto start = clock::now();
    auto attack_goes_on = [&](int lookup) {
      const auto elapsed = clock::now() - start;
      return lookup < most_hostile_lookups && elapsed < longest_attack &&
             (lookup < static_cast<int>(patterns.size()) || elapsed < shortest_attack ||
              !crew.every_client_took(fewest_others_commands));
    };
    for (int lookup = 0; attack_goes_on(lookup); ++lookup) {
      const auto sent = clock::now();
      if (!hostile->send(lines({"GET INT64", patterns[lookup % patterns.size()]})) ||
          hostile->receive_like("ERROR\n") != "ERROR\n") {
        break;
      }
      lookups.add(clock::now() - sent);
    }
    attacking = false;
  });
  crew.run(std::numeric_limits<int>::max(), [&] { return attacking.load(); });
  attacker.join();
  EXPECT_TRUE(crew.every_reply_right());
  EXPECT_TRUE(crew.read_back());
  const latencies others = crew.timing();
  EXPECT_GE(lookups.count, static_cast<int>(patterns.size())) << lookups.summary();
  EXPECT_GE(crew.fewest_commands(), fewest_others_commands) << others.summary();
  EXPECT_LT(others.worst, worst_allowed) << others.summary();
  std::cout << "[ figures  ] hostile lookups over " << long_names << " names of "
            << longest_name_length << " characters: " << lookups.summary() << "; " << slot_count - 1
            << " others: " << others.summary() << ", fewest " << crew.fewest_commands()
            << " by one client\n";
}

}  // namespace
}  // namespace quarn_test

}  // namespace quarn
