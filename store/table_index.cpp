// The table's index: the free-record tree and the name order of the used
// records. It reads the records' names (store/element.h) and nothing else of
// the store, and takes no lock: the store that keeps it holds data_mutex.
#include "store/table_index.h"

#include <algorithm>

namespace quarn {

namespace {

constexpr int bits_per_word = 64;

int64_t words_for(int64_t bits) {
  return (bits + bits_per_word - 1) / bits_per_word;
}

uint64_t bit_of(int64_t index) {
  return uint64_t{1} << (index % bits_per_word);
}

}  // namespace

void free_records::reset(int64_t count) {
  levels_.clear();
  count_ = count;
  int64_t bits = count;
  do {
    levels_.emplace_back(static_cast<size_t>(words_for(bits)), 0);
    bits = words_for(bits);
  } while (bits > 1);
  free_all();
}

void free_records::release() {
  levels_.clear();
  count_ = 0;
}

void free_records::free_all() {
  for (std::vector<uint64_t>& level : levels_) std::fill(level.begin(), level.end(), 0);
  for (int64_t index = 0; index < count_; ++index) set(index, true);
}

void free_records::take(int64_t index) {
  set(index, false);
}

void free_records::give_back(int64_t index) {
  set(index, true);
}

// Sets the record's bit and, level by level, the bit of each word above that
// tells whether the word below has any bit set; stops where nothing changes.
void free_records::set(int64_t index, bool is_free) {
  for (std::vector<uint64_t>& level : levels_) {
    uint64_t& word = level[static_cast<size_t>(index / bits_per_word)];
    const bool had_any = word != 0;
    if (is_free) {
      word |= bit_of(index);
    } else {
      word &= ~bit_of(index);
    }
    if ((word != 0) == had_any) return;
    is_free = word != 0;
    index /= bits_per_word;
  }
}

int64_t free_records::lowest() const {
  if (count_ == 0 || levels_.back()[0] == 0) return no_element;
  int64_t index = 0;
  for (size_t level = levels_.size(); level-- > 0;) {
    const uint64_t word = levels_[level][static_cast<size_t>(index)];
    index = index * bits_per_word + __builtin_ctzll(word);
  }
  return index;
}

std::string_view name_order::name_at(int64_t index) const {
  return name_of(elements_[index]);
}

// std::string_view compares its bytes as unsigned chars.
bool name_order::operator()(int64_t left, int64_t right) const {
  const int order = name_at(left).compare(name_at(right));
  return order < 0 || (order == 0 && left < right);
}

bool name_order::operator()(int64_t left, const name_key& right) const {
  const int order = name_at(left).compare(right.name);
  return order < 0 || (order == 0 && left < right.index);
}

bool name_order::operator()(const name_key& left, int64_t right) const {
  const int order = left.name.compare(name_at(right));
  return order < 0 || (order == 0 && left.index < right);
}

void table_index::reset(const data_element* elements, int64_t count) {
  forget_changes();
  names_ = name_set(name_order(elements));
  spare_nodes_.clear();
  spare_nodes_.reserve(static_cast<size_t>(count));
  // The nodes are made in a set of plain indexes, whose nodes are of the same
  // type as the name order's.
  std::set<int64_t> maker;
  for (int64_t index = 0; index < count; ++index) {
    maker.insert(maker.end(), index);
    spare_nodes_.push_back(maker.extract(maker.begin()));
  }
  free_.reset(count);
}

void table_index::release() {
  forget_changes();
  names_.clear();
  spare_nodes_.clear();
  free_.release();
}

void table_index::clear() {
  forget_changes();
  while (!names_.empty()) spare_nodes_.push_back(names_.extract(names_.begin()));
  free_.free_all();
}

void table_index::note_change(int64_t index) {
  recent_changes_[changes_ % recent_change_count] = index;
  ++changes_;
}

void table_index::add(int64_t index) {
  note_change(index);
  name_set::node_type node = std::move(spare_nodes_.back());
  spare_nodes_.pop_back();
  node.value() = index;
  names_.insert(std::move(node));
  free_.take(index);
}

void table_index::remove(int64_t index) {
  note_change(index);
  spare_nodes_.push_back(names_.extract(index));
  free_.give_back(index);
}

int64_t table_index::first_named(std::string_view name) const {
  const auto it = names_.lower_bound(name_key{name, INT64_MIN});
  if (it == names_.end() || names_.key_comp().name_at(*it) != name) return no_element;
  return *it;
}

}  // namespace quarn
