// The table itself: allocation, the free-record search and the lookup of an
// element by a pattern matched against whole names.
#include <stdint.h>
#include <string.h>

#include <chrono>
#include <limits>
#include <new>
#include <string_view>
#include <thread>

#include "store/pattern.h"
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
// any other operation: a costly pattern against names chosen to defeat the
// matcher's cache costs up to about a millisecond a name. Such a walk lets the
// lock go for a moment whenever it has held it for hold_limit, so that the
// other connections are served meanwhile, and then makes sure that its answer
// is still the one a walk of the table as it is now would give (below). When
// it cannot, it starts again; after restarts_before_holding restarts it holds
// the lock to its end, so a walk always ends.
constexpr auto hold_limit = std::chrono::microseconds(1000);
// While the lock is let go, the walk waits in steps of let_go_step until no
// thread waits for the lock any more, but at most let_go_limit, so that it
// keeps at least two thirds of the time for itself, and the index can tell
// the records stored meanwhile.
constexpr auto let_go_step = std::chrono::microseconds(20);
constexpr auto let_go_limit = std::chrono::microseconds(500);
constexpr int restarts_before_holding = 4;

class walk_pacer {
 public:
  explicit walk_pacer(bool may_let_go)
      : may_let_go_(may_let_go), held_since_(std::chrono::steady_clock::now()) {}

  // Called after each name: true when the walk has held the lock for
  // hold_limit and is to let it go. One name can cost a millisecond or more,
  // so the clock is read after every one.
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

  void mark_stale() { stale_ = true; }
  bool walk_is_stale() const { return stale_; }

 private:
  const bool may_let_go_;
  std::chrono::steady_clock::time_point held_since_;
  bool stale_ = false;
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
// now, or -1; marks the walk stale when more records were added than the
// index remembers.
int64_t match_added_below(const data_store& store, const compiled_pattern& pattern,
                          uint64_t adds_before, int64_t position, walk_pacer& pacer)
    QUARN_REQUIRES(data_mutex) {
  const table_index& index = store.lookup_index;
  if (index.adds() - adds_before > table_index::recent_add_count) {
    pacer.mark_stale();
    return no_element;
  }
  int64_t first = no_element;
  for (uint64_t add = adds_before; add < index.adds(); ++add) {
    const int64_t added = index.added(add);
    if (added < position && (first == no_element || added < first) &&
        matches_record(store, pattern, added)) {
      first = added;
    }
  }
  return first;
}

int64_t walk_table(const data_store& store, const compiled_pattern& pattern, walk_pacer& pacer)
    QUARN_REQUIRES(data_mutex) {
  for (int64_t index = 0; index < store.element_count; ++index) {
    if (matches_record(store, pattern, index)) return index;
    if (!pacer.let_go_due()) continue;
    const uint64_t adds_before = store.lookup_index.adds();
    pacer.let_go();
    const int64_t added = match_added_below(store, pattern, adds_before, index + 1, pacer);
    if (added != no_element || pacer.walk_is_stale()) return added;
  }
  return no_element;
}

// The walk over a name range holds an iterator into the name order, which a
// remove may invalidate: any change while the lock was let go makes it stale.
int64_t walk_prefix(const data_store& store, const compiled_pattern& pattern, walk_pacer& pacer)
    QUARN_REQUIRES(data_mutex) {
  int64_t first = no_element;
  store.lookup_index.visit_prefix(
      pattern.literal(), [&](int64_t candidate, std::string_view name) QUARN_REQUIRES(data_mutex) {
        if ((first == no_element || candidate < first) && pattern.matches(name)) first = candidate;
        if (!pacer.let_go_due()) return true;
        const uint64_t version = store.lookup_index.version();
        pacer.let_go();
        if (store.lookup_index.version() != version) pacer.mark_stale();
        return !pacer.walk_is_stale();
      });
  return first;
}

// Exact names and literal prefixes are looked up in the index; of the
// candidates with a matching name the lowest index wins, as it would in a walk
// of the table. Other patterns walk the table.
int64_t first_match(const data_store& store, const compiled_pattern& pattern, walk_pacer& pacer)
    QUARN_REQUIRES(data_mutex) {
  switch (pattern.kind()) {
    case lookup_kind::refused:
      return no_element;
    case lookup_kind::exact_name:
      return store.lookup_index.first_named(pattern.literal());
    case lookup_kind::name_prefix:
      return walk_prefix(store, pattern, pacer);
    case lookup_kind::table_scan:
      return walk_table(store, pattern, pacer);
  }
  return no_element;
}

// Walks until a walk ends without going stale; a stale walk's answer is
// discarded.
int64_t first_match_on_current_table(const data_store& store, const compiled_pattern& pattern)
    QUARN_REQUIRES(data_mutex) {
  for (int restarts = 0;; ++restarts) {
    walk_pacer pacer(restarts < restarts_before_holding);
    const int64_t found = first_match(store, pattern, pacer);
    if (!pacer.walk_is_stale()) return found;
  }
}

}  // namespace

// RE2 allocates as it builds its automaton: memory running out while matching
// answers as no match for the whole lookup, never as a later record.
int64_t data_store::find_compiled(const compiled_pattern& pattern) {
  try {
    return first_match_on_current_table(*this, pattern);
  } catch (const std::bad_alloc&) {
    return no_element;
  }
}

int64_t data_store::find_element(const char* pattern, int16_t& type) {
  const compiled_pattern compiled(pattern);
  const int64_t index = find_compiled(compiled);
  if (index != no_element) type = elements[index].type;
  return index;
}

int64_t data_store::find_element_realname(const char* pattern, int64_t& type, char* name_out) {
  const compiled_pattern compiled(pattern);
  return find_compiled_realname(compiled, type, name_out);
}

int64_t data_store::find_compiled_realname(const compiled_pattern& pattern, int64_t& type,
                                           char* name_out) {
  const int64_t index = find_compiled(pattern);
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
  const compiled_pattern compiled(pattern);
  mutex_lock lock(data_mutex);
  return find_compiled_realname(compiled, type, name_out) == no_element ? store_failure
                                                                        : store_success;
}

}  // namespace quarn
