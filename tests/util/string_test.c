// Checks the string utilities as a C caller uses them, one table of cases per
// function. Every text is placed in a page that has an inaccessible page on
// either side: once at the start of the page and once ending right before the
// upper guard. Only the bytes a function may read are copied there, so a text
// over the limit ends at its 513th byte with no NUL, and any read or write
// past the allowed bytes faults and fails the run.
//
// Usage: string_test [group]. With a group name it runs that group, without
// one every group. It prints each failed case and exits nonzero on any.
#define _DEFAULT_SOURCE
#include "util/string.h"

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "tests/util/bounded_length_cases.h"

// Has to match the limit that util/string.c keeps privately under the same name. The case tables
// spell out their long texts for this size, so a new limit means new tables as well.
enum { text_limit = 512 };
// A text function may read text[0..512].
static const size_t text_readable = text_limit + 1;
// filler_around can notice a stray write only when the byte written differs from this one.
// convtabs writes blanks and strip_end_commas writes a NUL, so either would show.
static const char filler = '#';

// Adjacent string literals join at compile time, so these macros must stay literals.
#define REPEAT8(s) s s s s s s s s
#define A8 "aaaaaaaa"
#define A64 REPEAT8(A8)
// Seven times 64 plus seven times 8 is 504, which leaves eight characters for a case to spell out
// itself: A504 "aaaaaaa\t" is exactly 512 long.
#define A504 A64 A64 A64 A64 A64 A64 A64 A8 A8 A8 A8 A8 A8 A8
#define A512 REPEAT8(A64)

// Named in the report when a case faults.
static char current_case[256];

// Runs inside the signal handler, so it uses write, which is async-signal-safe, and not stdio.
static void write_to_stderr(const char* bytes, size_t count) {
  ssize_t written = write(STDERR_FILENO, bytes, count);
  (void)written;
}

// Must not return: the faulting instruction would run again and fault again without end.
static void report_fault(int signal_number) {
  (void)signal_number;
  static const char prefix[] = "FAIL: access outside the allowed bytes in ";
  write_to_stderr(prefix, sizeof prefix - 1);
  // The buffer is static and so starts zeroed; a fault before the first case is named prints an
  // empty name.
  write_to_stderr(current_case, strnlen(current_case, sizeof current_case));
  write_to_stderr("\n", 1);
  // Unlike exit, _exit runs no exit handlers and flushes no stdio buffers, neither of which is
  // allowed in a signal handler.
  _exit(EXIT_FAILURE);
}

static void catch_faults(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = report_fault;
  // Platforms differ in which of the two signals they raise for a protected page, so both lead to
  // the same handler.
  sigaction(SIGSEGV, &action, NULL);
  sigaction(SIGBUS, &action, NULL);
}

// Set once in main before any group runs; guarded_page, place and filler_around all depend on it.
static size_t page_size;

// An accessible page between two inaccessible ones.
static char* guarded_page(void) {
  // Maps three pages as one block, readable and writable, then takes all access away from the
  // first and the last. Mapping them together ensures that the guards really touch the middle
  // page.
  char* pages =
      mmap(NULL, 3 * page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED || mprotect(pages, page_size, PROT_NONE) != 0 ||
      mprotect(pages + 2 * page_size, page_size, PROT_NONE) != 0) {
    perror("guarded page");
    exit(EXIT_FAILURE);
  }
  // The caller gets the middle page. It is never unmapped; each test asks for its pages once and
  // reuses them for all its cases.
  return pages + page_size;
}

// The values index placement_names, so both must keep the same order.
enum placement { at_page_start, at_page_end };
static const char* const placement_names[] = {"at page start", "at page end"};
static const enum placement placements[] = {at_page_start, at_page_end};
static const size_t placement_count = sizeof placements / sizeof placements[0];

// The bytes of text a function may read: the text and its NUL, cut at readable.
static size_t copied_bytes(const char* text, size_t readable) {
  size_t with_nul = strlen(text) + 1;
  // With readable 513, "abc" gives 4 bytes, its NUL included, while a text of 513 characters has
  // 514 with its NUL and is cut to 513, which drops the NUL.
  return with_nul < readable ? with_nul : readable;
}

