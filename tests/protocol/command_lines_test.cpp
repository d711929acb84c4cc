// The command lookup of the connection loop: which command lines start an
// exchange, and which exchange.
#include <gtest/gtest.h>

#include <vector>

#include "protocol/protocol.h"

namespace quarn {

namespace {

// Each command text with the texts that share its exchange: the STRING and
// BYTE spellings of a command run the same text exchange.
const char* const command_groups[][2] = {
    {"STORE STRING", "STORE BYTE"},
    {"STORE INT64", nullptr},
    {"STORE DOUBLE", nullptr},
    {"GET STRING", "GET BYTE"},
    {"GET INT64", nullptr},
    {"GET DOUBLE", nullptr},
    {"REMOVE STRING", "REMOVE BYTE"},
    {"REMOVE INT64", nullptr},
    {"REMOVE DOUBLE", nullptr},
    {"GET INFO", nullptr},
    {"LOGOUT", nullptr},
};

TEST(find_exchange, every_command_has_its_own_exchange_shared_only_by_its_byte_spelling) {
  std::vector<exchange> seen;
  for (const auto& group : command_groups) {
    SCOPED_TRACE(group[0]);
    const exchange run = find_exchange(group[0]);
    ASSERT_NE(run, nullptr);
    if (group[1] != nullptr) {
      EXPECT_EQ(find_exchange(group[1]), run) << group[1];
    }
    for (exchange other : seen) {
      EXPECT_NE(run, other);
    }
    seen.push_back(run);
  }
}

TEST(find_exchange, other_lines_have_none) {
  const char* const lines[] = {
      "",       "store int64", "STORE INT64 ", "STORE INT64\r", " LOGOUT",        "logout",
      "GET",    "GET INFOS",   "REMOVE",       "STORE  INT64",  "STORE",          "GET INF",
      "STRING", "LOGOUT\r",    "GET\tINFO",    "STORE INT64\n", "REMOVE STRINGS",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(find_exchange(line), nullptr);
  }
}

}  // namespace

}  // namespace quarn
