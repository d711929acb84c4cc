// Measures how long a writer waits while other threads run the costliest
// lookups: reader threads loop a GET whose pattern walks the table or a name
// range and matches nothing, one writer loops a STORE and a REMOVE of a name of
// its own, and each of the writer's operations is timed from its call to its
// return, so its worst time includes its wait for data_mutex; it rests
// writer_rest between operations, as a client over the network would between
// round trips, which also lets the readers take the lock. Tables: the
// default size of 200 records, 20,000 records, and 1,000,000 records named
// "user:" and seven digits. Prints, per case, the writer's operations, their
// worst and 99.9th percentile time, and the lookups the readers completed.
//
// Usage: writer_wait_bench [seconds per case [readers]] (defaults 3 and 3).
// Every case stops by itself after its time; a writer's operation still
// waiting then is timed when it returns.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"

namespace quarn {

namespace {

using clock_type = std::chrono::steady_clock;

constexpr auto writer_rest = std::chrono::microseconds(100);

struct table_shape {
  const char* label;
  int64_t records;
  // The name of the record at index, which may use random.
  std::string (*name_of)(int64_t index, std::mt19937& random);
};

// A leading byte and 125 random a and b, which defeat RE2's automaton cache
// for patterns of the shape below, with a c in the middle, so that a name
// holds every byte those patterns need and only RE2 can tell it does not
// match.
std::string random_ab(char first, std::mt19937& random) {
  std::string name(1, first);
  while (name.size() < 126) name += "ab"[random() % 2];
  name[63] = 'c';
  return name;
}

std::string x_and_random_ab(int64_t, std::mt19937& random) {
  return random_ab('x', random);
}

std::string user_number(int64_t index, std::mt19937&) {
  char name[32];
  snprintf(name, sizeof name, "user:%07lld", static_cast<long long>(index));
  return name;
}

struct wait_case {
  table_shape table;
  int64_t used;  // records filled; the rest stay free for the writer
  const char* pattern;
  const char* walk;
};

const table_shape default_table{"default table (200)", 200, x_and_random_ab};
const table_shape table_of_20000{"20,000 records", 20000, x_and_random_ab};
const table_shape table_of_a_million{"1,000,000 records", 1000000, user_number};

const wait_case cases[] = {
    {default_table, 190, "x(?:.*a.{96}c|.*b.{96}c)", "name range"},
    {default_table, 190, "(?:x)(?:.*a.{96}c|.*b.{96}c)", "table"},
    {default_table, 190, "x.*a.{100}c", "name range"},
    {default_table, 190, ".*a.{100}c", "table"},
    {table_of_20000, 19990, "x(?:.*a.{96}c|.*b.{96}c)", "name range"},
    {table_of_20000, 19990, "(?:x)(?:.*a.{96}c|.*b.{96}c)", "table"},
    {table_of_a_million, 999990, "user:.*x", "name range"},
    {table_of_a_million, 999990, "(?:user):.*x", "table"},
};

double since_ms(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

void run_case(const wait_case& c, std::chrono::milliseconds duration, int readers) {
  data_store store{};
  if (store.init_mem(c.table.records) != store_success) abort();
  std::mt19937 random(2026);
  for (int64_t index = 0; index < c.used; ++index) {
    if (store.store_int64(c.table.name_of(index, random).c_str(), index) != store_success) abort();
  }

  std::atomic<bool> stop{false};
  std::atomic<int64_t> lookups{0};
  std::vector<std::thread> threads;
  threads.reserve(readers);
  for (int reader = 0; reader < readers; ++reader) {
    threads.emplace_back([&] {
      int64_t out = 0;
      while (!stop) {
        (void)store.get_int64(c.pattern, out);
        ++lookups;
      }
    });
  }
  // Lets the readers start their first walks.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<double> waits;
  const auto end = clock_type::now() + duration;
  for (int64_t round = 0; clock_type::now() < end; ++round) {
    int64_t out = 0;
    auto start = clock_type::now();
    if (store.store_int64("writer", round) != store_success) abort();
    waits.push_back(since_ms(start));
    std::this_thread::sleep_for(writer_rest);
    start = clock_type::now();
    if (store.remove_int64("writer", out) != store_success) abort();
    waits.push_back(since_ms(start));
    std::this_thread::sleep_for(writer_rest);
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();

  std::sort(waits.begin(), waits.end());
  const double worst = waits.back();
  const double p999 = waits[std::min(waits.size() - 1, waits.size() * 999 / 1000)];
  printf("%-20s %-10s %-32s %9zu %10.3f %10.3f %9lld\n", c.table.label, c.walk, c.pattern,
         waits.size(), worst, p999, static_cast<long long>(lookups.load()));
  fflush(stdout);
}

}  // namespace

}  // namespace quarn

int main(int argc, char** argv) {
  using namespace quarn;
  const int seconds = argc > 1 ? atoi(argv[1]) : 3;
  const int readers = argc > 2 ? atoi(argv[2]) : 3;
  printf("%d reader threads, %d s per case; writer times in ms\n", readers, seconds);
  printf("%-20s %-10s %-32s %9s %10s %10s %9s\n", "table", "walk", "pattern", "writes", "worst",
         "p99.9", "lookups");
  for (const wait_case& c : cases) run_case(c, std::chrono::seconds(seconds), readers);
  return 0;
}
