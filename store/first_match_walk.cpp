// The walk for the first match in table order, over the whole table or over
// the name range of a pattern's literal prefix, and its pacing: when to let
// data_mutex go and for how long. It reads the records and the table's index
// under data_mutex, exclusive or shared, and changes neither; it takes and
// lets go only data_mutex, which its caller holds on entry and on return.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "pattern/pattern.h"
#include "store/store_internal.h"

namespace quarn {

namespace {

// A walk matches names one by one, and one name can cost RE2 milliseconds
// (a costly pattern against names that defeat its automaton's cache). So a
// paced walk reads a batch of records under data_mutex and runs the pattern's
// cheap checks on each name where it is (compiled_pattern::may_match: a text
// the name must hold, the bytes of a shape). A record they decide is judged
// there, as the table then is; the names left to RE2 are copied, and the walk
// lets the lock go while it matches the copies, takes it again, and then
// learns from the index's log of changes which records changed meanwhile:
// their results are discarded, and each one that is now behind the walk's
// position is matched again in a later batch. The lock is thus held for the
// checks, copying names and reading the log, never for RE2, and the answer is
// that of the table as it is when the walk ends. A walk that keeps the
// caller's lock matches its batches under it, and nothing changes meanwhile.
constexpr size_t batch_size = 64;
// Records a walk reads for one batch at most: over the table, used or free;
// over the name order, used records of the range, each a step through the
// tree that often misses the cache, so fewer. The checks take nanoseconds on
// most names, but up to about a microsecond where the needed text's first
// byte is at nearly every place of a long name ('ab' in a run of a), so a
// batch also stops once reading it has taken read_slice, looked at every
// read_check_every records. Reading a batch thus holds the lock well under a
// millisecond, and a walk whose names all fail the checks still lets it go
// often.
constexpr int64_t records_per_batch = 1024;
constexpr int64_t names_per_batch = 128;
constexpr auto read_slice = std::chrono::microseconds(200);
constexpr int64_t read_check_every = 128;
// Letting the lock go between batches wakes a waiting thread, which may not
// get the lock before the walk takes it again. So once a walk has gone
// hold_limit without waiting, and threads wait for the lock, it waits in steps
// of let_go_step until none does, but at most let_go_limit.
constexpr auto hold_limit = std::chrono::microseconds(1000);
// The log of changes remembers the last few thousand: a paced walk stops
// matching a batch after match_slice (the rest waits for a later batch), so
// that the others cannot make more changes than that while it matches.
constexpr auto match_slice = std::chrono::microseconds(200);
constexpr auto let_go_step = std::chrono::microseconds(20);
constexpr auto let_go_limit = std::chrono::microseconds(500);

// Gives the threads that wait for data_mutex their turn when one is due, while
// a paced walk under the exclusive side has let the lock go.
class walk_pacer {
 public:
  walk_pacer() : last_turn_(std::chrono::steady_clock::now()) {}

  void give_turn_when_due() {
    if (!data_mutex.has_waiters() || std::chrono::steady_clock::now() - last_turn_ < hold_limit) {
      return;
    }
    const auto give_up = std::chrono::steady_clock::now() + let_go_limit;
    do {
      std::this_thread::sleep_for(let_go_step);
    } while (data_mutex.has_waiters() && std::chrono::steady_clock::now() < give_up);
    last_turn_ = std::chrono::steady_clock::now();
  }

 private:
  std::chrono::steady_clock::time_point last_turn_;
};

// A record's name copied out of the table, once it passed the pattern's
// checks; whether it was matched, and whether it matched.
struct copied_name {
  int64_t index;
  size_t length;
  char bytes[name_field_size];
  bool judged;
  bool matched;

  std::string_view name() const { return std::string_view(bytes, length); }
};

// A walk for the first match in table order, over the whole table or over the
// name range of the pattern's literal prefix (in name order). It keeps the
// kept_matches lowest matching records it has seen; a match above all of them
// is only noted as a bound, lowest_not_kept_: every match seen and not kept is
// at or above it. A walk over the table stops reading records at the first
// batch with a match, as every record after it has a higher index; a walk over
// a name range reads it all.
//
// After each batch the log of changes says what changed while the lock was let
// go: a removed record leaves the kept matches, a record added behind the
// position is matched in a later batch (one ahead of it is read when the walk
// gets there). Only when every kept match is gone while a match was seen and
// not kept, or more changed than the log remembers, does the walk start
// again from the beginning.
class first_match_walk {
 public:
  // A walk under the shared side (shared) also ends a batch early when a
  // writer waits, so that the writer waits for a few checks, not a batch.
  first_match_walk(const data_store& store, const compiled_pattern& pattern, walk_hold hold,
                   bool shared)
      : store_(store),
        pattern_(pattern),
        over_names_(pattern.kind() == lookup_kind::name_prefix),
        read_limit_(over_names_ ? names_per_batch : records_per_batch),
        paced_(hold == walk_hold::paced),
        yields_to_writers_(shared) {}

