// The element table: a fixed number of records, each free or holding one named
// value, looked up by an ECMAScript pattern that must match a whole name.
//
// One data_store exists per process, published in data_mem. data_mutex
// (sync/sync.h) is the one lock of the process; it guards every record, the
// text storage the records own, and the claim and release of connection slots.
// This header shows the tree (the protocol, the server, tests and benchmarks)
// the store's operations; the steps the store's own files share are in
// store/store_internal.h. Programs that embed the store use the C entry points
// of store/store_c.h, which it includes.
#ifndef QUARN_STORE_STORE_H
#define QUARN_STORE_STORE_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <string_view>
#include <type_traits>

#include "journal/ticket.h"
#include "pattern/pattern.h"
#include "store/element.h"
#include "store/store_c.h"
#include "store/table_index.h"
#include "sync/sync.h"

namespace quarn {

class journal;       // journal/journal.h
struct open_result;  // journal/journal.h
class journal_link;  // store/journaled_changes.cpp

constexpr int longest_name = longest_matched_name;  // longest name a store accepts
constexpr int text_limit = 512;                     // longest text value a store accepts
constexpr int text_buffer_size = text_limit + 1;    // what a text get must be given
static_assert(longest_name < name_field_size);

// Statuses are 0 for success and 1 for failure (no match, first match of the
// wrong kind, table full, out of memory, invalid pattern, name or text too
// long). On failure every output is left unchanged.
constexpr uint16_t store_success = 0;
constexpr uint16_t store_failure = 1;

// Names, values and patterns are non-null NUL-terminated 8-bit texts. A
// pattern is read and matched as pattern/pattern.h describes; the first used
// record in table order that matches alone decides.

// Whether a walk over the table keeps data_mutex from start to end (whole)
// or lets it go now and then for others to run (paced); see find_compiled.
enum class walk_hold { whole, paced };

// The kinds of value a get or a remove serves, named for the field of
// element_value that holds them: a text (TYPE_BYTE or TYPE_STRING), an
// integer (TYPE_INT64) or a double (TYPE_DOUBLE). A text is copied, with its
// terminator, into a buffer of text_buffer_size bytes; a number is written
// to a variable.
enum class value_kind { text, integer, number };
template <value_kind kind>
using value_destination =
    std::conditional_t<kind == value_kind::text, char*,
                       std::conditional_t<kind == value_kind::integer, int64_t&, double&>>;

// The journal's part of a change that a caller made under a change_hold
// (below) through one of the store's *_locked forms: the record it queued,
// if any. The caller keeps it until finish_locked_change has answered for it.
struct locked_change {
  journal_ticket ticket;
  journal* log = nullptr;  // the journal to wait on; null when nothing was queued
};

// Waits, once the change_hold of the change has ended, for the record a
// *_locked form queued in change, as the journal's policy asks
// (journal::wait_for). 0 when nothing was queued or the record is written as
// that policy promises; 1 when it could not be, and the change, with every
// change queued after it, has been undone. Call it once per change, in the
// order the changes were made.
[[nodiscard]] uint16_t finish_locked_change(locked_change& change) QUARN_EXCLUDES(data_mutex);

// Locking. data_mutex guards elements, lookup_index and journaling. The
// lookups find_*, remove_all, the *_locked forms and finish_journal expect
// their caller to hold it: find_compiled_shared the shared side, the others
// the exclusive side, whose holder has the table to itself (the *_locked
// forms through a change_hold, which hands their records on). Every other
// operation that touches the table takes it itself and must not be called
// with it held (the lock is not recursive): a get or a get info the shared
// side, beside other readers, a store or a remove the exclusive side. Such an
// operation compiles its pattern before taking the lock, so that the lock is
// held only for the walk over the table, and reads no member of the store
// before it holds the lock (see data_mem below for why).
class data_store {
 public:
  int64_t element_count;
  int64_t port;
  data_element* elements QUARN_PT_GUARDED_BY(data_mutex);
  // The free records and the used records' names, beside elements: every
  // store and remove keeps it in step before releasing data_mutex. Only the
  // store's own files touch it and journaling.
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
  // allocated (a negative count or one beyond table_index::max_records
  // included). The records are zero pages that become resident as stores
  // first write them. Prints nothing.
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
  // The index of the first used record in table order whose whole name
  // matches pattern, with its type code written to type and its name with
  // the terminator copied into name_out, which must hold name_field_size
  // bytes; -1, both outputs unchanged, when none matches or the pattern is
  // refused. Compiles the pattern under the caller's lock and keeps that lock
  // from start to end.
  [[nodiscard]] int64_t find_element_realname(const char* pattern, int64_t& type, char* name_out)
      QUARN_REQUIRES(data_mutex);
  // The index of the first used record in table order whose whole name
  // matches pattern, compiled before data_mutex was taken, or -1 when none
  // matches or the pattern is refused. An exact name is looked up in the
  // index, a literal prefix selects its range of the index, any other
  // pattern walks the table; each way the lowest matching index wins. With
  // walk_hold::whole the lock is kept from start to end. With
  // walk_hold::paced, for the store's own operations, which took the lock
  // for this lookup alone, a walk lets data_mutex go while it matches the
  // names it copied under it, a batch at a time, and takes it again, so
  // matching never holds the lock; about every millisecond it also waits for
  // the threads that want the lock to have their turn. The answer is that of
  // the table as it is when the call returns, but the caller must not rely
  // on anything else it read under the lock before the call.
  [[nodiscard]] int64_t find_compiled(const compiled_pattern& pattern, walk_hold hold)
      QUARN_REQUIRES(data_mutex);
  // find_compiled's answer under the caller's shared hold of data_mutex,
  // which a walk lets go while it matches and takes again, as a paced one
  // does the exclusive side; taking it again waits while a writer has the
  // lock or waits for it. The answer is that of the table as it is when the
  // call returns.
  // REQUIRES: the shared side, not the exclusive one, which the walk would
  // wait for while it holds it (the analysis accepts either).
  [[nodiscard]] int64_t find_compiled_shared(const compiled_pattern& pattern) const
      QUARN_REQUIRES_SHARED(data_mutex);

