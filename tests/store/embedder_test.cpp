// A program that embeds the store and uses std::regex itself, built with a
// state limit of its own as such a program may be. The store matches with
// RE2 and its own budget, so the program's std::regex settings cannot change
// which patterns the store accepts or what they cost (CMakeLists.txt also
// checks that the store's library holds no std::regex code).
#include <gtest/gtest.h>
#include <stdint.h>

#include <regex>
#include <string>

#include "store/store.h"
#include "tests/support/text.h"

namespace quarn {

namespace {

class embedder : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(open_store_c(default_size), store_success);
    ASSERT_EQ(store_int64_c("aaa", 1), store_success);
    ASSERT_EQ(store_int64_c("xc", 2), store_success);
  }
  void TearDown() override { EXPECT_EQ(close_store_c(), store_success); }

  static constexpr int64_t default_size = 200;
};

TEST_F(embedder, its_own_std_regex_follows_its_own_state_limit) {
  static_assert(_GLIBCXX_REGEX_STATE_LIMIT > 1000000);
  const std::regex large("(?:a?){600}", std::regex::ECMAScript);
  EXPECT_TRUE(std::regex_match("aaa", large));
}

// Above the store's budget a pattern is refused in this program as in the
// server, though it would match; the formerly hostile pattern is accepted and
// answers.
TEST_F(embedder, the_store_keeps_its_own_budget) {
  const std::string over_budget = "(?:a?){600}";
  EXPECT_EQ(check_pattern(over_budget.c_str()), pattern_verdict::invalid);
  int64_t out = 0;
  EXPECT_EQ(get_int64_c(over_budget.c_str(), &out), store_failure);
  EXPECT_EQ(get_int64_c("(?:a?){100}", &out), store_success);
  EXPECT_EQ(out, 1);

  const std::string hostile = ".*" + repeated("\\B", 193) + "c";
  EXPECT_EQ(check_pattern(hostile.c_str()), pattern_verdict::accepted);
  EXPECT_EQ(get_int64_c(hostile.c_str(), &out), store_success);
  EXPECT_EQ(out, 2);
}

}  // namespace

}  // namespace quarn
