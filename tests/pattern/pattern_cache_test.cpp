// The cache of compiled patterns: what it answers for a pattern sent again is
// what a fresh compile answers, and it keeps no more patterns and bytes than
// it is allowed, letting the least lately used go first.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "tests/support/pattern_oracle.h"

namespace quarn {

namespace {

// Patterns drawn again and again from a pool larger than the cache, so that
// some are found kept and others were let go and are compiled anew. The pool
// holds texts that begin alike ("a", "a*", "a*b"), raw bytes, and two texts
// past the longest pattern that differ only beyond it.
TEST(pattern_cache, answers_as_a_fresh_compile_for_patterns_sent_again) {
  std::mt19937 random(20261222);
  auto choose = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  pattern_generator<decltype(choose)> generate(choose);
  std::vector<std::string> pool{"a",
                                "a*",
                                "a*b",
                                "",
                                std::string(longest_pattern, 'x'),
                                std::string(longest_pattern + 1, 'x') + "(",
                                std::string(longest_pattern + 1, 'x') + "y"};
  static constexpr char raw_bytes[] = "ab^$\\.*+?()[]{}|019";
  while (pool.size() < 40) {
    if (choose(3) != 0) {
      pool.push_back(generate.pattern());
      continue;
    }
    std::string raw;
    for (int length = choose(8); length > 0; --length)
      raw += raw_bytes[choose(sizeof raw_bytes - 1)];
    pool.push_back(raw);
  }
  std::vector<std::string> names{"", "a", "ab", "aab", std::string(longest_pattern, 'x')};
  for (int i = 0; i < 30; ++i) names.push_back(generate.name(8));

  pattern_cache cache;
  int found_kept = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string& pattern = pool[choose(static_cast<int>(pool.size()))];
    found_kept += cache.holds(pattern.c_str());
    const compiled_pattern& kept = cache.compiled(pattern.c_str());
    const compiled_pattern fresh(pattern.c_str());
    ASSERT_EQ(kept_difference(kept, fresh, names), "") << printable(pattern);
    ASSERT_LE(cache.entry_count(), pattern_cache::default_entry_limit);
    ASSERT_LE(cache.byte_count(), pattern_cache::default_byte_limit);
  }
  // Both ways were taken often: kept answers and fresh compiles.
  EXPECT_GT(found_kept, 300);
  EXPECT_LT(found_kept, 2700);
}

TEST(pattern_cache, gives_the_kept_pattern_itself_for_the_same_text) {
  pattern_cache cache;
  const compiled_pattern* first = &cache.compiled("user:[0-9]+");
  EXPECT_EQ(&cache.compiled("user:[0-9]+"), first);
  EXPECT_NE(&cache.compiled("user:[0-9]*"), first);
  EXPECT_EQ(cache.entry_count(), 2u);
}

TEST(pattern_cache, lets_the_least_lately_used_go_past_its_entry_limit) {
  pattern_cache cache(3, pattern_cache::default_byte_limit);
  for (const char* pattern : {"a.*", "b.*", "c.*", "a.*", "d.*"}) (void)cache.compiled(pattern);
  EXPECT_EQ(cache.entry_count(), 3u);
  EXPECT_TRUE(cache.holds("a.*"));
  EXPECT_FALSE(cache.holds("b.*"));
  EXPECT_TRUE(cache.holds("c.*"));
  EXPECT_TRUE(cache.holds("d.*"));
}

// The bytes a cache counts for pattern alone; patterns of one shape take the
// same.
size_t bytes_kept_for(const char* pattern) {
  pattern_cache measure;
  (void)measure.compiled(pattern);
  return measure.byte_count();
}

// What a cache of these limits keeps, as a list in order of use, the most
// lately used first: a text sent again moves to the front; a new one is kept
// at the front unless it alone passes the byte limit, once the least lately
// used have left until it fits.
class cache_model {
 public:
  cache_model(size_t entry_limit, size_t byte_limit)
      : entry_limit_(entry_limit), byte_limit_(byte_limit) {}

  void use(const std::string& text, size_t bytes) {
    const auto kept = std::find_if(order_.begin(), order_.end(),
                                   [&text](const kept_text& k) { return k.text == text; });
    if (kept != order_.end()) {
      order_.splice(order_.begin(), order_, kept);
      return;
    }
    if (bytes > byte_limit_ || entry_limit_ == 0) return;
    while (!order_.empty() && (order_.size() >= entry_limit_ || bytes_ + bytes > byte_limit_)) {
      bytes_ -= order_.back().bytes;
      order_.pop_back();
    }
    order_.push_front({text, bytes});
    bytes_ += bytes;
  }
  bool holds(const std::string& text) const {
    return std::any_of(order_.begin(), order_.end(),
                       [&text](const kept_text& k) { return k.text == text; });
  }
  size_t entry_count() const { return order_.size(); }
  size_t byte_count() const { return bytes_; }

