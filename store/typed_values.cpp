// The typed operations: storing a text, an integer or a double, and getting
// or removing the value of the first match of each kind, with the console
// line a first match of another kind prints. A get takes the shared side of
// data_mutex for its lookup; a store or a remove takes the exclusive side
// through a change_hold for the lookup and the change, journals the change
// through store/store_internal.h and waits for the journal once the hold has
// ended; the *_locked forms do the same under a caller's change_hold and
// leave the wait to the caller.
#include <inttypes.h>
#include <string.h>

#include <bit>
#include <new>
#include <optional>
#include <string_view>

#include "console/console.h"
#include "journal/journal.h"
#include "pattern/pattern.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace quarn {

namespace {

// What a get or remove of each kind serves, how it delivers the value, and
// the console line, a printf format taking the element's index, that it
// prints when the first match holds something else.
template <value_kind kind>
struct kind_rules;

template <>
struct kind_rules<value_kind::text> {
  static constexpr const char* wrong_kind_line =
      "get_byte: element %" PRId64 "is not byte/string!\n";
  static bool holds(uint8_t type) { return holds_text(type); }
  static void deliver(const element_value& value, char* destination) {
    strcpy(destination, value.text);
  }
};

// A number is held in the field of element_value its type code names; a
// store keeps it there, and its journal record carries its 64 bits.
template <uint8_t code, typename number_type, number_type element_value::*field>
struct number_rules {
  static constexpr uint8_t type_code = code;
  static bool holds(uint8_t type) { return type == code; }
  static void deliver(const element_value& value, number_type& out) { out = value.*field; }
  static void keep(element_value& value, number_type number) { value.*field = number; }
  static uint64_t record_bits(number_type number) { return std::bit_cast<uint64_t>(number); }
};

template <>
struct kind_rules<value_kind::integer>
    : number_rules<TYPE_INT64, int64_t, &element_value::integer> {
  static constexpr const char* wrong_kind_line = "get_int64: element %" PRId64 " is not int64!\n";
};

template <>
struct kind_rules<value_kind::number> : number_rules<TYPE_DOUBLE, double, &element_value::number> {
  static constexpr const char* wrong_kind_line = "get_double: element %" PRId64 " is not double!\n";
};

// Formatted here and handed to the console whole: the caller holds
// data_mutex, and the console never makes it wait.
void print_line(const char* format, int64_t index) {
  console_print(console_stream::out, format, index);
}

// name without its terminator, when a store accepts it.
std::optional<std::string_view> accepted_name(const char* name) {
  const size_t length = strnlen(name, longest_name + 1);
  if (length > longest_name) return std::nullopt;
  return std::string_view(name, length);
}

// A journaled change waits for its record after data_mutex is released: the
// answer is then the journal's.
uint16_t finish_change(journal* log, journal_ticket& ticket) QUARN_EXCLUDES(data_mutex) {
  if (log == nullptr || log->wait_for(ticket)) return store_success;
  return store_failure;
}

// Stages the record of a store into the free record at index and takes that
// record into use, its value then set by the caller; null when the journal
// refuses, nothing changed. name views a whole name, its terminator just
// past the view.
data_element* take_free_record(data_store& store, int64_t index, std::string_view name,
                               uint8_t type, uint64_t bits, std::string_view text, int64_t size,
                               locked_change& change) QUARN_REQUIRES(data_mutex) {
  if (!journal_store(store, index, name, type, bits, text, change.ticket, change.log)) {
    return nullptr;
  }
  return &take_into_use(store, index, name.data(), type, size);
}

template <value_kind kind, typename number_type>
uint16_t store_number(data_store& store, const char* name, number_type value, locked_change& change)
    QUARN_REQUIRES(data_mutex) {
  using rules = kind_rules<kind>;
  const std::optional<std::string_view> accepted = accepted_name(name);
  if (!accepted) return store_failure;
  const int64_t index = store.find_free_element();
  if (index == no_element) return store_failure;
  data_element* element = take_free_record(store, index, *accepted, rules::type_code,
                                           rules::record_bits(value), {}, 1, change);
  if (element == nullptr) return store_failure;
  rules::keep(element->value, value);
  return store_success;
}

// Runs a *_locked form of store under a hold of its own, then waits for its
// record.
template <typename locked_form>
uint16_t change_alone(data_store& store, locked_form run) QUARN_EXCLUDES(data_mutex) {
  locked_change change;
  {
    change_hold lock(store);
    if (run(change) != store_success) return store_failure;
  }
  return finish_change(change.log, change.ticket);
}

// The record at index, the first match of a get or a remove of kind, when it
// holds that kind; null, with the kind's console line printed, when not.
template <value_kind kind>
data_element* first_match_of_kind(data_store& store, int64_t index) QUARN_REQUIRES(data_mutex) {
  if (index == no_element) return nullptr;
  data_element& element = store.elements[index];
  if (kind_rules<kind>::holds(element.type)) return &element;
  print_line(kind_rules<kind>::wrong_kind_line, index);
  return nullptr;
}

// Stages the record of the remove of index and frees it; false, nothing
// changed, when the journal refuses the record.
bool remove_record(data_store& store, int64_t index, locked_change& change)
    QUARN_REQUIRES(data_mutex) {
  if (!journal_remove(store, index, change.ticket, change.log)) return false;
  free_record(store, index);
  return true;
}

// The value of a journaled remove, copied out of the record before it is
// freed and delivered only once the record of the remove is written.
struct held_value {
  element_value value;
  char text[text_buffer_size];

