// The string utilities. Written in C so that every definition has C linkage
// without annotations and the libraries need no C++ runtime.
#include "util/string.h"

#include <stdlib.h>

enum { text_limit = 512 };

static const int16_t not_found = -1;
static const char tab = '\t';
static const char blank = ' ';
static const char comma = ',';
static const char at_sign = '@';
// Results of strip_end_commas.
static const int16_t begins_with_at_sign = 0;
static const int16_t end_checked = 1;
// The comma, the blank and the last character that strip_end_commas removes.
static const int64_t stripped_tail = 3;

int64_t strlen_safe(const char* text, int limit) {
  if (text[0] == '\0') return 0;
  for (int64_t k = 0; k < limit; ++k) {
    if (text[k + 1] == '\0') return k + 1;
  }
  return 0;
}

static int64_t text_length(const char* text) {
  return strlen_safe(text, text_limit);
}

static int is_over_limit(const char* text) {
  return text[0] != '\0' && text_length(text) == 0;
}

static unsigned char compared_byte(char byte, uint8_t case_sensitive) {
  unsigned char value = (unsigned char)byte;
  if (case_sensitive || value < 'a' || value > 'z') return value;
  return (unsigned char)(value - ('a' - 'A'));
}

// Compares search[0..count-1] with text[position..position+count-1].
static int matches_at(const char* text, const char* search, int64_t position, int64_t count,
                      uint8_t case_sensitive) {
  for (int64_t i = 0; i < count; ++i) {
    if (compared_byte(text[position + i], case_sensitive) !=
        compared_byte(search[i], case_sensitive)) {
      return 0;
    }
  }
  return 1;
}

int16_t searchstr(const char* text, const char* search, int16_t start, int16_t end,
                  uint8_t case_sensitive) {
  if (is_over_limit(text) || is_over_limit(search)) return not_found;
  const int64_t length = text_length(text);
  const int64_t search_length = text_length(search);
  // The empty search text is compared by its terminating NUL.
  const int64_t compared = search_length > 1 ? search_length : 1;
  const int64_t first = (start >= 0 && start < length) ? start : 0;
  const int64_t last = (end == 0 || end >= length) ? length - 1 : end;
  const int64_t final_candidate = first > last ? first : last;
  for (int64_t p = first; p <= final_candidate; ++p) {
    // Candidates only move right, so once a match would pass the last
    // position, no later candidate fits either.
    if (compared > 1 && p + compared - 1 > last) return not_found;
    if (matches_at(text, search, p, compared, case_sensitive)) return (int16_t)p;
  }
  return not_found;
}

void convtabs(char* text) {
  const int64_t length = text_length(text);
  for (int64_t i = 0; i < length; ++i) {
    if (text[i] == tab) text[i] = blank;
  }
}

int16_t strip_end_commas(char* text) {
  if (text[0] == at_sign) return begins_with_at_sign;
  const int64_t length = text_length(text);
  if (length < stripped_tail) return end_checked;
  char* tail = text + length - stripped_tail;
  if (tail[0] == comma && tail[1] == blank) tail[0] = '\0';
  return end_checked;
}

const char* get_home(void) {
  return getenv("HOME");
}
