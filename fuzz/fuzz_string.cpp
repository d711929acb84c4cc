// Runs one string utility per input on texts placed against a page that
// cannot be read or written: either ending with the last byte before such a
// page, or beginning with the first byte after one. Only the bytes a function
// may read are placed there, so a text over the limit is its first 513 bytes
// with no NUL after them, and strlen_safe gets limit + 1 bytes; any access
// beyond them faults.
//
// Each result, and each text a function changes in place, is compared with a
// plain model of the function's documented rule, and the bytes around the
// text must keep their filler: a write outside the text traps.
//
// Input: the function, the placement, the numeric arguments, then the texts,
// as FuzzedDataProvider reads them. A text is a string, a run of one
// repeated byte (to reach the limit cheaply) and another string.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fuzz/support.h"
#include "util/string.h"

namespace quarn {

namespace {

constexpr int utility_text_limit = 512;
constexpr size_t text_readable = utility_text_limit + 1;  // what a 512-limit function may read
constexpr size_t max_piece_length = 600;
constexpr int max_run_length = 600;
constexpr int lowest_limit = -3;
constexpr int highest_limit = 1100;
constexpr unsigned char filler = 0xa5;

// Two pages of readable bytes with an inaccessible page on either side.
class guarded_area {
 public:
  guarded_area() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mapping =
        mmap(nullptr, 4 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    require(mapping != MAP_FAILED);
    char* base = static_cast<char*>(mapping);
    require(mprotect(base, page_, PROT_NONE) == 0);
    require(mprotect(base + 3 * page_, page_, PROT_NONE) == 0);
    begin_ = base + page_;
  }

  // Copies bytes so that they end at the upper guard (at_end) or begin at the
  // lower one, fills the rest with filler and returns the first byte.
  char* place(const std::string& bytes, bool at_end) {
    require(bytes.size() <= size());
    memset(begin_, filler, size());
    placed_ = at_end ? begin_ + size() - bytes.size() : begin_;
    placed_size_ = bytes.size();
    memcpy(placed_, bytes.data(), bytes.size());
    return placed_;
  }

  std::string placed_bytes() const { return std::string(placed_, placed_size_); }

  // True when every byte outside the placed ones still holds the filler.
  bool surroundings_kept() const {
    for (const char* p = begin_; p < begin_ + size(); ++p) {
      if (p >= placed_ && p < placed_ + placed_size_) continue;
      if (static_cast<unsigned char>(*p) != filler) return false;
    }
    return true;
  }

 private:
  size_t size() const { return 2 * page_; }

  size_t page_;
  char* begin_;
  char* placed_ = nullptr;
  size_t placed_size_ = 0;
};

// The bytes of text that a function reading at most readable bytes may see:
// up to and with the first NUL, else the first readable bytes unterminated.
std::string readable_part(const std::string& text, size_t readable) {
  const size_t nul = text.find('\0');
  if (nul != std::string::npos && nul < readable) return text.substr(0, nul + 1);
  if (text.size() >= readable) return text.substr(0, readable);
  return text + '\0';
}

// The models read only the bytes given, as the functions may.
int64_t model_strlen_safe(const std::string& bytes, int limit) {
  if (bytes[0] == '\0') return 0;
  for (int64_t k = 0; k < limit; ++k) {
    if (bytes[k + 1] == '\0') return k + 1;
  }
  return 0;
}

// Length by the 512 limit, or -1 for a text over the limit.
int64_t model_length(const std::string& bytes) {
  const size_t nul = bytes.find('\0');
  if (nul == std::string::npos || nul > utility_text_limit) return -1;
  return static_cast<int64_t>(nul);
}

unsigned char folded(char byte, bool case_sensitive) {
  const unsigned char value = static_cast<unsigned char>(byte);
  if (!case_sensitive && value >= 'a' && value <= 'z') return value - ('a' - 'A');
  return value;
}

int16_t model_searchstr(const std::string& text, const std::string& search, int16_t start,
                        int16_t end, bool case_sensitive) {
  const int64_t length = model_length(text);
  const int64_t search_length = model_length(search);
  if (length < 0 || search_length < 0) return -1;
  const int64_t first = start >= 0 && start < length ? start : 0;
  const int64_t last = end != 0 && end < length ? end : length - 1;
  const int64_t compared = search_length > 1 ? search_length : 1;
  for (int64_t p = first; p == first || p <= last; ++p) {
    if (compared > 1 && p + compared - 1 > last) continue;
    bool equal = true;
    for (int64_t i = 0; i < compared && equal; ++i) {
      equal = folded(text[p + i], case_sensitive) == folded(search[i], case_sensitive);
    }
    if (equal) return static_cast<int16_t>(p);
  }
  return -1;
}

std::string model_convtabs(std::string bytes) {
  const int64_t length = model_length(bytes);
  for (int64_t i = 0; i < length; ++i) {
    if (bytes[i] == '\t') bytes[i] = ' ';
  }
  return bytes;
}

int16_t model_strip_end_commas(std::string& bytes) {
  if (bytes[0] == '@') return 0;
  const int64_t length = model_length(bytes);
  if (length >= 3 && bytes[length - 3] == ',' && bytes[length - 2] == ' ') bytes[length - 3] = '\0';
  return 1;
}

class string_case {
 public:
  explicit string_case(FuzzedDataProvider& input) : input_(input) {}

