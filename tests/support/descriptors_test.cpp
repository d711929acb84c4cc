// The descriptor capture of the test support: what it takes in through
// write(2) and through stdio, and the descriptors it puts back.
#include "tests/support/descriptors.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace quarn {

namespace quarn_test {

namespace {

// The file a descriptor refers to.
std::pair<dev_t, ino_t> file_of(int fd) {
  struct stat status {};
  EXPECT_EQ(fstat(fd, &status), 0) << fd;
  return {status.st_dev, status.st_ino};
}

// An outer capture sees what stdio held before the inner one began and what
// is written after the inner one has finished, and nothing between.
TEST(descriptor_capture, takes_in_write_and_stdio_text_of_its_own_time_only) {
  descriptor_capture outer{STDOUT_FILENO};
  printf("before ");
  descriptor_capture inner{STDOUT_FILENO};
  ASSERT_TRUE(write_all(STDOUT_FILENO, "written\n"));
  printf("printed ");
  fputs("put\n", stdout);
  const std::optional<std::string> inside = inner.finish();
  ASSERT_TRUE(write_all(STDOUT_FILENO, "written after\n"));
  printf("printed after\n");
  EXPECT_EQ(inside, "written\nprinted put\n");
  EXPECT_EQ(outer.finish(), "before written after\nprinted after\n");
}

TEST(descriptor_capture, keeps_the_order_of_descriptors_captured_together_and_puts_them_back) {
  const auto out_file = file_of(STDOUT_FILENO);
  const auto err_file = file_of(STDERR_FILENO);
  descriptor_capture both{STDOUT_FILENO, STDERR_FILENO};
  ASSERT_TRUE(write_all(STDERR_FILENO, "error 1\n"));
  printf("out 1\n");
  fflush(stdout);
  fprintf(stderr, "error 2\n");
  ASSERT_TRUE(write_all(STDOUT_FILENO, "out 2\n"));
  EXPECT_EQ(both.finish(), "error 1\nout 1\nerror 2\nout 2\n");
  EXPECT_EQ(file_of(STDOUT_FILENO), out_file);
  EXPECT_EQ(file_of(STDERR_FILENO), err_file);
  EXPECT_EQ(both.finish(), std::nullopt);
}

TEST(descriptor_capture, puts_the_descriptor_back_when_destroyed_unfinished) {
  const auto out_file = file_of(STDOUT_FILENO);
  { descriptor_capture dropped{STDOUT_FILENO}; }
  EXPECT_EQ(file_of(STDOUT_FILENO), out_file);
}

// More than a pipe holds, with no reader meanwhile: the writer never waits.
TEST(descriptor_capture, takes_in_more_than_a_pipe_holds) {
  const std::string block(1 << 20, 'x');
  descriptor_capture out{STDOUT_FILENO};
  ASSERT_TRUE(write_all(STDOUT_FILENO, block));
  EXPECT_EQ(out.finish(), block);
}

}  // namespace

}  // namespace quarn_test

}  // namespace quarn
