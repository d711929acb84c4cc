// Recognises the first lines of an HTTP request, which a web page can make a
// browser send to a server on the user's own machine.
#include <string_view>

#include "protocol/protocol.h"

namespace quarn {

namespace {

constexpr std::string_view token_punctuation = "!#$%&'*+-.^_`|~";
constexpr std::string_view host_field = "host:";
constexpr std::string_view http_versions[] = {"HTTP/1.0", "HTTP/1.1"};

// ASCII alone: the console's locale must not change what is refused.
bool is_token_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         token_punctuation.find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    if (!is_token_character(c)) {
      return false;
    }
  }
  return true;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_host_field(std::string_view line) {
  if (line.size() < host_field.size()) {
    return false;
  }
  for (size_t at = 0; at < host_field.size(); ++at) {
    if (ascii_lower(line[at]) != host_field[at]) {
      return false;
    }
  }
  return true;
}

bool is_http_version(std::string_view text) {
  for (std::string_view version : http_versions) {
    if (text == version) {
      return true;
    }
  }
  return false;
}

// method, one blank, a target without blanks, one blank, the version.
bool is_request_line(std::string_view line) {
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  const size_t method_end = line.find(' ');
  if (method_end == std::string_view::npos || !is_token(line.substr(0, method_end))) {
    return false;
  }
  const std::string_view rest = line.substr(method_end + 1);
  const size_t target_end = rest.find(' ');
  return target_end != std::string_view::npos && target_end != 0 &&
         is_http_version(rest.substr(target_end + 1));
}

}  // namespace

bool is_http_line(const char* line) {
  const std::string_view text(line);
  return is_request_line(text) || is_host_field(text);
}

}  // namespace quarn
