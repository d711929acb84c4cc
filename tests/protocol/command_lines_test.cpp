// What a client sees for each command line the connection loop reads: the
// fourteen command texts run their exchanges, matched whole and in capitals
// only, and every other line is read and passed over without a reply.
#include <gtest/gtest.h>

#include <string>

#include "tests/protocol/served_connection.h"

namespace quarn {

namespace {

using quarn_test::serve_connection;
using quarn_test::served_connection;

struct command_case {
  std::string stream;   // what the client sends, all in one receive
  std::string replies;  // every byte it receives until the server closes
};

served_connection served(const std::string& stream) {
  return serve_connection({{stream}});
}

// Each command text beside the commands that show what it did. The STRING and
// BYTE spellings of a command are one exchange: a text stored under either is
// fetched and removed under either.
TEST(command_lines, each_command_text_runs_its_own_exchange) {
  const command_case cases[] = {
      {"STORE STRING\nt\nhello\nGET STRING\nt\n", "OK\nhello\n"},
      {"STORE BYTE\nt\nhello\nGET STRING\nt\n", "OK\nhello\n"},
      {"STORE INT64\nn\n42\nGET INT64\nn\n", "OK\n42\n"},
      {"STORE INT64\nn\nforty\n", "ERROR\n"},
      {"STORE DOUBLE\nd\n0.5\nGET DOUBLE\nd\n", "OK\n0.5000000000\n"},
      {"STORE STRING\nt\nhello\nGET BYTE\nt\nGET BYTE\nt\n", "OK\nhello\nhello\n"},
      {"STORE INT64\nn\n42\nGET DOUBLE\nn\nGET STRING\nn\nGET INT64\nn\n",
       "OK\nERROR\nERROR\n42\n"},
      {"STORE DOUBLE\nd\n-2\nGET INT64\nd\nGET DOUBLE\nd\n", "OK\nERROR\n-2.0000000000\n"},
      {"STORE BYTE\nt\nhello\nREMOVE STRING\nt\nGET BYTE\nt\n", "OK\nhello\nERROR\n"},
      {"STORE STRING\nt\nhello\nREMOVE BYTE\nt\nREMOVE BYTE\nt\n", "OK\nhello\nERROR\n"},
      {"STORE INT64\nn\n42\nREMOVE INT64\nn\nGET INT64\nn\n", "OK\n42\nERROR\n"},
      {"STORE DOUBLE\nd\n1.5\nREMOVE DOUBLE\nd\nGET DOUBLE\nd\n", "OK\n1.5000000000\nERROR\n"},
      {"STORE DOUBLE\nd\n1\nGET INFO\nd\nGET INFO\nx\n", "OK\nd\nDOUBLE\nOK\nERROR\n"},
      {"STORE INT64\ncount\n1\nLOGOUT\nGET INT64\ncount\n", "OK\n"},
  };
  for (const command_case& c : cases) {
    SCOPED_TRACE(c.stream);
    EXPECT_EQ(served(c.stream).replies, c.replies);
  }
}

TEST(command_lines, logout_ends_the_connection_with_its_console_line_and_no_reply) {
  const served_connection logout = served("LOGOUT\nGET INFO\nx\n");
  EXPECT_EQ(logout.replies, "");
  EXPECT_EQ(logout.console, "socket_conn_handler: 0 running...\n> LOGOUT: OK\n");
}

// Each line is sent between a store and the fetch of what it stored: a line
// taken for any command would swallow the fetch or answer itself, so only
// "OK" and the value show that the line was passed over.
TEST(command_lines, every_other_line_gets_no_reply_and_the_connection_goes_on) {
  const char* const lines[] = {
      "",
      "store int64",
      "Store Int64",
      "logout",
      "get info",
      "STORE INT64 ",
      " STORE INT64",
      "STORE  INT64",
      "STORE\tINT64",
      "STORE INT64\r",
      "LOGOUT\r",
      " LOGOUT",
      "LOGOUTX",
      "LOGOUT ",
      "GET",
      "GET INF",
      "GET INFOS",
      "GET INFO ",
      "REMOVE",
      "REMOVE STRINGS",
      "STORE",
      "STRING",
      "INT64",
      "GET  INFO",
      "GET\tINFO",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const served_connection connection =
        served("STORE INT64\nn\n7\n" + std::string(line) + "\nGET INT64\nn\n");
    EXPECT_EQ(connection.replies, "OK\n7\n");
  }
}

}  // namespace

}  // namespace quarn
