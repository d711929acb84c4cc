// Model checks of the table's index, shared by the unit test and the fuzz
// target, with choices drawn from choose(n) (a number from 0 to n - 1) and
// names that repeat and share prefixes. index_model drives a store: stores
// and removes, each followed by lookups of every kind, checked against a
// plain walk of a mirror of the table: the lowest free record for a store,
// the first used record in table order whose whole name matches (std::regex
// deciding) for a lookup. table_index_model drives a table_index alone over
// records of its own, checking every answer it gives against a sorted copy.
#ifndef QUARN_TESTS_SUPPORT_INDEX_MODEL_H
#define QUARN_TESTS_SUPPORT_INDEX_MODEL_H

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/store.h"
#include "store/table_index.h"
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

// Adds at the lowest free record, removes of a used record chosen at random
// and now and then a clear, each followed by checks against a mirror of the
// names: the lowest free record, the used records, the balance of the name
// order, the change log, the first record of a name, and the visit of a
// prefix from its start and from a position, whole or stopped early. After
// each step every name and prefix is checked, or, when checks_per_step is
// above 0, that many chosen at random.
// A clear comes about once in clear_one_in steps, or, when that is 0, once in
// twice as many steps as the table has records, so that it fills first.
template <typename chooser>
class table_index_model {
 public:
  table_index_model(chooser& choose, int64_t records, int checks_per_step = 0, int clear_one_in = 0)
      : choose_(choose),
        records_(static_cast<size_t>(records)),
        mirror_(static_cast<size_t>(records)),
        free_(every_record(records)),
        clear_odds_(clear_one_in > 0 ? clear_one_in
                                     : static_cast<int>(std::max<int64_t>(40, 2 * records))),
        checks_per_step_(checks_per_step) {}

  // Sets the index up; answers what failed, or "".
  std::string start() {
    if (!index_.reset(records_.data(), static_cast<int64_t>(records_.size()))) {
      failure_ = "reset failed";
    }
    changes_at_clear_ = index_.changes();
    return failure_;
  }

  // Runs up to operations steps; answers what first differed, or "".
  std::string run(int operations) {
    for (int count = 0; count < operations && failure_.empty(); ++count) step();
    return failure_;
  }

  // Two adds to a remove, so that the table fills, and now and then a clear.
  void step() {
    if (choose_(clear_odds_) == 0) {
      clear();
    } else if (choose_(3) == 0) {
      remove_one();
    } else {
      add_one();
    }
    check_free_and_used();
    if (!index_.is_balanced()) fail("the name order lost its balance");
    check_change_log();
    const int names = static_cast<int>(model_names().size());
    if (checks_per_step_ == 0) {
      for (int name = 0; name < names; ++name) check_name(name);
      return;
    }
    for (int count = 0; count < checks_per_step_; ++count) check_name(choose_(names));
  }

  const std::string& failure() const { return failure_; }

 private:
  // A used record as the name order holds it.
  using entry = std::pair<std::string, int64_t>;

  void fail(const std::string& what) {
    if (failure_.empty()) failure_ = what;
  }

  int64_t expected_free() const { return free_.empty() ? no_element : *free_.begin(); }

  // The name order: names as unsigned bytes, then indexes.
  struct name_order {
    bool operator()(const entry& left, const entry& right) const {
      const int by_name = std::string_view(left.first).compare(right.first);
      return by_name < 0 || (by_name == 0 && left.second < right.second);
    }
  };

  void clear() {
    index_.clear();
    for (std::optional<std::string>& name : mirror_) name.reset();
    free_ = every_record(static_cast<int64_t>(mirror_.size()));
    order_.clear();
    log_.clear();
    changes_at_clear_ = index_.changes();
    if (index_.remembers_changes_since(changes_at_clear_ - 1)) {
      fail("a clear left earlier changes remembered");
    }
  }

  void add_one() {
    const int64_t index = expected_free();
    if (index == no_element) return;
    const std::string& name =
        model_names()[static_cast<size_t>(choose_(static_cast<int>(model_names().size())))];
    data_element& record = records_[static_cast<size_t>(index)];
    record.type = TYPE_INT64;
    memcpy(record.name, name.c_str(), name.size() + 1);
    index_.add(index);
    mirror_[static_cast<size_t>(index)] = name;
    order_.emplace(name, index);
    free_.erase(index);
    log_.push_back(index);
  }

  // The freed record is given another name at once, as a reused one would
  // be: the index must not read a record it no longer holds.
  void remove_one() {
    if (order_.empty()) return;
    // The first used record from a place chosen at random, round the table.
    const size_t records = mirror_.size();
    size_t chosen = static_cast<size_t>(choose_(static_cast<int>(records)));
    for (size_t tried = 0; tried < records && !mirror_[chosen]; ++tried) {
      chosen = (chosen + 1) % records;
    }
    const auto index = static_cast<int64_t>(chosen);
    index_.remove(index);
    data_element& record = records_[static_cast<size_t>(index)];
    record.type = TYPE_FREE;
    strcpy(record.name, "ab freed");
    order_.erase(entry{*mirror_[static_cast<size_t>(index)], index});
    mirror_[static_cast<size_t>(index)].reset();
    free_.insert(index);
    log_.push_back(index);
  }

