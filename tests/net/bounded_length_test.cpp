#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "net/net.h"

namespace {

struct length_case {
  std::string text;
  int limit;
  int64_t length;
};

}  // namespace

TEST(strlen_safe, gives_the_length_from_1_to_limit_and_0_otherwise) {
  const length_case cases[] = {
      {"abc", 3, 3},
      {"abcd", 3, 0},
      {"", 5, 0},
      {"", 0, 0},
      {"a", 0, 0},
      {"a", -1, 0},
      {"a", 1, 1},
      {"ab", 1, 0},
      {std::string(512, 'v'), 512, 512},
      {std::string(513, 'v'), 512, 0},
  };
  for (const length_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text.size() << " characters, limit " << c.limit);
    EXPECT_EQ(strlen_safe(c.text.c_str(), c.limit), c.length);
  }
}

// The limit + 1 bytes end where an inaccessible page begins: a read beyond
// them faults.
TEST(strlen_safe, reads_no_byte_beyond_index_limit) {
  const long page = sysconf(_SC_PAGESIZE);
  void* mapping =
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  char* guard = static_cast<char*>(mapping) + page;
  ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);

  for (const int limit : {0, 1, 512}) {
    SCOPED_TRACE(limit);
    char* text = guard - (limit + 1);
    memset(text, 'w', limit + 1);
    EXPECT_EQ(strlen_safe(text, limit), 0);
    text[limit] = '\0';
    EXPECT_EQ(strlen_safe(text, limit), limit);
  }
  munmap(mapping, 2 * page);
}
