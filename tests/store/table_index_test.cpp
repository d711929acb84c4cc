// The table's index: the free-record tree on its own, the index alone
// model-checked against a sorted copy of its names, and the index as the
// store keeps it, model-checked against a plain walk of the table; and the
// table's records, which stay zero pages until stores write them.
#include "store/table_index.h"

#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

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
  ASSERT_TRUE(records.reset(count));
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

// Each count fills its last word of bits, or stops one short of it or past
// it; the bits past the last record must never be taken for free records.
TEST(free_records, of_a_full_table_have_none_whatever_the_count) {
  for (const int64_t count : {1, 2, 63, 64, 65, 64 * 64 - 1, 64 * 64, 64 * 64 + 1}) {
    free_records records;
    ASSERT_TRUE(records.reset(count));
    for (int64_t index = 0; index < count; ++index) records.take(index);
    EXPECT_EQ(records.lowest(), no_element) << count;
    records.give_back(count - 1);
    EXPECT_EQ(records.lowest(), count - 1) << count;
  }
}

TEST(free_records, of_an_empty_table_have_none_and_a_negative_count_is_refused) {
  free_records records;
  ASSERT_TRUE(records.reset(0));
  EXPECT_EQ(records.lowest(), no_element);
  EXPECT_FALSE(records.reset(-1));
  EXPECT_EQ(records.lowest(), no_element);
}

class table_index_model_check : public testing::TestWithParam<int64_t> {};

// Sizes around one and two words of the free-record tree, every name and
// prefix checked after every step.
TEST_P(table_index_model_check, every_answer_agrees_with_a_sorted_copy) {
  const int64_t records = GetParam();
  std::mt19937 random(static_cast<unsigned>(records));
  auto choose = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  table_index_model<decltype(choose)> model(choose, records);
  ASSERT_EQ(model.start(), "");
  EXPECT_EQ(model.run(2000), "");
}

INSTANTIATE_TEST_SUITE_P(sizes, table_index_model_check, testing::Values(1, 2, 7, 64, 65, 130));

// Three levels of the free-record tree, filled to the top and worked there,
// never cleared: one name and prefix checked after each step.
TEST(table_index_model_check_large, every_answer_agrees_with_a_sorted_copy) {
  std::mt19937 random(4160);
  auto choose = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const int never = INT32_MAX;
  table_index_model<decltype(choose)> model(choose, 64 * 64 + 64, 1, never);
  ASSERT_EQ(model.start(), "");
  EXPECT_EQ(model.run(16000), "");
}

// Two records taken and freed in turn, so that the change numbered n
// touched record n % 2 counted from the first.
TEST(table_index, remembers_the_last_recent_change_count_changes_and_no_earlier_one) {
  std::vector<data_element> records(2);
  strcpy(records[0].name, "n");
  strcpy(records[1].name, "n");
  table_index index;
  ASSERT_TRUE(index.reset(records.data(), 2));
  const uint64_t first = index.changes();
  const uint64_t count = table_index::recent_change_count + 1;
  for (uint64_t number = 0; number < count; ++number) {
    const auto record = static_cast<int64_t>(number % 2);
    if (number % 4 < 2) {
      index.add(record);
    } else {
      index.remove(record);
    }
  }
  EXPECT_EQ(index.changes(), first + count);
  EXPECT_FALSE(index.remembers_changes_since(first));
  ASSERT_TRUE(index.remembers_changes_since(first + 1));
  for (uint64_t number = first + 1; number < first + count; ++number) {
    ASSERT_EQ(index.changed_record(number), static_cast<int64_t>((number - first) % 2)) << number;
  }
  index.clear();
  EXPECT_FALSE(index.remembers_changes_since(first + count));
  EXPECT_TRUE(index.remembers_changes_since(index.changes()));
}

TEST(table_index, refuses_a_negative_count_and_one_beyond_its_record_numbers) {
  data_element record{};
  for (const int64_t count : {int64_t{-1}, table_index::max_records + 1}) {
    table_index index;
    EXPECT_FALSE(index.reset(&record, count)) << count;
    EXPECT_EQ(index.lowest_free(), no_element) << count;
  }
}

// How many of the pages of bytes from start are resident.
int64_t resident_pages(const void* start, size_t bytes) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((bytes + page - 1) / page);
  if (mincore(const_cast<void*>(start), bytes, pages.data()) != 0) return -1;
  int64_t resident = 0;
  for (const unsigned char state : pages) resident += state & 1;
  return resident;
}

// The fault it guards against: a start that writes every record, or a
// remove_all that writes records that were never used, making the whole
// table resident. Where transparent huge pages are always on, the first
// store may make a whole huge page of 2 MiB resident.
TEST_F(store_test, records_stay_zero_pages_until_a_store_writes_them) {
  const int64_t records = 1000000;
  ASSERT_TRUE(make_table(records));
  const size_t bytes = static_cast<size_t>(records) * sizeof(data_element);
  const auto huge_page_pages = static_cast<int64_t>((2 << 20) / sysconf(_SC_PAGESIZE));
  EXPECT_EQ(resident_pages(store.elements, bytes), 0);
  ASSERT_TRUE(store_int64s(3, "kept"));
  const int64_t after_stores = resident_pages(store.elements, bytes);
  EXPECT_GE(after_stores, 1);
  EXPECT_LE(after_stores, huge_page_pages);
  {
    mutex_lock lock(data_mutex);
    EXPECT_EQ(store.remove_all(), store_success);
  }
  EXPECT_EQ(resident_pages(store.elements, bytes), after_stores);
  EXPECT_EQ(type_at(0), TYPE_FREE);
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
