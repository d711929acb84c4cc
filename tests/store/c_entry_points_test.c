/* Drives the C-callable entry points from C, as an embedding program would. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "store/store_c.h"

/* Runs the C-callable operations against one store that every call shares without a handle, and
   counts each result that differs from the expected one. A status of 0 means success and 1
   failure, and most failing calls are also checked for leaving the caller's output unchanged. The
   test functions depend on main's order: it opens the store between two runs of the no-store
   checks, and each test but the last removes what it stored. */
static int failures = 0;

/* Evaluates the condition once, so a call inside it takes effect once, and carries on after a
   failure. With &&, the output is compared only if the status was the expected one. */
#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* Before the store is opened and after it is closed, every operation answers
 * 1 and leaves its output as it was. */
static void every_operation_fails_without_a_store(void) {
  /* Room for the longest text, 512 bytes, and its terminator. */
  char text[513] = "kept";
  int64_t integer = 7;
  double number = 0.5;
  CHECK(store_byte_c("t", "text") == 1);
  CHECK(store_int64_c("i", 1) == 1);
  CHECK(store_double_c("d", 1.0) == 1);
  CHECK(get_byte_c("t", text) == 1 && strcmp(text, "kept") == 0);
  CHECK(get_int64_c("i", &integer) == 1 && integer == 7);
  CHECK(get_double_c("d", &number) == 1 && number == 0.5);
  CHECK(remove_byte_c("t", text) == 1 && strcmp(text, "kept") == 0);
  CHECK(remove_int64_c("i", &integer) == 1 && integer == 7);
  CHECK(remove_double_c("d", &number) == 1 && number == 0.5);
  CHECK(close_store_c() == 1);
}

static void texts_round_trip_through_the_callers_buffer(void) {
  char out[513] = "";
  CHECK(store_byte_c("letter", "x") == 0);
  CHECK(store_byte_c("word", "hello") == 0);
  CHECK(get_byte_c("letter", out) == 0 && strcmp(out, "x") == 0);
  /* Lookups take the name as a pattern: "w.*" finds "word" and passes over "letter". */
  CHECK(get_byte_c("w.*", out) == 0 && strcmp(out, "hello") == 0);
  CHECK(remove_byte_c("word", out) == 0 && strcmp(out, "hello") == 0);
  /* The buffer still holds "hello" here; a fresh value shows that the failed get writes nothing. */
  strcpy(out, "kept");
  CHECK(get_byte_c("word", out) == 1 && strcmp(out, "kept") == 0);
  CHECK(remove_byte_c("letter", out) == 0 && strcmp(out, "x") == 0);
}

static void numbers_are_delivered_into_the_callers_variables(void) {
  int64_t integer = 0;
  double number = 0.0;
  CHECK(store_int64_c("count", -42) == 0);
  CHECK(store_double_c("ratio", 0.25) == 0);
  CHECK(get_int64_c("count", &integer) == 0 && integer == -42);
  CHECK(get_double_c("ratio", &number) == 0 && number == 0.25);
  /* Cleared so that the removes must deliver the values themselves. */
  integer = 0;
  number = 0.0;
  CHECK(remove_int64_c("c.*", &integer) == 0 && integer == -42);
  CHECK(remove_double_c("r.*", &number) == 0 && number == 0.25);
  CHECK(get_int64_c("count", &integer) == 1 && integer == -42);
  CHECK(get_double_c("ratio", &number) == 1 && number == 0.25);
  CHECK(remove_int64_c("count", &integer) == 1);
  CHECK(remove_double_c("ratio", &number) == 1);
}

static void oversized_inputs_are_refused(void) {
  char long_text[600];
  char long_name[200];
  char out[513] = "kept";
  memset(long_text, 't', sizeof long_text - 1);
  /* 513 characters, one more than a text may have. */
  long_text[513] = '\0';
  memset(long_name, 'n', sizeof long_name - 1);
  long_name[127] = '\0';
  CHECK(store_byte_c("big", long_text) == 1);
  CHECK(get_byte_c("big", out) == 1 && strcmp(out, "kept") == 0);
  CHECK(store_int64_c(long_name, 1) == 1);
  CHECK(store_double_c(long_name, 1.0) == 1);
  /* Cut to 512 characters, the same text fits and fills out to its last byte. */
  long_text[512] = '\0';
  CHECK(store_byte_c("big", long_text) == 0);
  CHECK(remove_byte_c("big", out) == 0 && strlen(out) == 512);
}

static void the_store_opens_once_and_closes_with_its_texts(void) {
  char out[513] = "";
  CHECK(open_store_c(4) == 1);
  CHECK(store_byte_c("left", "behind") == 0);
  CHECK(close_store_c() == 0);
  CHECK(close_store_c() == 1);
  CHECK(open_store_c(-1) == 1);
  CHECK(open_store_c(2) == 0);
  CHECK(get_byte_c("left", out) == 1);
  /* The new table has two records, so the third store finds it full. */
  CHECK(store_int64_c("a", 1) == 0 && store_int64_c("b", 2) == 0 && store_int64_c("c", 3) == 1);
}

static void wrong_kind_fails_and_leaves_the_element(void) {
  int64_t integer = 5;
  CHECK(store_double_c("mixed", 1.5) == 0);
  CHECK(get_int64_c("mixed", &integer) == 1 && integer == 5);
  CHECK(remove_int64_c("mixed", &integer) == 1 && integer == 5);
  double number = 0.0;
  CHECK(remove_double_c("mixed", &number) == 0 && number == 1.5);
}

int main(void) {
  every_operation_fails_without_a_store();
  if (open_store_c(8) != 0) {
    fprintf(stderr, "cannot create the store\n");
    return 1;
  }
  texts_round_trip_through_the_callers_buffer();
  numbers_are_delivered_into_the_callers_variables();
  oversized_inputs_are_refused();
  wrong_kind_fails_and_leaves_the_element();
  /* Runs last because it replaces the eight-record store with a full one of two records, which the
     next line closes. */
  the_store_opens_once_and_closes_with_its_texts();
  CHECK(close_store_c() == 0);
  every_operation_fails_without_a_store();
  printf("%d failed checks\n", failures);
  /* A raw count could be cut to eight bits as an exit status, making 256 failures look like 0. */
  return failures == 0 ? 0 : 1;
}