  static std::set<int64_t> every_record(int64_t records) {
    std::set<int64_t> all;
    for (int64_t index = 0; index < records; ++index) all.insert(all.end(), index);
    return all;
  }

  // The used records are checked after every step when every name is, else
  // about once in sixteen steps: the check reads the whole table.
  void check_free_and_used() {
    if (index_.lowest_free() != expected_free()) fail("lowest free record");
    if (checks_per_step_ != 0 && choose_(16) != 0) return;
    std::vector<int64_t> visited;
    for (int64_t index = index_.next_used(0);
         index != no_element && visited.size() <= mirror_.size();
         index = index_.next_used(index + 1)) {
      visited.push_back(index);
    }
    std::vector<int64_t> used;
    for (size_t index = 0; index < mirror_.size(); ++index) {
      if (mirror_[index]) used.push_back(static_cast<int64_t>(index));
    }
    if (visited != used) fail("used records");
  }

  // Every change since the last clear is numbered in turn; one numbered at
  // or before the clear is not remembered, nor one that many changes since
  // have pushed out.
  void check_change_log() {
    const uint64_t changes = index_.changes();
    if (changes != changes_at_clear_ + log_.size()) return fail("number of changes");
    const uint64_t first =
        changes_at_clear_ - 1 + static_cast<uint64_t>(choose_(static_cast<int>(log_.size()) + 2));
    const bool remembered =
        first >= changes_at_clear_ && changes - first <= table_index::recent_change_count;
    if (index_.remembers_changes_since(first) != remembered) return fail("changes remembered");
    if (!remembered) return;
    for (uint64_t number = first; number < changes; ++number) {
      if (index_.changed_record(number) != log_[number - changes_at_clear_]) {
        return fail("changed record " + std::to_string(number));
      }
    }
  }

  using order_position = typename std::set<entry, name_order>::const_iterator;

  // The name as an exact name and as a prefix.
  void check_name(int chosen) {
    const std::string& name = model_names()[static_cast<size_t>(chosen)];
    const order_position from = order_.lower_bound(entry{name, INT64_MIN});
    const int64_t first = from != order_.end() && from->first == name ? from->second : no_element;
    if (index_.first_named(name) != first) return fail("first named '" + printable(name) + "'");
    check_visit(name, nullptr, from, SIZE_MAX);
    check_visit(name, nullptr, from, static_cast<size_t>(choose_(3)));
    // A position that some used record holds, or one that none does.
    size_t in_prefix = 0;
    for (order_position at = from; at != order_.end() && at->first.starts_with(name); ++at) {
      ++in_prefix;
    }
    entry position{name, static_cast<int64_t>(choose_(static_cast<int>(mirror_.size()) + 2)) - 1};
    if (in_prefix > 0 && choose_(2) == 0) {
      position = *std::next(from, choose_(static_cast<int>(in_prefix)));
    }
    check_visit(name, &position, order_.upper_bound(position), SIZE_MAX);
  }

  // Visits prefix from position (or its start), stopping after at most
  // stop_after records (after one when it is 0), and compares them with the
  // records of the name order from expected on that begin with prefix.
  void check_visit(const std::string& prefix, const entry* position, order_position expected,
                   size_t stop_after) {
    const auto in_prefix = [&](order_position at) {
      return at != order_.end() && at->first.starts_with(prefix);
    };
    const name_key key{position != nullptr ? std::string_view(position->first) : "",
                       position != nullptr ? position->second : 0};
    size_t visited = 0;
    bool differed = false;
    {
      mutex_lock lock(data_mutex);
      index_.visit_prefix(
          prefix, position != nullptr ? &key : nullptr, [&](int64_t index, std::string_view name) {
            if (!in_prefix(expected) || expected->second != index || expected->first != name) {
              differed = true;
              return false;
            }
            ++expected;
            return ++visited < stop_after;
          });
    }
    if (differed || (visited < std::max<size_t>(stop_after, 1) && in_prefix(expected))) {
      fail(joined({"visit of '", printable(prefix), position != nullptr ? "' from a position" : "'",
                   stop_after == SIZE_MAX ? "" : " stopping after " + std::to_string(stop_after)}));
    }
  }

  chooser& choose_;
  std::vector<data_element> records_;
  std::vector<std::optional<std::string>> mirror_;
  std::set<int64_t> free_;             // the free records of mirror_
  std::set<entry, name_order> order_;  // the used records of mirror_
  table_index index_;
  std::vector<int64_t> log_;  // the records changed since the last clear, in turn
  uint64_t changes_at_clear_ = 0;
  int clear_odds_;
  int checks_per_step_;
  std::string failure_;
};

}  // namespace quarn

#endif
