// Compares the pattern front end with std::regex: patterns built from the
// ECMAScript grammar or taken as raw bytes, matched against names of up to
// longest_name bytes. Every pattern the store accepts must be accepted by
// std::regex too and give every name the same answer, and a pattern kept by a
// pattern_cache must answer as a fresh compile; any difference traps.
//
// Input: a flag choosing the grammar or raw bytes, the pattern's choices or
// bytes, then names as FuzzedDataProvider reads them, then a flag choosing
// the size of the cache.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz/support.h"
#include "tests/support/pattern_oracle.h"

namespace quarn {

namespace {

// Raw patterns stay short, names few and automatons small, so that
// std::regex, whose matcher is far slower than RE2, keeps the runs quick.
constexpr size_t max_raw_pattern_length = 48;
constexpr int max_names = 8;
constexpr long largest_reference_automaton = 1500;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  discard_console_output(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  input_chooser choose{input};
  pattern_generator<input_chooser> generate(choose);
  std::string pattern = input.ConsumeBool()
                            ? generate.pattern()
                            : input.ConsumeRandomLengthString(max_raw_pattern_length);
  // A pattern, like a name, ends at its first NUL.
  pattern.resize(strlen(pattern.c_str()));
  if (translate_pattern(pattern).automaton_estimate > largest_reference_automaton) return 0;
  std::vector<std::string> names{""};
  for (int count = 0; count < max_names && input.remaining_bytes() > 0; ++count) {
    std::string name = input.ConsumeBool() ? generate.name(longest_name)
                                           : input.ConsumeRandomLengthString(longest_name);
    name.resize(strlen(name.c_str()));
    names.push_back(name);
  }
  require(disagreement(pattern, names).empty());
  // Sent again after a pattern of the same beginning, through a cache of one
  // entry (compiled anew) or two (the kept one), it answers as before.
  pattern_cache cache(input.ConsumeBool() ? 1 : 2, pattern_cache::default_byte_limit);
  (void)cache.compiled(pattern.c_str());
  (void)cache.compiled(pattern.substr(0, pattern.size() / 2).c_str());
  require(kept_difference(cache.compiled(pattern.c_str()), compiled_pattern(pattern.c_str()), names)
              .empty());
  return 0;
}

}  // namespace quarn
