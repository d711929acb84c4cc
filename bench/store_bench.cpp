// Times the store's operations as data_mutex holds them, on tables of 1,000,
// 100,000 and 1,000,000 used records: a GET by exact name, by a pattern with a
// literal prefix (compiled afresh, and sent again on a connection that keeps
// it compiled), by a pattern that scans the whole table, by one that scans
// for a text no name holds and by one whose text every name holds; a STORE
// and a REMOVE by exact name. Then the costliest patterns found (by
// bench/pattern_cost_search.cpp and by hand) on a default table of 200 names
// of 126 characters, both of one repeated name and of names drawn at random
// to defeat RE2's cache of automaton states, and on the table of 1,000,000.
// Last, the memory a record takes with its index.
//
// Each GET times one whole lookup, pattern compilation included; lock_ms is
// the time of the walk alone with data_mutex held from start to end, as
// find_element holds it (a GET's own walk lets the lock go while it matches;
// bench/writer_wait_bench.cpp times a writer beside such walks).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdio.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pattern/pattern.h"
#include "store/store.h"
#include "tests/support/text.h"

namespace quarn {

namespace {

constexpr int64_t default_table_size = 200;
// Records a STORE or REMOVE round adds and takes away again.
constexpr int64_t round_records = 1000;

// The parts one after the other. (Built by appending: g++ 12 warns falsely
// about a literal added to a temporary string.)
std::string joined(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& part : parts) out += part;
  return out;
}

// "key:" and the number in seven digits: names of one shape, so that a prefix
// of them selects a range of the index.
std::string key_name(int64_t number) {
  char name[32];
  snprintf(name, sizeof name, "key:%07lld", static_cast<long long>(number));
  return name;
}

// A table of used records keyed key_name(0) onwards, with room for one round
// of stores; built once per size.
data_store& keyed_table(int64_t used) {
  static std::vector<std::pair<int64_t, std::unique_ptr<data_store>>> tables;
  for (auto& [size, table] : tables) {
    if (size == used) return *table;
  }
  auto table = std::make_unique<data_store>();
  if (table->init_mem(used + round_records) != store_success) std::abort();
  for (int64_t number = 0; number < used; ++number) {
    if (table->store_int64(key_name(number).c_str(), number) != store_success) std::abort();
  }
  tables.emplace_back(used, std::move(table));
  return *tables.back().second;
}

// The time one lookup holds data_mutex, in milliseconds.
double lock_milliseconds(data_store& table, const compiled_pattern& pattern) {
  mutex_lock lock(data_mutex);
  const auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(table.find_compiled(pattern, walk_hold::whole));
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void time_get(benchmark::State& state, data_store& table, const std::string& pattern) {
  int64_t out = 0;
  for (auto _ : state) benchmark::DoNotOptimize(table.get_int64(pattern.c_str(), out));
  const compiled_pattern compiled(pattern.c_str());
  state.counters["lock_ms"] = lock_milliseconds(table, compiled);
  state.SetLabel(compiled.verdict() == pattern_verdict::accepted ? "accepted" : "refused");
}

void get_exact(benchmark::State& state) {
  const int64_t used = state.range(0);
  time_get(state, keyed_table(used), key_name(used / 2));
}

// Ten names begin with the prefix, wherever they are in the table.
std::string prefix_pattern(int64_t used) {
  return joined({key_name(used / 2).substr(0, 10), "[0-9]"});
}

void get_prefix(benchmark::State& state) {
  const int64_t used = state.range(0);
  time_get(state, keyed_table(used), prefix_pattern(used));
}

// The same GET sent again on one connection, which finds the pattern
// compiled in its cache: the pattern above, one byte set after another, and
// the same with a repeat, which RE2 matches.
void time_get_again(benchmark::State& state, const std::string& pattern) {
  data_store& table = keyed_table(state.range(0));
  pattern_cache cache;
  int64_t out = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        table.get_compiled<value_kind::integer>(cache.compiled(pattern.c_str()), out));
  }
}

void get_prefix_again(benchmark::State& state) {
  time_get_again(state, prefix_pattern(state.range(0)));
}

void get_prefix_repeat_again(benchmark::State& state) {
  time_get_again(state, joined({prefix_pattern(state.range(0)), "+"}));
}

// Matches nothing, so every used name is tried.
void get_scan(benchmark::State& state) {
  time_get(state, keyed_table(state.range(0)), ".*:x[0-9]+");
}

// A scan for names that hold a text somewhere, which none does.
void get_literal_scan(benchmark::State& state) {
  time_get(state, keyed_table(state.range(0)), ".*temp.*");
}

// A scan whose needed text, ':', every name holds, so RE2 runs on each.
void get_unfiltered_scan(benchmark::State& state) {
  time_get(state, keyed_table(state.range(0)), "[a-z]+:[0-9]*x");
}

