// Which command lines are the first lines of an HTTP request or its Host
// header, and which only resemble one.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/protocol.h"

namespace quarn {

namespace {

TEST(is_http_line, request_and_host_lines_are_http) {
  const char* const lines[] = {
      "GET / HTTP/1.1",
      "GET / HTTP/1.0\r",
      "POST /a?b=c&d HTTP/1.1\r",
      "OPTIONS * HTTP/1.1",
      "M-SEARCH * HTTP/1.1",
      "get /lower/case/method HTTP/1.0",
      "!#$%&'*+-.^_`|~09azAZ x HTTP/1.1",
      "GET \x01\xff HTTP/1.0",
      "Host: 127.0.0.1:2020\r",
      "host:x",
      "HOST:",
      "hOsT: GET / HTTP/2",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(is_http_line(line));
  }
}

TEST(is_http_line, lines_that_only_resemble_http_are_not) {
  const char* const lines[] = {
      "HTTP/1.1",
      "GET / HTTP/2",
      "GET / HTTP/1.2",
      "GET /",
      "GET /HTTP/1.1",
      "GET  / HTTP/1.1",
      "GET / HTTP/1.1 ",
      " GET / HTTP/1.1",
      "GET / HTTP/1.1\r\r",
      "GET / http/1.1",
      "G(T / HTTP/1.1",
      "Host : x",
      "Hosts: x",
      "X-Host: x",
      " Host: x",
      "Hos:",
      "",
      "GET INFO",
      "GET  HTTP/1.1",
      "GET /  HTTP/1.1",
      "GET\t/ HTTP/1.1",
      "GET / HTTP/1.11",
      "GET / HTTP/1.",
      "Host",
      "\xc7\x45T / HTTP/1.1",  // 0xC7 in place of the method's first letter
      "GET / HTTP/1.1\n",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(is_http_line(line));
  }
}

// Every byte as a one-character method: only the ASCII letters, digits and the
// token punctuation make a request line, whatever the locale says of the rest.
TEST(is_http_line, a_method_is_made_of_token_characters_only) {
  constexpr std::string_view token_characters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$%&'*+-.^_`|~";
  for (int byte = 1; byte < 256; ++byte) {
    const char method = static_cast<char>(byte);
    SCOPED_TRACE(byte);
    const std::string line = std::string(1, method) + " / HTTP/1.1";
    EXPECT_EQ(is_http_line(line.c_str()), token_characters.find(method) != std::string_view::npos);
  }
}

// The loop looks for HTTP lines only among lines that are no command.
TEST(is_http_line, no_command_text_is_an_http_line) {
  const char* const command_texts[] = {
      "STORE STRING", "STORE BYTE",    "STORE INT64", "STORE DOUBLE",  "GET STRING",
      "GET BYTE",     "GET INT64",     "GET DOUBLE",  "REMOVE STRING", "REMOVE BYTE",
      "REMOVE INT64", "REMOVE DOUBLE", "GET INFO",    "LOGOUT",
  };
  for (const char* text : command_texts) {
    EXPECT_NE(find_exchange(text), nullptr) << text;
    EXPECT_FALSE(is_http_line(text)) << text;
  }
}

}  // namespace

}  // namespace quarn