  explicit held_value(const data_element& element) : value(element.value) {
    if (!holds_text(element.type)) return;
    strcpy(text, element.value.text);
    value.text = text;
  }
};

// Whether the first match, at index, holds the kind; prints the kind's line
// when it does not.
template <value_kind kind>
bool holds_kind(const data_store& store, int64_t index) QUARN_REQUIRES_SHARED(data_mutex) {
  if (kind_rules<kind>::holds(store.elements[index].type)) return true;
  print_line(kind_rules<kind>::wrong_kind_line, index);
  return false;
}

// Looks pattern up under the shared side of data_mutex, beside other readers,
// and delivers its first match into destination when that holds the kind.
template <value_kind kind>
uint16_t get_element(const data_store& store, const compiled_pattern& pattern,
                     value_destination<kind> destination) QUARN_EXCLUDES(data_mutex) {
  read_lock lock(data_mutex);
  const int64_t index = store.find_compiled_shared(pattern);
  if (index == no_element || !holds_kind<kind>(store, index)) return store_failure;
  kind_rules<kind>::deliver(store.elements[index].value, destination);
  return store_success;
}

// Looks pattern up under the exclusive side and, when its first match holds
// the kind, delivers the value into destination and frees the record; with a
// journal the value is delivered once the remove's record is written.
template <value_kind kind>
uint16_t remove_element(data_store& store, const compiled_pattern& pattern,
                        value_destination<kind> destination) QUARN_EXCLUDES(data_mutex) {
  using rules = kind_rules<kind>;
  journal_ticket ticket;
  journal* log = nullptr;
  std::optional<held_value> held;
  {
    change_hold lock(store);
    const int64_t index = store.find_compiled(pattern, walk_hold::paced);
    if (index == no_element || !holds_kind<kind>(store, index)) return store_failure;
    data_element& element = store.elements[index];
    if (store.journaling == nullptr) {
      rules::deliver(element.value, destination);
      free_record(store, index);
      return store_success;
    }
    held.emplace(element);
    if (!journal_remove(store, index, ticket, log)) return store_failure;
    free_record(store, index);
  }
  if (finish_change(log, ticket) != store_success) return store_failure;
  rules::deliver(held->value, destination);
  return store_success;
}

}  // namespace

uint16_t finish_locked_change(locked_change& change) {
  return finish_change(change.log, change.ticket);
}

uint16_t data_store::store_byte_locked(const char* name, const char* value, locked_change& change) {
  const size_t length = strnlen(value, text_limit + 1);
  const std::optional<std::string_view> accepted = accepted_name(name);
  if (length > text_limit || !accepted) return store_failure;
  const int64_t index = find_free_element();
  if (index == no_element) return store_failure;
  const bool is_byte = length == 1;
  const uint8_t type = is_byte ? TYPE_BYTE : TYPE_STRING;
  char* text = new (std::nothrow) char[length + 1];
  if (text == nullptr) {
    console_write(console_stream::out, "store_byte: can't allocate memory!\n");
    return store_failure;
  }
  memcpy(text, value, length + 1);
  data_element* element =
      take_free_record(*this, index, *accepted, type, 0, std::string_view(text, length),
                       is_byte ? 1 : static_cast<int64_t>(length) + 1, change);
  if (element == nullptr) {
    delete[] text;
    return store_failure;
  }
  element->value.text = text;
  return store_success;
}

