// The element table: a fixed number of records, each free or holding one named
// value, looked up by an ECMAScript pattern that must match a whole name.
//
// One data_store exists per process, published in data_mem. data_mutex is the
// one lock of the process; it guards every record, the text storage the
// records own, and the claim and release of connection slots.
#ifndef QUARN_STORE_STORE_H
#define QUARN_STORE_STORE_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus

#include <atomic>

// Clang's thread-safety analysis (-Wthread-safety) checks these; other
// compilers ignore them.
#if defined(__clang__)
#define QUARN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUARN_THREAD_ANNOTATION(x)
#endif
#define CAPABILITY(x) QUARN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUARN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUARN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUARN_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) QUARN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QUARN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QUARN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUARN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

// A non-recursive mutex with default attributes, initialised statically and
// never destroyed, so it is usable from the first instruction of main to the
// last of exit.
class CAPABILITY("mutex") mutex {
 public:
  constexpr mutex() = default;
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  void lock() ACQUIRE() { pthread_mutex_lock(&handle_); }
  void unlock() RELEASE() { pthread_mutex_unlock(&handle_); }

 private:
  pthread_mutex_t handle_ = PTHREAD_MUTEX_INITIALIZER;
};

// Holds a mutex for the life of the object.
class SCOPED_CAPABILITY mutex_lock {
 public:
  explicit mutex_lock(mutex& m) ACQUIRE(m) : mutex_(m) { mutex_.lock(); }
  ~mutex_lock() RELEASE() { mutex_.unlock(); }
  mutex_lock(const mutex_lock&) = delete;
  mutex_lock& operator=(const mutex_lock&) = delete;

 private:
  mutex& mutex_;
};

// The process-wide lock. Nothing that takes it may be called with it held.
extern mutex data_mutex;

// Type codes of a record. 2 and 3 are not assigned.
constexpr uint8_t TYPE_FREE = 0;
constexpr uint8_t TYPE_BYTE = 1;    // a text of exactly one character
constexpr uint8_t TYPE_INT64 = 4;   // a signed 64-bit integer held in value
constexpr uint8_t TYPE_DOUBLE = 5;  // an IEEE 754 double held in value
constexpr uint8_t TYPE_STRING = 6;  // a text of any other length, empty included

constexpr int name_field_size = 128;              // the name field, terminator included
constexpr int longest_name = 126;                 // longest name a store accepts
constexpr int text_limit = 512;                   // longest text value a store accepts
constexpr int text_buffer_size = text_limit + 1;  // what a text get must be given

// One record. Only type tells whether it is in use; the other fields of a free
// record are left over from earlier use and nothing reads them.
struct data_element {
  uint8_t type;
  union {
    int64_t integer;
    double number;
    char* text;  // owned storage of a TYPE_BYTE or TYPE_STRING element
  } value;
  char name[name_field_size];
  int64_t size;  // 1 for bytes and numbers; length + 1 for TYPE_STRING
};

// Statuses are 0 for success and 1 for failure (no match, first match of the
// wrong kind, table full, out of memory, invalid pattern, name or text too
// long). On failure every output is left unchanged.
constexpr uint16_t store_success = 0;
constexpr uint16_t store_failure = 1;
// The index the lookups and the free-record search answer when they find none.
constexpr int64_t no_element = -1;

// Names, values and patterns are non-null NUL-terminated 8-bit texts.
//
// A pattern is an ECMAScript regular expression (case-sensitive, classic "C"
// character classes) that must match a whole name; the first used record in
// table order that matches alone decides. Matching never backtracks, and a
// pattern is refused, answering as no match, when the regular-expression
// facility rejects it or when it could hold data_mutex for long: one with a
// back-reference, one longer than 511 characters, one that compiles to more
// than 200 states (the build's state limit; 'a{0,100}' is refused,
// '[A-Za-z_][A-Za-z0-9_]{0,30}' is not), one with a lookahead anywhere but as
// a single lookahead opening the pattern ('(?!tmp_).*' is accepted), and one
// with a repeat count or back-reference number of more than 9 digits.
class data_store {
 public:
  int64_t element_count;
  int64_t port;
  data_element* elements PT_GUARDED_BY(data_mutex);

