// The element table: a fixed number of records, each free or holding one named
// value, looked up by an ECMAScript pattern that must match a whole name.
//
// One data_store exists per process, published in data_mem. data_mutex
// (sync/sync.h) is the one lock of the process; it guards every record, the
// text storage the records own, and the claim and release of connection slots.
// This header is internal to the tree; programs that embed the store use the
// C entry points of store/store_c.h, which it includes.
#ifndef QUARN_STORE_STORE_H
#define QUARN_STORE_STORE_H

#include <stdint.h>

#include <atomic>

#include "journal/journal.h"
#include "pattern/pattern.h"
#include "store/store_c.h"
#include "store/table_index.h"
#include "sync/sync.h"

namespace quarn {

// Type codes of a record. 2 and 3 are not assigned.
constexpr uint8_t TYPE_FREE = 0;
constexpr uint8_t TYPE_BYTE = 1;    // a text of exactly one character
constexpr uint8_t TYPE_INT64 = 4;   // a signed 64-bit integer held in value
constexpr uint8_t TYPE_DOUBLE = 5;  // an IEEE 754 double held in value
constexpr uint8_t TYPE_STRING = 6;  // a text of any other length, empty included

constexpr int name_field_size = 128;                // the name field, terminator included
constexpr int longest_name = longest_matched_name;  // longest name a store accepts
constexpr int text_limit = 512;                     // longest text value a store accepts
constexpr int text_buffer_size = text_limit + 1;    // what a text get must be given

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

// Names, values and patterns are non-null NUL-terminated 8-bit texts. A
// pattern is read and matched as pattern/pattern.h describes; the first used
// record in table order that matches alone decides.

// Whether a walk over the table keeps data_mutex from start to end (whole)
// or lets it go now and then for others to run (paced); see find_compiled.
enum class walk_hold { whole, paced };

class journal_link;  // store/journaled_changes.cpp

// Locking. data_mutex guards elements and lookup_index. The lookups find_*
// expect their caller to hold it. Every other operation that touches the
// table takes it itself and must not be called with it held (the lock is not
// recursive); such an operation compiles its pattern before taking it, so
// that the lock is held only for the walk over the table, and reads no member
// of the store before it holds the lock (see data_mem below for why).
class data_store {
 public:
  int64_t element_count;
  int64_t port;
  data_element* elements QUARN_PT_GUARDED_BY(data_mutex);
  // The free records and the used records' names, beside elements: every
  // store and remove keeps it in step before releasing data_mutex.
  table_index lookup_index QUARN_GUARDED_BY(data_mutex);
  // The journal that records every store and remove, or null (the default)
  // when changes are not recorded.
  journal_link* journaling QUARN_GUARDED_BY(data_mutex) = nullptr;

  // The store owns its records, the texts they hold and its index, from
  // init_mem until it is destroyed, which releases them all.
  // REQUIRES (destruction): no other thread can reach this store any more.
  ~data_store();

  // Allocates count free records and their index. 0 on success; 1, with
  // element_count and elements left as they were, when they cannot be
  // allocated (a negative or overflowing count included). Prints nothing.
  // REQUIRES: no connection thread can reach this store yet, and init_mem
  // has not succeeded on it before.
  [[nodiscard]] uint16_t init_mem(int64_t count) QUARN_EXCLUDES(data_mutex);
  // Records the listening port; nothing of the store reads it.
  void init_port(int64_t port);

  // The index of the lowest free record, or -1 when every record is in use;
  // a search of the index, whatever the table's size.
  [[nodiscard]] int64_t find_free_element() QUARN_REQUIRES(data_mutex);
  // The index of the first used record in table order whose whole name
  // matches pattern, with its type code written to type; -1, type unchanged,
  // when none matches or the pattern is refused. Compiles the pattern under
  // the caller's lock and keeps that lock from start to end, so whatever the
  // caller read under it before still holds.
  [[nodiscard]] int64_t find_element(const char* pattern, int16_t& type) QUARN_REQUIRES(data_mutex);
  // As find_element, with the type code widened; on a match it also copies
  // the name with its terminator into name_out, which must hold
  // name_field_size bytes. On no match both outputs are left unchanged.
  [[nodiscard]] int64_t find_element_realname(const char* pattern, int64_t& type, char* name_out)
      QUARN_REQUIRES(data_mutex);
  // As find_element and find_element_realname for a pattern compiled before
  // data_mutex was taken; a refused pattern finds nothing. An exact name is
  // looked up in the index, a literal prefix selects its range of the index,
  // any other pattern walks the table; each way the lowest matching index
  // wins. With walk_hold::whole the lock is kept from start to end. With
  // walk_hold::paced, for the store's own operations, which took the lock
  // for this lookup alone, a walk lets data_mutex go while it matches the
  // names it copied under it, a batch at a time, and takes it again, so
  // matching never holds the lock; about every millisecond it also waits for
  // the threads that want the lock to have their turn. The answer is that of
  // the table as it is when the call returns, but the caller must not rely
  // on anything else it read under the lock before the call.
  [[nodiscard]] int64_t find_compiled(const compiled_pattern& pattern, walk_hold hold)
      QUARN_REQUIRES(data_mutex);
  [[nodiscard]] int64_t find_compiled_realname(const compiled_pattern& pattern, walk_hold hold,
                                               int64_t& type, char* name_out)
      QUARN_REQUIRES(data_mutex);
  // Runs a paced find_compiled_realname under data_mutex, which it takes
  // itself.
  // 0 when a record matched, both outputs written; 1, both unchanged, when
  // none did or the pattern is refused.
  [[nodiscard]] uint16_t data_get_info(const char* pattern, char* name_out, int64_t& type)
      QUARN_EXCLUDES(data_mutex);

