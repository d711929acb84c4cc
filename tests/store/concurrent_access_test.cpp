// Threads that store, look up and remove beside each other, and walks beside
// writers: each walk's answer is the first match of the table as it is when
// the walk returns, and the writers get the lock all along.
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pattern/pattern.h"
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
  auto name_in_round = [&prefix](int round) { return numbered(prefix, round); };
  auto integer_of = [worker](int round) { return int64_t{worker} * 1000000 + round; };
  for (int round = 0; round < rounds_per_thread; ++round) {
    const std::string name = name_in_round(round);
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
    const std::string old_name = name_in_round(old_round);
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
  ASSERT_TRUE(make_table(int64_t{thread_count} * (live_per_thread + 1)));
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
// so a store by another thread completes while it walks; the store put a match
// below the walk's position, which the walk finds in the index's log of
// changes, and answers that element, not the one it reaches later.
TEST_F(concurrent_access, long_walk_lets_a_store_in_and_answers_the_table_as_it_is_at_the_end) {
  constexpr int64_t count = 1000;
  ASSERT_TRUE(make_table(count));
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

// Walks long enough to let the lock go a few hundred times: names of 126
// bytes, 'w' and then random a, b and c, against a pattern that costs RE2
// about a hundred microseconds a name. It matches a name that ends in c with
// an a 21 bytes before; the same match is written once with a literal prefix
// (a walk over the name order) and once without (a walk over the table).
struct walk_case {
  const char* label;
  const char* pattern;
  lookup_kind kind;
};

const walk_case walk_cases[] = {
    {"prefix_walk", "w.*a.{20}c", lookup_kind::name_prefix},
    {"table_walk", "(?:w).*a.{20}c", lookup_kind::table_scan},
};

std::string walk_name(std::mt19937& random, bool matching) {
  std::string name(longest_name, 'w');
  for (size_t at = 1; at < name.size(); ++at) name[at] = "abc"[random() % 3];
  name[longest_name - 22] = matching ? 'a' : 'b';
  name.back() = matching ? 'c' : 'b';
  return name;
}

// The text the pattern's checks look for, written over a name's bytes 10 to
// 13 when with_text, where no name of the walk's shape has it otherwise.
constexpr char checked_text[] = "temp";

std::string marked(std::string name, bool with_text) {
  if (with_text) name.replace(10, strlen(checked_text), checked_text);
  return name;
}

constexpr int64_t walk_table_size = 2400;
constexpr int64_t walk_holes = 160;  // free records at the start of the table

// A table of walk_table_size records: the first walk_holes free, then names
// of which every match_every-th matches; with mark_half, half of the names at
// random hold checked_text. Answers the names of the walk's match.
std::vector<std::string> fill_walk_table(data_store& store, std::mt19937& random,
                                         int64_t match_every, bool mark_half = false) {
  std::vector<std::string> matches;
  for (int64_t hole = 0; hole < walk_holes; ++hole) {
    EXPECT_EQ(store.store_int64("hole", hole), store_success);
  }
  for (int64_t index = walk_holes; index < walk_table_size; ++index) {
    const bool matching = index % match_every == match_every - 1;
    const std::string name = marked(walk_name(random, matching), mark_half && random() % 2 == 0);
    EXPECT_EQ(store.store_int64(name.c_str(), index), store_success);
    if (matching) matches.push_back(name);
  }
  int64_t out = 0;
  for (int64_t hole = 0; hole < walk_holes; ++hole) {
    EXPECT_EQ(store.remove_int64("hole", out), store_success);
  }
  return matches;
}

struct record_copy {
  bool used;
  std::string name;
  bool operator==(const record_copy&) const = default;
};

std::vector<record_copy> copy_of_table(const data_store& store) QUARN_REQUIRES_SHARED(data_mutex) {
  std::vector<record_copy> copy;
  for (int64_t index = 0; index < store.element_count; ++index) {
    const data_element& element = store.elements[index];
    copy.push_back({element.type != TYPE_FREE, std::string(element.name)});
  }
  return copy;
}

int64_t plain_walk(const std::vector<record_copy>& table, const compiled_pattern& pattern) {
  for (size_t index = 0; index < table.size(); ++index) {
    if (table[index].used && pattern.matches(table[index].name)) return static_cast<int64_t>(index);
  }
  return no_element;
}

// Names a writer stores: of the walk's shape, half of them matches or none;
// or copies of the names of matches already in the table, so that removing
// one by its exact name takes away the original, the lowest record of that
// name, which a walk may have seen.
using name_source = std::function<std::string(std::mt19937&)>;

std::string half_matches(std::mt19937& random) {
  return walk_name(random, random() % 2 == 0);
}

std::string half_matches_half_marked(std::mt19937& random) {
  const bool with_text = random() % 2 == 0;
  return marked(half_matches(random), with_text);
}

std::string no_match(std::mt19937& random) {
  return walk_name(random, false);
}

name_source copies_of(const std::vector<std::string>& names) {
  return [names](std::mt19937& random) { return names[random() % names.size()]; };
}

// How a writer goes on: how many of its names it keeps stored at most, and
// how long it rests after each operation.
struct writer_pace {
  size_t live_limit;
  std::chrono::microseconds rest;
};

// A few names, one operation each time a walk lets the lock go.
constexpr writer_pace resting{8, std::chrono::microseconds(600)};
// Many names, as fast as the lock allows: more records change while a walk
// matches a batch than a batch holds.
constexpr writer_pace bursting{walk_holes - 10, std::chrono::microseconds(0)};

// A writer beside the walks: it stores names from its source into the lowest
// free record (a hole below every position of a walk over the table, anywhere
// in the name order) and removes them again by exact name, until told to stop.
class looping_writer {
 public:
  looping_writer(data_store& store, unsigned seed, const name_source& next_name,
                 writer_pace pace = resting)
      : thread_([this, &store, seed, next_name, pace] { loop(store, seed, next_name, pace); }) {}
  ~looping_writer() {
    stop_ = true;
    thread_.join();
  }
  looping_writer(const looping_writer&) = delete;
  looping_writer& operator=(const looping_writer&) = delete;

  // Operations completed so far; read under data_mutex, it cannot move.
  int64_t operations() const { return operations_.load(); }

 private:
  static constexpr int operation_limit = 200000;

  void loop(data_store& store, unsigned seed, const name_source& next_name, writer_pace pace) {
    std::mt19937 random(seed);
    std::vector<std::string> live;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int done = 0;
         !stop_ && done < operation_limit && std::chrono::steady_clock::now() < give_up; ++done) {
      if (live.size() < pace.live_limit && (live.empty() || random() % 2 == 0)) {
        live.push_back(next_name(random));
        EXPECT_EQ(store.store_int64(live.back().c_str(), done), store_success);
      } else {
        const size_t which = random() % live.size();
        int64_t out = 0;
        EXPECT_EQ(store.remove_int64(live[which].c_str(), out), store_success);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(which));
      }
      ++operations_;
      if (pace.rest.count() > 0) std::this_thread::sleep_for(pace.rest);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int64_t> operations_{0};
  std::thread thread_;
};

class walk_beside_writers : public store_test, public testing::WithParamInterface<walk_case> {
 protected:
  // Fills the table with a match every match_every records.
  std::vector<std::string> fill(int64_t match_every) {
    EXPECT_TRUE(make_table(walk_table_size));
    std::mt19937 random(20261220);
    return fill_walk_table(store, random, match_every);
  }

  // Runs that many paced walks under each side of data_mutex, each checked
  // against a plain walk of the table as the walk leaves it.
  void expect_first_matches(const compiled_pattern& pattern, int walks) {
    for (int round = 0; round < walks; ++round) {
      mutex_lock lock(data_mutex);
      const int64_t found = store.find_compiled(pattern, walk_hold::paced);
      EXPECT_EQ(found, plain_walk(copy_of_table(store), pattern)) << "walk " << round;
    }
    for (int round = 0; round < walks; ++round) {
      read_lock lock(data_mutex);
      const int64_t found = store.find_compiled_shared(pattern);
      EXPECT_EQ(found, plain_walk(copy_of_table(store), pattern)) << "shared walk " << round;
    }
  }
};

// Each time a walk lets the lock go the writers can change the table behind
// its position and ahead of it, taking away matches it has seen and adding
// new ones; whatever they did, the answer is the first match of the table as
// the walk leaves it.
TEST_P(walk_beside_writers, answers_the_first_match_of_the_table_as_it_is_at_the_end) {
  fill(800);
  const compiled_pattern pattern(GetParam().pattern);
  ASSERT_EQ(pattern.kind(), GetParam().kind);
  looping_writer first(store, 1, half_matches);
  looping_writer second(store, 2, half_matches);
  expect_first_matches(pattern, 6);
}

// More matches than a walk keeps, which the writers take away from behind the
// walk's position and put back in the holes, below every one of them.
TEST_P(walk_beside_writers, answers_the_first_match_while_writers_move_its_matches) {
  const std::vector<std::string> matches = fill(10);
  const compiled_pattern pattern(GetParam().pattern);
  looping_writer first(store, 6, copies_of(matches));
  looping_writer second(store, 7, copies_of(matches));
  expect_first_matches(pattern, 6);
}

// A writer that never rests changes more records behind the walk's position,
// while it matches one batch, than a batch holds.
TEST_P(walk_beside_writers, answers_the_first_match_beside_a_writer_that_never_rests) {
  fill(800);
  const compiled_pattern pattern(GetParam().pattern);
  looping_writer writer(store, 8, half_matches, bursting);
  expect_first_matches(pattern, 6);
}

// The writers store nothing that matches, so each walk reads the whole table
// or name range and lets the lock go a few hundred times; each writer gets in
// nearly every time. A walk that started over whenever the table changed, and
// held the lock to its end after a few restarts, would let each writer in
// only a few times.
TEST_P(walk_beside_writers, lets_the_writers_in_all_along) {
  fill(800);
  const compiled_pattern pattern(GetParam().pattern);
  looping_writer first(store, 3, no_match);
  looping_writer second(store, 4, no_match);
  constexpr int64_t writer_operations_per_walk = 30;
  for (int round = 0; round < 2; ++round) {
    mutex_lock lock(data_mutex);
    const int64_t before = first.operations() + second.operations();
    const int64_t found = store.find_compiled(pattern, walk_hold::paced);
    const int64_t during = first.operations() + second.operations() - before;
    EXPECT_EQ(found, plain_walk(copy_of_table(store), pattern)) << "walk " << round;
    EXPECT_GE(during, writer_operations_per_walk) << "walk " << round;
  }
}

// Patterns that need checked_text, which half of the names hold: the walk
// judges the others where they are, under the lock, and copies the rest for
// RE2, or (a shape, one byte set per byte of the name) judges every record by
// its bytes. So each batch mixes records judged in place with names matched
// with the lock let go, while the writers store and remove names of both
// kinds behind the walk and ahead.
const walk_case checked_walk_cases[] = {
    {"prefix_walk", "w.*temp.*a.{20}c", lookup_kind::name_prefix},
    {"table_walk", "(?:w).*temp.*a.{20}c", lookup_kind::table_scan},
    {"prefix_walk_of_a_shape",
     "w.........temp..............................................................................."
     "...........a....................c",
     lookup_kind::name_prefix},
    {"table_walk_of_a_shape",
     "[vw].........temp............................................................................"
     "..............a....................c",
     lookup_kind::table_scan},
};

class checked_walk_beside_writers : public walk_beside_writers {
 protected:
  // Fills the table as fill does, half of the names marked; checks that the
  // pattern's checks pass some of the names and fail others. Answers the
  // names that match.
  std::vector<std::string> fill_marked(const compiled_pattern& pattern, int64_t match_every) {
    EXPECT_TRUE(make_table(walk_table_size));
    std::mt19937 random(20261222);
    std::vector<std::string> matches = fill_walk_table(store, random, match_every, true);
    int64_t passing = 0;
    int64_t used = 0;
    {
      mutex_lock lock(data_mutex);
      for (const record_copy& record : copy_of_table(store)) {
        used += record.used;
        passing += record.used && pattern.may_match(record.name);
      }
    }
    // A shape passes only the matches, the text about half of the names.
    EXPECT_GE(passing, pattern.decided_by_checks() ? 1 : used / 4);
    EXPECT_LT(passing, used * 3 / 4);
    std::erase_if(matches, [&](const std::string& name) { return !pattern.matches(name); });
    EXPECT_FALSE(matches.empty());
    return matches;
  }
};

TEST_P(checked_walk_beside_writers, answers_the_first_match_of_the_table_as_it_is_at_the_end) {
  const compiled_pattern pattern(GetParam().pattern);
  ASSERT_EQ(pattern.kind(), GetParam().kind);
  ASSERT_TRUE(pattern.decided_by_checks() || pattern.required_text() == checked_text);
  fill_marked(pattern, 100);
  looping_writer first(store, 11, half_matches_half_marked);
  looping_writer second(store, 12, half_matches_half_marked, bursting);
  expect_first_matches(pattern, 6);
}

TEST_P(checked_walk_beside_writers, answers_the_first_match_while_writers_move_its_matches) {
  const compiled_pattern pattern(GetParam().pattern);
  ASSERT_EQ(pattern.kind(), GetParam().kind);
  const std::vector<std::string> matches = fill_marked(pattern, 10);
  looping_writer first(store, 14, copies_of(matches));
  looping_writer second(store, 15, copies_of(matches), bursting);
  expect_first_matches(pattern, 6);
}

// The lookups that run under their caller's lock keep it from start to end,
// though writers wait for it all along: a record the caller found free is
// still free afterwards, and the table is the one the caller saw before.
struct caller_lock_case {
  walk_case walk;
  bool realname;
};

class walk_under_the_callers_lock : public store_test,
                                    public testing::WithParamInterface<caller_lock_case> {};

TEST_P(walk_under_the_callers_lock, keeps_it_from_start_to_end) {
  const caller_lock_case& lookup = GetParam();
  ASSERT_TRUE(make_table(walk_table_size));
  std::mt19937 random(20261221);
  fill_walk_table(store, random, 800);
  const compiled_pattern pattern(lookup.walk.pattern);
  ASSERT_EQ(pattern.kind(), lookup.walk.kind);

  looping_writer writer(store, 5, half_matches);
  mutex_lock lock(data_mutex);
  for (int wait = 0; wait < 10000 && !data_mutex.has_waiters(); ++wait) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ASSERT_TRUE(data_mutex.has_waiters()) << "the writer never waited for the lock";
  const int64_t free_record = store.find_free_element();
  const std::vector<record_copy> before = copy_of_table(store);
  int64_t found = no_element;
  if (lookup.realname) {
    int64_t type = 0;
    char name[name_field_size] = "";
    found = store.find_element_realname(lookup.walk.pattern, type, name);
  } else {
    int16_t type = 0;
    found = store.find_element(lookup.walk.pattern, type);
  }
  EXPECT_EQ(store.elements[free_record].type, TYPE_FREE);
  EXPECT_TRUE(copy_of_table(store) == before) << "the table changed under the caller's lock";
  EXPECT_EQ(found, plain_walk(before, pattern));
}

std::string walk_label(const testing::TestParamInfo<walk_case>& info) {
  return info.param.label;
}

std::string caller_lock_label(const testing::TestParamInfo<caller_lock_case>& info) {
  return std::string(info.param.walk.label) +
         (info.param.realname ? "_find_element_realname" : "_find_element");
}

INSTANTIATE_TEST_SUITE_P(kinds, walk_beside_writers, testing::ValuesIn(walk_cases), walk_label);
INSTANTIATE_TEST_SUITE_P(kinds, checked_walk_beside_writers, testing::ValuesIn(checked_walk_cases),
                         walk_label);
INSTANTIATE_TEST_SUITE_P(kinds, walk_under_the_callers_lock,
                         testing::Values(caller_lock_case{walk_cases[0], false},
                                         caller_lock_case{walk_cases[0], true},
                                         caller_lock_case{walk_cases[1], false},
                                         caller_lock_case{walk_cases[1], true}),
                         caller_lock_label);

}  // namespace

}  // namespace quarn
