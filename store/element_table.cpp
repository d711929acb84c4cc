// The table itself: allocation, the free-record search and the lookup of an
// element by a pattern matched against whole names.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <new>
#include <string_view>
#include <thread>

#include "pattern/pattern.h"
#include "store/store.h"

namespace quarn {

namespace {

bool is_free(const data_element& element) {
  return element.type == TYPE_FREE;
}

std::string_view name_of(const data_element& element) {
  return std::string_view(element.name, strnlen(element.name, name_field_size));
}

}  // namespace

uint16_t data_store::init_mem(int64_t count) {
  if (count < 0 ||
      static_cast<uint64_t>(count) > std::numeric_limits<size_t>::max() / sizeof(data_element)) {
    return store_failure;
  }
  // Filled through a local pointer: no other thread can see the array yet.
  data_element* records = new (std::nothrow) data_element[count];
  if (records == nullptr) return store_failure;
  for (int64_t index = 0; index < count; ++index) records[index].type = TYPE_FREE;
  // No other thread can reach the store yet; the lock only satisfies the
  // analysis that the index is written under it.
  mutex_lock lock(data_mutex);
  try {
    lookup_index.reset(records, count);
  } catch (const std::bad_alloc&) {
    lookup_index.release();
    delete[] records;
    return store_failure;
  }
  elements = records;
  element_count = count;
  return store_success;
}

void data_store::init_port(int64_t listening_port) {
  port = listening_port;
}

int64_t data_store::find_free_element() {
  return lookup_index.lowest_free();
}

namespace {

// A walk that matches names one by one can hold data_mutex far longer than
// any other operation. When the caller allows it, such a walk lets the lock go
// for a moment whenever it has held it for hold_limit, so that the other
// connections are served meanwhile, and then carries on from where it was,
// checking what the others changed behind its position (below), so that its
// answer is the one a walk of the table as it is at the end would give.
constexpr auto hold_limit = std::chrono::microseconds(1000);
// While the lock is let go, the walk waits in steps of let_go_step until no
// thread waits for the lock any more, but at most let_go_limit, so that it
// keeps at least two thirds of the time for itself, and the index remembers
// every change made meanwhile.
constexpr auto let_go_step = std::chrono::microseconds(20);
constexpr auto let_go_limit = std::chrono::microseconds(500);

class walk_pacer {
 public:
  explicit walk_pacer(walk_hold hold)
      : may_let_go_(hold == walk_hold::paced), held_since_(std::chrono::steady_clock::now()) {}

  // Called after each name: true when the walk has held the lock for
  // hold_limit and is to let it go.
  bool let_go_due() const {
    return may_let_go_ && std::chrono::steady_clock::now() - held_since_ >= hold_limit;
  }

  // Lets data_mutex go until the threads waiting for it have had their turn,
  // and takes it again.
  void let_go() QUARN_REQUIRES(data_mutex) {
    data_mutex.unlock();
    const auto give_up = std::chrono::steady_clock::now() + let_go_limit;
    do {
      std::this_thread::sleep_for(let_go_step);
    } while (data_mutex.has_waiters() && std::chrono::steady_clock::now() < give_up);
    data_mutex.lock();
    held_since_ = std::chrono::steady_clock::now();
  }