  // Each operation below takes data_mutex itself and answers 0 for success
  // or 1 for failure; on failure every output and the table are unchanged
  // unless it says otherwise.
  //
  // store_byte takes the lowest free record for a copy of value, at most
  // text_limit characters, in storage the element owns until its removal: a
  // one-character value becomes TYPE_BYTE with size 1, any other TYPE_STRING
  // with size length + 1. name, at most longest_name characters, is copied
  // into the record. 1, printing nothing and writing nothing, when the name
  // or the value is too long or no record is free; 1 with the console line
  // "store_byte: can't allocate memory!" when the storage cannot be
  // allocated, the record left free. Names are not unique: an element stored
  // after a remove can take a lower index than an older one of the same name
  // and hide it.
  [[nodiscard]] uint16_t store_byte(const char* name, const char* value) QUARN_EXCLUDES(data_mutex);
  // As store_byte for a TYPE_INT64 or TYPE_DOUBLE element of size 1 holding
  // value itself; these allocate nothing and print nothing.
  [[nodiscard]] uint16_t store_int64(const char* name, int64_t value) QUARN_EXCLUDES(data_mutex);
  [[nodiscard]] uint16_t store_double(const char* name, double value) QUARN_EXCLUDES(data_mutex);
  // get_byte copies the text of the first match of pattern, with its
  // terminator, into destination, which must hold text_buffer_size bytes, and
  // leaves the element. 1, printing nothing, when nothing matches or the
  // pattern is refused. 1 when the first match holds a number: it prints
  // "get_byte: element <index>is not byte/string!" and leaves the element;
  // a later match of the right kind is not looked for.
  [[nodiscard]] uint16_t get_byte(const char* pattern, char* destination)
      QUARN_EXCLUDES(data_mutex);
  // As get_byte for the first match's integer or double, written to out; the
  // lines for a match of another kind are "get_int64: element <index> is not
  // int64!" and "get_double: element <index> is not double!".
  [[nodiscard]] uint16_t get_int64(const char* pattern, int64_t& out) QUARN_EXCLUDES(data_mutex);
  [[nodiscard]] uint16_t get_double(const char* pattern, double& out) QUARN_EXCLUDES(data_mutex);
  // As the get of the same kind, console lines included; on success the
  // element is then removed: its text storage released, the record freed
  // (type TYPE_FREE, first byte of the name cleared, the rest left) and taken
  // out of the index, so the next store can take it.
  [[nodiscard]] uint16_t remove_byte(const char* pattern, char* destination)
      QUARN_EXCLUDES(data_mutex);
  [[nodiscard]] uint16_t remove_int64(const char* pattern, int64_t& out) QUARN_EXCLUDES(data_mutex);
  [[nodiscard]] uint16_t remove_double(const char* pattern, double& out) QUARN_EXCLUDES(data_mutex);

  // The lookups above and data_get_info for a pattern compiled beforehand,
  // which the caller keeps (a connection keeps the patterns it sent lately in
  // a pattern_cache): each answers as the form that compiles the same text
  // itself, and only the walk over the table holds data_mutex.
  [[nodiscard]] uint16_t get_byte_compiled(const compiled_pattern& pattern, char* destination)
      QUARN_EXCLUDES(data_mutex);
  [[nodiscard]] uint16_t get_int64_compiled(const compiled_pattern& pattern, int64_t& out)
      QUARN_EXCLUDES(data_mutex);
  [[nodiscard]] uint16_t get_double_compiled(const compiled_pattern& pattern, double& out)
      QUARN_EXCLUDES(data_mutex);
  [[nodiscard]] uint16_t remove_byte_compiled(const compiled_pattern& pattern, char* destination)
      QUARN_EXCLUDES(data_mutex);
  [[nodiscard]] uint16_t remove_int64_compiled(const compiled_pattern& pattern, int64_t& out)
      QUARN_EXCLUDES(data_mutex);
  [[nodiscard]] uint16_t remove_double_compiled(const compiled_pattern& pattern, double& out)
      QUARN_EXCLUDES(data_mutex);
  [[nodiscard]] uint16_t data_get_info_compiled(const compiled_pattern& pattern, char* name_out,
                                                int64_t& type) QUARN_EXCLUDES(data_mutex);

