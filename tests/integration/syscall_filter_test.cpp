// The server under the system call filter of its service unit: the
// SystemCallFilter= lines of the unit, expanded by systemd-analyze, let
// through every call that start-up, the journal (flock, fdatasync,
// ftruncate, the rewrite's rename), the listener, the connection threads and
// the end make. Skipped where systemd-analyze is not installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tests/integration/process_support.h"
#include "tests/support/files.h"
#include "tests/support/harness.h"

namespace quarn {
namespace quarn_test {
namespace {

// Every system call of this machine by name, from <sys/syscall.h>.
const std::map<std::string, unsigned> syscall_numbers = {
#include "syscall_numbers.inc"
};

std::string systemd_analyze() {
  for (const char* path : {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

// The system calls that a filter word names: a call, or a group that
// systemd-analyze lists, the groups within it expanded too.
void add_expanded(const std::string& analyze, const std::string& word,
                  std::set<std::string>& names) {
  if (word.empty() || word[0] != '@') {
    names.insert(word);
    return;
  }
  const program_run listed = run_to_end(analyze, {"syscall-filter", word});
  std::istringstream lines(listed.out);
  std::string line;
  std::getline(lines, line);  // the group's own name
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string entry;
    if (words >> entry && entry[0] != '#') add_expanded(analyze, entry, names);
  }
}

// The calls that the unit's SystemCallFilter= lines allow, in order: a line
// adds its words, a line that begins with '~' takes them away.
std::set<std::string> unit_allowed_calls(const std::string& analyze) {
  std::ifstream unit(QUARN_UNIT_TEMPLATE);
  std::set<std::string> allowed;
  const std::string key = "SystemCallFilter=";
  for (std::string line; std::getline(unit, line);) {
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    const bool removes = !value.empty() && value[0] == '~';
    std::istringstream words(removes ? value.substr(1) : value);
    std::set<std::string> named;
    for (std::string word; words >> word;) add_expanded(analyze, word, named);
    for (const std::string& name : named) {
      if (removes) {
        allowed.erase(name);
      } else {
        allowed.insert(name);
      }
    }
  }
  return allowed;
}

// Writes the numbers of calls, those this machine has, one per line.
void write_numbers(const std::string& path, const std::set<std::string>& calls) {
  std::ofstream out(path);
  for (const std::string& name : calls) {
    const auto found = syscall_numbers.find(name);
    if (found != syscall_numbers.end()) out << found->second << '\n';
  }
}

class syscall_filter : public testing::Test {
 protected:
  void SetUp() override {
#if QUARN_SANITIZED
    GTEST_SKIP() << "a sanitizer's runtime makes system calls that the unit does not plan for";
#endif
    analyze = systemd_analyze();
    if (analyze.empty())
      GTEST_SKIP() << "systemd-analyze is not installed (apt-get install systemd)";
    allowed = unit_allowed_calls(analyze);
    ASSERT_TRUE(allowed.count("read") && allowed.count("fdatasync")) << allowed.size();
  }

  // The server with arguments, under a filter of calls.
  std::unique_ptr<child_process> filtered_server(const std::set<std::string>& calls,
                                                 const std::vector<std::string>& arguments) {
    write_numbers(numbers, calls);
    std::vector<std::string> launch = {numbers, server_binary()};
    launch.insert(launch.end(), arguments.begin(), arguments.end());
    return std::make_unique<child_process>(launch, QUARN_FILTER_LAUNCHER);
  }

  std::string analyze;
  std::set<std::string> allowed;
  scratch_directory directory;
  const std::string numbers = directory.file("numbers");
  const std::string journal = directory.file("table.journal");
};

constexpr int64_t rewrite_threshold = int64_t{8} << 20;
constexpr int rounds = 40;
constexpr int names_per_round = 400;

TEST_F(syscall_filter, lets_the_server_journal_rewrite_serve_and_end) {
  const reserved_port port;
  std::unique_ptr<child_process> server =
      filtered_server(allowed, {"-q", "-b", "127.0.0.1", "-p", std::to_string(port.number()), "-s",
                                "1000", "-j", journal, "--fsync", "always"});
  std::unique_ptr<client> connection = connect_when_listening(port.number());
  ASSERT_TRUE(connection) << server->err().read_to_end().value_or("");
  // Stores and removes of long texts until the journal has passed the size at
  // which it is rewritten, each round one write and one sync.
  const std::string text(511, 't');
  for (int round = 0; round < rounds; ++round) {
    std::string changes;
    std::string replies;
    for (int name = 0; name < names_per_round; ++name) {
      changes += lines({"STORE STRING", numbered("n", name), text});
      replies += "OK\n";
    }
    for (int name = 0; name < names_per_round; ++name) {
      changes += lines({"REMOVE STRING", numbered("n", name)});
      replies += text + "\n";
    }
    ASSERT_TRUE(connection->send(changes));
    // Compared whole, not printed: a failure would show megabytes.
    ASSERT_TRUE(connection->receive_like(replies) == replies)
        << "round " << round << ": the replies differ or the server ended";
  }
  ASSERT_TRUE(connection->send(lines({"STORE INT64", "kept", "7"})));
  ASSERT_EQ(connection->receive_like("OK\n"), "OK\n");
  kill(server->pid(), SIGTERM);
  const std::optional<exit_result> result = server->wait_exit();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->exited) << "killed by signal " << result->code;
  EXPECT_EQ(result->code, 0);
  // Far more than the threshold was written: only a rewrite makes it small.
  EXPECT_LT(static_cast<int64_t>(std::filesystem::file_size(journal)), rewrite_threshold);
}

TEST_F(syscall_filter, kills_the_server_at_a_call_it_does_not_list) {
  std::set<std::string> without_flock = allowed;
  without_flock.erase("flock");
  std::unique_ptr<child_process> server =
      filtered_server(without_flock, {"-j", journal, "-p", "0"});
  const std::optional<exit_result> result = server->wait_exit();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->exited);
  EXPECT_EQ(result->code, SIGSYS);
}

}  // namespace
}  // namespace quarn_test
}  // namespace quarn
