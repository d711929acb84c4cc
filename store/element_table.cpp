// The table itself: allocating and releasing its records, taking a record
// into use and freeing it, the free-record search, and the lookup of an
// element by a pattern matched against whole names (the walk it runs for
// patterns that are no exact name is store/first_match_walk.cpp). It touches
// the records, their texts and the table's index, under data_mutex (its
// exclusive side for a change, either side for a lookup), and maps the
// records (store/zeroed_pages.h).
#include <stdint.h>
#include <string.h>

#include <new>
#include <optional>

#include "pattern/pattern.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "store/zeroed_pages.h"

namespace quarn {

namespace {

void release_record(data_element& element) {
  if (holds_text(element.type)) delete[] element.value.text;
  element.type = TYPE_FREE;
  element.name[0] = '\0';
}

// The answer of a lookup that needs no walk: none for a refused pattern, the
// index's for an exact name; nothing for a pattern that must walk.
std::optional<int64_t> match_without_walk(const data_store& store, const compiled_pattern& pattern)
    QUARN_REQUIRES_SHARED(data_mutex) {
  switch (pattern.kind()) {
    case lookup_kind::refused:
      return no_element;
    case lookup_kind::exact_name:
      return store.lookup_index.first_named(pattern.literal());
    case lookup_kind::name_prefix:
    case lookup_kind::table_scan:
      break;
  }
  return std::nullopt;
}

// On a match the record's type code is written to type and its name,
// terminator included, to name_out.
int64_t with_name(const data_store& store, int64_t index, int64_t& type, char* name_out)
    QUARN_REQUIRES_SHARED(data_mutex) {
  if (index == no_element) return no_element;
  const data_element& element = store.elements[index];
  const size_t length = strnlen(element.name, name_field_size - 1);
  memcpy(name_out, element.name, length);
  name_out[length] = '\0';
  type = element.type;
  return index;
}

// What count records take; count is at most table_index::max_records, so
// this cannot overflow.
size_t table_bytes(int64_t count) {
  return static_cast<size_t>(count) * sizeof(data_element);
}

}  // namespace

uint16_t data_store::init_mem(int64_t count) {
  if (count < 0 || count > table_index::max_records) return store_failure;
  // The records start as zero pages, free as they are (TYPE_FREE is 0): a
  // record's page is made resident when a store first writes it.
  static_assert(TYPE_FREE == 0);
  void* records = map_zeroed_pages(table_bytes(count));
  if (records == nullptr) return store_failure;
  // No other thread can reach the store yet; the lock only satisfies the
  // analysis that the index is written under it.
  mutex_lock lock(data_mutex);
  if (!lookup_index.reset(static_cast<data_element*>(records), count)) {
    unmap_zeroed_pages(records, table_bytes(count));
    return store_failure;
  }
  elements = static_cast<data_element*>(records);
  element_count = count;
  return store_success;
}

// The analysis leaves destructors unchecked; no other thread can reach the
// store, so remove_all needs no lock here. A store whose init_mem never
// succeeded holds nothing.
data_store::~data_store() {
  if (elements == nullptr) return;
  remove_all();
  lookup_index.release();
  unmap_zeroed_pages(elements, table_bytes(element_count));
}

void data_store::init_port(int64_t listening_port) {
  port = listening_port;
}

// Only the used records are written, so that the pages of records never
// used stay zero pages.
uint16_t data_store::remove_all() {
  for (int64_t index = lookup_index.next_used(0); index != no_element;
       index = lookup_index.next_used(index + 1)) {
    release_record(elements[index]);
  }
  lookup_index.clear();
  return store_success;
}

data_element& take_into_use(data_store& store, int64_t index, const char* name, uint8_t type,
                            int64_t size) {
  data_element& element = store.elements[index];
  element.type = type;
  element.size = size;
  strcpy(element.name, name);
  store.lookup_index.add(index);
  return element;
}

void free_record(data_store& store, int64_t index) {
  // Out of the index first, while the record still holds its name.
  store.lookup_index.remove(index);
  release_record(store.elements[index]);
}

int64_t data_store::find_free_element() {
  return lookup_index.lowest_free();
}

// RE2 allocates as it builds its automaton: memory running out while matching
// answers as no match for the whole lookup, never as a later record.
int64_t data_store::find_compiled(const compiled_pattern& pattern, walk_hold hold) {
  try {
    const std::optional<int64_t> found = match_without_walk(*this, pattern);
    return found ? *found : walk_for_first_match(*this, pattern, hold);
  } catch (const std::bad_alloc&) {
    return no_element;
  }
}

int64_t data_store::find_compiled_shared(const compiled_pattern& pattern) const {
  try {
    const std::optional<int64_t> found = match_without_walk(*this, pattern);
    return found ? *found : walk_for_first_match_shared(*this, pattern);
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
  return with_name(*this, find_compiled(compiled, walk_hold::whole), type, name_out);
}

uint16_t data_store::data_get_info(const char* pattern, char* name_out, int64_t& type) {
  // Compiled before the lock is taken: only the walk over the table holds it.
  return data_get_info_compiled(compiled_pattern(pattern), name_out, type);
}

uint16_t data_store::data_get_info_compiled(const compiled_pattern& pattern, char* name_out,
                                            int64_t& type) {
  read_lock lock(data_mutex);
  return with_name(*this, find_compiled_shared(pattern), type, name_out) == no_element
             ? store_failure
             : store_success;
}

}  // namespace quarn
