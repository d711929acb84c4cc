// A small table for the store's tests, released when the test ends.
#ifndef QUARN_TESTS_STORE_STORE_TEST_SUPPORT_H
#define QUARN_TESTS_STORE_STORE_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "store/store.h"
#include "tests/support/text.h"

namespace quarn {

class store_test : public testing::Test {
 protected:
  // Gives the store count free records; fails when init_mem does.
  testing::AssertionResult make_table(int64_t count) {
    if (store.init_mem(count) == store_success) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "init_mem(" << count << ") failed";
  }

  // Stores count integer elements under name, each holding its index; fails,
  // naming the index, at the first store that fails.
  testing::AssertionResult store_int64s(int64_t count, const char* name) {
    for (int64_t index = 0; index < count; ++index) {
      if (store.store_int64(name, index) != store_success) {
        return testing::AssertionFailure()
               << "store_int64(\"" << name << "\", " << index << ") failed";
      }
    }
    return testing::AssertionSuccess();
  }

  uint8_t type_at(int64_t index) {
    mutex_lock lock(data_mutex);
    return store.elements[index].type;
  }

  int64_t find(const char* pattern) {
    mutex_lock lock(data_mutex);
    int16_t type = 0;
    return store.find_element(pattern, type);
  }

  data_store store{};
};

}  // namespace quarn

#endif
