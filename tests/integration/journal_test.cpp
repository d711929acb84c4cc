// The journal against the real binary: servers killed at random moments lose
// no acknowledged change, damaged files start or are refused by their rules,
// and a full disk answers ERROR until space returns.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/harness.h"

namespace quarn {
namespace quarn_test {
namespace {

// One reply line without its newline; nullopt when the connection ends first.
std::optional<std::string> reply_line(client& connection, milliseconds timeout = wait_limit) {
  std::string line;
  for (;;) {
    const std::string byte = connection.receive(1, timeout);
    if (byte.empty()) return std::nullopt;
    if (byte == "\n") return line;
    line += byte;
  }
}

std::optional<std::string> exchange(client& connection, const std::vector<std::string>& request) {
  if (!connection.send(lines(request))) return std::nullopt;
  return reply_line(connection);
}

std::vector<std::string> journal_arguments(const std::string& path, const char* policy) {
  return {"-s", "200", "-j", path, "--fsync", policy};
}

// The value under name, or nullopt when no element has it.
std::optional<int64_t> value_of(client& connection, const std::string& name) {
  const std::optional<std::string> reply = exchange(connection, {"GET INT64", name});
  if (!reply || *reply == "ERROR") return std::nullopt;
  return std::stoll(*reply);
}

constexpr int crash_clients = 10;
constexpr int names_per_client = 8;

std::string client_name(int client_number, int name) {
  return numbered(numbered("c", client_number) + "n", name);
}

using steady_clock = std::chrono::steady_clock;
using name_values = std::map<std::string, int64_t>;

// One change a client sent: the name and its value afterwards (none for a
// remove), and when its answer came, if it came.
struct sent_change {
  std::string name;
  std::optional<int64_t> value;
  std::optional<steady_clock::time_point> answered;
};

// What one client's names held at the start of the round, and every change it
// sent in the round, in order.
struct client_model {
  name_values start;
  std::vector<sent_change> sent;
  std::string failure;
  int64_t answered = 0;  // over every round

