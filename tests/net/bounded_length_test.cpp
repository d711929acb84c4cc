// The transport's bounded length over the cases it shares with the string
// unit's. Each text is copied so that the bytes the rule lets it read end
// where an inaccessible page begins: a read beyond them faults.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "net/net.h"
#include "tests/util/bounded_length_cases.h"

namespace quarn {

TEST(strlen_safe, gives_the_length_from_1_to_limit_and_0_otherwise_reading_no_further) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mapping =
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  char* guard = static_cast<char*>(mapping) + page;
  ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);

  for (size_t i = 0; i < bounded_length_case_count; ++i) {
    const bounded_length_case& c = bounded_length_cases[i];
    SCOPED_TRACE(c.name);
    const size_t readable = static_cast<size_t>(std::max(c.limit, 0)) + 1;
    const size_t copied = std::min(strlen(c.text) + 1, readable);
    char* text = guard - copied;
    memcpy(text, c.text, copied);
    EXPECT_EQ(strlen_safe(text, c.limit), c.expected);
  }
  munmap(mapping, 2 * page);
}

}  // namespace quarn
