// The C-callable entry points: one operation each on the published store, 1
// when there is none. They touch nothing but what the operation they run
// does; each operation takes data_mutex itself.
#include "store/store.h"

using quarn::data_store;
using quarn::on_published_store;

// The operation is a template argument, fixed at compile time; its status goes back to the caller
// unchanged.
uint16_t store_byte_c(const char* name, const char* value) {
  return on_published_store<&data_store::store_byte>(name, value);
}

uint16_t store_int64_c(const char* name, int64_t value) {
  return on_published_store<&data_store::store_int64>(name, value);
}

uint16_t store_double_c(const char* name, double value) {
  return on_published_store<&data_store::store_double>(name, value);
}

// destination is passed on as a pointer, unlike the number variants, which dereference theirs.
uint16_t get_byte_c(const char* pattern, char* destination) {
  return on_published_store<&data_store::get_byte>(pattern, destination);
}

// out must point to an int64_t even when no store is published, since it is dereferenced in
// forming the call.
uint16_t get_int64_c(const char* pattern, int64_t* out) {
  return on_published_store<&data_store::get_int64>(pattern, *out);
}

uint16_t get_double_c(const char* pattern, double* out) {
  return on_published_store<&data_store::get_double>(pattern, *out);
}

uint16_t remove_byte_c(const char* pattern, char* destination) {
  return on_published_store<&data_store::remove_byte>(pattern, destination);
}

// As with get_int64_c, out must not be null, whether or not an element matches.
uint16_t remove_int64_c(const char* pattern, int64_t* out) {
  return on_published_store<&data_store::remove_int64>(pattern, *out);
}

uint16_t remove_double_c(const char* pattern, double* out) {
  return on_published_store<&data_store::remove_double>(pattern, *out);
}
