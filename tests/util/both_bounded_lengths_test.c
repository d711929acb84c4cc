// One program holds both bounded lengths: this unit's under its C name and the
// transport's under its C++ name. They are two functions that follow one rule,
// so they give the same length for every text and limit.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "tests/util/bounded_length_cases.h"
#include "util/string.h"

int64_t transport_strlen_safe(const char* text, int limit);
const void* transport_strlen_safe_address(void);

int main(void) {
  int failures = 0;
  if ((const void*)&strlen_safe == transport_strlen_safe_address()) {
    printf("FAIL: both names resolve to one function\n");
    ++failures;
  }
  for (size_t i = 0; i < bounded_length_case_count; ++i) {
    const struct bounded_length_case* c = &bounded_length_cases[i];
    int64_t unit = strlen_safe(c->text, c->limit);
    int64_t transport = transport_strlen_safe(c->text, c->limit);
    if (unit != c->expected || transport != c->expected) {
      printf("FAIL %s: expected %lld, unit gives %lld, transport gives %lld\n", c->name,
             (long long)c->expected, (long long)unit, (long long)transport);
      ++failures;
    }
  }
  printf("%d failure(s)\n", failures);
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
