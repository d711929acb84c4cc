// The per-thread cache of compiled patterns: a short list searched from the
// most lately used, which for a few entries costs less than hashing the text.
// Touches only the cache it is called on and the patterns it compiles and
// keeps; it takes no lock.
#include <string.h>

#include <algorithm>
#include <new>

#include "pattern/pattern.h"

namespace quarn {

namespace {

// The text of a pattern as compiled_pattern reads it: a longer one is refused
// as too long whatever follows.
std::string_view text_of(const char* pattern) {
  return std::string_view(pattern, strnlen(pattern, longest_pattern + 1));
}

}  // namespace

const compiled_pattern& pattern_cache::compiled(const char* pattern) {
  const std::string_view text = text_of(pattern);
  const auto kept = std::find_if(entries_.begin(), entries_.end(),
                                 [text](const entry& kept) { return kept.text == text; });
  if (kept != entries_.end()) {
    std::rotate(entries_.begin(), kept, kept + 1);
    return *entries_.front().pattern;
  }
  try {
    auto made = std::make_unique<compiled_pattern>(pattern);
    const size_t bytes = sizeof(entry) + text.size() + made->held_bytes();
    if (bytes > byte_limit_ || entry_limit_ == 0 || made->ran_out_of_memory()) {
      unkept_ = std::move(made);
      return *unkept_;
    }
    while (!entries_.empty() && (entries_.size() >= entry_limit_ || bytes_ + bytes > byte_limit_)) {
      bytes_ -= entries_.back().bytes;
      entries_.pop_back();
    }
    entries_.insert(entries_.begin(), entry{std::string(text), std::move(made), bytes});
    bytes_ += bytes;
    return *entries_.front().pattern;
  } catch (const std::bad_alloc&) {
    return refused_;
  }
}

bool pattern_cache::holds(const char* pattern) const {
  const std::string_view text = text_of(pattern);
  return std::any_of(entries_.begin(), entries_.end(),
                     [text](const entry& kept) { return kept.text == text; });
}

}  // namespace quarn
