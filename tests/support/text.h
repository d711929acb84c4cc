// Texts that tests build: lines as a client sends them, repeated parts.
#ifndef QUARN_TESTS_SUPPORT_TEXT_H
#define QUARN_TESTS_SUPPORT_TEXT_H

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

}  // namespace quarn

#endif
