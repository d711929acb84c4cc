// A model check of the table's index: stores and removes drawn from
// choose(n) (a number from 0 to n - 1), with names that repeat and share
// prefixes, each followed by lookups of every kind, all checked against a
// plain walk of a mirror of the table: the lowest free record for a store,
// the first used record in table order whose whole name matches (std::regex
// deciding) for a lookup. Shared by the unit test and the fuzz target.
#ifndef QUARN_TESTS_SUPPORT_INDEX_MODEL_H
#define QUARN_TESTS_SUPPORT_INDEX_MODEL_H

#include <stdint.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "store/store.h"
#include "tests/support/pattern_oracle.h"

namespace quarn {

// Names that repeat, that are prefixes of each other, and that order
// differently as signed and as unsigned bytes.
inline const std::vector<std::string>& model_names() {
  static const std::vector<std::string> names{"",    "a",   "ab",    "abc",   "abd",  "b",
                                              "a.b", "axb", "a\xe9", "a\x01", "\xe9", "ab\xff"};
  return names;
}

// One of each lookup kind: exact names, literal prefixes, table scans.
inline const std::vector<std::string>& model_patterns() {
  static const std::vector<std::string> patterns{
      "",        "a",       "ab",      "abc",    "a\\.b", "a.b",      "ab.*",       "a.*",
      "ab[a-d]", "a\\xe9",  "^ab.?",   ".*b",    "b|ab",  "(?!ab).*", "(?=a)a.+",   "[ab]+",
      "\\xe9",   "a[^a-z]", "ab\\xff", "ax?b.*", ".*",    "abc|abd",  "a(?:b|\\.b)"};
  return patterns;
}

template <typename chooser>
class index_model {
 public:
  // store must be empty, its table of records records. After each step every
  // pattern's lookup is checked, or, when lookups_per_step is above 0, that
  // many patterns chosen at random.
  index_model(data_store& store, chooser& choose, int64_t records, int lookups_per_step = 0)
      : store_(store),
        choose_(choose),
        mirror_(static_cast<size_t>(records)),
        lookups_per_step_(lookups_per_step) {
    for (const std::string& pattern : model_patterns())
      references_.push_back(reference_compile(pattern));
  }

  // Runs up to operations steps; answers what first differed, or "".
  std::string run(int operations) {
    for (int count = 0; count < operations && failure_.empty(); ++count) step();
    return failure_;
  }

  // One store or remove, then every lookup checked.
  void step() {
    if (choose_(3) != 0) {
      store_one();
    } else {
      remove_one();
    }
    const int patterns = static_cast<int>(model_patterns().size());
    if (lookups_per_step_ == 0) {
      for (int pattern = 0; pattern < patterns; ++pattern) check_lookup(pattern);
      return;
    }
    for (int count = 0; count < lookups_per_step_; ++count) check_lookup(choose_(patterns));
  }

  const std::string& failure() const { return failure_; }

 private:
  struct record {
    std::string name;
    int64_t value;
  };

  int64_t expected_free() const {
    for (size_t index = 0; index < mirror_.size(); ++index) {
      if (!mirror_[index]) return static_cast<int64_t>(index);
    }
    return no_element;
  }

  int64_t expected_match(int pattern) const {
    const std::optional<std::regex>& reference = references_[static_cast<size_t>(pattern)];
    for (size_t index = 0; reference && index < mirror_.size(); ++index) {
      if (mirror_[index] && std::regex_match(mirror_[index]->name, *reference)) {
        return static_cast<int64_t>(index);
      }
    }
    return no_element;
  }

  void fail(const std::string& what, const std::string& pattern) {
    if (failure_.empty()) failure_ = joined({what, " '", printable(pattern), "'"});
  }

  void store_one() {
    const int64_t value = next_value_++;
    const std::string& name =
        model_names()[static_cast<size_t>(choose_(static_cast<int>(model_names().size())))];
    const int64_t index = expected_free();
    const uint16_t status = store_.store_int64(name.c_str(), value);
    if (status != (index == no_element ? store_failure : store_success)) {
      return fail("store of", name);
    }
    if (index != no_element) mirror_[static_cast<size_t>(index)] = record{name, value};
  }

  void remove_one() {
    const int chosen = choose_(static_cast<int>(model_patterns().size()));
    const std::string& pattern = model_patterns()[static_cast<size_t>(chosen)];
    const int64_t index = expected_match(chosen);
    int64_t out = -1;
    const uint16_t status = store_.remove_int64(pattern.c_str(), out);
    if (index == no_element) {
      if (status != store_failure) fail("remove found something for", pattern);
      return;
    }
    if (status != store_success || out != mirror_[static_cast<size_t>(index)]->value) {
      return fail("remove took another element for", pattern);
    }
    mirror_[static_cast<size_t>(index)].reset();
  }

  void check_lookup(int chosen) {
    const std::string& pattern = model_patterns()[static_cast<size_t>(chosen)];
    int64_t found = no_element;
    int64_t free = no_element;
    {
      mutex_lock lock(data_mutex);
      int16_t type = 0;
      found = store_.find_element(pattern.c_str(), type);
      free = store_.find_free_element();
    }
    if (found != expected_match(chosen)) fail("lookup of", pattern);
    if (free != expected_free()) fail("lowest free record after a lookup of", pattern);
  }

  data_store& store_;
  chooser& choose_;
  std::vector<std::optional<record>> mirror_;
  std::string failure_;
  int64_t next_value_ = 0;
  int lookups_per_step_;
  std::vector<std::optional<std::regex>> references_;  // model_patterns(), compiled
};

}  // namespace quarn

#endif
