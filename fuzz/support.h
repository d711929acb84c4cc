// Helpers shared by the fuzz targets: a check that stops the run, quiet
// console output, and the invariants of a small element table.
#ifndef QUARN_FUZZ_SUPPORT_H
#define QUARN_FUZZ_SUPPORT_H

#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>

#include "store/store.h"

namespace quarn {

// Answers choose(n), a number from 0 to n - 1, from the input: the chooser
// the pattern generator and the index model take. 0 once the input is spent.
struct input_chooser {
  FuzzedDataProvider& input;
  int operator()(int n) const { return input.ConsumeIntegralInRange<int>(0, n - 1); }
};

// Stops the run with a crash that libFuzzer records as a finding.
inline void require(bool condition) {
  if (!condition) __builtin_trap();
}

// Sends the code under test's console output (standard output and standard
// error) to /dev/null while libFuzzer's own reports and the sanitizers' stay
// visible. Call from LLVMFuzzerInitialize with its arguments: it asks libFuzzer
// to do this with -close_fd_mask=3, placed first so that a -close_fd_mask on
// the command line still wins.
void discard_console_output(int* argc, char*** argv);

// The LLVMFuzzerInitialize of the targets that drive the table: discards the
// console output as above and creates the table before the first input.
// Returns 0, as libFuzzer expects.
int initialize_table_target(int* argc, char*** argv);

// Number of records of the table the fuzz targets drive: small, so that
// sequences of operations fill it and free it often.
constexpr int64_t fuzz_table_size = 8;

// Creates a table of fuzz_table_size free records and publishes it in
// data_mem; later calls return the same table. Never released.
data_store& fuzz_table();

// Traps unless every record of store holds to the table's rules: a valid type
// code; for a used record a name terminated within the name field and at most
// longest_name characters; size 1 for bytes and numbers and length + 1 for a
// text; a byte text of one character, another text of 0 or 2 to text_limit;
// and no two text records sharing storage.
void check_table(const data_store& store) QUARN_REQUIRES(data_mutex);

// Frees every record and its text storage, taking data_mutex.
void empty_table(data_store& store) QUARN_EXCLUDES(data_mutex);

}  // namespace quarn

#endif
