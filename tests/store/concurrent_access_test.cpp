#include <stdint.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/store/store_test_support.h"

namespace quarn {

namespace {

constexpr int thread_count = 8;
constexpr int rounds_per_thread = 2000;
constexpr int live_per_thread = 4;  // elements a thread keeps stored at once

std::string prefix_of(int worker) {
  return numbered("w", worker) + '_';
}

// One worker stores, finds, gets and removes elements under names only it
// uses, so every value it reads back must be exactly the one it stored.
// Returns the number of mismatches it saw.
int exercise(data_store& store, int worker) {
  int mismatches = 0;
  const std::string prefix = prefix_of(worker);
  auto name_of = [&prefix](int round) { return numbered(prefix, round); };
  auto integer_of = [worker](int round) { return int64_t{worker} * 1000000 + round; };
  for (int round = 0; round < rounds_per_thread; ++round) {
    const std::string name = name_of(round);
    const std::string text = "text " + name;
    const bool as_text = round % 2 == 0;
    const uint16_t stored = as_text ? store.store_byte(name.c_str(), text.c_str())
                                    : store.store_int64(name.c_str(), integer_of(round));
    mismatches += stored != store_success;

    char got_text[text_buffer_size] = "";
    int64_t got_integer = -1;
    if (as_text) {
      mismatches += store.get_byte(name.c_str(), got_text) != store_success || got_text != text;
    } else {
      mismatches += store.get_int64(name.c_str(), got_integer) != store_success ||
                    got_integer != integer_of(round);
    }

    int64_t type = 0;
    char found[name_field_size] = "";
    const std::string mine = prefix + ".*";
    mismatches += store.data_get_info(mine.c_str(), found, type) != store_success ||
                  !std::string(found).starts_with(prefix);

    if (round < live_per_thread) continue;
    const int old_round = round - live_per_thread;
    const std::string old_name = name_of(old_round);
    if (old_round % 2 == 0) {
      mismatches += store.remove_byte(old_name.c_str(), got_text) != store_success ||
                    got_text != "text " + old_name;
    } else {
      mismatches += store.remove_int64(old_name.c_str(), got_integer) != store_success ||
                    got_integer != integer_of(old_round);
    }
  }
  return mismatches;
}

using concurrent_access = store_test;

TEST_F(concurrent_access, many_threads_storing_getting_and_removing_never_corrupt_the_table) {
  // Room for every worker's live elements and the one it stores next.
  make_table(int64_t{thread_count} * (live_per_thread + 1));
  std::vector<int> mismatches(thread_count, 0);
  std::vector<std::thread> workers;
  workers.reserve(thread_count);
  for (int worker = 0; worker < thread_count; ++worker) {
    workers.emplace_back([&, worker] { mismatches[worker] = exercise(store, worker); });
  }
  for (std::thread& worker : workers) worker.join();
  for (int worker = 0; worker < thread_count; ++worker) EXPECT_EQ(mismatches[worker], 0) << worker;

  // Each worker still holds its last live_per_thread elements, nothing else.
  int used = 0;
  {
    mutex_lock lock(data_mutex);
    for (int64_t index = 0; index < store.element_count; ++index) {
      used += store.elements[index].type != TYPE_FREE;
    }
  }
  EXPECT_EQ(used, thread_count * live_per_thread);
  for (int worker = 0; worker < thread_count; ++worker) {
    for (int round = rounds_per_thread - live_per_thread; round < rounds_per_thread; ++round) {
      const std::string name = numbered(prefix_of(worker), round);
      EXPECT_NE(find(name.c_str()), no_element) << name;
    }
  }
}

// A pattern that costs RE2 up to about a millisecond per name when the names
// are random runs of a and b, which defeat its automaton's cache. It matches
// such a name when the name ends in c and holds an a 36 bytes before that.
constexpr char costly_pattern[] = "[ab]+\\B(?:[ab]{15,111}(?:a?){23}a+[ab]{35})c";

std::string random_ab_name(std::mt19937& random, char last) {
  std::string name(longest_name, 'a');
  for (char& c : name) c = random() % 2 == 0 ? 'a' : 'b';
  name[longest_name - 37] = 'a';
  name.back() = last;
  return name;
}

// A lookup that walks the table for a long time lets the lock go now and then,
// so a store by another thread completes while it walks; the store changed the
// table under the walk, so the walk starts again and answers the element that
// store put first in table order, not the one it had reached before.
TEST_F(concurrent_access, long_walk_lets_a_store_in_and_answers_the_table_as_it_is_at_the_end) {
  constexpr int64_t count = 1000;
  make_table(count);
  std::mt19937 random(20261220);
  ASSERT_EQ(store.store_int64("placeholder", -1), store_success);  // keeps record 0 for later
  for (int64_t index = 1; index < count - 1; ++index) {
    ASSERT_EQ(store.store_int64(random_ab_name(random, 'b').c_str(), index), store_success);
  }
  const std::string matching = random_ab_name(random, 'c');
  ASSERT_EQ(store.store_int64(matching.c_str(), count - 1), store_success);
  int64_t placeholder = 0;
  ASSERT_EQ(store.remove_int64("placeholder", placeholder), store_success);
  int64_t found = 0;
  ASSERT_EQ(store.get_int64(costly_pattern, found), store_success);
  ASSERT_EQ(found, count - 1) << "only the last record matches before the store";

  std::atomic<bool> lookup_running{true};
  std::atomic<bool> store_done_during_lookup{false};
  std::thread storer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(store.store_int64(matching.c_str(), 0), store_success);
    store_done_during_lookup = lookup_running.load();
  });
  int64_t answered = -1;
  const uint16_t status = store.get_int64(costly_pattern, answered);
  lookup_running = false;
  storer.join();

  ASSERT_TRUE(store_done_during_lookup) << "the store waited for the whole walk";
  EXPECT_EQ(status, store_success);
  EXPECT_EQ(answered, 0) << "record 0 matches first in the table the lookup returned on";
}

}  // namespace

}  // namespace quarn
