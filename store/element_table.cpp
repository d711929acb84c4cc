// The table itself: allocation, the free-record search and the lookup of an
// element by a pattern matched against whole names.
#include <stdint.h>
#include <string.h>

#include <limits>
#include <new>
#include <string_view>

#include "store/pattern.h"
#include "store/store.h"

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

// Exact names and literal prefixes are looked up in the index; of the
// candidates with a matching name the lowest index wins, as it would in a walk
// of the table. Other patterns walk the table.
int64_t first_match(const data_store& store, const compiled_pattern& pattern)
    QUARN_REQUIRES(data_mutex) {
  switch (pattern.kind()) {
    case lookup_kind::refused:
      return no_element;
    case lookup_kind::exact_name:
      return store.lookup_index.first_named(pattern.literal());
    case lookup_kind::name_prefix: {
      int64_t first = no_element;
      store.lookup_index.visit_prefix(
          pattern.literal(), [&](int64_t candidate, std::string_view name) {
            if ((first == no_element || candidate < first) && pattern.matches(name))
              first = candidate;
          });
      return first;
    }
    case lookup_kind::table_scan:
      break;
  }
  for (int64_t index = 0; index < store.element_count; ++index) {
    const data_element& element = store.elements[index];
    if (!is_free(element) && pattern.matches(name_of(element))) return index;
  }
  return no_element;
}

}  // namespace

// RE2 allocates as it builds its automaton: memory running out while matching
// answers as no match for the whole lookup, never as a later record.
int64_t data_store::find_compiled(const compiled_pattern& pattern) {
  try {
    return first_match(*this, pattern);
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
