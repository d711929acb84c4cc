// Storing, getting and removing values of each kind, each under data_mutex.
#include <inttypes.h>
#include <string.h>

#include <bit>
#include <new>
#include <optional>

#include "console/console.h"
#include "pattern/pattern.h"
#include "store/store.h"

namespace quarn {

namespace {

// What a get or remove serves, and the console line it prints when the first
// match holds something else.
struct value_kind {
  bool (*holds)(uint8_t type);
  const char* wrong_kind_line;  // printf format taking the element's index
};

bool is_text(uint8_t type) {
  return type == TYPE_BYTE || type == TYPE_STRING;
}
bool is_int64(uint8_t type) {
  return type == TYPE_INT64;
}
bool is_double(uint8_t type) {
  return type == TYPE_DOUBLE;
}

constexpr value_kind text_kind{is_text, "get_byte: element %" PRId64 "is not byte/string!\n"};
constexpr value_kind int64_kind{is_int64, "get_int64: element %" PRId64 " is not int64!\n"};
constexpr value_kind double_kind{is_double, "get_double: element %" PRId64 " is not double!\n"};

enum class after_read { keep, remove };

// Formatted here and handed to the console whole: the caller holds
// data_mutex, and the console never makes it wait.
void print_line(const char* format, int64_t index) {
  console_print(console_stream::out, format, index);
}

bool name_fits(const char* name) {
  return strnlen(name, longest_name + 1) <= longest_name;
}

void release_record(data_element& element) {
  if (is_text(element.type)) delete[] element.value.text;
  element.type = TYPE_FREE;
  element.name[0] = '\0';
}

// A journaled change waits for its record after data_mutex is released: the
// answer is then the journal's.
uint16_t finish_change(journal* log, journal_ticket& ticket) QUARN_EXCLUDES(data_mutex) {
  if (log == nullptr || log->wait_for(ticket)) return store_success;
  return store_failure;
}

uint16_t store_number(data_store& store, const char* name, uint8_t type, uint64_t bits,
                      auto set_value) QUARN_EXCLUDES(data_mutex) {
  if (!name_fits(name)) return store_failure;
  journal_ticket ticket;
  journal* log = nullptr;
  {
    mutex_lock lock(data_mutex);
    const int64_t index = store.find_free_element();
    if (index == no_element) return store_failure;
    if (!journal_store(store, index, name, type, bits, nullptr, ticket, log)) return store_failure;
    data_element& element = take_into_use(store, index, name, type, 1);
    set_value(element.value);
  }
  return finish_change(log, ticket);
}

// The value of a journaled remove, copied out of the record before it is
// freed and delivered only once the record of the remove is written.
struct held_value {
  decltype(data_element::value) value;
  char text[text_buffer_size];