 private:
  const bool may_let_go_;
  std::chrono::steady_clock::time_point held_since_;
};

bool matches_record(const data_store& store, const compiled_pattern& pattern, int64_t index)
    QUARN_REQUIRES(data_mutex) {
  const data_element& element = store.elements[index];
  return !is_free(element) && pattern.matches(name_of(element));
}

// After the lock was let go at position (every record below it seen not to
// match), only a record added below position meanwhile can change the
// answer: a removed record below it did not match, and every record from
// position on is yet to be read. Answers the lowest such record that matches
// now, or -1. REQUIRES: the index remembers every change since since.
int64_t lowest_added_match(const data_store& store, const compiled_pattern& pattern, uint64_t since,
                           int64_t position) QUARN_REQUIRES(data_mutex) {
  const table_index& index = store.lookup_index;
  int64_t first = no_element;
  for (uint64_t number = since; number < index.changes(); ++number) {
    const table_index::change change = index.change_at(number);
    if (change.added && change.index < position && (first == no_element || change.index < first) &&
        matches_record(store, pattern, change.index)) {
      first = change.index;
    }
  }
  return first;
}

// The first match in table order ends the walk. When more changed while the
// lock was let go than the index remembers, the records added below the
// position cannot be told, and the walk starts again from record 0.
int64_t walk_table(const data_store& store, const compiled_pattern& pattern, walk_pacer& pacer)
    QUARN_REQUIRES(data_mutex) {
  for (int64_t index = 0; index < store.element_count; ++index) {
    if (matches_record(store, pattern, index)) return index;
    if (!pacer.let_go_due()) continue;
    const uint64_t since = store.lookup_index.changes();
    pacer.let_go();
    if (!store.lookup_index.remembers_changes_since(since)) {
      index = -1;
      continue;
    }
    const int64_t added = lowest_added_match(store, pattern, since, index + 1);
    if (added != no_element) return added;
  }
  return no_element;
}

// A walk over the name range of a literal prefix. The lowest matching index
// wins, so it reads the whole range, in name order. It keeps the
// kept_matches lowest matching records it has seen; a match above all of
// them is only noted as a bound, lowest_not_kept_: every match it has seen
// and not kept is at or above it.
//
// When it lets the lock go it remembers its position (the last name read,
// copied, and its record) and seeks back to it afterwards. What changed
// meanwhile comes from the index's log: a removed record leaves the kept
// matches; an added record behind the position that matches joins them (one
// ahead of it is read when the walk gets there). Only when every kept match
// is gone while a match was seen and not kept, or more changed than the log
// remembers, does it start again from the beginning of the range.
class prefix_walk {
 public:
  prefix_walk(const data_store& store, const compiled_pattern& pattern)
      : store_(store), pattern_(pattern) {}

  int64_t run(walk_pacer& pacer) QUARN_REQUIRES(data_mutex) {
    for (;;) {
      bool paused = false;
      const name_key position{std::string_view(position_name_, position_length_), position_index_};
      store_.lookup_index.visit_prefix(pattern_.literal(), has_position_ ? &position : nullptr,
                                       [&](int64_t index, std::string_view name) {
                                         read(index, name);
                                         paused = pacer.let_go_due();
                                         if (paused) remember_position(index, name);
                                         return !paused;
                                       });
      if (!paused) return kept_count_ == 0 ? no_element : kept_[0];
      const uint64_t since = store_.lookup_index.changes();
      pacer.let_go();
      if (!catch_up(since)) start_again();
    }
  }

 private:
  static constexpr size_t kept_matches = 64;

  // Matches each name once, however many records hold it; they follow each
  // other in the name order.
  void read(int64_t index, std::string_view name) {
    if (!has_last_name_ || name != last_name_) {
      last_matched_ = pattern_.matches(name);
      last_name_ = name;
      has_last_name_ = true;
    }
    if (last_matched_) keep(index);
  }

  void remember_position(int64_t index, std::string_view name) {
    memcpy(position_name_, name.data(), name.size());
    position_length_ = name.size();
    position_index_ = index;
    has_position_ = true;
  }

  bool is_behind_position(int64_t index) const QUARN_REQUIRES(data_mutex) {
    const std::string_view name = name_of(store_.elements[index]);
    const std::string_view position(position_name_, position_length_);
    return name < position || (name == position && index < position_index_);
  }

  // Applies the changes made since since, in the order they were made, each
  // judged by the record as it is now. False when the walk must start again.
  bool catch_up(uint64_t since) QUARN_REQUIRES(data_mutex) {
    has_last_name_ = false;  // the name it pointed at may have gone
    const table_index& index = store_.lookup_index;
    if (!index.remembers_changes_since(since)) return false;
    for (uint64_t number = since; number < index.changes(); ++number) {
      const table_index::change change = index.change_at(number);
      if (!change.added) {
        drop(change.index);
      } else if (!is_free(store_.elements[change.index]) && is_behind_position(change.index) &&
                 matches_record(store_, pattern_, change.index)) {
        keep(change.index);
      }
    }
    return kept_count_ > 0 || lowest_not_kept_ == no_bound;
  }

