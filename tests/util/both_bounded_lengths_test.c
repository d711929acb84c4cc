// One program holds both bounded lengths: this unit's under its C name and the
// transport's under its C++ name. They are two functions that follow one rule,
// so they give the same length for every text and limit.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "util/string.h"

#define REPEAT8(s) s s s s s s s s
#define A64 REPEAT8("aaaaaaaa")
#define A512 REPEAT8(A64)

int64_t transport_strlen_safe(const char* text, int limit);
const void* transport_strlen_safe_address(void);

int main(void) {
  static const struct {
    const char* text;
    int limit;
    int64_t expected;
  } cases[] = {
      {"", 512, 0},   {"abc", 3, 3},    {"abcd", 3, 0},     {"abc", 0, 0},
      {"abc", -1, 0}, {A512, 512, 512}, {A512 "a", 512, 0},
  };
  int failures = 0;
  if ((const void*)&strlen_safe == transport_strlen_safe_address()) {
    printf("FAIL: both names resolve to one function\n");
    ++failures;
  }
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    int64_t unit = strlen_safe(cases[i].text, cases[i].limit);
    int64_t transport = transport_strlen_safe(cases[i].text, cases[i].limit);
    if (unit != cases[i].expected || transport != cases[i].expected) {
      printf("FAIL case %zu: expected %lld, unit gives %lld, transport gives %lld\n", i,
             (long long)cases[i].expected, (long long)unit, (long long)transport);
      ++failures;
    }
  }
  printf("%d failure(s)\n", failures);
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
