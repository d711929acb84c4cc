// Times one lookup that matches nothing, so every name is tried, over a full
// default table: 200 elements with names of 126 characters. The patterns are
// the costliest shapes found for the polynomial matcher, each at the largest
// size the store accepts, beside common name patterns and patterns the store
// refuses. Each result is labelled with whether the store accepted the
// pattern, checked by looking it up in a table holding a name it matches.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "store/store.h"

namespace {

constexpr int64_t default_table_size = 200;

struct timed_pattern {
  std::string pattern;
  std::string matching_name;  // what the pattern finds when it is accepted
};

std::string repeated(const std::string& part, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += part;
  return text;
}

std::string counted(const std::string& group, int times, const std::string& tail) {
  std::string text = group;
  text += "{";
  text += std::to_string(times);
  text += "}";
  text += tail;
  return text;
}

std::vector<timed_pattern> timed_patterns() {
  return {
      {repeated("a*", 97) + "c", "c"},
      {repeated("(a*)", 39) + "c", "c"},
      {repeated("(a*)", 10) + repeated("a*", 72) + "c", "c"},
      {repeated("()", 20) + repeated("a*", 67) + "c", "c"},
      {repeated("(a*)*", 32) + "c", "c"},
      {counted("(.*)", 37, "c"), "c"},
      {counted("(a*)", 37, "c"), "c"},
      {counted("(?:a*)", 47, "c"), "c"},
      {counted("((a*)*)", 20, "c"), "c"},
      {counted("(a|a*)", 20, "c"), "c"},
      {counted("(a?)", 31, ""), "a"},
      {"(?=" + repeated("a*", 45) + "c)" + repeated("a*", 45) + "c", "c"},
      {"(a*)*c", "c"},
      {"user:[0-9]{1,6}", "user:1"},
      {"(alpha|beta|gamma)_.*", "beta_1"},
      {"[A-Za-z_][A-Za-z0-9_]{0,30}", "a"},
      {repeated("a*", 98) + "c", "c"},
      {counted("(.*)", 100, ""), "a"},
      {counted("(a?)", 150, ""), "a"},
      {"(a?){5000}", "a"},
      {"[a-z]{1,126}", "a"},
      {"(?=.*(?=.*(?=.*)))a*", "a"},
      {"((?=.*)a?){100}", "a"},
  };
}

data_store& full_table() {
  static data_store store = [] {
    data_store table{};
    if (table.init_mem(default_table_size) != store_success) std::abort();
    const std::string name = std::string(longest_name - 1, 'a') + "b";
    for (int64_t index = 0; index < default_table_size; ++index) {
      if (table.store_int64(name.c_str(), index) != store_success) std::abort();
    }
    return table;
  }();
  return store;
}

bool accepted(const timed_pattern& timed) {
  data_store witness{};
  if (witness.init_mem(1) != store_success) std::abort();
  if (witness.store_int64(timed.matching_name.c_str(), 0) != store_success) std::abort();
  int64_t out = 0;
  const bool found = witness.get_int64(timed.pattern.c_str(), out) == store_success;
  int64_t removed = 0;
  witness.remove_int64(".*", removed);
  delete[] witness.elements;
  return found;
}

void time_lookup(benchmark::State& state, const timed_pattern& timed) {
  data_store& table = full_table();
  for (auto _ : state) {
    int64_t out = 0;
    benchmark::DoNotOptimize(table.get_int64(timed.pattern.c_str(), out));
  }
  state.SetLabel(accepted(timed) ? "accepted" : "refused");
  state.counters["per_name"] = benchmark::Counter(
      static_cast<double>(default_table_size),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char** argv) {
  for (const timed_pattern& timed : timed_patterns()) {
    const std::string& pattern = timed.pattern;
    const std::string label = pattern.size() <= 48 ? pattern
                                                   : pattern.substr(0, 40) + "...(" +
                                                         std::to_string(pattern.size()) + " chars)";
    benchmark::RegisterBenchmark(("full_table/" + label).c_str(), time_lookup, timed)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
