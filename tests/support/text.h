// Texts that tests build: lines as a client sends them, repeated parts.
#ifndef QUARN_TESTS_SUPPORT_TEXT_H
#define QUARN_TESTS_SUPPORT_TEXT_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// Joins lines, each followed by a newline, as a client sends them.
inline std::string lines(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) {
    joined += text;
    joined += '\n';
  }
  return joined;
}

// text, times over, in one string.
inline std::string repeated(std::string_view text, int times) {
  std::string joined;
  for (int time = 0; time < times; ++time) {
    joined += text;
  }
  return joined;
}

// prefix followed by number in decimal. (Built by appending: g++ 12 warns
// falsely about a literal added to a temporary string.)
inline std::string numbered(const std::string& prefix, int64_t number) {
  std::string text = prefix;
  text += std::to_string(number);
  return text;
}

}  // namespace quarn

#endif