  explicit held_value(const data_element& element) : value(element.value) {
    if (!is_text(element.type)) return;
    strcpy(text, element.value.text);
    value.text = text;
  }
};

// Looks pattern up and hands its first match to deliver when that holds the
// kind, then frees the record if asked; prints the kind's line when it does not.
uint16_t read_element(data_store& store, const compiled_pattern& pattern, const value_kind& kind,
                      after_read then, auto deliver) QUARN_EXCLUDES(data_mutex) {
  journal_ticket ticket;
  journal* log = nullptr;
  std::optional<held_value> held;
  {
    mutex_lock lock(data_mutex);
    const int64_t index = store.find_compiled(pattern, walk_hold::paced);
    if (index == no_element) return store_failure;
    data_element& element = store.elements[index];
    if (!kind.holds(element.type)) {
      print_line(kind.wrong_kind_line, index);
      return store_failure;
    }
    if (then == after_read::keep || store.journaling == nullptr) {
      deliver(element.value);
      if (then == after_read::remove) free_record(store, index);
      return store_success;
    }
    held.emplace(element);
    if (!journal_remove(store, index, ticket, log)) return store_failure;
    free_record(store, index);
  }
  if (finish_change(log, ticket) != store_success) return store_failure;
  deliver(held->value);
  return store_success;
}

uint16_t read_text(data_store& store, const compiled_pattern& pattern, char* destination,
                   after_read then) {
  return read_element(store, pattern, text_kind, then,
                      [destination](const auto& value) { strcpy(destination, value.text); });
}

uint16_t read_int64(data_store& store, const compiled_pattern& pattern, int64_t& out,
                    after_read then) {
  return read_element(store, pattern, int64_kind, then,
                      [&out](const auto& value) { out = value.integer; });
}

uint16_t read_double(data_store& store, const compiled_pattern& pattern, double& out,
                     after_read then) {
  return read_element(store, pattern, double_kind, then,
                      [&out](const auto& value) { out = value.number; });
}

}  // namespace

void free_record(data_store& store, int64_t index) {
  // Out of the index first, while the record still holds its name.
  store.lookup_index.remove(index);
  release_record(store.elements[index]);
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

uint16_t data_store::store_byte(const char* name, const char* value) {
  const size_t length = strnlen(value, text_limit + 1);
  if (length > text_limit || !name_fits(name)) return store_failure;
  const bool is_byte = length == 1;
  const uint8_t type = is_byte ? TYPE_BYTE : TYPE_STRING;
  journal_ticket ticket;
  journal* log = nullptr;
  {
    mutex_lock lock(data_mutex);
    const int64_t index = find_free_element();
    if (index == no_element) return store_failure;
    char* text = new (std::nothrow) char[length + 1];
    if (text == nullptr) {
      console_write(console_stream::out, "store_byte: can't allocate memory!\n");
      return store_failure;
    }
    memcpy(text, value, length + 1);
    if (!journal_store(*this, index, name, type, 0, text, ticket, log)) {
      delete[] text;
      return store_failure;
    }
    data_element& element =
        take_into_use(*this, index, name, type, is_byte ? 1 : static_cast<int64_t>(length) + 1);
    element.value.text = text;
  }
  return finish_change(log, ticket);
}

uint16_t data_store::store_int64(const char* name, int64_t value) {
  return store_number(*this, name, TYPE_INT64, static_cast<uint64_t>(value),
                      [value](auto& slot) { slot.integer = value; });
}

uint16_t data_store::store_double(const char* name, double value) {
  return store_number(*this, name, TYPE_DOUBLE, std::bit_cast<uint64_t>(value),
                      [value](auto& slot) { slot.number = value; });
}

// The forms that take a pattern text compile it before the lock is taken:
// only the walk over the table holds data_mutex.
uint16_t data_store::get_byte(const char* pattern, char* destination) {
  return get_byte_compiled(compiled_pattern(pattern), destination);
}

uint16_t data_store::get_int64(const char* pattern, int64_t& out) {
  return get_int64_compiled(compiled_pattern(pattern), out);
}

uint16_t data_store::get_double(const char* pattern, double& out) {
  return get_double_compiled(compiled_pattern(pattern), out);
}

uint16_t data_store::remove_byte(const char* pattern, char* destination) {
  return remove_byte_compiled(compiled_pattern(pattern), destination);
}

uint16_t data_store::remove_int64(const char* pattern, int64_t& out) {
  return remove_int64_compiled(compiled_pattern(pattern), out);
}

uint16_t data_store::remove_double(const char* pattern, double& out) {
  return remove_double_compiled(compiled_pattern(pattern), out);
}

uint16_t data_store::get_byte_compiled(const compiled_pattern& pattern, char* destination) {
  return read_text(*this, pattern, destination, after_read::keep);
}

uint16_t data_store::get_int64_compiled(const compiled_pattern& pattern, int64_t& out) {
  return read_int64(*this, pattern, out, after_read::keep);
}

uint16_t data_store::get_double_compiled(const compiled_pattern& pattern, double& out) {
  return read_double(*this, pattern, out, after_read::keep);
}

uint16_t data_store::remove_byte_compiled(const compiled_pattern& pattern, char* destination) {
  return read_text(*this, pattern, destination, after_read::remove);
}

uint16_t data_store::remove_int64_compiled(const compiled_pattern& pattern, int64_t& out) {
  return read_int64(*this, pattern, out, after_read::remove);
}

uint16_t data_store::remove_double_compiled(const compiled_pattern& pattern, double& out) {
  return read_double(*this, pattern, out, after_read::remove);
}

uint16_t data_store::remove_all() {
  lookup_index.clear();
  for (int64_t index = 0; index < element_count; ++index) release_record(elements[index]);
  return store_success;
}

}  // namespace quarn