  // Allocates count free records. Returns 1, setting nothing, when the array
  // cannot be allocated (a negative or overflowing count included). Prints
  // nothing. REQUIRES: no connection thread can reach this store yet.
  uint16_t init_mem(int64_t count);
  // Records the listening port; nothing of the store reads it.
  void init_port(int64_t port);

  // The index of the lowest free record, or -1 when every record is in use.
  int64_t find_free_element() REQUIRES(data_mutex);
  // The index of the first used record whose whole name matches pattern, with
  // its type code in type; -1 and type unchanged when none matches.
  int64_t find_element(const char* pattern, int16_t& type) REQUIRES(data_mutex);
  // As find_element; on a match it also copies the name with its terminator
  // into name_out, which must hold name_field_size bytes.
  int64_t find_element_realname(const char* pattern, int64_t& type, char* name_out)
      REQUIRES(data_mutex);
  // Takes data_mutex around find_element_realname. 0 on a match, else 1.
  uint16_t data_get_info(const char* pattern, char* name_out, int64_t& type) EXCLUDES(data_mutex);

  // Each takes data_mutex itself. A store takes the lowest free record (status
  // 1, printing nothing, when there is none) and copies the name (at most
  // longest_name characters, else status 1 with nothing written) and, for a
  // text, the value (at most text_limit characters, else status 1 with nothing
  // written) into storage the element owns until its removal; a one-character
  // text becomes TYPE_BYTE, any other TYPE_STRING. When that storage cannot be
  // allocated, store_byte prints "store_byte: can't allocate memory!" and
  // fails. A get copies the value of the first match out and leaves the
  // element; a remove then also frees the record. A get or remove whose first
  // match is of another kind prints its kind's line (the get's line, also for
  // a remove) to stdout and fails, leaving the element. Text destinations must
  // hold text_buffer_size bytes.
  uint16_t store_byte(const char* name, const char* value) EXCLUDES(data_mutex);
  uint16_t store_int64(const char* name, int64_t value) EXCLUDES(data_mutex);
  uint16_t store_double(const char* name, double value) EXCLUDES(data_mutex);
  uint16_t get_byte(const char* pattern, char* destination) EXCLUDES(data_mutex);
  uint16_t get_int64(const char* pattern, int64_t& out) EXCLUDES(data_mutex);
  uint16_t get_double(const char* pattern, double& out) EXCLUDES(data_mutex);
  uint16_t remove_byte(const char* pattern, char* destination) EXCLUDES(data_mutex);
  uint16_t remove_int64(const char* pattern, int64_t& out) EXCLUDES(data_mutex);
  uint16_t remove_double(const char* pattern, double& out) EXCLUDES(data_mutex);

  // Releases the text storage of every text element and marks every record
  // free. Always 0.
  uint16_t remove_all() REQUIRES(data_mutex);
};

// The process's one store; null until main publishes it. Read by the interrupt
// prompt at any moment, hence atomic.
extern std::atomic<data_store*> data_mem;

// Takes the store out of data_mem and releases it: its texts, its records and
// the object itself. Returns false when no store was published.
bool release_published_store() REQUIRES(data_mutex);

extern "C" {
#endif

// Creates the process's store with count free records and publishes it in
// data_mem, for programs that embed the store without the server. 0, or 1 when
// a store is already published or the records cannot be allocated.
// REQUIRES: no other thread uses the entry points yet.
uint16_t open_store_c(int64_t count);
// Releases the published store with every text it holds. 0, or 1 when none is
// published. REQUIRES: no other thread uses the entry points any more.
uint16_t close_store_c(void);

// C-callable entry points over the store published in data_mem; each runs the
// data_store operation of the same name without the suffix and returns its
// status. REQUIRES: data_mem is set and the caller does not hold data_mutex.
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