  void start_again() {
    kept_count_ = 0;
    lowest_not_kept_ = no_bound;
    has_position_ = false;
    has_last_name_ = false;
  }

  // Every kept match stays below lowest_not_kept_.
  void keep(int64_t index) {
    if (index >= lowest_not_kept_) return;
    int64_t* const end = kept_.data() + kept_count_;
    int64_t* const place = std::lower_bound(kept_.data(), end, index);
    if (place != end && *place == index) return;
    if (kept_count_ == kept_matches) {
      lowest_not_kept_ = std::max(index, kept_[kept_matches - 1]);
      if (index > kept_[kept_matches - 1]) return;
      --kept_count_;
    }
    std::copy_backward(place, kept_.data() + kept_count_, kept_.data() + kept_count_ + 1);
    *place = index;
    ++kept_count_;
  }

  void drop(int64_t index) {
    int64_t* const end = kept_.data() + kept_count_;
    int64_t* const place = std::lower_bound(kept_.data(), end, index);
    if (place == end || *place != index) return;
    std::copy(place + 1, end, place);
    --kept_count_;
  }

  static constexpr int64_t no_bound = std::numeric_limits<int64_t>::max();

  const data_store& store_;
  const compiled_pattern& pattern_;
  std::array<int64_t, kept_matches> kept_{};
  size_t kept_count_ = 0;
  int64_t lowest_not_kept_ = no_bound;
  char position_name_[name_field_size] = {};
  size_t position_length_ = 0;
  int64_t position_index_ = 0;
  bool has_position_ = false;
  std::string_view last_name_;
  bool last_matched_ = false;
  bool has_last_name_ = false;
};

// Exact names and literal prefixes are looked up in the index; of the
// candidates with a matching name the lowest index wins, as it would in a walk
// of the table. Other patterns walk the table.
int64_t first_match(const data_store& store, const compiled_pattern& pattern, walk_hold hold)
    QUARN_REQUIRES(data_mutex) {
  walk_pacer pacer(hold);
  switch (pattern.kind()) {
    case lookup_kind::refused:
      return no_element;
    case lookup_kind::exact_name:
      return store.lookup_index.first_named(pattern.literal());
    case lookup_kind::name_prefix:
      return prefix_walk(store, pattern).run(pacer);
    case lookup_kind::table_scan:
      return walk_table(store, pattern, pacer);
  }
  return no_element;
}

}  // namespace

// RE2 allocates as it builds its automaton: memory running out while matching
// answers as no match for the whole lookup, never as a later record.
int64_t data_store::find_compiled(const compiled_pattern& pattern, walk_hold hold) {
  try {
    return first_match(*this, pattern, hold);
  } catch (const std::bad_alloc&) {
    return no_element;
  }
}

int64_t data_store::find_element(const char* pattern, int16_t& type) {
  const compiled_pattern compiled(pattern);
  const int64_t index = find_compiled(compiled, walk_hold::whole);
  if (index != no_element) type = elements[index].type;
  return index;
}

int64_t data_store::find_element_realname(const char* pattern, int64_t& type, char* name_out) {
  const compiled_pattern compiled(pattern);
  return find_compiled_realname(compiled, walk_hold::whole, type, name_out);
}

int64_t data_store::find_compiled_realname(const compiled_pattern& pattern, walk_hold hold,
                                           int64_t& type, char* name_out) {
  const int64_t index = find_compiled(pattern, hold);
  if (index == no_element) return no_element;
  const data_element& element = elements[index];
  const size_t length = strnlen(element.name, name_field_size - 1);
  memcpy(name_out, element.name, length);
  name_out[length] = '\0';
  type = element.type;
  return index;
}

uint16_t data_store::data_get_info(const char* pattern, char* name_out, int64_t& type) {
  // Compiled before the lock is taken: only the walk over the table holds it.
  return data_get_info_compiled(compiled_pattern(pattern), name_out, type);
}

uint16_t data_store::data_get_info_compiled(const compiled_pattern& pattern, char* name_out,
                                            int64_t& type) {
  mutex_lock lock(data_mutex);
  return find_compiled_realname(pattern, walk_hold::paced, type, name_out) == no_element
             ? store_failure
             : store_success;
}

}  // namespace quarn
