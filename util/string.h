// Small string utilities with C linkage, callable from C and C++.
//
// The text functions work on NUL-terminated texts of 8-bit bytes and share one
// text limit of 512 characters: a text is measured with strlen_safe and limit
// 512, so a text of more than 512 characters counts as length 0, and no
// function reads more than the first 513 bytes of a text. Bytes are compared as
// unsigned values; no character set is assumed.
//
// No function allocates, keeps state between calls, prints or reports an
// error, and any of them may run on any thread. convtabs and strip_end_commas
// change only the text they are given; the caller keeps other threads away
// from that text while they run.
//
// The transport (net/net.h) declares a strlen_safe of its own with the same
// rule, quarn::strlen_safe with C++ linkage; this one is the global
// ::strlen_safe under its plain C name. One program links both, and a C++ unit
// may include both headers: inside namespace quarn an unqualified strlen_safe
// names the transport's, so such a unit writes ::strlen_safe for this one.
#ifndef QUARN_UTIL_STRING_H
#define QUARN_UTIL_STRING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The length of text when it is 1 to limit characters, else 0: the empty
// text, a text longer than limit and any limit of 0 or below give 0. Reads at
// most text[0..limit] (only text[0] when limit is 0 or below).
int64_t strlen_safe(const char* text, int limit);

// Looks for search in text and returns the position of the first match, or -1.
//
// With T the length of text, the first position is start when 0 <= start < T,
// else 0. The last position is end, except that an end of 0 and an end at or
// beyond T (text positions that do not exist) both stand for T - 1. The
// candidates are the first position and every following one up to the last;
// when the first position is not below the last, it is the only candidate.
//
// A candidate p matches when search[0..S-1] equals text[p..p+S-1], S being the
// length of search. A match lies wholly within the first and last positions:
// a candidate at which a search text of two or more characters would run past
// the last position fails, so nothing beyond text[last] is read. A search
// text of one character, or the empty one, is compared with text[p] alone,
// its terminating NUL included; so the empty search text is found at 0 in the
// empty text and nowhere in a non-empty one.
//
// With case_sensitive 0 the ASCII letters 'a' to 'z' compare equal to 'A' to
// 'Z'; every other byte, those above 0x7F included, compares only with itself.
// With a nonzero case_sensitive every byte compares only with itself.
//
// A text or search text of more than 512 characters is found nowhere and
// contains nothing: the result is -1, after reading at most 513 bytes of each.
int16_t searchstr(const char* text, const char* search, int16_t start, int16_t end,
                  uint8_t case_sensitive);

// Turns every tab of text into one blank, in place; no other byte changes. A
// text of more than 512 characters stays unchanged.
void convtabs(char* text);

// When text begins with '@', returns 0 and leaves it unchanged. Otherwise,
// when the text ends in a comma, a blank and one more character, cuts it
// before that comma (the text becomes 3 characters shorter), and returns 1
// whether or not the text was cut. A text of fewer than 3 characters or of
// more than 512 stays unchanged (result 1); no byte outside the text is read
// or written.
int16_t strip_end_commas(char* text);

// The value of the environment variable HOME as the process environment holds
// it (not a copy), or NULL when HOME is not set. The caller neither changes
// nor frees it; it stays valid until the environment is next changed.
const char* get_home(void);

#ifdef __cplusplus
}
#endif

#endif
