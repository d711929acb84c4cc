// The store's side of the journal: the record of each store and remove, the
// change_hold whose end hands the records of its changes to the journal, the
// undo of changes whose records could not be written, the replay of a file
// into the table and the copy of the table for a rewrite. It changes records
// only through store/store_internal.h's steps, or by putting back the element
// a remove took out, under data_mutex; the journal's file and threads are
// journal/'s.
#include <string.h>

#include <algorithm>
#include <new>
#include <string_view>
#include <vector>

#include "journal/journal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace quarn {

namespace {

// Type codes pass between the table and journal_change untranslated in both directions, so the two
// sets of codes have to agree.
static_assert(TYPE_BYTE == record_type_byte && TYPE_INT64 == record_type_int64 &&
              TYPE_DOUBLE == record_type_double && TYPE_STRING == record_type_string);
static_assert(longest_name == record_name_limit && text_limit == record_text_limit);

// What undoes one change: the record at index was free before it, unless a
// removed_entry of the same sequence number keeps what it held.
struct undo_entry {
  uint64_t sequence;
  int64_t index;
};

// The element a remove took out of its record, its text owned here.
struct removed_entry {
  uint64_t sequence;
  data_element before;
};

void release_held_text(data_element& element) {
  if (holds_text(element.type)) delete[] element.value.text;
}

// The position of the first entry from head on whose record is not settled:
// entries are in the order of their sequence numbers.
template <typename entry_type>
size_t first_unsettled(const std::vector<entry_type>& entries, size_t head, uint64_t settled) {
  const auto unsettled = std::upper_bound(
      entries.begin() + static_cast<ptrdiff_t>(head), entries.end(), settled,
      [](uint64_t through, const entry_type& entry) { return through < entry.sequence; });
  return static_cast<size_t>(unsettled - entries.begin());
}

// Drops the first head entries, which are done with, in one move once they
// are the larger part, so that a steady stream of changes allocates nothing.
template <typename entry_type>
void drop_done(std::vector<entry_type>& entries, size_t& head) {
  if (head == entries.size()) {
    entries.clear();
    head = 0;
  } else if (head > entries.size() / 2) {
    entries.erase(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(head));
    head = 0;
  }
}

// Room for one more entry, grown as push_back grows it, so that the push
// after a record is staged cannot fail; false when memory runs out.
constexpr size_t first_undo_capacity = 64;

template <typename entry_type>
bool make_room(std::vector<entry_type>& entries) {
  if (entries.size() < entries.capacity()) return true;
  try {
    entries.reserve(std::max(first_undo_capacity, 2 * entries.capacity()));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

journal_change store_change_of(int64_t index, const data_element& element) {
  journal_change change;
  change.operation = change_operation::store;
  change.index = index;
  change.type = element.type;
  change.name = name_of(element);
  if (holds_text(element.type)) {
    change.text = element.value.text;
  } else if (element.type == TYPE_INT64) {
    change.number = static_cast<uint64_t>(element.value.integer);
  } else {
    // Copies the bits instead of converting the value, so that replay restores the exact double:
    // 1.0 travels as 0x3FF0000000000000.
    memcpy(&change.number, &element.value.number, sizeof change.number);
  }
  return change;
}

// The journal's live total rises by this size at a store and falls by it at a remove, so it has to
// match the sum journal_store makes from its arguments.
int64_t record_size_of(const data_element& element) {
  const size_t text_length = holds_text(element.type) ? strlen(element.value.text) : 0;
  return static_cast<int64_t>(
      store_record_size(element.type, name_of(element).size(), text_length));
}

// Makes the record at change.index what change says, whatever it held.
// Throws std::bad_alloc when a text cannot be allocated.
void apply_change(data_store& store, const journal_change& change) QUARN_REQUIRES(data_mutex) {
  // A used record is freed first, so a store over it replaces it without leaking its text, and a
  // remove of a free record does nothing.
  if (store.elements[change.index].type != TYPE_FREE) free_record(store, change.index);
  if (change.operation == change_operation::remove) return;
  char name[name_field_size];
  memcpy(name, change.name.data(), change.name.size());
  name[change.name.size()] = '\0';
  char* text = nullptr;
  if (holds_text(change.type)) {
    // Allocated before take_into_use: if new throws, the record is still free rather than in use
    // without a value.
    text = new char[change.text.size() + 1];
    memcpy(text, change.text.data(), change.text.size());
    text[change.text.size()] = '\0';
  }
  // A TYPE_STRING "abc" gets size 4; a TYPE_BYTE or a number gets 1.
  const int64_t size =
      change.type == TYPE_STRING ? static_cast<int64_t>(change.text.size()) + 1 : 1;
  data_element& element = take_into_use(store, change.index, name, change.type, size);
  if (text != nullptr) {
    element.value.text = text;
  } else if (change.type == TYPE_INT64) {
    element.value.integer = static_cast<int64_t>(change.number);
  } else {
    memcpy(&element.value.number, &change.number, sizeof change.number);
  }
}

}  // namespace

class journal_link final : public journal_table {
 public:
  journal_link(data_store& store, journal& log) : store_(store), log_(log) {}
  ~journal_link() {
    for (size_t entry = removed_head_; entry < removed_.size(); ++entry) {
      release_held_text(removed_[entry].before);
    }
  }

  journal& log() { return log_; }

  // Stages the record of a change, whose undo puts removed back when it is
  // not null (a remove) and frees the record when it is (a store).
  bool record(const journal_change& change, const data_element* removed, int64_t live_delta,
              journal_ticket& ticket) QUARN_REQUIRES(data_mutex) {
    if (!log_.has_staged()) forget_settled();
    if (!make_room(undo_log_) || (removed != nullptr && !make_room(removed_))) return false;
    char bytes[largest_record];
    const std::string_view record(bytes, encode_record(change, bytes));
    if (!log_.append(record, live_delta, ticket)) return false;
    undo_log_.push_back({ticket.sequence, change.index});
    if (removed != nullptr) removed_.push_back({ticket.sequence, *removed});
    return true;
  }

  void publish() QUARN_REQUIRES(data_mutex) { log_.publish(); }

  void undo_from(uint64_t first) override QUARN_REQUIRES(data_mutex) {
    while (undo_log_.size() > undo_head_ && undo_log_.back().sequence >= first) {
      const undo_entry entry = undo_log_.back();
      undo_log_.pop_back();
      if (store_.elements[entry.index].type != TYPE_FREE) free_record(store_, entry.index);
      if (removed_.size() > removed_head_ && removed_.back().sequence == entry.sequence) {
        store_.elements[entry.index] = removed_.back().before;
        store_.lookup_index.add(entry.index);
        removed_.pop_back();
      }
    }
  }

  int64_t copy_records(int64_t from, int64_t count, std::string& out) override
      QUARN_REQUIRES(data_mutex) {
    const int64_t end = std::min(store_.element_count, from + count);
    char bytes[largest_record];
    // The used records alone, through the index, as attach_journal reads them.
    for (int64_t index = store_.lookup_index.next_used(from); index != no_element && index < end;
         index = store_.lookup_index.next_used(index + 1)) {
      out.append(bytes, encode_record(store_change_of(index, store_.elements[index]), bytes));
    }
    return end;
  }

 private:
  // Entries whose records are written are no longer needed. Looked at once
  // per hold of data_mutex, at its first record: the journal's count of
  // settled records is written by the thread that writes the file.
  void forget_settled() QUARN_REQUIRES(data_mutex) {
    const uint64_t settled = log_.settled_through();
    undo_head_ = first_unsettled(undo_log_, undo_head_, settled);
    const size_t removed_end = first_unsettled(removed_, removed_head_, settled);
    for (; removed_head_ < removed_end; ++removed_head_) {
      release_held_text(removed_[removed_head_].before);
    }
    drop_done(undo_log_, undo_head_);
    drop_done(removed_, removed_head_);
  }

  data_store& store_;
  journal& log_;
  // One entry per record staged, and one removed entry per remove among
  // them; those before each head are settled, and the texts of the removed
  // ones released.
  std::vector<undo_entry> undo_log_ QUARN_GUARDED_BY(data_mutex);
  size_t undo_head_ QUARN_GUARDED_BY(data_mutex) = 0;
  std::vector<removed_entry> removed_ QUARN_GUARDED_BY(data_mutex);
  size_t removed_head_ QUARN_GUARDED_BY(data_mutex) = 0;
};

bool journal_store(data_store& store, int64_t index, std::string_view name, uint8_t type,
                   uint64_t number, std::string_view text, journal_ticket& ticket, journal*& log) {
  journal_link* link = store.journaling;
  if (link == nullptr) return true;
  journal_change change;
  change.operation = change_operation::store;
  change.index = index;
  change.type = type;
  change.name = name;
  change.number = number;
  change.text = text;
  const auto live_delta = static_cast<int64_t>(store_record_size(type, name.size(), text.size()));
  if (!link->record(change, nullptr, live_delta, ticket)) return false;
  log = &link->log();
  return true;
}

bool journal_remove(data_store& store, int64_t index, journal_ticket& ticket, journal*& log) {
  journal_link* link = store.journaling;
  if (link == nullptr) return true;
  journal_change change;
  change.operation = change_operation::remove;
  change.index = index;
  data_element& element = store.elements[index];
  if (!link->record(change, &element, -record_size_of(element), ticket)) return false;
  // The removed entry owns the text now.
  if (holds_text(element.type)) element.value.text = nullptr;
  log = &link->log();
  return true;
}

change_hold::change_hold(data_store& store) : store_(&store) {
  data_mutex.lock();
}

change_hold::change_hold() {
  data_mutex.lock();
  store_ = data_mem.load();
}

change_hold::~change_hold() {
  if (store_ != nullptr && store_->journaling != nullptr) store_->journaling->publish();
  data_mutex.unlock();
}

open_result data_store::attach_journal(journal& log) {
  mutex_lock lock(data_mutex);
  open_result result;
  try {
    result = log.open(element_count, [this](const journal_change& change) QUARN_REQUIRES(
                                         data_mutex) { apply_change(*this, change); });
  } catch (const std::bad_alloc&) {
    result.status = open_status::failed;
    result.message = "journal: out of memory while replaying";
  }
  if (result.status != open_status::opened) return result;
  journal_link* link = new (std::nothrow) journal_link(*this, log);
  if (link == nullptr) {
    result.status = open_status::failed;
    result.message = "journal: out of memory";
    return result;
  }
  // Through the index, so that the records never used stay unread: a free
  // record's page read here would map the zero page, and the first store
  // into it would then fault again to copy it and flush every core's view.
  uint64_t live_bytes = 0;
  for (int64_t index = lookup_index.next_used(0); index != no_element;
       index = lookup_index.next_used(index + 1)) {
    live_bytes += record_size_of(elements[index]);
  }
  if (!log.start(*link, live_bytes, result.message)) {
    result.status = open_status::failed;
    delete link;
    return result;
  }
  journaling = link;
  return result;
}

void data_store::detach_journal() {
  journal_link* link = nullptr;
  {
    // The lock covers only this read. copy_records needs data_mutex, so holding it during stop
    // would keep a rewrite from ending.
    mutex_lock lock(data_mutex);
    link = journaling;
  }
  if (link == nullptr) return;
  // A rewrite under way copies the table through the link: it ends first.
  link->log().stop();
  mutex_lock lock(data_mutex);
  journaling = nullptr;
  // Also releases the texts of removed elements still held in the undo log.
  delete link;
}

void data_store::finish_journal(std::chrono::milliseconds wait_limit) {
  if (journaling != nullptr) journaling->log().finish(wait_limit);
}

}  // namespace quarn