uint16_t data_store::store_int64_locked(const char* name, int64_t value, locked_change& change) {
  return store_number<value_kind::integer>(*this, name, value, change);
}

uint16_t data_store::store_double_locked(const char* name, double value, locked_change& change) {
  return store_number<value_kind::number>(*this, name, value, change);
}

template <value_kind kind>
uint16_t data_store::remove_named_locked(std::string_view name, value_destination<kind> destination,
                                         locked_change& change) {
  const int64_t index = lookup_index.first_named(name);
  const data_element* element = first_match_of_kind<kind>(*this, index);
  if (element == nullptr) return store_failure;
  kind_rules<kind>::deliver(element->value, destination);
  return remove_record(*this, index, change) ? store_success : store_failure;
}

template uint16_t data_store::remove_named_locked<value_kind::text>(std::string_view, char*,
                                                                    locked_change&);
template uint16_t data_store::remove_named_locked<value_kind::integer>(std::string_view, int64_t&,
                                                                       locked_change&);
template uint16_t data_store::remove_named_locked<value_kind::number>(std::string_view, double&,
                                                                      locked_change&);

// The forms that take data_mutex themselves hold it for their one change.
uint16_t data_store::store_byte(const char* name, const char* value) {
  return change_alone(*this, [&](locked_change& change) QUARN_REQUIRES(data_mutex) {
    return store_byte_locked(name, value, change);
  });
}

uint16_t data_store::store_int64(const char* name, int64_t value) {
  return change_alone(*this, [&](locked_change& change) QUARN_REQUIRES(data_mutex) {
    return store_int64_locked(name, value, change);
  });
}

uint16_t data_store::store_double(const char* name, double value) {
  return change_alone(*this, [&](locked_change& change) QUARN_REQUIRES(data_mutex) {
    return store_double_locked(name, value, change);
  });
}

template <value_kind kind>
uint16_t data_store::get_compiled(const compiled_pattern& pattern,
                                  value_destination<kind> destination) {
  return get_element<kind>(*this, pattern, destination);
}

template <value_kind kind>
uint16_t data_store::remove_compiled(const compiled_pattern& pattern,
                                     value_destination<kind> destination) {
  return remove_element<kind>(*this, pattern, destination);
}

template uint16_t data_store::get_compiled<value_kind::text>(const compiled_pattern&, char*);
template uint16_t data_store::get_compiled<value_kind::integer>(const compiled_pattern&, int64_t&);
template uint16_t data_store::get_compiled<value_kind::number>(const compiled_pattern&, double&);
template uint16_t data_store::remove_compiled<value_kind::text>(const compiled_pattern&, char*);
template uint16_t data_store::remove_compiled<value_kind::integer>(const compiled_pattern&,
                                                                   int64_t&);
template uint16_t data_store::remove_compiled<value_kind::number>(const compiled_pattern&, double&);

// The forms that take a pattern text compile it before the lock is taken:
// only the walk over the table holds data_mutex.
uint16_t data_store::get_byte(const char* pattern, char* destination) {
  return get_compiled<value_kind::text>(compiled_pattern(pattern), destination);
}

uint16_t data_store::get_int64(const char* pattern, int64_t& out) {
  return get_compiled<value_kind::integer>(compiled_pattern(pattern), out);
}

uint16_t data_store::get_double(const char* pattern, double& out) {
  return get_compiled<value_kind::number>(compiled_pattern(pattern), out);
}

uint16_t data_store::remove_byte(const char* pattern, char* destination) {
  return remove_compiled<value_kind::text>(compiled_pattern(pattern), destination);
}

uint16_t data_store::remove_int64(const char* pattern, int64_t& out) {
  return remove_compiled<value_kind::integer>(compiled_pattern(pattern), out);
}

uint16_t data_store::remove_double(const char* pattern, double& out) {
  return remove_compiled<value_kind::number>(compiled_pattern(pattern), out);
}

}  // namespace quarn
