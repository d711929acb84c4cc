/* The C-callable entry points over the process's one store, for C and C++
 * programs that embed the store without the server. Installed as
 * <quarn-data/store.h>; it declares nothing but these functions.
 *
 * Every status is 0 for success and 1 for failure (no match, first match of
 * the wrong kind, table full, out of memory, refused pattern, name or text too
 * long); on failure every output is left unchanged. Names, values and patterns
 * are non-null NUL-terminated 8-bit texts. A pattern is an ECMAScript regular
 * expression that must match a whole name; the first used record in table
 * order that matches decides. A name holds at most 126 characters, a text
 * value at most 512; text destinations must hold 513 bytes. */
#ifndef QUARN_STORE_STORE_C_H
#define QUARN_STORE_STORE_C_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the process's store with count free records and publishes it, for
 * programs that embed the store without the server. 0, or 1 when a store is
 * already published or the records cannot be allocated.
 * REQUIRES: no other thread uses the entry points yet. */
uint16_t open_store_c(int64_t count);
/* Releases the published store with every text it holds. 0, or 1 when none is
 * published. REQUIRES: no other thread uses the entry points any more. */
uint16_t close_store_c(void);

/* One operation each on the published store; each takes the store's lock
 * itself and returns the status of the operation, or 1, leaving every output
 * unchanged, when no store is published. A store takes the lowest free record
 * and copies the name and value into it (a one-character text is kept as a
 * byte); a get copies the value of the first match out and leaves the
 * element; a remove copies it out and frees the record.
 * REQUIRES: the caller is not inside another entry point (the lock is not
 * recursive), and no other thread opens or closes the store meanwhile. */
uint16_t store_byte_c(const char* name, const char* value);
uint16_t store_int64_c(const char* name, int64_t value);
uint16_t store_double_c(const char* name, double value);
uint16_t get_byte_c(const char* pattern, char* destination);
uint16_t get_int64_c(const char* pattern, int64_t* out);
uint16_t get_double_c(const char* pattern, double* out);
uint16_t remove_byte_c(const char* pattern, char* destination);
uint16_t remove_int64_c(const char* pattern, int64_t* out);
uint16_t remove_double_c(const char* pattern, double* out);

#ifdef __cplusplus
}
#endif

#endif