  void apply(name_values& held, size_t change) const {
    if (sent[change].value) {
      held[sent[change].name] = *sent[change].value;
    } else {
      held.erase(sent[change].name);
    }
  }
};

// Stores and removes on the client's own names until the connection ends,
// each change entered in model before it is sent.
void change_until_killed(client* connection, int client_number, client_model& model) {
  std::mt19937 random(static_cast<unsigned>(int64_t{client_number} * 7919 + model.answered));
  name_values held = model.start;
  for (int64_t change = 0; change < 1000000; ++change) {
    const std::string name =
        client_name(client_number, static_cast<int>(random() % names_per_client));
    const auto found = held.find(name);
    std::optional<std::string> reply;
    if (found == held.end()) {
      const int64_t value = change * 100 + client_number;
      model.sent.push_back({name, value, std::nullopt});
      reply = exchange(*connection, {"STORE INT64", name, std::to_string(value)});
      if (reply && *reply != "OK") model.failure = "store of " + name + " answered " + *reply;
      held[name] = value;
    } else {
      model.sent.push_back({name, std::nullopt, std::nullopt});
      reply = exchange(*connection, {"REMOVE INT64", name});
      if (reply && *reply != std::to_string(found->second)) {
        model.failure = "remove of " + name + " answered " + *reply;
      }
      held.erase(found);
    }
    if (!reply) return;
    model.sent.back().answered = steady_clock::now();
    ++model.answered;
    if (!model.failure.empty()) return;
  }
}

// The names of a client as the restarted server holds them.
name_values held_on_server(client& connection, int client_number) {
  name_values held;
  for (int name_number = 0; name_number < names_per_client; ++name_number) {
    const std::string name = client_name(client_number, name_number);
    if (const std::optional<int64_t> value = value_of(connection, name)) held[name] = *value;
  }
  return held;
}

// Checks every client's names on the restarted server: they must be what the
// client's changes made of them up to some change at or after the last one
// answered by kept_after (a change sent and not answered may or may not have
// been kept), and then makes the model what the server holds.
void check_and_adopt(uint16_t port, std::vector<client_model>& models, int round,
                     steady_clock::time_point kept_after) {
  std::unique_ptr<client> connection = client::connect(port);
  ASSERT_TRUE(connection);
  for (int number = 0; number < crash_clients; ++number) {
    client_model& model = models[number];
    const name_values held = held_on_server(*connection, number);
    size_t kept = 0;
    while (kept < model.sent.size() && model.sent[kept].answered &&
           *model.sent[kept].answered <= kept_after) {
      ++kept;
    }
    name_values state = model.start;
    for (size_t change = 0; change < kept; ++change) model.apply(state, change);
    bool matched = state == held;
    for (size_t change = kept; change < model.sent.size() && !matched; ++change) {
      model.apply(state, change);
      matched = state == held;
    }
    EXPECT_TRUE(matched) << "round " << round << ", client " << number << ": none of its "
                         << model.sent.size() - kept + 1 << " states from change " << kept << " of "
                         << model.sent.size() << " is the server's";
    model.start = held;
    model.sent.clear();
  }
  // Its slot is free again before the next clients connect.
  connection->send("LOGOUT\n");
  EXPECT_TRUE(connection->closed_by_server());
}

struct crash_case {
  const char* policy;
  int rounds;
};

// Every policy answers a change once its record is written, so every answer
// that came, even after the kill, counts.
class journal_crash : public testing::TestWithParam<crash_case> {};

TEST_P(journal_crash, keeps_every_answered_change_when_killed) {
  scratch_directory directory;
  const std::string path = directory.file("crash.journal");
  std::vector<client_model> models(crash_clients);
  std::mt19937 random(GetParam().rounds);
  steady_clock::time_point kept_after;
  for (int round = 0; round < GetParam().rounds; ++round) {
    started_server server = start_server(journal_arguments(path, GetParam().policy));
    ASSERT_TRUE(server.process) << "round " << round;
    if (round > 0) check_and_adopt(server.port, models, round, kept_after);
    // Connected first, so that the kill finds every client at work.
    std::vector<std::unique_ptr<client>> connections;
    connections.reserve(crash_clients);
    for (int number = 0; number < crash_clients; ++number) {
      connections.push_back(client::connect(server.port));
      ASSERT_TRUE(connections.back()) << "round " << round;
    }
    std::vector<std::thread> clients;
    clients.reserve(crash_clients);
    for (int number = 0; number < crash_clients; ++number) {
      clients.emplace_back(change_until_killed, connections[number].get(), number,
                           std::ref(models[number]));
    }
    std::this_thread::sleep_for(milliseconds(30 + random() % 220));
    kill(server.process->pid(), SIGKILL);
    for (std::thread& client_thread : clients) client_thread.join();
    kept_after = steady_clock::now();
    const std::optional<exit_result> ended = server.process->wait_exit();
    ASSERT_TRUE(ended && !ended->exited && ended->code == SIGKILL);
    for (const client_model& model : models) ASSERT_EQ(model.failure, "") << "round " << round;
  }
  started_server last = start_server(journal_arguments(path, GetParam().policy));
  ASSERT_TRUE(last.process);
  check_and_adopt(last.port, models, GetParam().rounds, kept_after);
  // Each client saw changes answered, so kills came amid traffic.
  for (const client_model& model : models) EXPECT_GT(model.answered, GetParam().rounds);
}

INSTANTIATE_TEST_SUITE_P(policies, journal_crash,
                         testing::Values(crash_case{"always", 20}, crash_case{"everysec", 20},
                                         crash_case{"no", 20}),
                         [](const testing::TestParamInfo<crash_case>& info) {
                           return std::string(info.param.policy);
                         });

class journal_file : public testing::Test {
 protected:
  // A journal the server itself wrote: three elements stored, then
  // end_signal; SIGTERM syncs it and gives back its reserved room, SIGKILL
  // leaves both. Returns its bytes.
  std::string journal_of_three(int end_signal = SIGTERM) {
    started_server server = start_server(journal_arguments(path, "no"));
    EXPECT_TRUE(server.process);
    std::unique_ptr<client> connection = client::connect(server.port);
    for (const auto& [name, value] : {std::pair{"one", "1"}, {"two", "2"}, {"three", "3"}}) {
      EXPECT_EQ(exchange(*connection, {"STORE INT64", name, value}), "OK");
    }
    kill(server.process->pid(), end_signal);
    EXPECT_TRUE(server.process->wait_exit());
    return file_bytes(path);
  }