// One round stores round_records elements (timed) and removes them again (not
// timed), or the other way round; every STORE takes the lowest free record,
// every REMOVE finds its element by exact name.
void store_or_remove(benchmark::State& state, bool time_stores) {
  data_store& table = keyed_table(state.range(0));
  std::vector<std::string> names;
  for (int64_t number = 0; number < round_records; ++number) {
    names.push_back(key_name(10000000 - round_records + number));
  }
  auto store_all = [&] {
    for (const std::string& name : names)
      benchmark::DoNotOptimize(table.store_int64(name.c_str(), 1));
  };
  auto remove_all = [&] {
    int64_t out = 0;
    for (const std::string& name : names)
      benchmark::DoNotOptimize(table.remove_int64(name.c_str(), out));
  };
  for (auto _ : state) {
    if (time_stores) {
      store_all();
      state.PauseTiming();
      remove_all();
      state.ResumeTiming();
    } else {
      state.PauseTiming();
      store_all();
      state.ResumeTiming();
      remove_all();
    }
  }
  state.counters["per_operation"] = benchmark::Counter(
      static_cast<double>(round_records),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void store_round(benchmark::State& state) {
  store_or_remove(state, true);
}

void remove_round(benchmark::State& state) {
  store_or_remove(state, false);
}

// A default table of 200 names of 126 characters: one name repeated, or names
// of 'a' and 'b' drawn at random, which make RE2 build new automaton states
// for nearly every byte.
data_store& default_table(bool random_names) {
  static data_store* tables[2] = {nullptr, nullptr};
  data_store*& table = tables[random_names];
  if (table != nullptr) return *table;
  table = new data_store{};
  if (table->init_mem(default_table_size) != store_success) std::abort();
  std::mt19937 random(2026);
  for (int64_t index = 0; index < default_table_size; ++index) {
    std::string name = std::string(longest_name - 1, 'a') + "b";
    if (random_names) {
      for (char& c : name) c = "ab"[random() % 2];
    }
    if (table->store_int64(name.c_str(), index) != store_success) std::abort();
  }
  return *table;
}

// The costliest shapes found, each ending in 'c' (or shaped) so that it
// matches none of the names and every name is tried.
std::vector<std::string> costly_patterns() {
  return {
      joined({".*", repeated("\\B", 193), "c"}),
      "b*(?:.*(?:(?:aa{26}.+a*[ab]{17,43}|b+[ab])?(?:a+[ab]?[ab]*b*)*)*)c",
      "(?:\\b(?:(?:a?.?[ab]{6}a?|\\B){34}[ab](?:[ab]\\b.*[ab]+))a*)?c",
      "\\b(?:.*a*(?:b*.{1,36}|(?:b.{2,68}a*[ab].{24}|b)*)*)?c",
      "[ab]+\\B(?:[ab]{15,111}(?:a?){23}a+[ab]{35})c",
      ".+(?:a?a(?:[ab].{3,83}a|b+|.?)|.a{26})*(?:(?:[ab]+)?.?b{27})c",
      "[ab]*a[ab]{20}c",
      ".*a.{100}c",
      "(?:.?){125}c",
      "(?:a{0,9}b?){1,60}c",
      "[A-Za-z_][A-Za-z0-9_]{0,30}c",
      "(?:[ab]{0,30}a){1,30}c",
  };
}

void costly_on_default_table(benchmark::State& state, bool random_names,
                             const std::string& pattern) {
  time_get(state, default_table(random_names), pattern);
}

void costly_on_a_million(benchmark::State& state, const std::string& pattern) {
  time_get(state, keyed_table(1000000), pattern);
}

// Bytes the allocator holds, the large blocks it maps included.
size_t allocated_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Builds a table of 1,000,000 records and fills every one; reports the bytes
// per record of the empty table with its index, and what filling it adds.
void memory_per_record(benchmark::State& state) {
  constexpr int64_t records = 1000000;
  for (auto _ : state) {
    const size_t before = allocated_bytes();
    auto table = std::make_unique<data_store>();
    if (table->init_mem(records) != store_success) std::abort();
    const size_t empty = allocated_bytes();
    for (int64_t number = 0; number < records; ++number) {
      if (table->store_int64(key_name(number).c_str(), number) != store_success) std::abort();
    }
    const size_t full = allocated_bytes();
    state.counters["table_and_index_bytes"] = static_cast<double>(empty - before) / records;
    state.counters["record_bytes"] = sizeof(data_element);
    state.counters["filled_extra_bytes"] = static_cast<double>(full - empty) / records;
  }
}

std::string label_of(const std::string& pattern) {
  if (pattern.size() <= 48) return pattern;
  return joined({pattern.substr(0, 40), "...(", std::to_string(pattern.size()), " chars)"});
}

}  // namespace

}  // namespace quarn

int main(int argc, char** argv) {
  using namespace quarn;
  for (auto* benchmark :
       {benchmark::RegisterBenchmark("get_exact", get_exact),
        benchmark::RegisterBenchmark("get_prefix", get_prefix),
        benchmark::RegisterBenchmark("get_prefix_again", get_prefix_again),
        benchmark::RegisterBenchmark("get_prefix_repeat_again", get_prefix_repeat_again),
        benchmark::RegisterBenchmark("get_scan", get_scan),
        benchmark::RegisterBenchmark("get_literal_scan", get_literal_scan),
        benchmark::RegisterBenchmark("get_unfiltered_scan", get_unfiltered_scan),
        benchmark::RegisterBenchmark("store", store_round),
        benchmark::RegisterBenchmark("remove", remove_round)}) {
    benchmark->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
  }
  for (const std::string& pattern : costly_patterns()) {
    for (bool random_names : {false, true}) {
      const std::string table = random_names ? "default_random_names/" : "default_one_name/";
      benchmark::RegisterBenchmark(joined({table, label_of(pattern)}).c_str(),
                                   costly_on_default_table, random_names, pattern)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(joined({"million/", label_of(pattern)}).c_str(),
                                 costly_on_a_million, pattern)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  benchmark::RegisterBenchmark("memory_per_record", memory_per_record)->Iterations(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