  // Each operation from here to remove_all takes data_mutex itself, for the
  // lookup or the change alone (a pattern given as text is compiled before
  // the lock is taken), and answers 0 for success or 1 for failure; on
  // failure every output and the table are unchanged unless it says
  // otherwise.

  // data_get_info and data_get_info_compiled (for a pattern compiled
  // beforehand, which the caller keeps) look pattern up under the shared side
  // of data_mutex, letting it go while they match: 0 with the first
  // match's name and terminator in name_out, which must hold name_field_size
  // bytes, and its type code in type; 1 when none matches or the pattern is
  // refused.
  [[nodiscard]] uint16_t data_get_info(const char* pattern, char* name_out, int64_t& type)
      QUARN_EXCLUDES(data_mutex);
  [[nodiscard]] uint16_t data_get_info_compiled(const compiled_pattern& pattern, char* name_out,
                                                int64_t& type) QUARN_EXCLUDES(data_mutex);

  // A store takes the lowest free record and copies name, at most
  // longest_name characters, into it. 1, printing nothing and writing
  // nothing, when the name or the value is too long or no record is free.
  // Names are not unique: an element stored after a remove can take a lower
  // index than an older one of the same name and hide it.
  //
  // store_byte keeps a copy of value, at most text_limit characters, in
  // storage the element owns until its removal: a one-character value as
  // TYPE_BYTE with size 1, any other as TYPE_STRING with size length + 1; 1
  // with the console line "store_byte: can't allocate memory!" when the
  // storage cannot be allocated, the record left free.
  [[nodiscard]] uint16_t store_byte(const char* name, const char* value) QUARN_EXCLUDES(data_mutex);
  // store_int64 keeps value in a TYPE_INT64 element of size 1, allocating and
  // printing nothing.
  [[nodiscard]] uint16_t store_int64(const char* name, int64_t value) QUARN_EXCLUDES(data_mutex);
  // store_double keeps value in a TYPE_DOUBLE element of size 1, allocating
  // and printing nothing.
  [[nodiscard]] uint16_t store_double(const char* name, double value) QUARN_EXCLUDES(data_mutex);

