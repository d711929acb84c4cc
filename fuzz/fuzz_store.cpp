// Drives the element table with sequences of stores, gets, removes, info
// lookups and releases of all text, with arbitrary names, values and
// patterns, through the data_store operations and the C entry points alike.
//
// A mirror of the table predicts every operation: which record a store takes
// and whether it may fail, and, given the index that the table's own lookup
// finds for a pattern, what a get or remove must deliver and change. For a
// pattern that spells one record's name literally, the mirror also predicts
// the lookup itself: the first used record of exactly that name. After each
// operation the table's rules are checked and the whole table is compared
// with the mirror; any difference traps.
//
// Input: a sequence of operations, each an operation code, a flag choosing
// the C entry point, and its arguments as FuzzedDataProvider reads them.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <string.h>

#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "store/store.h"

namespace quarn {

namespace {

// Bounds per input: the number of operations, and the lengths of names (past
// longest_name, to reach the refusals), of text values (past text_limit) and
// of arbitrary patterns (short, so that compiling one stays cheap).
constexpr int max_operations = 64;
constexpr size_t max_name_length = longest_name + 8;
constexpr size_t max_text_length = text_limit + 8;
constexpr size_t max_pattern_length = 24;

// Fills output buffers before an operation, so that an output left unchanged
// on failure can be told from one written.
constexpr char sentinel = '\x5a';
constexpr int64_t integer_sentinel = 0x5a5a5a5a5a5a5a5a;

struct mirror_record {
  bool used = false;
  bool ever_used = false;
  uint8_t type = TYPE_FREE;
  std::string name;
  std::string text;
  int64_t integer = 0;
  double number = 0;
};

using mirror = std::vector<mirror_record>;

// A NUL-terminated copy in storage of exactly its size, so that a read past
// the terminator is caught.
std::vector<char> exact_text(const std::string& text) {
  const size_t length = strlen(text.c_str());
  return std::vector<char>(text.c_str(), text.c_str() + length + 1);
}

bool same_bits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

int64_t first_free(const mirror& records) {
  for (size_t index = 0; index < records.size(); ++index) {
    if (!records[index].used) return static_cast<int64_t>(index);
  }
  return no_element;
}

int64_t first_named(const mirror& records, const std::string& name) {
  for (size_t index = 0; index < records.size(); ++index) {
    if (records[index].used && records[index].name == name) return static_cast<int64_t>(index);
  }
  return no_element;
}

void compare_record(const data_element& element, const mirror_record& expected) {
  if (!expected.used) {
    require(element.type == TYPE_FREE);
    if (expected.ever_used) require(element.name[0] == '\0');
    return;
  }
  require(element.type == expected.type);
  require(expected.name == element.name);
  if (holds_text(expected.type)) {
    require(expected.text == element.value.text);
  } else if (expected.type == TYPE_INT64) {
    require(element.value.integer == expected.integer);
  } else {
    require(same_bits(element.value.number, expected.number));
  }
}

void check_against_mirror(data_store& store, const mirror& records) {
  mutex_lock lock(data_mutex);
  check_table(store);
  for (size_t index = 0; index < records.size(); ++index) {
    compare_record(store.elements[index], records[index]);
  }
}

class store_session {
 public:
  store_session(data_store& store, FuzzedDataProvider& input)
      : store_(store), input_(input), records_(fuzz_table_size) {}

  void run() {
    for (int count = 0; count < max_operations && input_.remaining_bytes() > 0; ++count) {
      run_one();
      check_against_mirror(store_, records_);
    }
  }

 private:
  enum operation {
    store_text,
    store_integer,
    store_number,
    get_text,
    get_integer,
    get_number,
    remove_text,
    remove_integer,
    remove_number,
    get_info,
    release_all,
    operation_count
  };