  // Releases the text storage of every text element, marks every record free
  // and empties the index. Always 0, which is why callers need not look.
  // Nothing of it is journaled.
  uint16_t remove_all() QUARN_REQUIRES(data_mutex);

  // Opens log's file (see journal::open), replays its records into this
  // store, whose records must all be free, and from then on records every
  // successful store and remove through log, the C entry points' included.
  // With a journal, a store or remove queues its record and changes the
  // table under data_mutex, then calls journal::wait_for with the lock
  // released. That waits until the record is written (under always, also
  // synced) and answers 1, the table as it was for the change, its outputs
  // unchanged and the record not in the file, when the record cannot be
  // written or synced; a remove delivers its value only once its record is
  // written. On any status but opened, nothing is attached and the records
  // replayed before the refusal stay in the table.
  // REQUIRES: no connection thread can reach this store yet; log outlives
  // the store's use.
  [[nodiscard]] open_result attach_journal(journal& log) QUARN_EXCLUDES(data_mutex);
  // Stops recording and releases what the journal link holds.
  // REQUIRES: no operation on this store is under way.
  void detach_journal() QUARN_EXCLUDES(data_mutex);
  // Writes and syncs what the journal has queued, waiting at most wait_limit
  // for a write under way; for the shutdown, which holds data_mutex until
  // the process ends. Does nothing without a journal.
  void finish_journal(std::chrono::milliseconds wait_limit) QUARN_REQUIRES(data_mutex);
};

// The steps every store and remove share (store/typed_values.cpp), which the
// journal's replay and undo take too. take_into_use makes the free record at
// index a used one of type and size under name, which must fit, and enters it
// in the index; the caller sets the value. free_record takes the used record
// at index out of the index, releases its text and frees it.
data_element& take_into_use(data_store& store, int64_t index, const char* name, uint8_t type,
                            int64_t size) QUARN_REQUIRES(data_mutex);
void free_record(data_store& store, int64_t index) QUARN_REQUIRES(data_mutex);

// Recording one change of a store with a journal (store/journaled_changes.cpp).
// Called with data_mutex held before the change is made: true when the change
// may go ahead, its record queued in ticket (log then names the journal to
// wait on); false, nothing queued, when memory ran out. journal_remove takes
// the text of the element over, so that an undo can give it back: the caller
// frees the record without releasing it.
[[nodiscard]] bool journal_store(data_store& store, int64_t index, const char* name, uint8_t type,
                                 uint64_t number, const char* text, journal_ticket& ticket,
                                 journal*& log) QUARN_REQUIRES(data_mutex);
[[nodiscard]] bool journal_remove(data_store& store, int64_t index, journal_ticket& ticket,
                                  journal*& log) QUARN_REQUIRES(data_mutex);

// The process's one store; null until main or open_store_c publishes it, and null again once
// the shutdown has released it. Read by the interrupt prompt and the
// connection threads at any moment, hence atomic. The shutdown takes
// data_mutex, releases the store and keeps the lock until the process is
// gone, so a thread that loaded the pointer just before then waits for the
// lock inside the operation and never sees the released object. For that,
// every operation of data_store that takes data_mutex itself reads no member
// of *this before it holds the lock (work on its arguments alone, such as
// compiling a pattern, may come first). A caller that loads null answers as a
// failed operation and never dereferences it.
extern std::atomic<data_store*> data_mem;

// Runs operation, a member of data_store that takes data_mutex itself, on the
// published store with the arguments given and returns its status; 1, with
// every argument left unchanged, when no store is published. The protocol and
// the C entry points run every operation through it.
template <auto operation, typename... argument_types>
uint16_t on_published_store(argument_types&&... arguments) {
  data_store* store = data_mem.load();
  if (store == nullptr) return store_failure;
  return (store->*operation)(arguments...);
}

// Takes the store out of data_mem and destroys it, which releases its texts,
// records and index. Returns false when no store was published.
// store/published_store.cpp.
bool release_published_store() QUARN_REQUIRES(data_mutex);

}  // namespace quarn

#endif