  // The values of one, two and three on a server started on the journal.
  std::vector<std::optional<int64_t>> values_after_start(std::string& warning) {
    started_server server = start_server(journal_arguments(path, "no"));
    if (!server.process) return {};
    std::unique_ptr<client> connection = client::connect(server.port);
    std::vector<std::optional<int64_t>> values;
    for (const char* name : {"one", "two", "three"}) values.push_back(value_of(*connection, name));
    kill(server.process->pid(), SIGTERM);
    server.process->wait_exit();
    const std::optional<std::string> line = server.process->err().read_line(milliseconds(200));
    warning = line.value_or("");
    return values;
  }

  scratch_directory directory;
  const std::string path = directory.file("table.journal");
};

// Every record of int64 under "three" takes 8 + 9 + 2 + 5 + 8 bytes.
constexpr size_t last_record_size = 32;

TEST_F(journal_file, cut_anywhere_in_its_last_record_starts_without_that_record) {
  const std::string whole = journal_of_three();
  ASSERT_GT(whole.size(), last_record_size);
  const size_t last = whole.size() - last_record_size;
  std::string warning;
  EXPECT_EQ(values_after_start(warning), (std::vector<std::optional<int64_t>>{1, 2, 3}));
  EXPECT_EQ(warning, "");
  for (size_t cut = last + 1; cut < whole.size(); ++cut) {
    write_file(path, whole.substr(0, cut));
    EXPECT_EQ(values_after_start(warning),
              (std::vector<std::optional<int64_t>>{1, 2, std::nullopt}))
        << cut;
    EXPECT_EQ(warning, "warning: journal: " + std::to_string(cut - last) +
                           " bytes of a torn or damaged tail of " + path + " dropped");
    EXPECT_EQ(std::filesystem::file_size(path), last);
  }
}

// A kill leaves the room the journal reserved past its records: zeros, which
// the next start cuts off as no damage, with no warning.
TEST_F(journal_file, killed_leaves_reserved_room_that_the_next_start_takes_without_a_warning) {
  const std::string killed = journal_of_three(SIGKILL);
  ASSERT_FALSE(killed.empty());
  const bool reserved = killed.back() == '\0';
  std::string warning;
  EXPECT_EQ(values_after_start(warning), (std::vector<std::optional<int64_t>>{1, 2, 3}));
  EXPECT_EQ(warning, "");
  if (reserved) {
    EXPECT_LT(std::filesystem::file_size(path), killed.size());
  }
}

TEST_F(journal_file, that_cannot_be_used_ends_the_start_untouched) {
  const std::string whole = journal_of_three();
  std::string flipped = whole;
  flipped[16 + 12] = static_cast<char>(flipped[16 + 12] ^ 4);
  struct refusal {
    const char* what;
    std::string bytes;
    std::vector<std::string> extra;
    std::string message;
  };
  const std::vector<refusal> refusals{
      {"bit flipped in the first record",
       flipped,
       {},
       "journal: " + path +
           ": the record at byte 16 is damaged and valid records follow it (quarn-data "
           "--repair-journal " +
           path + " keeps the records before it)"},
      {"index past the table",
       whole,
       {"-s", "2"},
       "journal: " + path + ": the record at byte " +
           std::to_string(whole.size() - last_record_size) +
           " is for record 2, at or past the table's size"},
      {"not a journal", "size=200\nport=2020\n", {}, "journal: " + path + " is not a journal"},
  };
  for (const refusal& refused : refusals) {
    write_file(path, refused.bytes);
    std::vector<std::string> arguments = journal_arguments(path, "always");
    arguments.insert(arguments.end(), refused.extra.begin(), refused.extra.end());
    arguments.insert(arguments.end(), {"-p", "0"});
    const program_run run = run_to_end(server_binary(), arguments);
    EXPECT_EQ(run.status, 1) << refused.what;
    EXPECT_EQ(run.err, refused.message + ": the server does not start\n") << refused.what;
    EXPECT_EQ(run.out.find("opening server"), std::string::npos) << refused.what;
    EXPECT_EQ(file_bytes(path), refused.bytes) << refused.what;
  }
}

TEST_F(journal_file, held_by_one_server_is_refused_to_a_second) {
  started_server first = start_server(journal_arguments(path, "everysec"));
  ASSERT_TRUE(first.process);
  const reserved_port port;
  const program_run second =
      run_to_end(server_binary(), {"-j", path, "-p", std::to_string(port.number())});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err,
            "journal: " + path + " is in use by another server: the server does not start\n");
  EXPECT_TRUE(first.process->running());
}

// A small file system of its own, so that the journal's disk can fill up.
// Mounting needs the right to; without it the test is skipped.
class small_file_system {
 public:
  explicit small_file_system(const std::string& path) : path_(path) {
    std::filesystem::create_directory(path);
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k") == 0;
  }
  ~small_file_system() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  small_file_system(const small_file_system&) = delete;
  small_file_system& operator=(const small_file_system&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// Fills the file system that holds path with one file, up to its last byte.
void fill_up(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  for (int written = 0; written < 1024 && write(fd, block.data(), block.size()) > 0; ++written) {
  }
  while (write(fd, "f", 1) == 1) {
  }
  close(fd);
}

TEST_F(journal_file, on_a_full_disk_answers_error_and_recovers_when_space_returns) {
  small_file_system disk(directory.file("disk"));
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << strerror(errno);
  const std::string journal_path = directory.file("disk/table.journal");
  started_server server = start_server({"-s", "1000", "-j", journal_path, "--fsync", "always"});
  ASSERT_TRUE(server.process);
  std::unique_ptr<client> connection = client::connect(server.port);
  ASSERT_EQ(exchange(*connection, {"STORE INT64", "before", "1"}), "OK");
  fill_up(directory.file("disk/filler"));
  // The journal's last page may still take a few records.
  std::optional<std::string> reply;
  int stored = 0;
  for (; stored < 900; ++stored) {
    reply = exchange(*connection, {"STORE INT64", numbered("s", stored), "5"});
    if (reply != "OK") break;
  }
  ASSERT_EQ(reply, "ERROR");
  EXPECT_EQ(value_of(*connection, numbered("s", stored)), std::nullopt);
  EXPECT_EQ(exchange(*connection, {"REMOVE INT64", "before"}), "ERROR");
  EXPECT_EQ(value_of(*connection, "before"), 1);
  std::filesystem::remove(directory.file("disk/filler"));
  EXPECT_EQ(exchange(*connection, {"STORE INT64", "after", "2"}), "OK");
  EXPECT_EQ(exchange(*connection, {"REMOVE INT64", "before"}), "1");
  kill(server.process->pid(), SIGTERM);
  ASSERT_TRUE(server.process->wait_exit());
  bool reported = false;
  while (const std::optional<std::string> line =
             server.process->err().read_line(milliseconds(200))) {
    reported =
        reported || *line == "journal: cannot write " + journal_path + ": No space left on device";
  }
  EXPECT_TRUE(reported);
  started_server restarted = start_server({"-s", "1000", "-j", journal_path});
  ASSERT_TRUE(restarted.process);
  std::unique_ptr<client> check = client::connect(restarted.port);
  EXPECT_EQ(value_of(*check, "before"), std::nullopt);
  EXPECT_EQ(value_of(*check, "after"), 2);
  EXPECT_EQ(value_of(*check, "s0"), stored > 0 ? std::optional<int64_t>(5) : std::nullopt);
  EXPECT_EQ(value_of(*check, numbered("s", stored)), std::nullopt);
}

TEST_F(journal_file, named_through_a_dangling_link_is_made_and_locked_at_the_target) {
  const std::string target = directory.file("target.journal");
  std::filesystem::create_symlink("target.journal", path);
  started_server first = start_server(journal_arguments(path, "everysec"));
  ASSERT_TRUE(first.process);
  std::unique_ptr<client> connection = client::connect(first.port);
  EXPECT_EQ(exchange(*connection, {"STORE INT64", "kept", "1"}), "OK");
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_TRUE(std::filesystem::is_regular_file(target));
  const reserved_port port;
  for (const std::string& name : {path, target}) {
    const program_run second =
        run_to_end(server_binary(), {"-j", name, "-p", std::to_string(port.number())});
    EXPECT_EQ(second.status, 1) << name;
    EXPECT_EQ(second.err,
              "journal: " + name + " is in use by another server: the server does not start\n");
  }
  EXPECT_TRUE(first.process->running());
}

// How the journal's file stops taking records.
enum class disk_limit { full_file_system, file_size_limit };

struct disk_error_case {
  disk_limit limit;
  const char* policy;
  int end_signal;  // how the server ends after the errors: SIGKILL or SIGTERM
};

// What one client's names must hold after a restart: a value for each
// change answered OK, nothing for a store answered ERROR; a remove answered
// ERROR leaves the value.
struct answered_model {
  std::map<std::string, std::optional<int64_t>> expected;
  std::vector<std::string> held;  // the names it holds, oldest first
  int ok = 0;
  int errors = 0;
  std::string failure;
};

constexpr int disk_clients = 10;
constexpr int errors_per_client = 3;
// More than the whole room the journal reserved before a size limit came
// (256 KB, some 7,000 records) and the limit's budget hold, so that every
// client meets the limit however the clients' turns fall.
constexpr int stores_per_client = 10000;

// Stores names of its own until the journal has refused errors_per_client
// of them; after each refusal it removes its oldest name.
void store_until_refused(client& connection, int client_number, answered_model& model) {
  for (int stored = 0; stored < stores_per_client && model.errors < errors_per_client; ++stored) {
    const std::string name = client_name(client_number, stored);
    const int64_t value = int64_t{stored} * 100 + client_number;
    const std::optional<std::string> reply =
        exchange(connection, {"STORE INT64", name, std::to_string(value)});
    if (reply == "OK") {
      model.expected[name] = value;
      model.held.push_back(name);
      ++model.ok;
      continue;
    }
    if (reply != "ERROR") {
      model.failure = "store of " + name + " answered " + reply.value_or("nothing");
      return;
    }
    model.expected[name] = std::nullopt;
    ++model.errors;
    if (model.held.empty()) continue;
    const std::string oldest = model.held.front();
    const std::optional<std::string> removed = exchange(connection, {"REMOVE INT64", oldest});
    if (removed == std::to_string(*model.expected[oldest])) {
      model.expected[oldest] = std::nullopt;
      model.held.erase(model.held.begin());
    } else if (removed != "ERROR") {
      model.failure = "remove of " + oldest + " answered " + removed.value_or("nothing");
      return;
    }
  }
}

// Lets the server's files grow by at most budget bytes more than path holds.
bool limit_file_size(pid_t pid, const std::string& path, rlim_t budget) {
  rlimit limit{};
  if (prlimit(pid, RLIMIT_FSIZE, nullptr, &limit) != 0) return false;
  limit.rlim_cur = std::filesystem::file_size(path) + budget;
  return prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) == 0;
}

class journal_disk_error : public testing::TestWithParam<disk_error_case> {};

TEST_P(journal_disk_error, restarts_with_every_ok_and_no_error_after_the_server_ends) {
  scratch_directory directory;
  std::optional<small_file_system> disk;
  std::string journal_path = directory.file("table.journal");
  if (GetParam().limit == disk_limit::full_file_system) {
    disk.emplace(directory.file("disk"));
    if (!disk->mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << strerror(errno);
    journal_path = directory.file("disk/table.journal");
  }
  const std::vector<std::string> arguments = {"-s",         "40000",   "-j",
                                              journal_path, "--fsync", GetParam().policy};
  started_server server = start_server(arguments);
  ASSERT_TRUE(server.process);
  std::unique_ptr<client> first = client::connect(server.port);
  ASSERT_TRUE(first);
  ASSERT_EQ(exchange(*first, {"STORE INT64", "before", "1"}), "OK");
  if (disk) {
    fill_up(directory.file("disk/filler"));
  } else {
    ASSERT_TRUE(limit_file_size(server.process->pid(), journal_path, 3000)) << strerror(errno);
  }
  std::vector<std::unique_ptr<client>> connections;
  for (int number = 0; number < disk_clients; ++number) {
    connections.push_back(number == 0 ? std::move(first) : client::connect(server.port));
    ASSERT_TRUE(connections.back());
  }
  std::vector<answered_model> models(disk_clients);
  std::vector<std::thread> clients;
  clients.reserve(disk_clients);
  for (int number = 0; number < disk_clients; ++number) {
    clients.emplace_back(store_until_refused, std::ref(*connections[number]), number,
                         std::ref(models[number]));
  }
  for (std::thread& client_thread : clients) client_thread.join();
  int ok = 0;
  for (const answered_model& model : models) {
    ASSERT_EQ(model.failure, "");
    EXPECT_EQ(model.errors, errors_per_client);
    ok += model.ok;
  }
  EXPECT_GT(ok, 0);
  ASSERT_TRUE(server.process->running()) << "the server ended during the errors";
  kill(server.process->pid(), GetParam().end_signal);
  const std::optional<exit_result> ended = server.process->wait_exit();
  ASSERT_TRUE(ended);
  if (GetParam().end_signal == SIGKILL) {
    EXPECT_TRUE(!ended->exited && ended->code == SIGKILL);
  } else {
    EXPECT_TRUE(ended->exited && ended->code == 0) << ended->exited << " " << ended->code;
  }
  if (disk) std::filesystem::remove(directory.file("disk/filler"));
  started_server restarted = start_server(arguments);
  ASSERT_TRUE(restarted.process);
  std::unique_ptr<client> check = client::connect(restarted.port);
  ASSERT_TRUE(check);
  EXPECT_EQ(value_of(*check, "before"), 1);
  for (int number = 0; number < disk_clients; ++number) {
    for (const auto& [name, value] : models[number].expected) {
      EXPECT_EQ(value_of(*check, name), value) << name;
    }
  }
}

std::string disk_error_name(const testing::TestParamInfo<disk_error_case>& info) {
  return std::string(info.param.limit == disk_limit::full_file_system ? "full_disk"
                                                                      : "size_limit") +
         "_" + info.param.policy + (info.param.end_signal == SIGKILL ? "_killed" : "_stopped");
}

INSTANTIATE_TEST_SUITE_P(
    limits, journal_disk_error,
    testing::Values(disk_error_case{disk_limit::full_file_system, "always", SIGKILL},
                    disk_error_case{disk_limit::full_file_system, "always", SIGTERM},
                    disk_error_case{disk_limit::full_file_system, "everysec", SIGKILL},
                    disk_error_case{disk_limit::full_file_system, "everysec", SIGTERM},
                    disk_error_case{disk_limit::file_size_limit, "always", SIGKILL},
                    disk_error_case{disk_limit::file_size_limit, "always", SIGTERM},
                    disk_error_case{disk_limit::file_size_limit, "everysec", SIGKILL},
                    disk_error_case{disk_limit::file_size_limit, "everysec", SIGTERM}),
    disk_error_name);

}  // namespace
}  // namespace quarn_test
}  // namespace quarn