 private:
  struct kept_text {
    std::string text;
    size_t bytes;
  };
  const size_t entry_limit_;
  const size_t byte_limit_;
  std::list<kept_text> order_;
  size_t bytes_ = 0;
};

// Random sequences over a pool of patterns of different sizes, texts that
// share their beginnings and lengths among them, through caches whose entry
// or byte limit binds: after each call the cache keeps exactly the texts the
// model keeps, with its counts, and a text answered from the cache is the
// object answered for it before.
TEST(pattern_cache, keeps_what_a_list_in_order_of_use_keeps) {
  const std::vector<std::string> pool{"c000k0000001",
                                      "c000k0000002",
                                      "c000k0000003",
                                      "c001k0000001",
                                      "c000k000000",
                                      "a[0-9]+",
                                      "b[0-9]+",
                                      "a[0-9]*",
                                      "key:.*",
                                      "(?!tmp_)key:[0-9]+",
                                      "x.*y.*z",
                                      "[a-z]{3,9}",
                                      "",
                                      "(",
                                      "a\\1(b)",
                                      "[A-Za-z_][A-Za-z0-9_]{0,30}c"};
  std::vector<size_t> bytes;
  bytes.reserve(pool.size());
  for (const std::string& text : pool) bytes.push_back(bytes_kept_for(text.c_str()));
  const size_t one = bytes_kept_for("a[0-9]+");
  const size_t limits[][2] = {
      {1, pattern_cache::default_byte_limit},
      {3, pattern_cache::default_byte_limit},
      {pattern_cache::default_entry_limit, pattern_cache::default_byte_limit},
      {100, 3 * one},
      {5, 5 * one / 2},
      {0, pattern_cache::default_byte_limit}};
  std::mt19937 random(20270103);
  for (const auto& [entry_limit, byte_limit] : limits) {
    pattern_cache cache(entry_limit, byte_limit);
    cache_model model(entry_limit, byte_limit);
    std::vector<const compiled_pattern*> answered(pool.size(), nullptr);
    for (int call = 0; call < 2000; ++call) {
      const size_t chosen = random() % pool.size();
      const bool was_kept = cache.holds(pool[chosen].c_str());
      const compiled_pattern* answer = &cache.compiled(pool[chosen].c_str());
      if (was_kept) {
        ASSERT_EQ(answer, answered[chosen]) << pool[chosen];
      }
      answered[chosen] = answer;
      model.use(pool[chosen], bytes[chosen]);
      ASSERT_EQ(cache.entry_count(), model.entry_count()) << entry_limit << " " << call;
      ASSERT_EQ(cache.byte_count(), model.byte_count()) << entry_limit << " " << call;
      for (const std::string& text : pool) {
        ASSERT_EQ(cache.holds(text.c_str()), model.holds(text)) << text << " after " << call;
      }
    }
  }
}

TEST(pattern_cache, lets_the_least_lately_used_go_past_its_byte_limit) {
  const size_t one = bytes_kept_for("a[0-9]+");
  ASSERT_GT(one, 0u);
  pattern_cache cache(100, 2 * one);
  for (const char* pattern : {"a[0-9]+", "b[0-9]+", "c[0-9]+"}) (void)cache.compiled(pattern);
  EXPECT_EQ(cache.entry_count(), 2u);
  EXPECT_EQ(cache.byte_count(), 2 * one);
  EXPECT_FALSE(cache.holds("a[0-9]+"));
  EXPECT_TRUE(cache.holds("b[0-9]+"));
  EXPECT_TRUE(cache.holds("c[0-9]+"));
}

// A pattern larger than the whole limit is compiled and answered but not kept,
// and the kept ones stay.
TEST(pattern_cache, answers_a_pattern_above_its_byte_limit_without_keeping_it) {
  const size_t small = bytes_kept_for("a[0-9]+");
  pattern_cache cache(100, small);
  (void)cache.compiled("a[0-9]+");
  const std::string large = "[A-Za-z_][A-Za-z0-9_]{0,30}c";
  const compiled_pattern& answered = cache.compiled(large.c_str());
  ASSERT_EQ(answered.verdict(), pattern_verdict::accepted);
  EXPECT_TRUE(answered.matches("_x9c"));
  EXPECT_FALSE(answered.matches("9c"));
  EXPECT_FALSE(cache.holds(large.c_str()));
  EXPECT_TRUE(cache.holds("a[0-9]+"));
  EXPECT_EQ(cache.byte_count(), small);
}

}  // namespace

}  // namespace quarn
