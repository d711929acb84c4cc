// The helpers the fuzz targets share: the console's output discarded, the
// small element table the table targets publish, and its invariants.
#include "fuzz/support.h"

#include <string.h>

#include <set>
#include <vector>

namespace quarn {

void discard_console_output(int* argc, char*** argv) {
  // Both statics outlive the call, since libFuzzer goes on reading *argv after the initializer
  // returns.
  static char close_both[] = "-close_fd_mask=3";
  static std::vector<char*> arguments;
  arguments.assign(*argv, *argv + *argc);
  // The flag goes in after the program name, which must stay first: {prog, -runs=1} becomes {prog,
  // -close_fd_mask=3, -runs=1, null} with *argc 3, the closing null not counted.
  arguments.insert(arguments.begin() + 1, close_both);
  arguments.push_back(nullptr);
  *argc = static_cast<int>(arguments.size()) - 1;
  *argv = arguments.data();
}

data_store& fuzz_table() {
  // The initializer runs once, on the first call, and publishes the table only after init_mem has
  // succeeded.
  static data_store* table = [] {
    static data_store store;
    require(store.init_mem(fuzz_table_size) == store_success);
    data_mem.store(&store);
    return &store;
  }();
  return *table;
}

int initialize_table_target(int* argc, char*** argv) {
  discard_console_output(argc, argv);
  fuzz_table();
  return 0;
}

namespace {

bool valid_type(uint8_t type) {
  return type == TYPE_FREE || type == TYPE_BYTE || type == TYPE_INT64 || type == TYPE_DOUBLE ||
         type == TYPE_STRING;
}

void check_used_record(const data_element& element) {
  // Bounding the search to the name field first keeps the strlen below from running past it.
  const void* terminator = memchr(element.name, '\0', name_field_size);
  require(terminator != nullptr);
  require(strlen(element.name) <= longest_name);
  if (!holds_text(element.type)) {
    require(element.size == 1);
    return;
  }
  require(element.value.text != nullptr);
  const size_t length = strlen(element.value.text);
  if (element.type == TYPE_BYTE) {
    require(length == 1 && element.size == 1);
  } else {
    // An empty text is a TYPE_STRING of size 1; a single character must be a TYPE_BYTE instead.
    require(length != 1 && length <= text_limit);
    require(element.size == static_cast<int64_t>(length) + 1);
  }
}

}  // namespace

void check_table(const data_store& store) {
  require(store.element_count == fuzz_table_size);
  // Holds pointers, so two records with equal text in separate storage pass, while one shared
  // pointer fails the insert.
  std::set<const char*> texts;
  for (int64_t index = 0; index < store.element_count; ++index) {
    const data_element& element = store.elements[index];
    require(valid_type(element.type));
    if (element.type == TYPE_FREE) continue;
    check_used_record(element);
    if (holds_text(element.type)) require(texts.insert(element.value.text).second);
  }
}

void empty_table(data_store& store) {
  // Held through the loop as well, so no store under the same mutex can fill a record before it is
  // checked.
  mutex_lock lock(data_mutex);
  store.remove_all();
  for (int64_t index = 0; index < store.element_count; ++index) {
    require(store.elements[index].type == TYPE_FREE);
  }
}

}  // namespace quarn
