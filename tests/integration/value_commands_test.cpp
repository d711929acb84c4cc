// The value commands over TCP against the real binary: replies byte for byte,
// the number conversions and formats, the lines that end a connection, and
// the store's answers as the client sees them.
#include <gtest/gtest.h>

#include <thread>

#include "tests/integration/lockstep_server.h"

namespace quarn {

namespace quarn_test {
namespace {

constexpr char ok[] = "OK\n";
constexpr char error[] = "ERROR\n";
const std::string running_line = progress_line(0);

// -DBL_MAX written by "%10.10f": all 309 integer digits, then ten decimals.
const std::string most_negative_double =
    "-17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955"
    "8632766878171540458953514382464234321326889464182768467546703537516986049910576551282076"
    "2454900903893289440758685084551339423045832369032229481658085593321233482747978262041447"
    "23168738177180919299881250404026184124858368.0000000000";

// One exchange: sent holds the lines of a request without their newlines, while reply is the full
// text expected, newlines included, and may span several lines.
struct step {
  std::vector<std::string> sent;
  std::string reply;
};

// A new connection to an empty table, served on slot 0.
class value_commands : public lockstep_server {
 protected:
  // A fatal failure here keeps the test body from running, so tests may use connection_ without
  // checking it. Tests that need other arguments call started again.
  void SetUp() override { ASSERT_TRUE(started({})); }

  // Starts a new server with arguments and connects to it on slot 0.
  ::testing::AssertionResult started(const std::vector<std::string>& arguments) {
    ::testing::AssertionResult result = restarted(arguments);
    // A failed start is returned with its own message, and no connection is tried.
    return result ? connects_on(0, connection_) : result;
  }

  // Succeeds when the lines, sent, are answered with exactly reply.
  ::testing::AssertionResult replies(const std::vector<std::string>& sent, std::string_view reply) {
    return answered(lines(sent), reply);
  }

  // Succeeds when nothing more was sent than the replies already read and the
  // connection still serves.
  ::testing::AssertionResult in_step() { return answered(unmatched_request, unmatched_reply); }

  // Succeeds when the server has closed the connection, printed report on
  // standard error, and serves a new connection on slot 0.
  ::testing::AssertionResult closed_with(const std::string& report) {
    // The order of the checks matters, since the last step replaces connection_. A caller can
    // therefore go on with the next case on a fresh connection, and getting slot 0 again shows
    // that the server gave it up.
    if (!connection_->closed_by_server()) return ::testing::AssertionFailure() << "still open";
    const std::optional<std::string> line = err().read_line();
    if (line != report) {
      return ::testing::AssertionFailure() << "reported " << line.value_or("nothing");
    }
    return connects_on(0, connection_);
  }

  // Protected rather than private because each TEST_F body is a class derived from this one and
  // uses it directly.
  std::unique_ptr<client> connection_;

