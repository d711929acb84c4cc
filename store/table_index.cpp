// The table's index: the free-record tree and the name order of the used
// records. It reads the records' names (store/element.h), maps its nodes
// (store/zeroed_pages.h) and touches nothing else of the store, and takes no
// lock: the store that keeps it holds data_mutex.
#include "store/table_index.h"

#include <string.h>

#include <new>

#include "store/zeroed_pages.h"

namespace quarn {

namespace {

constexpr int bits_per_word = 64;
constexpr uint64_t full_word = ~uint64_t{0};

int64_t words_for(int64_t bits) {
  // Rounds up, so 64 bits need one word and 65 need two; 0 bits need none.
  return (bits + bits_per_word - 1) / bits_per_word;
}

uint64_t bit_of(int64_t index) {
  return uint64_t{1} << (index % bits_per_word);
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

void table_index::transplant(uint32_t index, uint32_t replacement) {
  const uint32_t parent = nodes_[index].parent;
  replace_child(parent, index, replacement);
  if (replacement != no_node) nodes_[replacement].parent = parent;
}

// Entered as a red leaf where the name order puts it.
void table_index::add(int64_t index) {
  note_change(index);
  free_.take(index);
  const auto added = static_cast<uint32_t>(index);
  const name_key key{name_of(elements_[added]), index};
  uint32_t parent = no_node;
  uint32_t* link = &root_;
  while (*link != no_node) {
    parent = *link;
    link = before(parent, key) ? &nodes_[parent].right : &nodes_[parent].left;
  }
  *link = added;
  nodes_[added] = name_node{no_node, no_node, parent, true, static_cast<uint8_t>(key.name.size())};
  balance_after_add(added);
}

// A red node must not have a red parent. While it has, either both the parent
// and its sibling are red and turn black, their parent red, and the check
// moves up two levels; or one or two rotations end it.
void table_index::balance_after_add(uint32_t index) {
  while (is_red(nodes_[index].parent)) {
    uint32_t parent = nodes_[index].parent;
    const uint32_t grandparent = nodes_[parent].parent;  // red is never the root
    const bool on_left = nodes_[grandparent].left == parent;
    const uint32_t uncle = on_left ? nodes_[grandparent].right : nodes_[grandparent].left;
    if (is_red(uncle)) {
      nodes_[parent].red = false;
      nodes_[uncle].red = false;
      nodes_[grandparent].red = true;
      index = grandparent;
      continue;
    }
    if (index == (on_left ? nodes_[parent].right : nodes_[parent].left)) {
      rotate_up(index);
      parent = index;
    }
    nodes_[parent].red = false;
    nodes_[grandparent].red = true;
    rotate_up(parent);
    break;
  }
  nodes_[root_].red = false;
}

// Unlinked as in any search tree, its place taken by its successor when it
// has two children; no name is compared.
void table_index::remove(int64_t index) {
  note_change(index);
  free_.give_back(index);
  const auto removed = static_cast<uint32_t>(index);
  const name_node node = nodes_[removed];
  bool black_taken = !node.red;
  uint32_t child = no_node;
  uint32_t child_parent = node.parent;
  if (node.left == no_node || node.right == no_node) {
    child = node.left == no_node ? node.right : node.left;
    transplant(removed, child);
  } else {
    uint32_t successor = node.right;
    while (nodes_[successor].left != no_node) successor = nodes_[successor].left;
    black_taken = !nodes_[successor].red;
    child = nodes_[successor].right;
    if (nodes_[successor].parent == removed) {
      child_parent = successor;
    } else {
      child_parent = nodes_[successor].parent;
      transplant(successor, child);
      nodes_[successor].right = node.right;
      nodes_[node.right].parent = successor;
    }
    transplant(removed, successor);
    nodes_[successor].left = node.left;
    nodes_[node.left].parent = successor;
    nodes_[successor].red = node.red;
  }
  if (black_taken) balance_after_remove(child, child_parent);
}

// The paths through child lack one black node. While child is black and not
// the root, its sibling's colours decide: a red sibling is rotated up to make
// a black one; a black sibling with two black children turns red and the lack
// moves up to the parent; else one or two rotations end it.
void table_index::balance_after_remove(uint32_t child, uint32_t parent) {
  while (child != root_ && !is_red(child)) {
    const bool on_left = nodes_[parent].left == child;
    uint32_t sibling = on_left ? nodes_[parent].right : nodes_[parent].left;
    if (is_red(sibling)) {
      nodes_[sibling].red = false;
      nodes_[parent].red = true;
      rotate_up(sibling);
      sibling = on_left ? nodes_[parent].right : nodes_[parent].left;
    }
    const uint32_t near = on_left ? nodes_[sibling].left : nodes_[sibling].right;
    uint32_t far = on_left ? nodes_[sibling].right : nodes_[sibling].left;
    if (!is_red(near) && !is_red(far)) {
      nodes_[sibling].red = true;
      child = parent;
      parent = nodes_[child].parent;
      continue;
    }
    if (!is_red(far)) {
      nodes_[near].red = false;
      nodes_[sibling].red = true;
      rotate_up(near);
      far = sibling;
      sibling = near;
    }
    nodes_[sibling].red = nodes_[parent].red;
    nodes_[parent].red = false;
    nodes_[far].red = false;
    rotate_up(sibling);
    child = root_;
  }
  if (child != no_node) nodes_[child].red = false;
}

bool table_index::is_balanced() const {
  if (root_ == no_node) return true;
  return !nodes_[root_].red && nodes_[root_].parent == no_node && black_height(root_) >= 0;
}

int table_index::black_height(uint32_t index) const {
  if (index == no_node) return 0;
  const name_node& node = nodes_[index];
  for (const uint32_t child : {node.left, node.right}) {
    if (child == no_node) continue;
    if (nodes_[child].parent != index || (node.red && nodes_[child].red)) return -1;
  }
  const int left = black_height(node.left);
  if (left < 0 || left != black_height(node.right)) return -1;
  return left + (node.red ? 0 : 1);
}

int64_t table_index::first_named(std::string_view name) const {
  const uint32_t found = first_from(name_key{name, INT64_MIN});
  if (found == no_node || name_at(found) != name) return no_element;
  return found;
}

}  // namespace quarn