  void run() {
    switch (input_.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        return check_strlen_safe();
      case 1:
        return check_searchstr();
      case 2:
        return check_convtabs();
      case 3:
        return check_strip_end_commas();
      default:
        return check_get_home();
    }
  }

 private:
  std::string next_text() {
    std::string text = input_.ConsumeRandomLengthString(max_piece_length);
    const int run = input_.ConsumeIntegralInRange<int>(0, max_run_length);
    text.append(static_cast<size_t>(run), input_.ConsumeIntegral<char>());
    return text + input_.ConsumeRandomLengthString(max_piece_length);
  }

  char* place(guarded_area& area, const std::string& bytes) {
    return area.place(bytes, input_.ConsumeBool());
  }

  void check_strlen_safe() {
    const int limit = input_.ConsumeIntegralInRange<int>(lowest_limit, highest_limit);
    const std::string bytes = readable_part(next_text(), limit > 0 ? limit + 1 : 1);
    const char* text = place(first_, bytes);
    require(strlen_safe(text, limit) == model_strlen_safe(bytes, limit));
  }

  void check_searchstr() {
    const int16_t start = input_.ConsumeIntegral<int16_t>();
    const int16_t end = input_.ConsumeIntegral<int16_t>();
    const uint8_t case_sensitive = input_.ConsumeIntegral<uint8_t>();
    const std::string text_bytes = readable_part(next_text(), text_readable);
    const std::string search_bytes = readable_part(next_text(), text_readable);
    const char* text = place(first_, text_bytes);
    const char* search = place(second_, search_bytes);
    require(searchstr(text, search, start, end, case_sensitive) ==
            model_searchstr(text_bytes, search_bytes, start, end, case_sensitive != 0));
  }

  void check_convtabs() {
    const std::string bytes = readable_part(next_text(), text_readable);
    char* text = place(first_, bytes);
    convtabs(text);
    require(first_.placed_bytes() == model_convtabs(bytes));
    require(first_.surroundings_kept());
  }

  void check_strip_end_commas() {
    std::string bytes = readable_part(next_text(), text_readable);
    char* text = place(first_, bytes);
    const int16_t result = strip_end_commas(text);
    require(result == model_strip_end_commas(bytes));
    require(first_.placed_bytes() == bytes);
    require(first_.surroundings_kept());
  }

  // With HOME as it is, or unset for the call; it is put back afterwards.
  void check_get_home() {
    const char* home = getenv("HOME");
    const std::string saved = home != nullptr ? home : "";
    const bool unset = input_.ConsumeBool();
    if (unset) require(unsetenv("HOME") == 0);
    require(get_home() == getenv("HOME"));
    if (unset && home != nullptr) require(setenv("HOME", saved.c_str(), 1) == 0);
  }

  FuzzedDataProvider& input_;
  static guarded_area first_;
  static guarded_area second_;
};

guarded_area string_case::first_;
guarded_area string_case::second_;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  string_case(input).run();
  return 0;
}

}  // namespace quarn
