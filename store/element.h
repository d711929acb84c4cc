// One record of the element table: its type codes, its fields and the small
// questions every part of the store asks of it (is it free, does it hold a
// text, what is its name). Internal to the tree; it includes nothing of the
// store, so that the table's index can be built on it alone.
#ifndef QUARN_STORE_ELEMENT_H
#define QUARN_STORE_ELEMENT_H

#include <stdint.h>
#include <string.h>

#include <string_view>

namespace quarn {

// Type codes of a record. 2 and 3 are not assigned.
constexpr uint8_t TYPE_FREE = 0;
constexpr uint8_t TYPE_BYTE = 1;    // a text of exactly one character
constexpr uint8_t TYPE_INT64 = 4;   // a signed 64-bit integer held in value
constexpr uint8_t TYPE_DOUBLE = 5;  // an IEEE 754 double held in value
constexpr uint8_t TYPE_STRING = 6;  // a text of any other length, empty included

constexpr int name_field_size = 128;  // the name field, terminator included

// The value of a record, read by its type code.
union element_value {
  int64_t integer;
  double number;
  char* text;  // owned storage of a TYPE_BYTE or TYPE_STRING element
};

// One record. Only type tells whether it is in use; the other fields of a free
// record are left over from earlier use and nothing reads them.
struct data_element {
  uint8_t type;
  element_value value;
  char name[name_field_size];
  int64_t size;  // 1 for bytes and numbers; length + 1 for TYPE_STRING
};

// The index the lookups and the free-record search answer when they find none.
constexpr int64_t no_element = -1;

inline bool is_free(const data_element& element) {
  return element.type == TYPE_FREE;
}

// True for the type codes whose value is a text in storage of its own.
inline bool holds_text(uint8_t type) {
  return type == TYPE_BYTE || type == TYPE_STRING;
}

// The name of a used record, without its terminator; a view into the record,
// good while the record keeps its name.
inline std::string_view name_of(const data_element& element) {
  return std::string_view(element.name, strnlen(element.name, name_field_size));
}

}  // namespace quarn

#endif
