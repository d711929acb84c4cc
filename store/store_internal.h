// The steps the store's own files share: taking a record into use and freeing
// it, recording a change in the journal, and the walk over the table. Only
// store/ includes this header, and the store's tests and fuzz targets where
// they drive these steps; everyone else goes through store/store.h. Every
// step expects its caller to hold data_mutex, as each one's annotation says.
#ifndef QUARN_STORE_STORE_INTERNAL_H
#define QUARN_STORE_STORE_INTERNAL_H

#include <stdint.h>

#include <string_view>

#include "pattern/pattern.h"
#include "store/store.h"
#include "sync/sync.h"

namespace quarn {

class journal;          // journal/journal.h
struct journal_ticket;  // journal/journal.h

// The steps every store and remove share (store/element_table.cpp), which the
// journal's replay and undo take too. take_into_use makes the free record at
// index a used one of type and size under name, which must fit, and enters it
// in the index; the caller sets the value. free_record takes the used record
// at index out of the index, releases its text and frees it.
data_element& take_into_use(data_store& store, int64_t index, const char* name, uint8_t type,
                            int64_t size) QUARN_REQUIRES(data_mutex);
void free_record(data_store& store, int64_t index) QUARN_REQUIRES(data_mutex);

// Recording one change of a store with a journal (store/journaled_changes.cpp).
// Called under a change_hold before the change is made: true when the change
// may go ahead, its record staged in ticket (log then names the journal to
// wait on once the hold has ended); false, nothing staged, when the journal
// refuses the record (see journal::append). Without a journal, true with
// nothing staged and log left as it was. journal_store's name and text are
// the element's, without their terminators (text empty for a number). When
// the journal's replies wait for their records, journal_remove takes the
// element's text over, so that an undo can give it back, and leaves the
// record without it: free_record then releases nothing.
[[nodiscard]] bool journal_store(data_store& store, int64_t index, std::string_view name,
                                 uint8_t type, uint64_t number, std::string_view text,
                                 journal_ticket& ticket, journal*& log) QUARN_REQUIRES(data_mutex);
[[nodiscard]] bool journal_remove(data_store& store, int64_t index, journal_ticket& ticket,
                                  journal*& log) QUARN_REQUIRES(data_mutex);

// The walk over the table or over the name range of a literal prefix
// (store/first_match_walk.cpp) that a lookup runs for a pattern of kind
// lookup_kind::name_prefix or lookup_kind::table_scan: the index of the first
// used record in table order whose whole name matches, or -1.
// walk_for_first_match runs under the exclusive side of data_mutex and, with
// walk_hold::paced, lets it go and takes it again as find_compiled
// describes; walk_for_first_match_shared runs under the shared side and lets
// it go and takes it again the same way, as find_compiled_shared describes.
// Each throws std::bad_alloc when memory runs out while matching.
int64_t walk_for_first_match(const data_store& store, const compiled_pattern& pattern,
                             walk_hold hold) QUARN_REQUIRES(data_mutex);
int64_t walk_for_first_match_shared(const data_store& store, const compiled_pattern& pattern)
    QUARN_REQUIRES_SHARED(data_mutex);

}  // namespace quarn

#endif