  void run_one() {
    const int op = input_.ConsumeIntegralInRange<int>(0, operation_count - 1);
    through_c_ = input_.ConsumeBool();
    switch (op) {
      case store_text:
        return do_store_text();
      case store_integer:
        return do_store_integer();
      case store_number:
        return do_store_number();
      case get_text:
      case remove_text:
        return do_read_text(op == remove_text);
      case get_integer:
      case remove_integer:
        return do_read_integer(op == remove_integer);
      case get_number:
      case remove_number:
        return do_read_number(op == remove_number);
      case get_info:
        return do_get_info();
      default:
        return do_release_all();
    }
  }

  // A fresh name, or the name of a record the mirror holds, so that names
  // repeat and lookups find something.
  std::string next_name() {
    if (input_.ConsumeBool()) return records_[next_record()].name;
    return input_.ConsumeRandomLengthString(max_name_length);
  }

  size_t next_record() { return input_.ConsumeIntegralInRange<size_t>(0, records_.size() - 1); }

  // Either an arbitrary short pattern, or one that spells a record's name
  // literally; for the latter the literal name is kept for the lookup check.
  std::string next_pattern() {
    literal_name_.reset();
    if (input_.ConsumeBool()) return input_.ConsumeRandomLengthString(max_pattern_length);
    const mirror_record& record = records_[next_record()];
    literal_name_ = record.name;
    return escape_literal(record.name);
  }

  // Predicts a store: the record it must take, or no_element when it must
  // fail.
  int64_t expected_store(const std::vector<char>& name) const {
    if (strlen(name.data()) > longest_name) return no_element;
    return first_free(records_);
  }

  void check_store(uint16_t status, int64_t index) {
    require(status == (index == no_element ? store_failure : store_success));
  }

  mirror_record& take(int64_t index, const std::vector<char>& name, uint8_t type) {
    mirror_record& record = records_[index];
    record.used = record.ever_used = true;
    record.type = type;
    record.name = name.data();
    return record;
  }

  void do_store_text() {
    const std::vector<char> name = exact_text(next_name());
    const std::vector<char> value = exact_text(input_.ConsumeRandomLengthString(max_text_length));
    const size_t length = strlen(value.data());
    int64_t index = expected_store(name);
    if (length > text_limit) index = no_element;
    const uint16_t status = through_c_ ? store_byte_c(name.data(), value.data())
                                       : store_.store_byte(name.data(), value.data());
    check_store(status, index);
    if (index == no_element) return;
    take(index, name, length == 1 ? TYPE_BYTE : TYPE_STRING).text = value.data();
  }

  void do_store_integer() {
    const std::vector<char> name = exact_text(next_name());
    const int64_t value = input_.ConsumeIntegral<int64_t>();
    const int64_t index = expected_store(name);
    const uint16_t status =
        through_c_ ? store_int64_c(name.data(), value) : store_.store_int64(name.data(), value);
    check_store(status, index);
    if (index != no_element) take(index, name, TYPE_INT64).integer = value;
  }

  void do_store_number() {
    const std::vector<char> name = exact_text(next_name());
    const uint64_t bits = input_.ConsumeIntegral<uint64_t>();
    double value;
    memcpy(&value, &bits, sizeof value);
    const int64_t index = expected_store(name);
    const uint16_t status =
        through_c_ ? store_double_c(name.data(), value) : store_.store_double(name.data(), value);
    check_store(status, index);
    if (index != no_element) take(index, name, TYPE_DOUBLE).number = value;
  }

  // Runs the table's own lookup for pattern and checks its answer against the
  // mirror: the type it delivers, its out-parameter left alone on no match,
  // and, for a literal pattern, the index itself.
  int64_t lookup(const std::vector<char>& pattern) {
    int16_t type = -1;
    int64_t index;
    {
      mutex_lock lock(data_mutex);
      index = store_.find_element(pattern.data(), type);
    }
    if (literal_name_) require(index == first_named(records_, *literal_name_));
    if (index == no_element) {
      require(type == -1);
    } else {
      require(index >= 0 && index < fuzz_table_size && records_[index].used);
      require(type == records_[index].type);
    }
    return index;
  }

