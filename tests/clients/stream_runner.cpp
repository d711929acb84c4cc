// Plays a command stream (tests/clients/command_stream.py) through the C++
// client library against the server at HOST PORT, over one connection, and
// prints one line per command, as every client's stream runner does:
//
//   ok | refused | none | int <decimal> | double nan
//   | double <16 hex digits of the IEEE-754 bits> | text <hex of the bytes>
//   | info <hex of the name's bytes> <kind>
//
//   stream_runner HOST PORT < stream
//
// Each stream line is one flat JSON object whose values are strings. A line
// that is not one, a value that is no number of its kind, a refused argument
// or a failed connection ends the program with status 1 and a line on
// standard error. Touches only its connection and the standard streams.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "client/client.h"

namespace quarn {

namespace {

using json_object = std::map<std::string, std::string, std::less<>>;

// Appends code point as UTF-8.
void append_utf8(std::string& out, uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// Reads four hex digits at text[at]; false when they are not there.
bool read_hex4(std::string_view text, size_t at, uint32_t& value) {
  if (at + 4 > text.size()) return false;
  const char* begin = text.data() + at;
  auto [end, error] = std::from_chars(begin, begin + 4, value, 16);
  return error == std::errc() && end == begin + 4;
}

// Reads the JSON string that opens at text[at] (its quote) into out and
// moves at past its closing quote. A \u escape of a surrogate pair gives one
// code point.
bool read_string(std::string_view text, size_t& at, std::string& out) {
  if (at >= text.size() || text[at] != '"') return false;
  static constexpr std::string_view plain_escapes = "\"\\/bfnrt";
  static constexpr std::string_view escaped_bytes = "\"\\/\b\f\n\r\t";
  for (++at; at < text.size(); ++at) {
    char c = text[at];
    if (c == '"') {
      ++at;
      return true;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++at >= text.size()) return false;
    if (size_t which = plain_escapes.find(text[at]); which != std::string_view::npos) {
      out += escaped_bytes[which];
      continue;
    }
    uint32_t unit = 0;
    if (text[at] != 'u' || !read_hex4(text, at + 1, unit)) return false;
    at += 4;
    uint32_t low = 0;
    if (unit >= 0xD800 && unit < 0xDC00 && text.substr(at + 1, 2) == "\\u" &&
        read_hex4(text, at + 3, low) && low >= 0xDC00 && low < 0xE000) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      at += 6;
    }
    append_utf8(out, unit);
  }
  return false;
}

void skip_blanks(std::string_view text, size_t& at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
}

// A flat object of string members, {"op": "get", ...}, or nothing.
std::optional<json_object> parse_object(std::string_view line) {
  json_object object;
  size_t at = 0;
  skip_blanks(line, at);
  if (at >= line.size() || line[at++] != '{') return std::nullopt;
  for (;;) {
    skip_blanks(line, at);
    std::string key;
    std::string value;
    if (!read_string(line, at, key)) return std::nullopt;
    skip_blanks(line, at);
    if (at >= line.size() || line[at++] != ':') return std::nullopt;
    skip_blanks(line, at);
    if (!read_string(line, at, value)) return std::nullopt;
    object[key] = value;
    skip_blanks(line, at);
    if (at < line.size() && line[at] == ',') {
      ++at;
      continue;
    }
    return at < line.size() && line[at] == '}' ? std::optional(object) : std::nullopt;
  }
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string answer_of(const reply<int64_t>& got) {
  return "int " + std::to_string(got.value);
}

std::string answer_of(const reply<double>& got) {
  if (std::isnan(got.value)) return "double nan";
  uint64_t bits = 0;
  std::memcpy(&bits, &got.value, sizeof bits);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return std::string("double ") + text;
}

std::string answer_of(const reply<std::string>& got) {
  return "text " + hex(got.value);
}

std::string answer_of(const reply<element_info>& got) {
  return "info " + hex(got.value.name) + " " + lower(got.value.kind);
}

// The line for a fetch's reply; a status other than value or error is a
// failure of the run.
template <typename Value>
std::optional<std::string> fetched(const reply<Value>& got) {
  if (got.status == reply_status::value) return answer_of(got);
  if (got.status == reply_status::error) return "none";
  std::cerr << "stream_runner: " << got.reason << '\n';
  return std::nullopt;
}

std::optional<std::string> stored(const ack_reply& got) {
  if (got.status == reply_status::ok) return "ok";
  if (got.status == reply_status::error) return "refused";
  std::cerr << "stream_runner: " << got.reason << '\n';
  return std::nullopt;
}

template <typename Number>
std::optional<Number> number_of(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> store(client_connection& client, const std::string& kind,
                                 const std::string& name, const std::string& value) {
  if (kind == "string") return stored(client.store_string(name, value));
  if (kind == "byte") return stored(client.store_byte(name, value));
  if (kind == "int64") {
    std::optional<int64_t> number = number_of<int64_t>(value);
    if (number) return stored(client.store_int64(name, *number));
  } else if (kind == "double") {
    std::optional<double> number = number_of<double>(value);
    if (number) return stored(client.store_double(name, *number));
  }
  std::cerr << "stream_runner: no " << kind << " value: " << value << '\n';
  return std::nullopt;
}

std::optional<std::string> fetch(client_connection& client, bool remove, const std::string& kind,
                                 const std::string& pattern) {
  if (kind == "string") {
    return fetched(remove ? client.remove_string(pattern) : client.get_string(pattern));
  }
  if (kind == "byte") {
    return fetched(remove ? client.remove_byte(pattern) : client.get_byte(pattern));
  }
  if (kind == "int64") {
    return fetched(remove ? client.remove_int64(pattern) : client.get_int64(pattern));
  }
  if (kind == "double") {
    return fetched(remove ? client.remove_double(pattern) : client.get_double(pattern));
  }
  std::cerr << "stream_runner: no kind " << kind << '\n';
  return std::nullopt;
}

std::optional<std::string> run(client_connection& client, json_object& command) {
  const std::string& op = command["op"];
  if (op == "store") return store(client, command["kind"], command["name"], command["value"]);
  if (op == "get" || op == "remove") {
    return fetch(client, op == "remove", command["kind"], command["pattern"]);
  }
  if (op == "info") return fetched(client.get_info(command["pattern"]));
  std::cerr << "stream_runner: no op " << op << '\n';
  return std::nullopt;
}

int run_stream(const connect_options& options) {
  client_connection client;
  if (ack_reply connected = client.connect(options); connected.status != reply_status::ok) {
    std::cerr << "stream_runner: " << connected.reason << '\n';
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::optional<json_object> command = parse_object(line);
    if (!command) {
      std::cerr << "stream_runner: not a command: " << line << '\n';
      return 1;
    }
    std::optional<std::string> answer = run(client, *command);
    if (!answer) return 1;
    std::cout << *answer << '\n';
  }
  (void)client.logout();
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace

}  // namespace quarn

int main(int argc, char** argv) {
  std::optional<uint16_t> port = argc == 3 ? quarn::number_of<uint16_t>(argv[2]) : std::nullopt;
  if (!port) {
    std::cerr << "usage: stream_runner HOST PORT < stream\n";
    return 2;
  }
  quarn::connect_options options;
  options.host = argv[1];
  options.port = *port;
  return quarn::run_stream(options);
}
