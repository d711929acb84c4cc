// The server's word to a service manager: with NOTIFY_SOCKET naming a
// datagram socket that the test owns, READY=1 comes once the journal is
// replayed and the port listens, and STOPPING=1 once SIGTERM has begun the
// end.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/support/files.h"
#include "tests/support/harness.h"

namespace quarn {
namespace quarn_test {
namespace {

// A datagram socket bound to a path, set as NOTIFY_SOCKET for the programs
// started while it lives.
class notify_socket {
 public:
  explicit notify_socket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof address.sun_path) return;
    path.copy(address.sun_path, path.size());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             setenv("NOTIFY_SOCKET", path.c_str(), 1) == 0;
  }
  ~notify_socket() {
    unsetenv("NOTIFY_SOCKET");
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  notify_socket(const notify_socket&) = delete;
  notify_socket& operator=(const notify_socket&) = delete;

  bool bound() const { return bound_; }

  // The next datagram; nullopt when none comes within timeout.
  std::optional<std::string> receive(milliseconds timeout = wait_limit) {
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char message[256];
    const ssize_t got = recv(fd_, message, sizeof message, 0);
    if (got < 0) return std::nullopt;
    return std::string(message, static_cast<size_t>(got));
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

constexpr int journal_records = 20000;

// A journal of journal_records int64 stores, written by the server itself.
void write_journal(const std::string& path) {
  started_server server =
      start_server({"-q", "-s", std::to_string(journal_records), "-j", path, "--fsync", "no"});
  ASSERT_TRUE(server.process);
  std::unique_ptr<client> connection = client::connect(server.port);
  ASSERT_TRUE(connection);
  std::string stores;
  for (int number = 0; number < journal_records; ++number) {
    stores += lines({"STORE INT64", numbered("n", number), std::to_string(number)});
  }
  ASSERT_TRUE(connection->send(stores));
  const std::string replies = repeated("OK\n", journal_records);
  ASSERT_TRUE(connection->receive_like(replies) == replies) << "a store failed";
  kill(server.process->pid(), SIGTERM);
  ASSERT_TRUE(server.process->wait_exit());
}

TEST(service_notify, ready_comes_once_the_replayed_server_listens_and_stopping_at_its_end) {
#if !QUARN_SERVICE_NOTIFY
  GTEST_SKIP() << "quarn-data was built without libsystemd (apt-get install libsystemd-dev), "
                  "so it tells a service manager nothing";
#endif
  scratch_directory directory;
  const std::string journal = directory.file("table.journal");
  write_journal(journal);
  notify_socket manager(directory.file("notify"));
  ASSERT_TRUE(manager.bound());
  const reserved_port port;
  child_process server({"-q", "-s", std::to_string(journal_records), "-j", journal, "-p",
                        std::to_string(port.number())});

  EXPECT_EQ(manager.receive(), "READY=1");
  // One attempt, no retry: a READY=1 sent before the listener listened, or
  // before the replay that comes first, would find the port refused.
  std::unique_ptr<client> connection = client::connect(port.number());
  ASSERT_TRUE(connection);
  const std::string last = numbered("n", journal_records - 1);
  ASSERT_TRUE(connection->send(lines({"GET INT64", last})));
  const std::string value = std::to_string(journal_records - 1) + "\n";
  EXPECT_EQ(connection->receive_like(value), value);
  EXPECT_EQ(manager.receive(milliseconds(100)), std::nullopt) << "one READY=1 only";

  kill(server.pid(), SIGTERM);
  EXPECT_EQ(manager.receive(), "STOPPING=1");
  const std::optional<exit_result> result = server.wait_exit();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->exited);
  EXPECT_EQ(result->code, 0);
}

}  // namespace
}  // namespace quarn_test
}  // namespace quarn