// Fills page with filler and copies the first count bytes of text to its
// start or to its very end. Returns where the text begins.
static char* place(char* page, const char* text, size_t count, enum placement where) {
  // Refilling the whole page wipes out what the previous case left there.
  memset(page, filler, page_size);
  // For a page of 4096 bytes and a count of 4 the text starts at offset 4092, and its last byte is
  // the last of the page. The count must not exceed page_size.
  char* placed = where == at_page_start ? page : page + page_size - count;
  memcpy(placed, text, count);
  return placed;
}

// Whether the page still holds filler everywhere outside placed[0..count-1].
static int filler_around(const char* page, const char* placed, size_t count) {
  for (const char* byte = page; byte < page + page_size; ++byte) {
    if ((byte < placed || byte >= placed + count) && *byte != filler) return 0;
  }
  return 1;
}

// Whether placed[0..count-1] holds the text expected, up to its NUL.
static int holds_text(const char* placed, const char* expected, size_t count) {
  // Stops at the first NUL on which both agree, so what follows it is not compared. After "a, b"
  // is cut to "a", the leftover blank and "b" do not matter.
  for (size_t i = 0; i < count; ++i) {
    if (placed[i] != expected[i]) return 0;
    if (expected[i] == '\0') return 1;
  }
  // Reached when the compared bytes hold no NUL, as with a text cut at 513 bytes; then every one
  // of them has matched.
  return 1;
}

// Counts failed checks, not cases: one case that changes its text wrongly can add more than one.
static int failures;

static void begin_case(const char* group, const char* name, enum placement where) {
  // Has to run before the function under test is called, since report_fault prints this buffer. A
  // longer name is cut to fit and still ends in a NUL.
  snprintf(current_case, sizeof current_case, "%s: %s (%s)", group, name, placement_names[where]);
}

// The parameters are long long so that the int64_t and int16_t results share one check.
static void check_number(long long got, long long expected) {
  if (got == expected) return;
  printf("FAIL %s: expected %lld, got %lld\n", current_case, expected, got);
  ++failures;
}

static void check_truth(int holds, const char* what) {
  if (holds) return;
  printf("FAIL %s: %s\n", current_case, what);
  ++failures;
}

// For a function that changes its text in place: the text is as expected and
// no byte around it changed.
static void check_changed_text(const char* page, const char* text, const char* expected,
                               size_t count) {
  check_truth(holds_text(text, expected, count), "text differs from the expected");
  check_truth(filler_around(page, text, count), "bytes outside the text changed");
}

static const char strlen_safe_group[] = "strlen_safe_measures_texts_up_to_the_limit";

static void test_strlen_safe(void) {
  char* page = guarded_page();
  for (size_t i = 0; i < bounded_length_case_count; ++i) {
    const struct bounded_length_case* c = &bounded_length_cases[i];
    // The rule reads at most text[0..limit], and only text[0] for a limit below 1.
    size_t readable = (size_t)(c->limit > 0 ? c->limit : 0) + 1;
    // For "abc" with limit -1 readable is 1, so only the "a" is copied, and at the page end a look
    // at text[1] faults. With limit 100000 the count is 4, and reading past the NUL faults.
    size_t count = copied_bytes(c->text, readable);
    for (size_t p = 0; p < placement_count; ++p) {
      begin_case(strlen_safe_group, c->name, placements[p]);
      const char* text = place(page, c->text, count, placements[p]);
      check_number(strlen_safe(text, c->limit), c->expected);
    }
  }
}

static const char searchstr_group[] = "searchstr_finds_the_first_match_between_the_positions";