 private:
  ::testing::AssertionResult answered(std::string_view request, std::string_view reply) {
    // All exchanges of replies and in_step pass through here in turn on one connection, so surplus
    // bytes from one reply would turn up as a mismatch in the next.
    if (!connection_->send(request)) return ::testing::AssertionFailure() << "send failed";
    const std::string received = connection_->receive_like(reply);
    if (received == reply) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "replied \"" << received << "\", not \"" << reply << '"';
  }
};

// The steps build on each other and must stay in this order: count becomes element 0 and ratio
// element 1, "co.*" and "r.*" each match one of them, and the last GET fails because the step
// before it removed count.
const std::vector<step> worked_exchange = {
    {{"STORE INT64", "count", "42"}, "OK\n"},
    {{"STORE DOUBLE", "ratio", "0.5"}, "OK\n"},
    {{"GET INT64", "co.*"}, "42\n"},
    {{"GET DOUBLE", "rat.*"}, "0.5000000000\n"},
    {{"GET INFO", "r.*"}, "ratio\nDOUBLE\nOK\n"},
    {{"GET INT64", "ratio"}, "ERROR\n"},
    {{"REMOVE INT64", "count"}, "42\n"},
    {{"GET INT64", "count"}, "ERROR\n"},
};

TEST_F(value_commands, worked_exchange_sent_line_by_line_is_answered_reply_by_reply) {
  for (const step& s : worked_exchange) {
    SCOPED_TRACE(s.sent[0] + " " + s.sent[1]);
    // Each line goes out in a send of its own, and no reply is awaited until the last, so the
    // server has to put the request together from pieces.
    for (const std::string& line : s.sent) {
      ASSERT_TRUE(connection_->send(line + "\n"));
    }
    EXPECT_EQ(connection_->receive_like(s.reply), s.reply);
  }
  EXPECT_TRUE(in_step());
  // Left by the GET INT64 on ratio, the second element stored. Skipping is needed because the
  // console also holds progress lines.
  EXPECT_TRUE(out().skip_to_line("get_int64: element 1 is not int64!"));
}

TEST_F(value_commands, worked_exchange_sent_in_one_burst_is_answered_in_order) {
  std::string burst;
  // Hides the fixture's method of the same name within this test.
  std::string replies;
  for (const step& s : worked_exchange) {
    burst += lines(s.sent);
    replies += s.reply;
  }
  // The unmatched request closes the burst. Its error, expected right after the other replies,
  // shows that none of them was lost or doubled.
  ASSERT_TRUE(connection_->send(burst + unmatched_request));
  EXPECT_EQ(connection_->receive_like(replies + error), replies + error);
}

struct conversion {
  const char* kind;
  std::string text;
  std::string reply;
};

TEST_F(value_commands, numbers_convert_as_scanf_and_format_as_printf) {
  // Integers take their base from the prefix: 017 is octal, 1 * 8 + 7 = 15. Doubles are padded to
  // ten characters, hence seven blanks before "inf" and six before "-inf". 1.23456789015 ends in
  // 01 and not 02 because the nearest double lies just below the half. 1e400 is stored as
  // infinity, whereas an integer out of range is refused.
  const conversion conversions[] = {
      {"INT64", "0x1F", "31"},
      {"INT64", "0X1f", "31"},
      {"INT64", "017", "15"},
      {"INT64", "-5", "-5"},
      {"INT64", "+7", "7"},
      {"INT64", "12abc", "12"},
      {"INT64", " \t42 and more", "42"},
      {"INT64", "0", "0"},
      {"INT64", "9223372036854775807", "9223372036854775807"},
      {"INT64", "-9223372036854775808", "-9223372036854775808"},
      {"INT64", "-0x8000000000000000", "-9223372036854775808"},
      {"DOUBLE", "0.5", "0.5000000000"},
      {"DOUBLE", "1e3", "1000.0000000000"},
      {"DOUBLE", "-2.5", "-2.5000000000"},
      {"DOUBLE", "1e20", "100000000000000000000.0000000000"},
      {"DOUBLE", "1.23456789015", "1.2345678901"},
      {"DOUBLE", "0x1p3", "8.0000000000"},
      {"DOUBLE", "3.25xyz", "3.2500000000"},
      {"DOUBLE", "1e-20", "0.0000000000"},
      {"DOUBLE", "inf", "       inf"},
      {"DOUBLE", "-infinity", "      -inf"},
      {"DOUBLE", "nan", "       nan"},
      {"DOUBLE", "1e400", "       inf"},
      {"DOUBLE", "-1.7976931348623157e308", most_negative_double},
  };
  int index = 0;
  for (const conversion& c : conversions) {
    SCOPED_TRACE(std::string(c.kind) + " '" + c.text + "'");
    // Each value needs a fresh name, since nothing is removed and a GET by a repeated name would
    // find the first value again.
    const std::string name = "value" + std::to_string(index++);
    EXPECT_TRUE(replies({std::string("STORE ") + c.kind, name, c.text}, ok));
    EXPECT_TRUE(replies({std::string("GET ") + c.kind, name}, c.reply + "\n"));
  }
}

TEST_F(value_commands, value_without_a_number_or_beyond_64_bits_is_refused_unstored) {
  // A fetch puts 42 into the integer register and 0.5 into the floating one:
  // neither may be stored in place of a number the client never sent.
  EXPECT_TRUE(replies({"STORE INT64", "seed", "42"}, ok));
  EXPECT_TRUE(replies({"STORE DOUBLE", "half", "0.5"}, ok));
  EXPECT_TRUE(replies({"GET INT64", "seed"}, "42\n"));
  EXPECT_TRUE(replies({"GET DOUBLE", "half"}, "0.5000000000\n"));
  // The integer limits are missed by one on either side: the largest value is 9223372036854775807
  // and the smallest -9223372036854775808. 0x10000000000000000 is 2 to the power 64, whose low 64
  // bits are all 0, so cutting it would store a plausible 0.
  const std::pair<const char*, std::string> refused[] = {
      {"INT64", ""},
      {"INT64", "abc"},
      {"INT64", "  "},
      {"INT64", "-"},
      {"INT64", "9223372036854775808"},
      {"INT64", "-9223372036854775809"},
      {"INT64", "0x10000000000000000"},
      {"DOUBLE", ""},
      {"DOUBLE", "word"},
      {"DOUBLE", "."},
      {"DOUBLE", "+"},
  };
  for (const auto& [kind, text] : refused) {
    SCOPED_TRACE(std::string(kind) + " '" + text + "'");
    EXPECT_TRUE(replies({std::string("STORE ") + kind, "refused", text}, error));
    // One name serves all cases because none of them may be stored. The reply also shows that the
    // refused value line was consumed and not taken for a command.
    EXPECT_TRUE(replies({"GET INFO", "refused"}, error));
  }
}

TEST_F(value_commands, texts_are_stored_and_sent_back_whole) {
  const std::string texts[] = {"", "x", "ab", std::string(511, 't'), "with blanks \t inside"};
  int index = 0;
  for (const std::string& text : texts) {
    // Traces the length, which tells the cases apart without printing 511 characters.
    SCOPED_TRACE(text.size());
    const std::string name = "text" + std::to_string(index++);
    EXPECT_TRUE(replies({"STORE STRING", name, text}, ok));
    EXPECT_TRUE(replies({"GET STRING", name}, text + "\n"));
    EXPECT_TRUE(replies({"GET BYTE", name}, text + "\n"));
    EXPECT_TRUE(replies({"GET INFO", name}, name + "\nSTRING\nOK\n"));
    // STRING and BYTE reach the same element, so a text stored by one command can be read or
    // removed by the other.
    EXPECT_TRUE(replies({"REMOVE BYTE", name}, text + "\n"));
    EXPECT_TRUE(replies({"GET STRING", name}, error));
  }
}

TEST_F(value_commands, store_byte_keeps_one_character_as_a_string_kind) {
  EXPECT_TRUE(replies({"STORE BYTE", "letter", "q"}, ok));
  EXPECT_TRUE(replies({"GET INFO", "let.*"}, "letter\nSTRING\nOK\n"));
  EXPECT_TRUE(replies({"REMOVE STRING", "letter"}, "q\n"));
}

TEST_F(value_commands, carriage_return_stays_part_of_a_value) {
  // Only the newline ends a line, so the "\r" is stored and comes back ahead of the newline that
  // ends the reply.
  EXPECT_TRUE(replies({"STORE STRING", "crlf", "line\r"}, ok));
  EXPECT_TRUE(replies({"GET STRING", "crlf"}, "line\r\n"));
}

TEST_F(value_commands, peer_closing_inside_an_exchange_ends_it_with_that_lines_message) {
  // The input stops after the command, inside the name and inside the value. A name cut short is
  // reported just like one that never began.
  const std::pair<std::string, std::string> cases[] = {
      {"GET INT64\n", "read command string: string name: connection closed by peer"},
      {"STORE DOUBLE\nx", "read command string: string name: connection closed by peer"},
      {"STORE STRING\nname\nhalf a val",
       "read command string: string value: connection closed by peer"},
  };
  for (const auto& [sent, report] : cases) {
    SCOPED_TRACE(sent);
    ASSERT_TRUE(connection_->send(sent));
    connection_->finish_sending();
    EXPECT_TRUE(closed_with(report));
  }
}

TEST_F(value_commands, names_of_127_characters_and_more_are_refused) {
  // 126 characters is the longest name accepted; adding "b" makes the 127 that are refused.
  const std::string longest(126, 'a');
  EXPECT_TRUE(replies({"STORE INT64", longest, "1"}, ok));
  EXPECT_TRUE(replies({"GET INFO", "a*"}, longest + "\nINT64\nOK\n"));
  EXPECT_TRUE(replies({"STORE INT64", longest + "b", "2"}, error));
  EXPECT_TRUE(replies({"STORE STRING", std::string(511, 'c'), "text"}, error));
  EXPECT_TRUE(replies({"GET INFO", ".*b"}, error));
}

TEST_F(value_commands, duplicate_names_are_served_in_table_order) {
  EXPECT_TRUE(replies({"STORE INT64", "x", "1"}, ok));
  EXPECT_TRUE(replies({"STORE INT64", "x", "2"}, ok));
  EXPECT_TRUE(replies({"GET INT64", "x"}, "1\n"));
  EXPECT_TRUE(replies({"REMOVE INT64", "x"}, "1\n"));
  EXPECT_TRUE(replies({"GET INT64", "x"}, "2\n"));
  // The new element takes the place freed by the remove, ahead of the one holding 2, so the next
  // GET finds 3 although it was stored last.
  EXPECT_TRUE(replies({"STORE INT64", "x", "3"}, ok));
  EXPECT_TRUE(replies({"GET INT64", "x"}, "3\n"));
}

TEST_F(value_commands, first_match_of_another_kind_is_an_error_with_its_console_line) {
  EXPECT_TRUE(replies({"STORE STRING", "v", "text"}, ok));
  // Element 1 would satisfy GET INT64, but the search stops at element 0, the first whose name
  // matches, and does not go on to look for the right kind.
  EXPECT_TRUE(replies({"STORE INT64", "v", "5"}, ok));
  EXPECT_TRUE(replies({"STORE DOUBLE", "w", "1.5"}, ok));
  const std::pair<step, std::string> cases[] = {
      {{{"GET INT64", "v"}, error}, "get_int64: element 0 is not int64!"},
      {{{"REMOVE INT64", "v"}, error}, "get_int64: element 0 is not int64!"},
      {{{"GET DOUBLE", "v"}, error}, "get_double: element 0 is not double!"},
      {{{"GET STRING", "w"}, error}, "get_byte: element 2is not byte/string!"},
      {{{"REMOVE BYTE", "w"}, error}, "get_byte: element 2is not byte/string!"},
  };
  // Each store left one progress line on the console. They have to be read first, so that the next
  // line read below is the message of the case.
  for (int store = 0; store < 3; ++store) {
    ASSERT_EQ(out().read_line(), running_line);
  }
  for (const auto& [exchange, console] : cases) {
    SCOPED_TRACE(exchange.sent[0]);
    EXPECT_TRUE(replies(exchange.sent, exchange.reply));
    EXPECT_EQ(out().read_line(), console);
    EXPECT_EQ(out().read_line(), running_line);
  }
  // The removes of the wrong kind left both elements in place.
  EXPECT_TRUE(replies({"GET STRING", "v"}, "text\n"));
  EXPECT_TRUE(replies({"GET DOUBLE", "w"}, "1.5000000000\n"));
}

TEST_F(value_commands, full_table_refuses_every_store_until_a_remove) {
  ASSERT_TRUE(started({"-s", "2"}));
  EXPECT_TRUE(replies({"STORE INT64", "a", "1"}, ok));
  EXPECT_TRUE(replies({"STORE STRING", "b", "two"}, ok));
  EXPECT_TRUE(replies({"STORE INT64", "c", "3"}, error));
  EXPECT_TRUE(replies({"STORE DOUBLE", "c", "3.0"}, error));
  EXPECT_TRUE(replies({"STORE STRING", "c", "three"}, error));
  EXPECT_TRUE(replies({"STORE BYTE", "c", "3"}, error));
  EXPECT_TRUE(replies({"REMOVE INT64", "a"}, "1\n"));
  EXPECT_TRUE(replies({"STORE DOUBLE", "c", "3"}, ok));
  // c went into the place a had left, before b, so it is the first match of a pattern that fits
  // both.
  EXPECT_TRUE(replies({"GET INFO", ".*"}, "c\nDOUBLE\nOK\n"));
}

TEST_F(value_commands, empty_table_refuses_every_store) {
  // Size 0 is served like any other, unlike a negative one: the connection works, but no store
  // finds room and even ".*" has nothing to match.
  ASSERT_TRUE(started({"-s", "0"}));
  EXPECT_TRUE(replies({"STORE INT64", "a", "1"}, error));
  EXPECT_TRUE(replies({"STORE STRING", "a", "text"}, error));
  EXPECT_TRUE(replies({"GET INFO", ".*"}, error));
}

TEST_F(value_commands, get_info_reports_the_whole_name_and_kind_or_error_alone) {
  EXPECT_TRUE(replies({"STORE BYTE", "byte.one", "b"}, ok));
  EXPECT_TRUE(replies({"STORE INT64", "integer.one", "1"}, ok));
  EXPECT_TRUE(replies({"STORE DOUBLE", "double.one", "1"}, ok));
  EXPECT_TRUE(replies({"STORE STRING", "string.one", "text"}, ok));
  EXPECT_TRUE(replies({"GET INFO", "b.*"}, "byte.one\nSTRING\nOK\n"));
  EXPECT_TRUE(replies({"GET INFO", "i.*"}, "integer.one\nINT64\nOK\n"));
  EXPECT_TRUE(replies({"GET INFO", "d.*"}, "double.one\nDOUBLE\nOK\n"));
  EXPECT_TRUE(replies({"GET INFO", "s.*"}, "string.one\nSTRING\nOK\n"));
  // All four names match, and the first in the table is reported.
  EXPECT_TRUE(replies({"GET INFO", ".*one"}, "byte.one\nSTRING\nOK\n"));
  // Each name contains "one", but a pattern has to match the whole name.
  EXPECT_TRUE(replies({"GET INFO", "one"}, error));
  EXPECT_TRUE(in_step());
}

TEST_F(value_commands, second_remove_of_the_only_element_is_an_error) {
  EXPECT_TRUE(replies({"STORE DOUBLE", "once", "2"}, ok));
  EXPECT_TRUE(replies({"REMOVE DOUBLE", "once"}, "2.0000000000\n"));
  EXPECT_TRUE(replies({"REMOVE DOUBLE", "once"}, error));
  // The same name can be used again with another kind once the element is gone.
  EXPECT_TRUE(replies({"STORE STRING", "once", "t"}, ok));
  EXPECT_TRUE(replies({"REMOVE STRING", "once"}, "t\n"));
  EXPECT_TRUE(replies({"REMOVE STRING", "once"}, error));
}

TEST_F(value_commands, invalid_pattern_is_an_error_and_the_connection_goes_on) {
  // A name is not checked as a pattern when stored. The GETs with "(" below still fail, although
  // the text equals this name, because it is read as a pattern first.
  EXPECT_TRUE(replies({"STORE INT64", "(", "1"}, ok));
  const char* const commands[] = {"GET INT64",   "GET STRING",    "GET DOUBLE", "REMOVE INT64",
                                  "REMOVE BYTE", "REMOVE DOUBLE", "GET INFO"};
  const char* const patterns[] = {"(", "[", "*", "a{2,1}"};
  for (const char* command : commands) {
    for (const char* pattern : patterns) {
      SCOPED_TRACE(std::string(command) + " " + pattern);
      EXPECT_TRUE(replies({command, pattern}, error));
    }
  }
  // A name that is no pattern is still found by one that escapes it.
  EXPECT_TRUE(replies({"GET INT64", "\\("}, "1\n"));
}

TEST_F(value_commands, ten_clients_at_once_each_see_their_own_values) {
  constexpr int clients = 10;
  constexpr int rounds = 50;
  std::vector<std::unique_ptr<client>> connections;
  // The connection made by SetUp becomes client 0. connection_ is empty from here on, so replies
  // and in_step cannot be used in the rest of this test.
  connections.push_back(std::move(connection_));
  // One at a time, each seen served before the next connects, so that each
  // holds its slot before another arrives.
  for (int other = 1; other < clients; ++other) {
    ASSERT_TRUE(connects_on(other, connections.emplace_back()));
  }
  // Sized before the threads start, with one element for each, so they can write without a lock.
  std::vector<std::string> failures(clients);
  std::vector<std::thread> workers;
  workers.reserve(clients);
  for (int id = 0; id < clients; ++id) {
    // id is copied because the loop goes on changing it; the rest is taken by reference and has to
    // outlive the threads.
    workers.emplace_back([&, id] {
      client& mine = *connections[id];
      const std::string name = "client" + std::to_string(id);
      for (int round = 0; round < rounds && failures[id].empty(); ++round) {
        // Values never coincide between clients while rounds stays at 1000 or below: client 3 in
        // round 7 stores 3007.
        const std::string value = std::to_string(id * 1000 + round);
        // The answers to STORE, GET and REMOVE. The remove ends each round without the name in the
        // table, so the next GET can only find the new value.
        const std::string expected = lines({"OK", value, value});
        mine.send(lines({"STORE INT64", name, value, "GET INT64", name, "REMOVE INT64", name}));
        std::string got = mine.receive_like(expected);
        if (got != expected) {
          // Kept for the main thread to report. The loop condition sees it and stops this client
          // at its first failure.
          failures[id] = "round " + std::to_string(round) + ": '" + got + "'";
        }
      }
    });
  }
  for (std::thread& worker : workers) {
    // Has to come before failures is read and before the locals the threads refer to go out of
    // scope.
    worker.join();
  }
  for (int id = 0; id < clients; ++id) {
    EXPECT_EQ(failures[id], "") << "client " << id;
  }
}

}  // namespace
}  // namespace quarn_test

}  // namespace quarn