  // The index a get or remove must serve, or no_element when it must fail.
  int64_t expected_read(int64_t index, bool (*holds)(uint8_t)) const {
    if (index == no_element || !holds(records_[index].type)) return no_element;
    return index;
  }

  void finish_read(uint16_t status, int64_t index, bool remove) {
    require(status == (index == no_element ? store_failure : store_success));
    if (index != no_element && remove) records_[index].used = false;
  }

  void do_read_text(bool remove) {
    const std::vector<char> pattern = exact_text(next_pattern());
    const int64_t index = expected_read(lookup(pattern), holds_text);
    std::vector<char> destination(text_buffer_size, sentinel);
    char* out = destination.data();
    uint16_t status;
    if (remove) {
      status =
          through_c_ ? remove_byte_c(pattern.data(), out) : store_.remove_byte(pattern.data(), out);
    } else {
      status = through_c_ ? get_byte_c(pattern.data(), out) : store_.get_byte(pattern.data(), out);
    }
    if (index == no_element) {
      require(destination == std::vector<char>(text_buffer_size, sentinel));
    } else {
      require(records_[index].text == out);
    }
    finish_read(status, index, remove);
  }

  void do_read_integer(bool remove) {
    const std::vector<char> pattern = exact_text(next_pattern());
    const int64_t index = expected_read(lookup(pattern), [](uint8_t t) { return t == TYPE_INT64; });
    int64_t out = integer_sentinel;
    uint16_t status;
    if (remove) {
      status = through_c_ ? remove_int64_c(pattern.data(), &out)
                          : store_.remove_int64(pattern.data(), out);
    } else {
      status =
          through_c_ ? get_int64_c(pattern.data(), &out) : store_.get_int64(pattern.data(), out);
    }
    require(out == (index == no_element ? integer_sentinel : records_[index].integer));
    finish_read(status, index, remove);
  }

  void do_read_number(bool remove) {
    const std::vector<char> pattern = exact_text(next_pattern());
    const int64_t index =
        expected_read(lookup(pattern), [](uint8_t t) { return t == TYPE_DOUBLE; });
    double sentinel_number;
    memcpy(&sentinel_number, &integer_sentinel, sizeof sentinel_number);
    double out = sentinel_number;
    uint16_t status;
    if (remove) {
      status = through_c_ ? remove_double_c(pattern.data(), &out)
                          : store_.remove_double(pattern.data(), out);
    } else {
      status =
          through_c_ ? get_double_c(pattern.data(), &out) : store_.get_double(pattern.data(), out);
    }
    require(same_bits(out, index == no_element ? sentinel_number : records_[index].number));
    finish_read(status, index, remove);
  }

  void do_get_info() {
    const std::vector<char> pattern = exact_text(next_pattern());
    const int64_t index = lookup(pattern);
    std::vector<char> name_out(name_field_size, sentinel);
    int64_t type = integer_sentinel;
    const uint16_t status = store_.data_get_info(pattern.data(), name_out.data(), type);
    if (index == no_element) {
      require(status == store_failure && type == integer_sentinel);
      require(name_out == std::vector<char>(name_field_size, sentinel));
      return;
    }
    require(status == store_success);
    require(type == records_[index].type);
    require(records_[index].name == name_out.data());
  }

  void do_release_all() {
    empty_table(store_);
    for (mirror_record& record : records_) {
      record.ever_used = record.ever_used || record.used;
      record.used = false;
    }
  }

  data_store& store_;
  FuzzedDataProvider& input_;
  mirror records_;
  bool through_c_ = false;
  std::optional<std::string> literal_name_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return initialize_table_target(argc, argv);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  data_store& store = fuzz_table();
  store_session(store, input).run();
  empty_table(store);
  return 0;
}

}  // namespace quarn
