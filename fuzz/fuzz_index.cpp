// Model-checks the table's index: either the store's, with stores and
// removes chosen by the input on a table of 1 to 80 records, each followed by
// lookups of every kind (patterns the input chooses), compared with a plain
// walk of a mirror of the table; or the index alone, with adds, removes and
// clears, each followed by checks of its every answer against a sorted copy
// (both in tests/support/index_model.h). Any difference traps.
//
// Input: which of the two, the table size, then one choice per decision of
// the model.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>

#include "fuzz/support.h"
#include "tests/support/index_model.h"

namespace quarn {

namespace {

constexpr int64_t max_records = 80;
constexpr int max_steps = 64;
// Lookups, or names, checked after each step, chosen by the input, so that a run stays
// quick; the unit test checks every pattern after every step.
constexpr int lookups_per_step = 3;

void check_store_index(FuzzedDataProvider& input, input_chooser& choose, int64_t records) {
  data_store store{};
  require(store.init_mem(records) == store_success);
  index_model<input_chooser> model(store, choose, records, lookups_per_step);
  for (int step = 0; step < max_steps && input.remaining_bytes() > 0; ++step) model.step();
  require(model.failure().empty());
}

void check_index_alone(FuzzedDataProvider& input, input_chooser& choose, int64_t records) {
  table_index_model<input_chooser> model(choose, records, lookups_per_step);
  require(model.start().empty());
  for (int step = 0; step < max_steps && input.remaining_bytes() > 0; ++step) model.step();
  require(model.failure().empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  discard_console_output(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  input_chooser choose{input};
  const bool alone = input.ConsumeBool();
  const int64_t records = input.ConsumeIntegralInRange<int64_t>(1, max_records);
  if (alone) {
    check_index_alone(input, choose, records);
  } else {
    check_store_index(input, choose, records);
  }
  return 0;
}

}  // namespace quarn