  // A get or a remove of a value kind serves the first used record in table
  // order whose whole name matches pattern. 1, printing nothing, when none
  // matches or the pattern is refused. 1 when that record holds another
  // kind: it prints the kind's line and leaves the element, and a later match
  // of the right kind is not looked for. The lines, <index> the record's:
  //   text:    "get_byte: element <index>is not byte/string!"
  //   integer: "get_int64: element <index> is not int64!"
  //   number:  "get_double: element <index> is not double!"
  // A get reads under the shared side of data_mutex and leaves the element.
  // A remove holds the exclusive side and then removes it: its text storage
  // released, the record freed (type TYPE_FREE, first byte of the name
  // cleared, the rest left) and taken out of the index, so the next store
  // can take it.
  //
  // get_compiled and remove_compiled serve a pattern compiled beforehand,
  // which the caller keeps (a connection keeps the patterns it sent lately
  // in a pattern_cache), for each value kind.
  template <value_kind kind>
  [[nodiscard]] uint16_t get_compiled(const compiled_pattern& pattern,
                                      value_destination<kind> destination)
      QUARN_EXCLUDES(data_mutex);
  template <value_kind kind>
  [[nodiscard]] uint16_t remove_compiled(const compiled_pattern& pattern,
                                         value_destination<kind> destination)
      QUARN_EXCLUDES(data_mutex);
  // get_byte copies the text of the first match into destination, which must
  // hold text_buffer_size bytes.
  [[nodiscard]] uint16_t get_byte(const char* pattern, char* destination)
      QUARN_EXCLUDES(data_mutex);
  // get_int64 writes the integer of the first match to out.
  [[nodiscard]] uint16_t get_int64(const char* pattern, int64_t& out) QUARN_EXCLUDES(data_mutex);
  // get_double writes the double of the first match to out.
  [[nodiscard]] uint16_t get_double(const char* pattern, double& out) QUARN_EXCLUDES(data_mutex);
  // remove_byte copies the text of the first match into destination, which
  // must hold text_buffer_size bytes, and removes the element.
  [[nodiscard]] uint16_t remove_byte(const char* pattern, char* destination)
      QUARN_EXCLUDES(data_mutex);
  // remove_int64 writes the integer of the first match to out and removes
  // the element.
  [[nodiscard]] uint16_t remove_int64(const char* pattern, int64_t& out) QUARN_EXCLUDES(data_mutex);
  // remove_double writes the double of the first match to out and removes
  // the element.
  [[nodiscard]] uint16_t remove_double(const char* pattern, double& out) QUARN_EXCLUDES(data_mutex);

  // Releases the text storage of every text element, marks every record free
  // and empties the index. Always 0, which is why callers need not look.
  // Nothing of it is journaled.
  uint16_t remove_all() QUARN_REQUIRES(data_mutex);

  // The forms of the stores and of an exact-name remove for a caller that
  // holds data_mutex for several changes in a row, through a change_hold.
  // Each does what store_byte, store_int64, store_double and remove_compiled
  // do under the lock, with the same statuses and console lines, and leaves
  // the wait for its journal record to finish_locked_change(change), which
  // the caller runs after the hold has ended, before it uses the answer: a
  // change answered 0 here is kept only when that answers 0 too. On 1
  // nothing is queued in change.
  [[nodiscard]] uint16_t store_byte_locked(const char* name, const char* value,
                                           locked_change& change) QUARN_REQUIRES(data_mutex);
  [[nodiscard]] uint16_t store_int64_locked(const char* name, int64_t value, locked_change& change)
      QUARN_REQUIRES(data_mutex);
  [[nodiscard]] uint16_t store_double_locked(const char* name, double value, locked_change& change)
      QUARN_REQUIRES(data_mutex);
  // remove_named_locked serves the first used record in table order named
  // exactly name, as remove_compiled serves a pattern that is that exact
  // name: a search of the index, never a walk, so that the caller's hold
  // stays short. It writes the value to destination under the lock, also
  // when it answers 1 because the journal refused the record.
  template <value_kind kind>
  [[nodiscard]] uint16_t remove_named_locked(std::string_view name,
                                             value_destination<kind> destination,
                                             locked_change& change) QUARN_REQUIRES(data_mutex);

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

// The process's one store; null until main or open_store_c publishes it, and
// null again once the shutdown has released it. Read by the interrupt prompt
// and the connection threads at any moment, hence atomic. The shutdown takes
// data_mutex, releases the store and keeps the lock until the process is
// gone, so a thread that loaded the pointer just before then waits for the
// lock inside the operation and never sees the released object. For that,
// every operation of data_store that takes data_mutex itself reads no member
// of *this before it holds the lock (work on its arguments alone, such as
// compiling a pattern, may come first). A caller that loads null answers as a
// failed operation and never dereferences it.
extern std::atomic<data_store*> data_mem;

// An exclusive hold of data_mutex for changes of a store's table: what every
// store and remove runs under, the *_locked forms included. The journal
// stages the records of the hold's changes under the lock alone; the end of
// the hold queues them for its writer in one go (journal::publish), then
// lets the lock go, so that each change can be waited for once the hold is
// over. Memory running out for that undoes the hold's changes, whose waits
// then answer 1.
class QUARN_SCOPED_CAPABILITY change_hold {
 public:
  // For changes of store, whose members are read once the lock is held.
  explicit change_hold(data_store& store) QUARN_ACQUIRE(data_mutex);
  // For changes of the published store, the one data_mem holds once the lock
  // is held; none published, nothing to hand on.
  change_hold() QUARN_ACQUIRE(data_mutex);
  ~change_hold() QUARN_RELEASE();
  change_hold(const change_hold&) = delete;
  change_hold& operator=(const change_hold&) = delete;

 private:
  data_store* store_;
};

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
