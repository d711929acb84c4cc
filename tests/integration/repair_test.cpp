// quarn-data --repair-journal against the real binary: a journal with a hole
// in its middle is cut before the hole, the bytes from there on kept in
// FILE.damaged, and the server then starts on the records before it; a
// repair that cannot be done changes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "client/client.h"
#include "tests/support/files.h"
#include "tests/support/harness.h"

namespace quarn {
namespace quarn_test {
namespace {

constexpr int names = 6;
// Each record of an int64 under a two-character name: its frame (8), the
// operation and index (9), the type and name length (2), the name and the
// value.
constexpr size_t record_size = 8 + 9 + 2 + 2 + 8;
constexpr size_t header_size = 16;

std::string name_of(int number) {
  return numbered("k", number);
}

client_connection connected_to(uint16_t port) {
  client_connection connection;
  connect_options options;
  options.host = "127.0.0.1";
  options.port = port;
  EXPECT_EQ(connection.connect(options).status, reply_status::ok);
  return connection;
}

class journal_repair : public testing::Test {
 protected:
  // A journal that the server wrote: k0..k5 stored with the values 0..5.
  void write_journal() {
    started_server server = start_server({"-j", path, "--fsync", "always"});
    ASSERT_TRUE(server.process);
    client_connection connection = connected_to(server.port);
    for (int number = 0; number < names; ++number) {
      ASSERT_EQ(connection.store_int64(name_of(number), number).status, reply_status::ok);
    }
    kill(server.process->pid(), SIGTERM);
    ASSERT_TRUE(server.process->wait_exit());
    ASSERT_EQ(file_bytes(path).size(), header_size + names * record_size);
  }

  // The values of k0..k5 on a server started on the journal; nullopt for a
  // name it does not hold.
  std::vector<std::optional<int64_t>> values_after_start() {
    started_server server = start_server({"-j", path});
    if (!server.process) return {};
    client_connection connection = connected_to(server.port);
    std::vector<std::optional<int64_t>> values;
    for (int number = 0; number < names; ++number) {
      const int64_reply got = connection.get_int64(name_of(number));
      values.push_back(got.status == reply_status::value ? std::optional(got.value) : std::nullopt);
    }
    return values;
  }

  scratch_directory directory;
  const std::string path = std::filesystem::canonical(directory.path()).string() + "/t.journal";
  const std::string damaged = path + ".damaged";
};

TEST_F(journal_repair, moves_a_zero_filled_hole_and_what_follows_it_and_the_server_starts) {
  write_journal();
  std::string holed = file_bytes(path);
  // A power loss can leave blocks of zeros where records were: here k2 and
  // k3, with k4 and k5 whole after them.
  const size_t hole = header_size + 2 * record_size;
  holed.replace(hole, 2 * record_size, std::string(2 * record_size, '\0'));
  write_file(path, holed);

  const program_run refused = run_to_end(server_binary(), {"-j", path, "-p", "0"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(
      refused.err.find("(quarn-data --repair-journal " + path + " keeps the records before it)"),
      std::string::npos)
      << refused.err;

  const program_run repair = run_to_end(server_binary(), {"--repair-journal", path});
  EXPECT_EQ(repair.status, 0);
  EXPECT_EQ(repair.out, "journal: " + path + ": 2 records kept in its first " +
                            std::to_string(hole) + " bytes; the " +
                            std::to_string(holed.size() - hole) + " bytes from there on moved to " +
                            damaged + "\n");
  EXPECT_EQ(repair.err, "");
  EXPECT_EQ(file_bytes(path), holed.substr(0, hole));
  EXPECT_EQ(file_bytes(damaged), holed.substr(hole));

  EXPECT_EQ(values_after_start(),
            (std::vector<std::optional<int64_t>>{0, 1, std::nullopt, std::nullopt, std::nullopt,
                                                 std::nullopt}));

  // The repaired file has no damage left: a second repair moves nothing.
  const program_run again = run_to_end(server_binary(), {"--repair-journal=" + path});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "journal: " + path + " has no damage: 2 records in " + std::to_string(hole) +
                           " bytes kept, nothing moved\n");
  EXPECT_EQ(file_bytes(damaged), holed.substr(hole));
}

TEST_F(journal_repair, follows_a_symbolic_link_to_the_journal_it_names) {
  write_journal();
  const std::string whole = file_bytes(path);
  write_file(path, whole.substr(0, whole.size() - 3));
  const std::string link = directory.file("link.journal");
  std::filesystem::create_symlink(path, link);
  const program_run repair = run_to_end(server_binary(), {"--repair-journal", link});
  EXPECT_EQ(repair.status, 0) << repair.err;
  EXPECT_EQ(file_bytes(path), whole.substr(0, whole.size() - record_size));
  EXPECT_EQ(file_bytes(damaged), whole.substr(whole.size() - record_size, record_size - 3));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_FALSE(std::filesystem::exists(link + ".damaged"));
}

TEST_F(journal_repair, that_cannot_be_done_exits_1_and_changes_nothing) {
  write_journal();
  std::string torn = file_bytes(path);
  torn.resize(torn.size() - 1);
  struct refusal_case {
    const char* what;
    std::string journal;
    std::optional<std::string> damaged;  // what FILE.damaged holds beforehand
    bool held = false;                   // another process holds the file's flock
    std::string message;
  };
  const refusal_case cases[] = {
      {"the .damaged file exists", torn, "earlier damage", false,
       "journal: " + damaged + " exists already: move it away first, nothing changed\n"},
      {"not a journal", "size=200\nport=2020\n", std::nullopt, false,
       "journal: " + path + " is not a journal, nothing changed\n"},
      {"held by a server", torn, std::nullopt, true,
       "journal: " + path + " is in use by another server, nothing changed\n"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path, c.journal);
    std::filesystem::remove(damaged);
    if (c.damaged) write_file(damaged, *c.damaged);
    const int lock = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    if (c.held) {
      ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    }
    const program_run repair = run_to_end(server_binary(), {"--repair-journal", path});
    close(lock);
    EXPECT_EQ(repair.status, 1);
    EXPECT_EQ(repair.err, c.message);
    EXPECT_EQ(repair.out, "");
    EXPECT_EQ(file_bytes(path), c.journal);
    EXPECT_EQ(std::filesystem::exists(damaged), c.damaged.has_value());
    if (c.damaged) {
      EXPECT_EQ(file_bytes(damaged), *c.damaged);
    }
  }
  // A file that cannot be opened for writing, here a directory.
  const program_run directory_run =
      run_to_end(server_binary(), {"--repair-journal", directory.path()});
  EXPECT_EQ(directory_run.status, 1);
  EXPECT_EQ(directory_run.err, "journal: cannot open " +
                                   std::filesystem::canonical(directory.path()).string() +
                                   ": Is a directory; nothing changed\n");
  const program_run missing = run_to_end(server_binary(), {"--repair-journal"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "quarn-data: --repair-journal needs the journal's file after it\n");
}

}  // namespace
}  // namespace quarn_test
}  // namespace quarn
