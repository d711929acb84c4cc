// Stores and removes that arrive together are served in runs under one hold
// of the lock: the same command streams, sent in one burst and sent one
// command at a time (each reply read before the next command goes), give the
// same reply bytes, the same console lines and the same journal file, with
// and without a journal.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/harness.h"

namespace quarn {
namespace quarn_test {
namespace {

// A command as its lines, newlines included.
using command = std::string;

command store(const char* kind, const std::string& name, const std::string& value) {
  return lines({std::string("STORE ") + kind, name, value});
}

command remove(const char* kind, const std::string& pattern) {
  return lines({std::string("REMOVE ") + kind, pattern});
}

command get(const char* kind, const std::string& pattern) {
  return lines({std::string("GET ") + kind, pattern});
}

// What a server showed for a stream: the replies and the console lines from
// the opening line to the logout.
struct transcript {
  std::string replies;
  std::vector<std::string> console;
};

std::optional<std::string> reply_line(client& connection) {
  std::string line;
  while (line.empty() || line.back() != '\n') {
    const std::string byte = connection.receive(1);
    if (byte.empty()) return std::nullopt;
    line += byte;
  }
  return line;
}

// Serves stream on a new server started with arguments, every command one by
// one (burst_replies empty) or all in one send, whose replies are then read
// as burst_replies bytes. Each command here has a one-line reply. The
// unmatched request after the stream shows that nothing more was sent.
std::optional<transcript> served(const std::vector<std::string>& arguments,
                                 const std::vector<command>& stream, size_t burst_replies) {
  started_server server = start_serving(arguments);
  if (!server.process) return std::nullopt;
  std::unique_ptr<client> connection = client::connect(server.port);
  if (!connection) return std::nullopt;
  transcript seen;
  if (burst_replies == 0) {
    for (const command& c : stream) {
      if (!connection->send(c)) return std::nullopt;
      const std::optional<std::string> reply = reply_line(*connection);
      if (!reply) return std::nullopt;
      seen.replies += *reply;
    }
  } else {
    std::string burst;
    for (const command& c : stream) burst += c;
    if (!connection->send(burst)) return std::nullopt;
    seen.replies = connection->receive(burst_replies);
  }
  if (!connection->send(unmatched_request + "LOGOUT\n")) return std::nullopt;
  seen.replies += connection->receive(sizeof unmatched_reply - 1);
  const auto console = server.process->out().skip_to_line("> LOGOUT: OK");
  if (!console) return std::nullopt;
  seen.console = *console;
  kill(server.process->pid(), SIGTERM);
  if (!server.process->wait_exit()) return std::nullopt;
  return seen;
}

struct journal_mode {
  const char* name;
  std::vector<std::string> options;  // after "-j <file>"; none for no journal
};

const journal_mode journal_modes[] = {
    {"no_journal", {}},
    {"fsync_always", {"--fsync", "always"}},
    {"fsync_everysec", {"--fsync", "everysec"}},
};

// Serves stream both ways under the journal mode and compares.
void expect_same_either_way(const journal_mode& mode, const std::vector<std::string>& table,
                            const std::vector<command>& stream) {
  scratch_directory directory;
  auto arguments_with_journal = [&](const std::string& file) {
    std::vector<std::string> all = table;
    if (!mode.options.empty()) {
      all.insert(all.end(), {"-j", directory.file(file)});
      all.insert(all.end(), mode.options.begin(), mode.options.end());
    }
    return all;
  };
  std::optional<transcript> one_by_one = served(arguments_with_journal("one_by_one"), stream, 0);
  ASSERT_TRUE(one_by_one);
  const size_t reply_bytes = one_by_one->replies.size() - (sizeof unmatched_reply - 1);
  std::optional<transcript> burst = served(arguments_with_journal("burst"), stream, reply_bytes);
  ASSERT_TRUE(burst);
  EXPECT_EQ(burst->replies, one_by_one->replies);
  EXPECT_EQ(burst->console, one_by_one->console);
  if (!mode.options.empty()) {
    const std::string journal = file_bytes(directory.file("one_by_one"));
    EXPECT_FALSE(journal.empty());
    EXPECT_EQ(file_bytes(directory.file("burst")), journal);
  }
}

struct stream_case {
  const char* name;
  std::vector<std::string> table;  // the server's table option
  std::vector<command> stream;
};

const std::string long_name(127, 'n');

const stream_case stream_cases[] = {
    {"stores of every kind, then their removes by exact name",
     {"-s", "20"},
     {store("INT64", "a", "1"), store("DOUBLE", "b", "2.5"), store("STRING", "c", "text"),
      store("BYTE", "d", "x"), store("INT64", "e", "0x10"), remove("INT64", "a"),
      remove("DOUBLE", "b"), remove("STRING", "c"), remove("BYTE", "d"), remove("INT64", "e")}},
    {"misses, wrong kinds, refused values and names",
     {"-s", "20"},
     {store("INT64", "n", "7"), remove("STRING", "n"), remove("DOUBLE", "n"),
      remove("INT64", "missing"), store("INT64", "bad", "abc"), store("DOUBLE", "bad", "0x"),
      store("INT64", long_name, "1"), store("STRING", "t", std::string(511, 'v')),
      remove("INT64", "n"), remove("INT64", "n"), remove("INT64", "("), store("STRING", "s", "v"),
      remove("INT64", "s")}},
    {"removes by prefix and by general pattern run alone between runs",
     {"-s", "20"},
     {store("INT64", "k1", "1"), store("INT64", "k2", "2"), store("INT64", "x", "3"),
      remove("INT64", "k.*"), store("INT64", "k3", "4"), remove("INT64", ".*2"),
      store("INT64", "y", "5"), remove("INT64", "k.*"), remove("INT64", "[xy]"),
      remove("INT64", "k3"), remove("INT64", "x|y")}},
    {"duplicate names and the lowest free record after removes",
     {"-s", "6"},
     {store("INT64", "d", "1"), store("INT64", "d", "2"), store("INT64", "e", "3"),
      remove("INT64", "d"), store("INT64", "d", "4"), remove("INT64", "d"), remove("INT64", "d"),
      remove("INT64", "d"), store("INT64", "f", "5"), remove("INT64", "e")}},
    {"a table that fills in the middle of a run",
     {"-s", "3"},
     {store("INT64", "a", "1"), store("INT64", "b", "2"), store("INT64", "c", "3"),
      store("INT64", "d", "4"), store("STRING", "e", "five"), remove("INT64", "b"),
      store("INT64", "f", "6"), store("INT64", "g", "7"), remove("INT64", "a"),
      remove("INT64", "f")}},
    {"a full table and an empty one",
     {"-s", "0"},
     {store("INT64", "a", "1"), store("STRING", "b", "2"), remove("INT64", "a")}},
    {"gets between the writes end a run and start the next",
     {"-s", "20"},
     {store("INT64", "g", "1"), store("DOUBLE", "h", "0.25"), get("INT64", "g"),
      store("STRING", "i", "z"), get("DOUBLE", "h"), get("STRING", ".*"), remove("DOUBLE", "h"),
      remove("INT64", "g"), get("INT64", "g")}},
};

class write_runs : public testing::TestWithParam<journal_mode> {};

TEST_P(write_runs, give_the_replies_console_and_journal_of_one_command_at_a_time) {
  for (const stream_case& c : stream_cases) {
    SCOPED_TRACE(c.name);
    expect_same_either_way(GetParam(), c.table, c.stream);
  }
}

// Many runs of every length over a small table: stores and removes of few
// names in random order, so runs meet full tables, misses, wrong kinds and
// duplicate names anywhere.
TEST_P(write_runs, random_streams_over_a_small_table_match_one_command_at_a_time) {
  std::mt19937 random(20270103);
  const char* kinds[] = {"INT64", "DOUBLE", "STRING"};
  const char* patterns[] = {"n0", "n1", "n2", "n3", "n.*", ".*1", "(", "n[0-3]"};
  std::vector<command> stream;
  for (int index = 0; index < 400; ++index) {
    const char* kind = kinds[random() % 3];
    const std::string name = numbered("n", static_cast<int64_t>(random() % 4));
    if (random() % 2 == 0) {
      stream.push_back(store(kind, name, std::to_string(random() % 100)));
    } else {
      stream.push_back(remove(kind, random() % 4 == 0 ? patterns[random() % 8] : name));
    }
  }
  expect_same_either_way(GetParam(), {"-s", "5"}, stream);
}

INSTANTIATE_TEST_SUITE_P(journal_modes, write_runs, testing::ValuesIn(journal_modes),
                         [](const testing::TestParamInfo<journal_mode>& mode) {
                           return std::string(mode.param.name);
                         });

}  // namespace
}  // namespace quarn_test
}  // namespace quarn
