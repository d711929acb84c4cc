// The store's allocations failing as they do when memory runs out, with and
// without a journal. Replacing the allocation operator clashes with
// ThreadSanitizer's own, so this program is left out of that build.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <new>
#include <ostream>

#include "tests/journal/journal_test_support.h"
#include "tests/store/store_test_support.h"
#include "tests/support/descriptors.h"

namespace quarn {

// While set, the non-throwing array allocation fails, as the store's
// allocations do when memory runs out.
static bool refuse_nothrow_arrays = false;

// While above 0, counts the throwing allocations down; the one that brings it
// to 0 throws, as every one does when memory runs out. Every one is counted.
static int throwing_allocations_before_failure = 0;
static long throwing_allocations = 0;

}  // namespace quarn

void* operator new(std::size_t size) {
  ++quarn::throwing_allocations;
  if (quarn::throwing_allocations_before_failure > 0 &&
      --quarn::throwing_allocations_before_failure == 0) {
    throw std::bad_alloc();
  }
  void* block = malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void operator delete(void* block) noexcept {
  free(block);
}

void operator delete(void* block, std::size_t) noexcept {
  free(block);
}

// From the same heap as the replaced operator new, so that the replaced
// delete releases it (the journal's attach allocates its link so); neither
// counted nor refused.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return malloc(size == 0 ? 1 : size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (quarn::refuse_nothrow_arrays) return nullptr;
  try {
    return ::operator new[](size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

namespace quarn {

namespace {

using quarn_test::descriptor_capture;

class out_of_memory : public store_test {
 protected:
  void SetUp() override { ASSERT_TRUE(make_table(4)); }
};

TEST_F(out_of_memory, store_byte_reports_memory_running_out_and_leaves_the_record_free) {
  descriptor_capture printed{STDOUT_FILENO};
  refuse_nothrow_arrays = true;
  const uint16_t status = store.store_byte("t", "text");
  refuse_nothrow_arrays = false;
  EXPECT_EQ(printed.finish(), "store_byte: can't allocate memory!\n");
  EXPECT_EQ(status, store_failure);
  EXPECT_EQ(type_at(0), TYPE_FREE);
  EXPECT_EQ(find("t"), no_element);
}

TEST_F(out_of_memory, init_mem_fails_when_memory_runs_out) {
  data_store other{};
  refuse_nothrow_arrays = true;
  const uint16_t status = other.init_mem(10);
  refuse_nothrow_arrays = false;
  EXPECT_EQ(status, store_failure);
  EXPECT_EQ(other.element_count, 0);
}

// Whichever allocation of the cache or of the translation fails, the cache
// answers without throwing, and keeps nothing that memory running out made:
// once memory is back, the pattern answers as a fresh compile does. (RE2's own
// allocations are left alone: it loses what it holds when one of them throws.)
TEST(pattern_cache_out_of_memory, answers_and_keeps_no_refusal_that_memory_made) {
  const char* pattern = "(?!tmp_)key:[0-9]+";
  const long before = throwing_allocations;
  ASSERT_EQ(translate_pattern(pattern).verdict, pattern_verdict::accepted);
  // The compiled pattern itself, then the translation's.
  const long allocations_before_re2 = 1 + throwing_allocations - before;
  for (long failing = 1; failing <= allocations_before_re2; ++failing) {
    pattern_cache cache;
    throwing_allocations_before_failure = static_cast<int>(failing);
    EXPECT_NE(cache.compiled(pattern).verdict(), pattern_verdict::accepted) << failing;
    throwing_allocations_before_failure = 0;
    const compiled_pattern& after = cache.compiled(pattern);
    ASSERT_EQ(after.verdict(), pattern_verdict::accepted) << failing;
    EXPECT_TRUE(after.matches("key:12")) << failing;
    EXPECT_FALSE(after.matches("tmp_key:12")) << failing;
  }
}

// One store of an integer under a hold of its own, left to be waited for.
uint16_t store_in_own_hold(data_store& store, const char* name, int64_t value,
                           locked_change& change) {
  change_hold lock(store);
  return store.store_int64_locked(name, value, change);
}

// The indexes and names of the store records of a journal's file.
std::vector<std::string> recorded_stores(const std::string& path) {
  std::vector<std::string> stores;
  const replay_result result = replay_bytes(file_bytes(path), 4, [&](const journal_change& change) {
    stores.push_back(std::to_string(change.index) + " " + std::string(change.name));
  });
  EXPECT_EQ(result.status, replay_status::replayed);
  return stores;
}

// Memory runs out at the end of a hold, as its records join one queued
// before: the hold's changes are undone and answered 1, as when the journal
// refuses a record. The queue keeps the order of what it holds: a write that
// fails afterwards undoes the records queued before and after the refused
// ones alike, and the next record is written as the file's only one.
TEST(journal_out_of_memory, undoes_and_refuses_a_hold_whose_records_cannot_be_queued) {
  scratch_directory directory;
  const std::string path = directory.file("table.journal");
  journaled_table table(path, 4, fsync_policy::everysec);
  ASSERT_EQ(table.opened.status, open_status::opened);
  const std::vector<std::string> empty = table_picture(table.store);
  locked_change queued_before;
  ASSERT_EQ(store_in_own_hold(table.store, "kept", 1, queued_before), store_success);
  const std::vector<std::string> before = table_picture(table.store);

  locked_change refused[2];
  {
    change_hold lock(table.store);
    ASSERT_EQ(table.store.store_int64_locked("lost", 2, refused[0]), store_success);
    ASSERT_EQ(table.store.store_byte_locked("lost", "lost text", refused[1]), store_success);
    throwing_allocations_before_failure = 1;
  }
  const bool failed_at_the_end = throwing_allocations_before_failure == 0;
  throwing_allocations_before_failure = 0;
  ASSERT_TRUE(failed_at_the_end);
  for (locked_change& change : refused) EXPECT_EQ(finish_locked_change(change), store_failure);
  EXPECT_EQ(table_picture(table.store), before);

  locked_change queued_after;
  ASSERT_EQ(store_in_own_hold(table.store, "after", 3, queued_after), store_success);
  {
    file_size_limit full(table.log().file_size());
    EXPECT_EQ(finish_locked_change(queued_before), store_failure);
    EXPECT_EQ(finish_locked_change(queued_after), store_failure);
  }
  EXPECT_EQ(table_picture(table.store), empty);
  EXPECT_EQ(recorded_stores(path), std::vector<std::string>{});

  locked_change last;
  ASSERT_EQ(store_in_own_hold(table.store, "last", 4, last), store_success);
  EXPECT_EQ(finish_locked_change(last), store_success);
  EXPECT_EQ(recorded_stores(path), std::vector<std::string>{"0 last"});
}

}  // namespace

}  // namespace quarn