  // Reads the next batch under the caller's hold; the number of the next
  // change, from which the batch's results catch up.
  uint64_t read_batch() QUARN_REQUIRES_SHARED(data_mutex) {
    fill_batch();
    return store_.lookup_index.changes();
  }

  // Matches each copied name once, however many records in a row hold it
  // (equal names follow each other in the name order); a paced walk stops
  // after match_slice, having matched one name at least. Needs no lock.
  // False when memory ran out.
  bool match_batch() {
    const auto stop_at = std::chrono::steady_clock::now() + match_slice;
    try {
      for (size_t at = 0; at < batch_count_; ++at) {
        copied_name& copy = batch_[at];
        copy.judged = at == 0 || !paced_ || std::chrono::steady_clock::now() < stop_at;
        if (!copy.judged) continue;
        copy.matched = at > 0 && copy.name() == batch_[at - 1].name()
                           ? batch_[at - 1].matched
                           : pattern_.matches_after_checks(copy.name());
      }
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // Takes the batch's results under the caller's hold, taken again if it was
  // let go since read_batch answered since: the answer once the walk is
  // done. Throws std::bad_alloc when matching ran out of memory.
  std::optional<int64_t> finish_batch(uint64_t since, bool matched)
      QUARN_REQUIRES_SHARED(data_mutex) {
    if (!matched) throw std::bad_alloc();
    if (!catch_up(since)) {
      start_again();
    } else if (pending_.empty() && (reading_done_ || (!over_names_ && kept_count_ > 0))) {
      return kept_count_ == 0 ? no_element : kept_[0];
    }
    return std::nullopt;
  }

 private:
  static constexpr size_t kept_matches = 64;
  static constexpr int64_t no_bound = std::numeric_limits<int64_t>::max();

  // Records to match again first, then records from the position on. A
  // record left waiting from an earlier batch may have been freed since.
  void fill_batch() QUARN_REQUIRES_SHARED(data_mutex) {
    batch_count_ = 0;
    looked_at_ = 0;
    read_until_ = std::chrono::steady_clock::now() + read_slice;
    while (!pending_.empty() && has_room()) {
      const data_element& element = store_.elements[pending_.back()];
      if (!is_free(element)) consider(pending_.back(), name_of(element));
      pending_.pop_back();
      ++looked_at_;
    }
    if (over_names_) {
      fill_from_name_order();
    } else if (kept_count_ == 0) {
      fill_from_table();
    }
  }

  void fill_from_table() QUARN_REQUIRES_SHARED(data_mutex) {
    for (; next_record_ < store_.element_count && has_room(); ++next_record_, ++looked_at_) {
      const data_element& element = store_.elements[next_record_];
      if (!is_free(element)) consider(next_record_, name_of(element));
    }
    reading_done_ = next_record_ == store_.element_count;
  }

  // The position is the last record read; its name is copied once the batch
  // is read, while the view into the table is still good.
  void fill_from_name_order() QUARN_REQUIRES_SHARED(data_mutex) {
    if (!has_room()) return;
    const name_key position{std::string_view(position_name_, position_length_), position_index_};
    const int64_t looked_at_before = looked_at_;
    name_key last{};
    store_.lookup_index.visit_prefix(pattern_.literal(), has_position_ ? &position : nullptr,
                                     [&](int64_t index, std::string_view name) {
                                       consider(index, name);
                                       last = name_key{name, index};
                                       ++looked_at_;
                                       return has_room();
                                     });
    reading_done_ = has_room();
    if (looked_at_ == looked_at_before) return;
    memcpy(position_name_, last.name.data(), last.name.size());
    position_length_ = last.name.size();
    position_index_ = last.index;
    has_position_ = true;
  }

  // Whether the batch may take one more record.
  bool has_room() const {
    if (batch_count_ == batch_size || looked_at_ == read_limit_) return false;
    if (looked_at_ % read_check_every != 0 || looked_at_ == 0) return true;
    if (yields_to_writers_ && data_mutex.writer_waits()) return false;
    return std::chrono::steady_clock::now() < read_until_;
  }

  // Judges a record here when the checks decide: one that cannot match is no
  // match, and one that passes checks that answer the match itself is one.
  // Only the names left to RE2 go into the batch.
  void consider(int64_t index, std::string_view name) {
    if (!pattern_.may_match(name)) return;
    if (pattern_.decided_by_checks()) {
      keep(index);
    } else {
      copy_into_batch(index, name);
    }
  }

  void copy_into_batch(int64_t index, std::string_view name) {
    copied_name& copy = batch_[batch_count_++];
    copy.index = index;
    copy.length = name.size();
    memcpy(copy.bytes, name.data(), name.size());
  }

  // True for a record where the walk has already been, or will not come: the
  // name order reads on after the position, the last record read.
  bool is_behind_position(int64_t index) const QUARN_REQUIRES_SHARED(data_mutex) {
    if (!over_names_) return index < next_record_;
    // Once the whole range is read every record of it is behind, one added
    // after the last record read included: the walk reads no further.
    if (reading_done_) return true;
    if (!has_position_) return false;
    const std::string_view name = name_of(store_.elements[index]);
    const std::string_view position(position_name_, position_length_);
    return name < position || (name == position && index <= position_index_);
  }

  // Takes the batch's results for the records that did not change since
  // since, and judges every record that did by what it is now. False when
  // the walk must start again.
  bool catch_up(uint64_t since) QUARN_REQUIRES_SHARED(data_mutex) {
    const table_index& index = store_.lookup_index;
    if (!index.remembers_changes_since(since)) return false;
    changed_.clear();
    for (uint64_t number = since; number < index.changes(); ++number) {
      changed_.push_back(index.changed_record(number));
    }
    std::sort(changed_.begin(), changed_.end());
    changed_.erase(std::unique(changed_.begin(), changed_.end()), changed_.end());
    for (size_t at = 0; at < batch_count_; ++at) {
      const copied_name& copy = batch_[at];
      if (std::binary_search(changed_.begin(), changed_.end(), copy.index)) continue;
      if (!copy.judged) {
        match_later(copy.index);
      } else if (copy.matched) {
        keep(copy.index);
      }
    }
    for (const int64_t record : changed_) {
      drop(record);
      if (!is_free(store_.elements[record]) && is_behind_position(record)) match_later(record);
    }
    return kept_count_ > 0 || lowest_not_kept_ == no_bound;
  }

  void match_later(int64_t index) {
    if (std::find(pending_.begin(), pending_.end(), index) == pending_.end()) {
      pending_.push_back(index);
    }
  }

  void start_again() {
    kept_count_ = 0;
    lowest_not_kept_ = no_bound;
    pending_.clear();
    next_record_ = 0;
    has_position_ = false;
    reading_done_ = false;
  }

  // Every kept match stays below lowest_not_kept_.
  void keep(int64_t index) {
    if (index >= lowest_not_kept_) return;
    int64_t* const end = kept_.data() + kept_count_;
    int64_t* const place = std::lower_bound(kept_.data(), end, index);
    if (place != end && *place == index) return;
    if (kept_count_ == kept_matches) {
      lowest_not_kept_ = std::max(index, kept_[kept_matches - 1]);
      if (index > kept_[kept_matches - 1]) return;
      --kept_count_;
    }
    std::copy_backward(place, kept_.data() + kept_count_, kept_.data() + kept_count_ + 1);
    *place = index;
    ++kept_count_;
  }

  void drop(int64_t index) {
    int64_t* const end = kept_.data() + kept_count_;
    int64_t* const place = std::lower_bound(kept_.data(), end, index);
    if (place == end || *place != index) return;
    std::copy(place + 1, end, place);
    --kept_count_;
  }

  const data_store& store_;
  const compiled_pattern& pattern_;
  const bool over_names_;
  const int64_t read_limit_;
  const bool paced_;
  const bool yields_to_writers_;
  std::array<copied_name, batch_size> batch_;
  size_t batch_count_ = 0;
  int64_t looked_at_ = 0;  // records read for this batch
  std::chrono::steady_clock::time_point read_until_;
  std::array<int64_t, kept_matches> kept_{};
  size_t kept_count_ = 0;
  int64_t lowest_not_kept_ = no_bound;
  std::vector<int64_t> pending_;
  std::vector<int64_t> changed_;
  bool reading_done_ = false;
  int64_t next_record_ = 0;
  char position_name_[name_field_size] = {};
  size_t position_length_ = 0;
  int64_t position_index_ = 0;
  bool has_position_ = false;
};

}  // namespace

int64_t walk_for_first_match(const data_store& store, const compiled_pattern& pattern,
                             walk_hold hold) {
  first_match_walk walk(store, pattern, hold, false);
  walk_pacer pacer;
  for (;;) {
    const uint64_t since = walk.read_batch();
    bool matched = true;
    if (hold == walk_hold::whole) {
      matched = walk.match_batch();
    } else {
      data_mutex.unlock();
      matched = walk.match_batch();
      pacer.give_turn_when_due();
      data_mutex.lock();
    }
    if (const std::optional<int64_t> answer = walk.finish_batch(since, matched)) return *answer;
  }
}

// A writer that waits has raised data_mutex's flag: taking the shared side
// again after matching then waits until it is done.
int64_t walk_for_first_match_shared(const data_store& store, const compiled_pattern& pattern) {
  first_match_walk walk(store, pattern, walk_hold::paced, true);
  for (;;) {
    const uint64_t since = walk.read_batch();
    data_mutex.unlock_shared();
    const bool matched = walk.match_batch();
    data_mutex.lock_shared();
    if (const std::optional<int64_t> answer = walk.finish_batch(since, matched)) return *answer;
  }
}

}  // namespace quarn
