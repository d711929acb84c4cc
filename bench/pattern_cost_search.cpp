// Searches for the accepted patterns that hold data_mutex longest: shapes made
// by hand and patterns drawn at random from a grammar over 'a', 'b', '.',
// "[ab]", the word-boundary assertions, groups, alternatives and counted
// repeats, each timed as one lookup that matches nothing on four default
// tables of 200 names of 126 characters: one name repeated, names of 'a' and
// 'b' at random, names of random bytes, and names of mostly 'a'. Prints the
// costliest on each table and overall.
//
// Usage: pattern_cost_search [patterns [seed]] (defaults 2000 and 7).
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "pattern/pattern.h"
#include "store/store.h"
#include "tests/support/text.h"

namespace quarn {

namespace {

constexpr int64_t default_table_size = 200;

// The parts one after the other. (Built by appending: g++ 12 warns falsely
// about a literal added to a temporary string.)
std::string joined(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& part : parts) out += part;
  return out;
}

class pattern_maker {
 public:
  explicit pattern_maker(unsigned seed) : random_(seed) {}

  std::string pattern() { return joined({sequence(3), pick(2) == 0 ? "c" : ""}); }
  int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

 private:
  std::string sequence(int depth) {
    std::string out;
    for (int items = 1 + pick(5); items > 0; --items) {
      const std::string item = atom(depth);
      out += item;
      if (item[0] != '\\') out += quantifier();
    }
    if (pick(4) == 0) out += joined({"|", sequence(depth)});
    return out;
  }

  std::string atom(int depth) {
    switch (pick(depth > 0 ? 7 : 5)) {
      case 0:
        return "a";
      case 1:
        return "b";
      case 2:
        return ".";
      case 3:
        return "[ab]";
      case 4:
        return pick(2) == 0 ? "\\b" : "\\B";
      default:
        return joined({"(?:", sequence(depth - 1), ")"});
    }
  }

  std::string quantifier() {
    switch (pick(8)) {
      case 0:
        return "*";
      case 1:
        return "+";
      case 2:
        return "?";
      case 3:
        return joined({"{", std::to_string(pick(40)), "}"});
      case 4: {
        const int low = pick(30);
        return joined({"{", std::to_string(low), ",", std::to_string(low + pick(100)), "}"});
      }
      default:
        return "";
    }
  }

  std::mt19937 random_;
};

data_store* make_table(const std::vector<std::string>& names) {
  auto* table = new data_store{};
  if (table->init_mem(default_table_size) != store_success) abort();
  for (const std::string& name : names) {
    if (table->store_int64(name.c_str(), 0) != store_success) abort();
  }
  return table;
}

double lock_milliseconds(data_store& table, const char* pattern) {
  const compiled_pattern compiled(pattern);
  mutex_lock lock(data_mutex);
  const auto start = std::chrono::steady_clock::now();
  (void)table.find_compiled(compiled, walk_hold::whole);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

}  // namespace quarn

int main(int argc, char** argv) {
  using namespace quarn;
  const int count = argc > 1 ? atoi(argv[1]) : 2000;
  pattern_maker maker(argc > 2 ? static_cast<unsigned>(atoi(argv[2])) : 7);
  const char* table_names[] = {"one name", "random a/b", "random bytes", "mostly a"};
  std::vector<std::vector<std::string>> names(4);
  for (int64_t index = 0; index < default_table_size; ++index) {
    std::string ab, bytes, mostly_a;
    for (int at = 0; at < longest_name; ++at) {
      ab += "ab"[maker.pick(2)];
      bytes += static_cast<char>(1 + maker.pick(255));
      mostly_a += maker.pick(16) == 0 ? 'b' : 'a';
    }
    names[0].push_back(std::string(longest_name - 1, 'a') + "b");
    names[1].push_back(ab);
    names[2].push_back(bytes);
    names[3].push_back(mostly_a);
  }
  std::vector<data_store*> tables;
  tables.reserve(names.size());
  for (const auto& table : names) tables.push_back(make_table(table));

  std::vector<std::string> patterns{joined({".*", repeated("\\B", 193), "c"}), "[ab]*a[ab]{20}c",
                                    ".*a.{100}c", "(?:.?){125}c", "(?:[ab]*a[ab]{10}b){8}c"};
  patterns.reserve(patterns.size() + static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) patterns.push_back(maker.pattern());

  struct timing {
    double milliseconds;
    size_t table;
    std::string pattern;
  };
  std::vector<timing> timings;
  int accepted = 0;
  for (const std::string& pattern : patterns) {
    if (check_pattern(pattern.c_str()) != pattern_verdict::accepted) continue;
    ++accepted;
    for (size_t table = 0; table < tables.size(); ++table) {
      // The faster of two runs, the second only for lookups worth a look.
      double best = lock_milliseconds(*tables[table], pattern.c_str());
      if (best > 0.5) best = std::min(best, lock_milliseconds(*tables[table], pattern.c_str()));
      timings.push_back({best, table, pattern});
    }
  }
  std::sort(timings.begin(), timings.end(),
            [](const timing& a, const timing& b) { return a.milliseconds > b.milliseconds; });
  printf("%d of %zu patterns accepted\n", accepted, patterns.size());
  for (size_t table = 0; table < tables.size(); ++table) {
    for (const timing& t : timings) {
      if (t.table != table) continue;
      printf("costliest on %-12s %9.3f ms  %s\n", table_names[table], t.milliseconds,
             t.pattern.c_str());
      break;
    }
  }
  for (size_t i = 0; i < 10 && i < timings.size(); ++i) {
    printf("%9.3f ms on %-12s %s\n", timings[i].milliseconds, table_names[timings[i].table],
           timings[i].pattern.c_str());
  }
  return 0;
}
