// The table's index: the free-record tree and the name order of the used
// records. It reads the records' names (store/element.h), maps its nodes
// (store/zeroed_pages.h) and touches nothing else of the store, and takes no
// lock: the store that keeps it holds data_mutex.
#include "store/table_index.h"

#include <string.h>

#include <chrono>
#include <new>

#include "store/zeroed_pages.h"

namespace quarn {

namespace {

constexpr int bits_per_word = 64;
constexpr uint64_t full_word = ~uint64_t{0};

int64_t words_for(int64_t bits) {
  return (bits + bits_per_word - 1) / bits_per_word;
}

uint64_t bit_of(int64_t index) {
  return uint64_t{1} << (index % bits_per_word);
}

// A 64-bit mix in which every input bit moves about half the output bits.
uint64_t mixed(uint64_t value) {
  value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9;
  value = (value ^ (value >> 27)) * 0x94d049bb133111eb;
  return value ^ (value >> 31);
}

}  // namespace

bool free_records::reset(int64_t count) {
  release();
  if (count < 0) return false;
  std::array<int64_t, max_levels> words{};
  int levels = 0;
  int64_t total = 0;
  int64_t bits = count;
  do {
    if (levels == max_levels) return false;
    words[static_cast<size_t>(levels++)] = words_for(bits);
    total += words_for(bits);
    bits = words_for(bits);
  } while (bits > 1);
  words_.reset(new (std::nothrow) uint64_t[static_cast<size_t>(total)]());
  if (words_ == nullptr) return false;
  uint64_t* start = words_.get();
  for (size_t level = 0; level < static_cast<size_t>(levels); ++level) {
    levels_[level] = start;
    level_words_[level] = words[level];
    start += words[level];
  }
  level_count_ = levels;
  count_ = count;
  return true;
}

void free_records::release() {
  words_.reset();
  levels_ = {};
  level_words_ = {};
  level_count_ = 0;
  count_ = 0;
}

void free_records::free_all() {
  for (size_t level = 0; level < static_cast<size_t>(level_count_); ++level) {
    memset(levels_[level], 0, static_cast<size_t>(level_words_[level]) * sizeof(uint64_t));
  }
}

void free_records::take(int64_t index) {
  set(index, true);
}

void free_records::give_back(int64_t index) {
  set(index, false);
}

// Sets or clears the record's bit and, level by level, the bit of each word
// above that tells whether the word below is full; stops where nothing
// changes.
void free_records::set(int64_t index, bool used) {
  for (size_t level = 0; level < static_cast<size_t>(level_count_); ++level) {
    uint64_t& word = levels_[level][index / bits_per_word];
    const bool was_full = word == full_word;
    if (used) {
      word |= bit_of(index);
    } else {
      word &= ~bit_of(index);
    }
    if ((word == full_word) == was_full) return;
    used = word == full_word;
    index /= bits_per_word;
  }
}

// Follows the lowest clear bit down from the top. The bits past the last
// record, and past the last word of a level, are clear as if free: reaching
// one means that every record before it is used.
int64_t free_records::lowest() const {
  int64_t index = 0;
  for (size_t level = static_cast<size_t>(level_count_); level-- > 0;) {
    if (index >= level_words_[level]) return no_element;
    const uint64_t word = levels_[level][index];
    if (word == full_word) return no_element;
    index = index * bits_per_word + __builtin_ctzll(~word);
  }
  return level_count_ > 0 && index < count_ ? index : no_element;
}

// Reads only the words of level 0 from from's on, so that a walk over every
// used record reads each word once.
int64_t free_records::next_used(int64_t from) const {
  if (level_count_ == 0 || from < 0 || from >= count_) return no_element;
  int64_t word = from / bits_per_word;
  uint64_t bits = levels_[0][word] & (full_word << (from % bits_per_word));
  while (bits == 0) {
    if (++word == level_words_[0]) return no_element;
    bits = levels_[0][word];
  }
  return word * bits_per_word + __builtin_ctzll(bits);
}

bool table_index::reset(const data_element* elements, int64_t count) {
  release();
  if (count < 0 || count > max_records) return false;
  const size_t node_bytes = static_cast<size_t>(count) * sizeof(name_node);
  void* block = map_zeroed_pages(node_bytes);
  if (block == nullptr) return false;
  if (!free_.reset(count)) {
    unmap_zeroed_pages(block, node_bytes);
    return false;
  }
  nodes_ = static_cast<name_node*>(block);
  node_count_ = count;
  elements_ = elements;
  // Drawn anew for each table, so that no client can choose names that
  // follow the priorities and make the tree deep.
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  seed_ = mixed(static_cast<uint64_t>(now) ^ reinterpret_cast<uintptr_t>(this));
  return true;
}

void table_index::release() {
  forget_changes();
  root_ = no_node;
  unmap_zeroed_pages(nodes_, static_cast<size_t>(node_count_) * sizeof(name_node));
  nodes_ = nullptr;
  node_count_ = 0;
  elements_ = nullptr;
  free_.release();
}

void table_index::clear() {
  forget_changes();
  root_ = no_node;
  free_.free_all();
}

void table_index::note_change(int64_t index) {
  recent_changes_[changes_ % recent_change_count] = index;
  ++changes_;
}

uint64_t table_index::priority(uint32_t index) const {
  return mixed((uint64_t{index} + seed_) * 0x9e3779b97f4a7c15);
}

// std::string_view compares its bytes as unsigned chars.
bool table_index::before(uint32_t left, const name_key& right) const {
  const int order = name_at(left).compare(right.name);
  return order < 0 || (order == 0 && int64_t{left} < right.index);
}

bool table_index::after(uint32_t left, const name_key& right) const {
  const int order = name_at(left).compare(right.name);
  return order > 0 || (order == 0 && int64_t{left} > right.index);
}

uint32_t table_index::first_from(const name_key& key) const {
  uint32_t found = no_node;
  for (uint32_t at = root_; at != no_node;) {
    if (before(at, key)) {
      at = nodes_[at].right;
    } else {
      found = at;
      at = nodes_[at].left;
    }
  }
  return found;
}

uint32_t table_index::first_after(const name_key& key) const {
  uint32_t found = no_node;
  for (uint32_t at = root_; at != no_node;) {
    if (after(at, key)) {
      found = at;
      at = nodes_[at].left;
    } else {
      at = nodes_[at].right;
    }
  }
  return found;
}

// The leftmost node of the right subtree, or else the nearest ancestor that
// the node is left of.
uint32_t table_index::next(uint32_t index) const {
  uint32_t at = nodes_[index].right;
  if (at != no_node) {
    while (nodes_[at].left != no_node) at = nodes_[at].left;
    return at;
  }
  at = index;
  uint32_t parent = nodes_[at].parent;
  while (parent != no_node && nodes_[parent].right == at) {
    at = parent;
    parent = nodes_[at].parent;
  }
  return parent;
}

void table_index::replace_child(uint32_t parent, uint32_t child, uint32_t replacement) {
  if (parent == no_node) {
    root_ = replacement;
  } else if (nodes_[parent].left == child) {
    nodes_[parent].left = replacement;
  } else {
    nodes_[parent].right = replacement;
  }
}

void table_index::rotate_up(uint32_t index) {
  name_node& node = nodes_[index];
  const uint32_t parent = node.parent;
  name_node& above = nodes_[parent];
  const uint32_t grandparent = above.parent;
  if (above.left == index) {
    above.left = node.right;
    if (node.right != no_node) nodes_[node.right].parent = parent;
    node.right = parent;
  } else {
    above.right = node.left;
    if (node.left != no_node) nodes_[node.left].parent = parent;
    node.left = parent;
  }
  above.parent = index;
  node.parent = grandparent;
  replace_child(grandparent, parent, index);
}

// Entered as a leaf where the name order puts it, then lifted while its
// priority is above its parent's.
void table_index::add(int64_t index) {
  note_change(index);
  free_.take(index);
  const auto added = static_cast<uint32_t>(index);
  const name_key key{name_at(added), index};
  uint32_t parent = no_node;
  uint32_t* link = &root_;
  while (*link != no_node) {
    parent = *link;
    link = before(parent, key) ? &nodes_[parent].right : &nodes_[parent].left;
  }
  *link = added;
  nodes_[added] = name_node{no_node, no_node, parent};
  while (nodes_[added].parent != no_node && priority(added) > priority(nodes_[added].parent)) {
    rotate_up(added);
  }
}

// Sunk, by lifting its child of higher priority above it, until it is a leaf,
// then cut off; no name is compared.
void table_index::remove(int64_t index) {
  note_change(index);
  free_.give_back(index);
  const auto removed = static_cast<uint32_t>(index);
  for (;;) {
    const name_node& node = nodes_[removed];
    if (node.left == no_node && node.right == no_node) break;
    if (node.left == no_node || node.right == no_node) {
      rotate_up(node.left == no_node ? node.right : node.left);
    } else {
      rotate_up(priority(node.left) > priority(node.right) ? node.left : node.right);
    }
  }
  replace_child(nodes_[removed].parent, removed, no_node);
}

int64_t table_index::first_named(std::string_view name) const {
  const uint32_t found = first_from(name_key{name, INT64_MIN});
  if (found == no_node || name_at(found) != name) return no_element;
  return found;
}

}  // namespace quarn
