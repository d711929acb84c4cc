// The store's allocations failing as they do when memory runs out. Replacing
// the allocation operator clashes with ThreadSanitizer's own, so this program
// is left out of that build.
#include <stdint.h>

#include <new>
#include <ostream>

#include "tests/store/store_test_support.h"

namespace quarn {

// While set, the non-throwing array allocation fails, as the store's
// allocations do when memory runs out.
static bool refuse_nothrow_arrays = false;

}  // namespace quarn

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

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class out_of_memory : public store_test {
 protected:
  void SetUp() override { ASSERT_TRUE(make_table(4)); }
};

TEST_F(out_of_memory, store_byte_reports_memory_running_out_and_leaves_the_record_free) {
  CaptureStdout();
  refuse_nothrow_arrays = true;
  const uint16_t status = store.store_byte("t", "text");
  refuse_nothrow_arrays = false;
  EXPECT_EQ(GetCapturedStdout(), "store_byte: can't allocate memory!\n");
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

}  // namespace

}  // namespace quarn
