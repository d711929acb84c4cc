// The index beside the element table: the free records, lowest first, and
// the used records ordered by name, then by index. Internal to the store:
// data_store keeps one beside its records, guarded by data_mutex like them,
// and every store and remove keeps it in step before releasing the lock.
//
// Nothing here allocates after reset: the index nodes for every record are
// made there and move between the name order and a spare list, so a store
// or remove cannot fail for memory while it holds the lock.
#ifndef QUARN_STORE_TABLE_INDEX_H
#define QUARN_STORE_TABLE_INDEX_H

#include <stdint.h>

#include <array>
#include <set>
#include <string_view>
#include <vector>

#include "store/element.h"
#include "sync/sync.h"

namespace quarn {

// Free records as a tree of bit sets: one bit per record, and above them one
// bit per 64-bit word of the level below, set while that word has a bit set.
// The lowest free record is then found in a few steps per level, O(log n).
class free_records {
 public:
  // Makes count records free. Throws std::bad_alloc.
  void reset(int64_t count);
  // Releases the bit sets, leaving no records.
  void release();
  // Makes every record free again, allocating nothing.
  void free_all();
  void take(int64_t index);
  void give_back(int64_t index);
  // The lowest free record, or -1 when there is none.
  int64_t lowest() const;

 private:
  void set(int64_t index, bool is_free);

  int64_t count_ = 0;
  std::vector<std::vector<uint64_t>> levels_;  // levels_[0]: one bit per record
};

// A name with an index, to search the name order by.
struct name_key {
  std::string_view name;
  int64_t index;
};

// Orders record indexes by the records' names as unsigned bytes, then by
// index. It reads the names from the table, so a record's name must not change
// while its index is in the order (names stay put from store to remove).
class name_order {
 public:
  using is_transparent = void;

  explicit name_order(const data_element* elements) : elements_(elements) {}

  bool operator()(int64_t left, int64_t right) const;
  bool operator()(int64_t left, const name_key& right) const;
  bool operator()(const name_key& left, int64_t right) const;
  std::string_view name_at(int64_t index) const;

 private:
  const data_element* elements_;
};

class table_index {
 public:
  table_index() : names_(name_order(nullptr)) {}
  // Its name order's nodes come from its own spare list.
  table_index(const table_index&) = delete;
  table_index& operator=(const table_index&) = delete;

  // Sets the index up for count free records at elements. Throws
  // std::bad_alloc, leaving the index unusable until a reset succeeds.
  void reset(const data_element* elements, int64_t count);
  // Every record free again, as after reset; allocates nothing.
  void clear();
  // Releases everything, leaving an index of no records; allocates nothing.
  void release();

  // The lowest free record, or -1 when every record is in use.
  int64_t lowest_free() const { return free_.lowest(); }
  // Records that the free record at index is now used, under the name its
  // name field holds.
  void add(int64_t index);
  // Records that the used record at index is about to be freed; call it
  // while the record still holds its name.
  void remove(int64_t index);

  // The lowest used record named exactly name, or -1. Like every lookup here
  // it writes nothing, so any number of threads may look up at once.
  int64_t first_named(std::string_view name) const;
  // Calls visit(index, name) for each used record whose name begins with
  // prefix, in name order (equal names lowest index first), until visit
  // returns false. With after, the visit starts at the first record that
  // follows after in that order, so that a walk that stopped to let the lock
  // go can seek back to where it was.
  template <typename visitor>
  void visit_prefix(std::string_view prefix, const name_key* after, visitor visit) const
      QUARN_REQUIRES_SHARED(data_mutex);

  // Every add and remove is numbered; the records the last
  // recent_change_count of them touched are remembered, so that a walk that
  // let the lock go for a moment can tell which records changed meanwhile.
  static constexpr uint64_t recent_change_count = 4096;
  // The number the next change will get.
  uint64_t changes() const { return changes_; }
  // True when every change from the one numbered first on is still
  // remembered: not too many since, and no clear or reset, which change
  // every record at once.
  bool remembers_changes_since(uint64_t first) const {
    return first >= forgotten_before_ && changes_ - first <= recent_change_count;
  }
  // The record that the change numbered number added or removed.
  // REQUIRES: remembers_changes_since(number).
  int64_t changed_record(uint64_t number) const {
    return recent_changes_[number % recent_change_count];
  }

 private:
  using name_set = std::set<int64_t, name_order>;

  free_records free_;
  name_set names_;
  std::vector<name_set::node_type> spare_nodes_;
  void note_change(int64_t index);
  // A clear or reset changes every record at once: it takes a number of its
  // own, and no walk that let the lock go before it can catch up.
  void forget_changes() { forgotten_before_ = ++changes_; }

  uint64_t changes_ = 0;
  uint64_t forgotten_before_ = 0;
  std::array<int64_t, recent_change_count> recent_changes_{};
};

template <typename visitor>
void table_index::visit_prefix(std::string_view prefix, const name_key* after,
                               visitor visit) const {
  const name_order& order = names_.key_comp();
  auto it = after != nullptr ? names_.upper_bound(*after)
                             : names_.lower_bound(name_key{prefix, INT64_MIN});
  for (; it != names_.end(); ++it) {
    const std::string_view name = order.name_at(*it);
    if (!name.starts_with(prefix) || !visit(*it, name)) return;
  }
}

}  // namespace quarn

#endif