static void test_searchstr(void) {
  // The numeric fields have the types of searchstr's own parameters and result, so values pass
  // unconverted. As an example, "abab" with "ab", start 2 and end 1 has the single candidate 2;
  // its match would end at 3, beyond 1, so -1 is expected although the letters agree.
  static const struct {
    const char* name;
    const char* text;
    const char* search;
    int16_t start;
    int16_t end;
    uint8_t case_sensitive;
    int16_t expected;
  } cases[] = {
      {"exact case", "hello world", "world", 0, 0, 1, 6},
      {"case ignored", "hello world", "WORLD", 0, 0, 0, 6},
      {"case kept", "hello world", "WORLD", 0, 0, 1, -1},
      {"lower-case search in upper-case text", "HELLO", "ello", 0, 0, 0, 1},
      {"failed candidate does not skip the next", "hello", "lo", 0, 0, 1, 3},
      {"each candidate starts afresh", "aaab", "aab", 0, 0, 1, 1},
      {"start 1", "abcabc", "abc", 1, 0, 1, 3},
      {"start at a match", "abcabc", "abc", 3, 0, 1, 3},
      {"start not below the length searches from 0", "abcabc", "abc", 6, 0, 1, 0},
      {"negative start searches from 0", "abcabc", "abc", -2, 0, 1, 0},
      {"nothing before the start is looked at", "abc", "a", 2, 0, 1, -1},
      {"end 1 leaves positions 0 and 1", "abcabc", "c", 0, 1, 1, -1},
      {"match ending at the end position", "abcabc", "bc", 0, 2, 1, 1},
      {"only letters fold: braces", "a{b", "A{B", 0, 0, 0, 0},
      {"only letters fold: bracket is not brace", "a[b", "A{B", 0, 0, 0, -1},
      {"only letters fold: backquote is not at sign", "`", "@", 0, 0, 0, -1},
      {"bytes above 0x7F do not fold", "x\xE4y", "x\xC4y", 0, 0, 0, -1},
      {"bytes above 0x7F match themselves", "x\xE4y", "\xE4y", 0, 0, 0, 1},
      {"empty search in empty text", "", "", 0, 0, 1, 0},
      {"empty search in a short text", "abc", "", 0, 0, 1, -1},
      {"empty search in 512 characters", A512, "", 0, 0, 1, -1},
      {"end beyond the length searches to the last character", "abcabc", "bc", 0, 40, 1, 1},
      {"end at the length", "abc", "c", 0, 3, 1, 2},
      {"search longer than the text", "ab", "abc", 0, 0, 1, -1},
      {"search longer than the text with end beyond it", "abc", "abcd", 0, 10, 1, -1},
      {"match running past the end position fails", "abbb", "bbb", 0, 1, 1, -1},
      {"same match inside the end position", "abbb", "bbb", 0, 3, 1, 1},
      {"end below the start: longer search fails", "abab", "ab", 2, 1, 1, -1},
      {"end below the start: one character is compared", "abc", "c", 2, 1, 1, 2},
      {"negative end: longer search fails", "abc", "bc", 1, -1, 1, -1},
      {"negative end: one character is compared", "abc", "b", 1, -1, 1, 1},
      {"match at the end of 512 characters", A504 "aaaaaaab", "ab", 0, 0, 1, 510},
      {"512-character search in itself", A512, A512, 0, 0, 1, 0},
      {"text over the limit", A512 "a", "a", 0, 0, 1, -1},
      {"search over the limit", "aaa", A512 "a", 0, 0, 1, -1},
      {"both over the limit", A512 "a", A512 "a", 0, 0, 1, -1},
      {"empty search in a text over the limit", A512 "a", "", 0, 0, 1, -1},
  };
  // Text and search text get a page each, so that running past either one meets a guard of its
  // own.
  char* text_page = guarded_page();
  char* search_page = guarded_page();
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    size_t text_count = copied_bytes(cases[i].text, text_readable);
    size_t search_count = copied_bytes(cases[i].search, text_readable);
    for (size_t p = 0; p < placement_count; ++p) {
      begin_case(searchstr_group, cases[i].name, placements[p]);
      const char* text = place(text_page, cases[i].text, text_count, placements[p]);
      const char* search = place(search_page, cases[i].search, search_count, placements[p]);
      check_number(searchstr(text, search, cases[i].start, cases[i].end, cases[i].case_sensitive),
                   cases[i].expected);
    }
  }
}

static const char convtabs_group[] = "convtabs_turns_each_tab_into_one_blank";

static void test_convtabs(void) {
  static const struct {
    const char* name;
    const char* text;
    const char* expected;
  } cases[] = {
      {"tabs among letters", "\ta\tb", " a b"},
      {"adjacent tabs give one blank each", "a\t\tb", "a  b"},
      {"no tab", "no tab", "no tab"},
      {"empty text", "", ""},
      {"512 characters ending in a tab", A504 "aaaaaaa\t", A504 "aaaaaaa "},
      {"513 characters ending in a tab", A512 "\t", A512 "\t"},
      {"513 characters beginning with a tab", "\t" A512, "\t" A512},
  };
  char* page = guarded_page();
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    size_t count = copied_bytes(cases[i].text, text_readable);
    for (size_t p = 0; p < placement_count; ++p) {
      begin_case(convtabs_group, cases[i].name, placements[p]);
      // convtabs changes its text in place, so each placement needs a fresh copy.
      char* text = place(page, cases[i].text, count, placements[p]);
      convtabs(text);
      // The count includes the NUL when the text has one, so a terminator that was lost or moved
      // fails the comparison too.
      check_changed_text(page, text, cases[i].expected, count);
    }
  }
}

