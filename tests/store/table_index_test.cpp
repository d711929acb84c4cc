// The table's index: the free-record tree on its own, and the index as the
// store keeps it, model-checked against a plain walk of the table.
#include "store/table_index.h"

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "tests/store/store_test_support.h"
#include "tests/support/index_model.h"

namespace quarn {

namespace {

// Three levels of words: 64 * 64 records fill the second level's words.
TEST(free_records, give_the_lowest_free_record_across_every_level) {
  const int64_t count = 64 * 64 + 70;
  free_records records;
  records.reset(count);
  EXPECT_EQ(records.lowest(), 0);
  for (int64_t index = 0; index < count - 1; ++index) records.take(index);
  EXPECT_EQ(records.lowest(), count - 1);
  const std::vector<std::pair<int64_t, int64_t>> steps{
      {64 * 64 + 1, 64 * 64 + 1}, {4095, 4095}, {70, 70}, {63, 63}, {0, 0}};
  for (const auto& [freed, lowest] : steps) {
    records.give_back(freed);
    EXPECT_EQ(records.lowest(), lowest) << "after freeing " << freed;
  }
  for (const int64_t taken : {0, 63, 70, 4095}) records.take(taken);
  EXPECT_EQ(records.lowest(), 64 * 64 + 1);
  records.take(64 * 64 + 1);
  records.take(count - 1);
  EXPECT_EQ(records.lowest(), no_element);
  records.free_all();
  EXPECT_EQ(records.lowest(), 0);
}

TEST(free_records, of_an_empty_table_has_none) {
  free_records records;
  records.reset(0);
  EXPECT_EQ(records.lowest(), no_element);
}

class index_model_check : public store_test, public testing::WithParamInterface<int64_t> {};

// Sizes below, at and past one word of the free-record tree.
TEST_P(index_model_check, every_lookup_and_store_agrees_with_a_walk_of_the_table) {
  const int64_t records = GetParam();
  ASSERT_TRUE(make_table(records));
  std::mt19937 random(static_cast<unsigned>(records));
  auto choose = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  index_model<decltype(choose)> model(store, choose, records);
  EXPECT_EQ(model.run(1500), "");
}

INSTANTIATE_TEST_SUITE_P(sizes, index_model_check, testing::Values(1, 5, 16, 64, 70));

TEST_F(store_test, remove_all_empties_the_index_and_the_table_fills_from_zero_again) {
  ASSERT_TRUE(make_table(4));
  ASSERT_TRUE(store_int64s(4, "a"));
  {
    mutex_lock lock(data_mutex);
    EXPECT_EQ(store.remove_all(), store_success);
  }
  EXPECT_EQ(find("a"), no_element);
  EXPECT_EQ(find("a.*"), no_element);
  ASSERT_TRUE(store_int64s(4, "b"));
  EXPECT_EQ(find("b"), 0);
  EXPECT_EQ(find("b.*"), 0);
  EXPECT_EQ(find(".*"), 0);
}

}  // namespace

}  // namespace quarn
