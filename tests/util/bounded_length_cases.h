// The cases of the bounded length, shared by the tests of its two functions:
// the string unit's strlen_safe and the transport's. Both give the length of
// text when it is 1 to limit characters, else 0, and read at most
// text[0..limit] (only text[0] for a limit below 1). Usable from C and C++.
#ifndef QUARN_TESTS_UTIL_BOUNDED_LENGTH_CASES_H
#define QUARN_TESTS_UTIL_BOUNDED_LENGTH_CASES_H

#include <stddef.h>
#include <stdint.h>

struct bounded_length_case {
  const char* name;
  const char* text;
  int limit;
  int64_t expected;
};

// 512 letters, built from eight times eight times eight.
#define BOUNDED_CASE_TIMES_8(text) text text text text text text text text
#define BOUNDED_CASE_512 BOUNDED_CASE_TIMES_8(BOUNDED_CASE_TIMES_8("aaaaaaaa"))

static const struct bounded_length_case bounded_length_cases[] = {
    {"512 characters with limit 512", BOUNDED_CASE_512, 512, 512},
    {"513 characters with limit 512", BOUNDED_CASE_512 "a", 512, 0},
    {"empty text", "", 512, 0},
    {"empty text with a small limit", "", 5, 0},
    {"empty text with limit 0", "", 0, 0},
    {"one character", "x", 512, 1},
    {"length equal to a small limit", "abc", 3, 3},
    {"one character over a small limit", "abcd", 3, 0},
    {"one character with limit 1", "a", 1, 1},
    {"two characters with limit 1", "ab", 1, 0},
    {"limit 0", "abc", 0, 0},
    {"one character with limit 0", "a", 0, 0},
    {"negative limit", "abc", -1, 0},
    {"one character with a negative limit", "a", -1, 0},
    {"limit far beyond the text", "abc", 100000, 3},
};

static const size_t bounded_length_case_count =
    sizeof bounded_length_cases / sizeof bounded_length_cases[0];

#undef BOUNDED_CASE_512
#undef BOUNDED_CASE_TIMES_8

#endif
