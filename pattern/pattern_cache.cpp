// The per-thread cache of compiled patterns: its entries in no order, found
// by a hash of their text, and a counter of uses that tells which one was
// used least lately. Touches only the cache it is called on and the patterns
// it compiles and keeps; it takes no lock.
#include <string.h>

#include <algorithm>
#include <functional>
#include <new>

#include "pattern/pattern.h"

namespace quarn {

namespace {

// The text of a pattern as compiled_pattern reads it: a longer one is refused
// as too long whatever follows.
std::string_view text_of(const char* pattern) {
  return std::string_view(pattern, strnlen(pattern, longest_pattern + 1));
}

size_t hash_of(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}

constexpr size_t not_kept = static_cast<size_t>(-1);

}  // namespace

size_t pattern_cache::find(std::string_view text, size_t hash) const {
  for (size_t index = 0; index < entries_.size(); ++index) {
    if (entries_[index].hash == hash && entries_[index].text == text) return index;
  }
  return not_kept;
}

// The last entry takes the place of the one that leaves.
void pattern_cache::drop_least_used() {
  const auto least = std::min_element(
      entries_.begin(), entries_.end(),
      [](const entry& left, const entry& right) { return left.last_used < right.last_used; });
  bytes_ -= least->bytes;
  std::iter_swap(least, entries_.end() - 1);
  entries_.pop_back();
}

const compiled_pattern& pattern_cache::compiled(const char* pattern) {
  const std::string_view text = text_of(pattern);
  const size_t hash = hash_of(text);
  const size_t kept = find(text, hash);
  if (kept != not_kept) {
    entries_[kept].last_used = ++uses_;
    return *entries_[kept].pattern;
  }
  try {
    auto made = std::make_unique<compiled_pattern>(pattern);
    const size_t bytes = sizeof(entry) + text.size() + made->held_bytes();
    if (bytes > byte_limit_ || entry_limit_ == 0 || made->ran_out_of_memory()) {
      unkept_ = std::move(made);
      return *unkept_;
    }
    while (!entries_.empty() && (entries_.size() >= entry_limit_ || bytes_ + bytes > byte_limit_)) {
      drop_least_used();
    }
    entries_.push_back(entry{hash, std::string(text), std::move(made), bytes, ++uses_});
    bytes_ += bytes;
    return *entries_.back().pattern;
  } catch (const std::bad_alloc&) {
    return refused_;
  }
}

bool pattern_cache::holds(const char* pattern) const {
  const std::string_view text = text_of(pattern);
  return find(text, hash_of(text)) != not_kept;
}

}  // namespace quarn
