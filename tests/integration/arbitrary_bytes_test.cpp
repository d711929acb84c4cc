// Bytes of every value in command, name and value lines, and long lines: the
// server answers by its rules or ends that one connection, and stays up.
#include <gtest/gtest.h>

#include <iostream>
#include <random>

#include "tests/integration/busy_server.h"

namespace quarn {

namespace quarn_test {
namespace {

using namespace std::string_literals;

// count bytes running through every value but the newline, from first on;
// with_zero false leaves out the zero byte too, which would end the text.
std::string every_byte(size_t count, bool with_zero, unsigned first = 1) {
  std::string bytes;
  for (unsigned value = first; bytes.size() < count; ++value) {
    const char byte = static_cast<char>(value % 256);
    if (byte != '\n' && (with_zero || byte != '\0')) {
      bytes += byte;
    }
  }
  return bytes;
}

const std::string value_bytes = every_byte(511, false);

struct answered_case {
  const char* name;
  std::string sent;
  std::string reply;
};

// Sent one after another on one connection; each is followed by the
// unmatched request, whose reply shows that nothing more was answered.
const answered_case answered_cases[] = {
    {"a zero byte ends the command, name and value texts early",
     "STORE INT64\0junk\nnul\0name\n7\0 8\nGET INFO\nnul\nGET INT64\nnul\n"s,
     "OK\nnul\nINT64\nOK\n7\n"},
    {"high bytes in a command line are ignored", "\xff\xfeGET INFO\x01\n", ""},
    {"a command line of 1023 arbitrary bytes is ignored", every_byte(1023, true) + "\n", ""},
    {"a carriage return after a command text is ignored, and so is the next line",
     "GET INFO\r\nnul\n", ""},
    {"high bytes and carriage returns are kept in names and values",
     "STORE STRING\n\xff\xfe\x80\rname\n\xff\x01\x7f\r\nGET STRING\n\xff\xfe\x80\rname\n",
     "OK\n\xff\x01\x7f\r\n"},
    {"a value of 511 arbitrary bytes is stored and sent back whole",
     "STORE STRING\nall_bytes\n" + value_bytes + "\nGET STRING\nall_bytes\n",
     "OK\n" + value_bytes + "\n"},
    {"a name of 127 arbitrary bytes is refused", "STORE INT64\n" + every_byte(127, false) + "\n5\n",
     "ERROR\n"},
    {"a pattern of 511 arbitrary bytes finds nothing", "GET STRING\n" + value_bytes + "\n",
     "ERROR\n"},
    {"an integer text that begins with a high byte holds no number",
     "STORE INT64\nhigh\n\xff"
     "12\n",
     "ERROR\n"},
    {"an integer text ends at its first high byte", "STORE INT64\nhigh\n12\xff\nGET INT64\nhigh\n",
     "OK\n12\n"},
};

constexpr char command_too_long[] = "read command string: Message too long";
constexpr char name_too_long[] = "read command string: string name: Message too long";
constexpr char value_too_long[] = "read command string: string value: Message too long";

struct long_line_case {
  const char* name;
  std::string sent;
  const char* report;
};

// Every line one byte beyond what its buffer holds, and far beyond it; the
// longest lines that fit are among the answered cases.
const long_line_case long_line_cases[] = {
    {"a command line of 1024 characters", std::string(1024, 'C') + "\n", command_too_long},
    {"a command line of 5000 arbitrary bytes", every_byte(5000, true) + "\n", command_too_long},
    {"a name line of 512 characters after STORE INT64",
     lines({"STORE INT64", std::string(512, 'n'), "1"}), name_too_long},
    {"a name line of 512 characters after GET STRING", lines({"GET STRING", std::string(512, 'n')}),
     name_too_long},
    {"a name line of 512 characters after REMOVE DOUBLE",
     lines({"REMOVE DOUBLE", std::string(512, 'n')}), name_too_long},
    {"a name line of 512 characters after GET INFO", lines({"GET INFO", std::string(512, 'n')}),
     name_too_long},
    {"a name line of 600 arbitrary bytes", "GET INT64\n" + every_byte(600, true) + "\n",
     name_too_long},
    {"a value line of 512 characters", lines({"STORE STRING", "long", std::string(512, 'v')}),
     value_too_long},
    {"a value line of 600 arbitrary bytes", "STORE STRING\nv\n" + every_byte(600, true) + "\n",
     value_too_long},
};

using arbitrary_bytes = busy_server;

TEST_F(arbitrary_bytes, lines_of_any_bytes_are_answered_by_the_rules) {
  auto connection = connect_served();
  ASSERT_TRUE(connection);
  for (const answered_case& c : answered_cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(connection->send(c.sent + unmatched_request));
    const std::string expected = c.reply + unmatched_reply;
    EXPECT_EQ(connection->receive_like(expected), expected);
  }
}

// A command line that cannot be read also prints the failed read's line on
// standard output; each freed slot serves the next case's connection.
TEST_F(arbitrary_bytes, lines_too_long_end_only_their_connection) {
  auto bystander = connect_served();
  ASSERT_TRUE(bystander);
  for (const long_line_case& c : long_line_cases) {
    SCOPED_TRACE(c.name);
    const size_t reports = err().count(c.report);
    const size_t failed_reads = out().count(read_failed_line);
    auto connection = connect_served();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send(c.sent + unmatched_request));
    EXPECT_EQ(connection->receive_to_end(), "");
    EXPECT_TRUE(err().wait_for(c.report, reports + 1));
    if (c.report == command_too_long) {
      EXPECT_TRUE(out().wait_for(read_failed_line, failed_reads + 1));
    }
    EXPECT_TRUE(serves(*bystander));
  }
}

// Command texts, lines of random bytes up to beyond the longest command line,
// and raw bytes, in random order.
std::string random_stream(std::mt19937& random) {
  static const char* const commands[] = {
      "STORE STRING", "STORE BYTE",    "STORE INT64", "STORE DOUBLE",  "GET STRING",
      "GET BYTE",     "GET INT64",     "GET DOUBLE",  "REMOVE STRING", "REMOVE BYTE",
      "REMOVE INT64", "REMOVE DOUBLE", "GET INFO",
  };
  constexpr int pieces = 12;
  constexpr size_t longest_random_line = 1100;
  std::string stream;
  for (int piece = 0; piece < pieces; ++piece) {
    switch (random() % 3) {
      case 0:
        stream += commands[random() % std::size(commands)];
        stream += '\n';
        break;
      case 1: {
        const size_t length = random() % longest_random_line;
        stream += every_byte(length, true, random()) + "\n";
        break;
      }
      default:
        for (unsigned byte = random() % 16; byte > 0; --byte) {
          stream += static_cast<char>(random());
        }
    }
  }
  return stream;
}

// What each random stream does is left to the rules, but each connection ends
// when its client stops sending, and the server stays up.
TEST_F(arbitrary_bytes, random_streams_end_with_their_client_and_leave_every_slot_serving) {
  constexpr int streams = 200;
  constexpr unsigned seed = 20261220;
  std::mt19937 random(seed);
  size_t bytes = 0;
  for (int stream = 0; stream < streams; ++stream) {
    SCOPED_TRACE("stream " + std::to_string(stream) + " of seed " + std::to_string(seed));
    auto connection = client::connect(port());
    ASSERT_TRUE(connection);
    const std::string sent = random_stream(random);
    bytes += sent.size();
    // A send may fail once the server has ended the connection at a long line.
    connection->send(sent);
    connection->finish_sending();
    EXPECT_TRUE(connection->receive_to_end());
  }
  std::cout << "[ figures  ] " << streams << " random streams, " << bytes << " bytes\n";
  ASSERT_TRUE(wait_until_idle());
  EXPECT_TRUE(every_slot_serves());
}

}  // namespace
}  // namespace quarn_test

}  // namespace quarn