static const char strip_end_commas_group[] =
    "strip_end_commas_cuts_a_comma_blank_before_the_last_character";

// A traced case: "abc, d" has length 6, so the tail starts at index 3, where the comma becomes a
// NUL and leaves "abc". In "a, " the tail starts at the "a", so nothing is cut.
static void test_strip_end_commas(void) {
  static const struct {
    const char* name;
    const char* text;
    const char* expected;
    int16_t result;
  } cases[] = {
      {"one letter before the pair", "a, b", "a", 1},
      {"three letters before the pair", "abc, d", "abc", 1},
      {"pair at the start", ", x", "", 1},
      {"pair at the very end", "a, ", "a, ", 1},
      {"pair at the very end after two letters", "ab, ", "ab, ", 1},
      {"newline as the last character", "a, \n", "a", 1},
      {"blank before the comma", "a ,b", "a ,b", 1},
      {"at sign first", "@a, b", "@a, b", 0},
      {"at sign alone", "@", "@", 0},
      {"empty text", "", "", 1},
      {"one character", "a", "a", 1},
      {"comma alone", ",", ",", 1},
      {"comma and blank alone", ", ", ", ", 1},
      {"512 characters with the pair", A504 "aaaaa, b", A504 "aaaaa", 1},
      {"513 characters with the pair", A504 "aaaaaa, b", A504 "aaaaaa, b", 1},
      {"at sign and 512 characters", "@" A512, "@" A512, 0},
  };
  char* page = guarded_page();
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    size_t count = copied_bytes(cases[i].text, text_readable);
    for (size_t p = 0; p < placement_count; ++p) {
      begin_case(strip_end_commas_group, cases[i].name, placements[p]);
      char* text = place(page, cases[i].text, count, placements[p]);
      // This call makes the change that the next check inspects, so the two must stay in this
      // order.
      check_number(strip_end_commas(text), cases[i].result);
      // The count is still that of the text before the cut, so the bytes left behind the new NUL
      // are not taken for damaged filler.
      check_changed_text(page, text, cases[i].expected, count);
    }
  }
}

static const char get_home_group[] = "get_home_gives_the_environment_value_or_null";

static void test_get_home(void) {
  // The empty value is a case of its own because a HOME set to nothing must give "" and not NULL.
  static const char* const values[] = {"/home/quarn-test", ""};
  for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
    snprintf(current_case, sizeof current_case, "%s: HOME set to \"%s\"", get_home_group,
             values[i]);
    setenv("HOME", values[i], 1);
    const char* home = get_home();
    // Compares pointers, not contents: a copy of the value would fail here even with equal text.
    check_truth(home == getenv("HOME"), "not the environment's own value");
    check_truth(home != NULL && strcmp(home, values[i]) == 0, "value differs");
  }
  snprintf(current_case, sizeof current_case, "%s: HOME unset", get_home_group);
  // Changes the environment of the whole process, and HOME stays unset afterwards. No other group
  // reads it.
  unsetenv("HOME");
  check_truth(get_home() == NULL, "not null");
}

// A test runs only when it is listed here, and the listed name is also what the command line must
// match exactly.
static const struct {
  const char* name;
  void (*run)(void);
} groups[] = {
    {strlen_safe_group, test_strlen_safe}, {searchstr_group, test_searchstr},
    {convtabs_group, test_convtabs},       {strip_end_commas_group, test_strip_end_commas},
    {get_home_group, test_get_home},
};

int main(int argc, char** argv) {
  // The page size and the handlers must be in place before the first group runs.
  page_size = (size_t)sysconf(_SC_PAGESIZE);
  catch_faults();
  int ran = 0;
  for (size_t i = 0; i < sizeof groups / sizeof groups[0]; ++i) {
    if (argc > 1 && strcmp(argv[1], groups[i].name) != 0) continue;
    groups[i].run();
    ++ran;
  }
  // Without an argument every group runs, so ran can be 0 only when argv[1] exists and matched no
  // name.
  if (ran == 0) {
    fprintf(stderr, "unknown group %s\n", argv[1]);
    return EXIT_FAILURE;
  }
  printf("%d group(s) run, %d failure(s)\n", ran, failures);
  // Failed checks are added up to this point, so one run reports them all; a fault instead ends
  // the run at once in report_fault.
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
