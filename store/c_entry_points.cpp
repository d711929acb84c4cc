// The C-callable entry points: one operation each on the published store.
#include "store/store.h"

uint16_t store_byte_c(const char* name, const char* value) {
  return quarn::data_mem.load()->store_byte(name, value);
}

uint16_t store_int64_c(const char* name, int64_t value) {
  return quarn::data_mem.load()->store_int64(name, value);
}

uint16_t store_double_c(const char* name, double value) {
  return quarn::data_mem.load()->store_double(name, value);
}

uint16_t get_byte_c(const char* pattern, char* destination) {
  return quarn::data_mem.load()->get_byte(pattern, destination);
}

uint16_t get_int64_c(const char* pattern, int64_t* out) {
  return quarn::data_mem.load()->get_int64(pattern, *out);
}

uint16_t get_double_c(const char* pattern, double* out) {
  return quarn::data_mem.load()->get_double(pattern, *out);
}

uint16_t remove_byte_c(const char* pattern, char* destination) {
  return quarn::data_mem.load()->remove_byte(pattern, destination);
}

uint16_t remove_int64_c(const char* pattern, int64_t* out) {
  return quarn::data_mem.load()->remove_int64(pattern, *out);
}

uint16_t remove_double_c(const char* pattern, double* out) {
  return quarn::data_mem.load()->remove_double(pattern, *out);
}
