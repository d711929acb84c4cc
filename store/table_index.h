// The index beside the element table: the free records, lowest first, and
// the used records ordered by name, then by index. Internal to the store:
// data_store keeps one beside its records, guarded by data_mutex like them,
// and every store and remove keeps it in step before releasing the lock.
//
// What it needs grows with use and nothing is allocated after reset: the free
// records are one bit each, and the name order links the records themselves,
// through one small node per record in a block of zero pages, so that a node
// costs memory only once its record has been used, and a store or remove
// cannot fail for memory while it holds the lock. Every lookup only reads:
// many readers may look up at once while nothing changes the index.
#ifndef QUARN_STORE_TABLE_INDEX_H
#define QUARN_STORE_TABLE_INDEX_H

#include <stdint.h>

#include <array>
#include <memory>
#include <string_view>

#include "store/element.h"
#include "sync/sync.h"

namespace quarn {

// Free records as a tree of bit sets: one bit per record, set while it is
// used, and above them one bit per 64-bit word of the level below, set while
// that word is full. A tree of all zeros has every record free, and the
// lowest free record is found in a few steps per level, O(log n).
class free_records {
 public:
  // Makes count records free; false, leaving no records, when the bit sets
  // cannot be allocated or count is negative or more than they can hold.
  [[nodiscard]] bool reset(int64_t count);
  // Releases the bit sets, leaving no records.
  void release();
  // Makes every record free again, allocating nothing.
  void free_all();
  void take(int64_t index);
  void give_back(int64_t index);
  // The lowest free record, or -1 when there is none.
  int64_t lowest() const;
  // The lowest used record at or after from, or -1 when there is none.
  int64_t next_used(int64_t from) const;

 private:
  // Six levels of 64-bit words hold 2^36 records, more than a table_index.
  static constexpr int max_levels = 6;
  void set(int64_t index, bool used);

  int64_t count_ = 0;
  int level_count_ = 0;  // level 0: one bit per record; the last: one word
  std::unique_ptr<uint64_t[]> words_;
  std::array<uint64_t*, max_levels> levels_{};  // each level's words, in words_
  std::array<int64_t, max_levels> level_words_{};
};

// A name with an index, to search the name order by.
struct name_key {
  std::string_view name;
  int64_t index;
};

class table_index {
 public:
  // The most records an index holds: a record's links in the name order are
  // 32-bit record numbers, and the largest one means no record.
  static constexpr int64_t max_records = UINT32_MAX;

  table_index() = default;
  table_index(const table_index&) = delete;
  table_index& operator=(const table_index&) = delete;
  ~table_index() { release(); }

  // Sets the index up for count free records at elements, whose names it
  // reads from then on. false, leaving an index of no records, when its
  // memory cannot be had or count is negative or beyond max_records.
  [[nodiscard]] bool reset(const data_element* elements, int64_t count);
  // Every record free again, as after reset; allocates nothing.
  void clear();
  // Releases everything, leaving an index of no records; allocates nothing.
  void release();

  // The lowest free record, or -1 when every record is in use.
  int64_t lowest_free() const { return free_.lowest(); }
  // Records that the free record at index is now used, under the name its
  // name field holds; the name must not change until remove. Allocates
  // nothing and cannot fail.
  void add(int64_t index);
  // Records that the used record at index is about to be freed; call it
  // while the record still holds its name.
  void remove(int64_t index);
  // The lowest used record at or after from, or -1 when there is none: from
  // 0 on, one after the other, the used records in table order.
  int64_t next_used(int64_t from) const { return free_.next_used(from); }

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

  // True when the name order keeps the rules that bound its depth (the root
  // black, no red node with a red child, as many black nodes on every path
  // down) and every node names its parent: what the model tests check after
  // each change, as no lookup's answer would show a tree that lost its
  // balance. Reads every used record's node.
  bool is_balanced() const;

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
  // A used record's place in the name order, a red-black tree: no path from
  // the root down is more than twice as long as another, so the tree is at
  // most 2 log n deep whatever the order the names come in. It keeps the
  // length of the record's name, which add measured, so that a search
  // compares names without measuring each one it passes. A free record's
  // node is left as it was.
  struct name_node {
    uint32_t left;
    uint32_t right;
    uint32_t parent;
    bool red;
    uint8_t name_length;
  };
  static_assert(name_field_size <= UINT8_MAX);
  static constexpr uint32_t no_node = UINT32_MAX;

  // The name of a record in the name order.
  std::string_view name_at(uint32_t index) const {
    return std::string_view(elements_[index].name, nodes_[index].name_length);
  }
  // The order of the tree: by name as unsigned bytes, then by index.
  bool before(uint32_t left, const name_key& right) const;
  bool after(uint32_t left, const name_key& right) const;
  // The first used record at or after key in name order, and the first
  // strictly after it; no_node when there is none.
  uint32_t first_from(const name_key& key) const;
  uint32_t first_after(const name_key& key) const;
  uint32_t next(uint32_t index) const;
  bool is_red(uint32_t index) const { return index != no_node && nodes_[index].red; }
  // The black nodes on each path from index down, or -1 when the subtree
  // breaks a rule that is_balanced checks.
  int black_height(uint32_t index) const;
  // Lifts the node at index above its parent, keeping the name order.
  void rotate_up(uint32_t index);
  void replace_child(uint32_t parent, uint32_t child, uint32_t replacement);
  // Puts the subtree at replacement (which may be none) where the one at
  // index was.
  void transplant(uint32_t index, uint32_t replacement);
  // Restores the colours' rules after add linked a red leaf at index.
  void balance_after_add(uint32_t index);
  // Restores them after remove took a black node out above child (which may
  // be none), whose parent is now parent.
  void balance_after_remove(uint32_t child, uint32_t parent);

  void note_change(int64_t index);
  // A clear or reset changes every record at once: it takes a number of its
  // own, and no walk that let the lock go before it can catch up.
  void forget_changes() { forgotten_before_ = ++changes_; }

  const data_element* elements_ = nullptr;
  free_records free_;
  name_node* nodes_ = nullptr;  // one per record, in a block of zero pages
  int64_t node_count_ = 0;
  uint32_t root_ = no_node;

  uint64_t changes_ = 0;
  uint64_t forgotten_before_ = 0;
  std::array<int64_t, recent_change_count> recent_changes_{};
};

template <typename visitor>
void table_index::visit_prefix(std::string_view prefix, const name_key* after,
                               visitor visit) const {
  uint32_t at = after != nullptr ? first_after(*after) : first_from(name_key{prefix, INT64_MIN});
  for (; at != no_node; at = next(at)) {
    const std::string_view name = name_at(at);
    if (!name.starts_with(prefix) || !visit(int64_t{at}, name)) return;
  }
}

}  // namespace quarn

#endif
