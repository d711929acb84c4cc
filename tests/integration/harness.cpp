/*
 * Runs a server binary as a child process and talks to it over pipes and loopback TCP, with a time
 * limit on the waits for output, exit and connection. A start picks a free port, spawns the child,
 * and looks in /proc for the listening socket the child owns before it hands the process over. The
 * child's output then passes through buffered streams, which a test reads directly or leaves to a
 * collector thread; a stream has no lock, so only one of the two may read it at a time. Clients
 * are plain blocking sockets whose reads wait in poll first.
 */
#include "tests/integration/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace quarn {

namespace quarn_test {

namespace {

using clock = std::chrono::steady_clock;

constexpr milliseconds poll_interval{10};
constexpr int small_window_bytes = 4096;
constexpr int small_segment_bytes = 536;
// How long a line_collector waits for a line before it looks whether to stop.
constexpr milliseconds collect_interval{20};
constexpr int start_attempts = 8;
constexpr char tcp_table[] = "/proc/net/tcp";
constexpr char listen_state[] = "0A";

// Never negative, because poll takes a negative timeout as no limit. Once the deadline has passed
// the result is 0, so poll still looks once and finds data that is already there.
int remaining_ms(clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is readable (or has hung up); false when the deadline passes.
bool wait_readable(int fd, clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    int ready = poll(&entry, 1, remaining_ms(deadline));
    if (ready > 0) {
      return true;
    }
    // A signal only restarts the wait, with the time that is left; a timeout or a real error ends
    // it.
    if (ready == 0 || errno != EINTR) {
      return false;
    }
  }
}

// The names in directory, "." and ".." left out; nullopt when it cannot be
// read.
std::optional<std::vector<std::string>> directory_entries(const std::string& directory) {
  DIR* entries = opendir(directory.c_str());
  if (entries == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(entries)) {
    if (entry->d_name[0] != '.') {
      names.emplace_back(entry->d_name);
    }
  }
  closedir(entries);
  return names;
}

std::string descriptor_directory(pid_t pid) {
  return "/proc/" + std::to_string(pid) + "/fd";
}

// The inodes of the sockets that process pid holds open.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  const std::string directory = descriptor_directory(pid);
  constexpr std::string_view prefix = "socket:[";
  for (const std::string& name :
       directory_entries(directory).value_or(std::vector<std::string>{})) {
    char target[256];
    const std::string path = (directory + "/").append(name);
    // readlink writes no ending null, so the text is bounded by the returned length. A descriptor
    // closed since the directory was listed makes it fail and is passed over.
    ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0) {
      continue;
    }
    std::string_view link(target, static_cast<size_t>(length));
    if (link.substr(0, prefix.size()) == prefix && link.back() == ']') {
      link.remove_prefix(prefix.size());
      link.remove_suffix(1);
      inodes.emplace(link);
    }
  }
  return inodes;
}

struct listener_entry {
  uint16_t port;
  std::string inode;
};

// Every listening IPv4 TCP socket of the system.
std::vector<listener_entry> listeners() {
  std::vector<listener_entry> found;
  std::ifstream table(tcp_table);
  std::string row;
  std::getline(table, row);  // column titles
  while (std::getline(table, row)) {
    std::istringstream fields(row);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The fields are separated by blanks, and the inode is the tenth; the ones between are read
    // only to reach it.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    size_t colon = local.find(':');
    if (state != listen_state || colon == std::string::npos) {
      continue;
    }
    // The local address is written as hexadecimal address and port, so "0100007F:1F90" gives port
    // 0x1F90, which is 8080.
    found.push_back(
        {static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)), inode});
  }
  return found;
}

void ignore_broken_pipes() {
  // The static's initializer runs once, even when several threads make their first write at the
  // same time. The setting holds for the whole test process.
  static const bool ignored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;
}

// Writes all of text to a pipe or a socket. Broken pipes are ignored, so a
// peer that has gone makes the write fail instead of ending the test.
bool write_all(int fd, std::string_view text) {
  ignore_broken_pipes();
  while (!text.empty()) {
    // A write may take only part of the text, so the loop goes on with the rest. On a client
    // socket, a send that runs into its time limit also fails here.
    ssize_t written = write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

std::string server_binary() {
  return QUARN_DATA_BINARY;
}

// Ends each text with a newline, the last one included: {"GET INT64", "t"} becomes "GET
// INT64\nt\n".
std::string lines(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) {
    joined += text;
    joined += '\n';
  }
  return joined;
}

std::string repeated(std::string_view text, int times) {
  std::string joined;
  for (int time = 0; time < times; ++time) {
    joined += text;
  }
  return joined;
}

std::string progress_line(int slot) {
  return "socket_conn_handler: " + std::to_string(slot) + " running...";
}

std::string opening_line(int64_t port) {
  return "opening server on port: " + std::to_string(port) + " ...";
}

const std::string unmatched_request = lines({"GET INFO", "no element has this name"});

// Binding to port 0 lets the kernel choose, and getsockname tells what it chose. The probe is
// closed before the return, so another process can take the port before the server does;
// start_server checks for that and tries again. Returns 0 when no port was found.
uint16_t free_port() {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (probe >= 0) {
    close(probe);
  }
  return port;
}

// Returns -1 when the directory cannot be read, for example because the process is gone, so that
// this differs from a count of 0.
int open_descriptor_count(pid_t pid) {
  std::optional<std::vector<std::string>> descriptors =
      directory_entries(descriptor_directory(pid));
  return descriptors ? static_cast<int>(descriptors->size()) : -1;
}

int threads_in_system_call(pid_t pid, long number) {
  const std::string directory = "/proc/" + std::to_string(pid) + "/task";
  std::optional<std::vector<std::string>> threads = directory_entries(directory);
  if (!threads) {
    return -1;
  }
  int count = 0;
  for (const std::string& thread : *threads) {
    // The first field is the number of the system call the thread is in.
    std::ifstream state((directory + "/").append(thread).append("/syscall"));
    long current = -1;
    // A thread that is running rather than blocked shows the word "running" instead of a number;
    // the extraction then fails and the thread is not counted.
    if (state >> current && current == number) {
      ++count;
    }
  }
  return count;
}

stream_reader::~stream_reader() {
  close(fd_);
}

// Adds at most one chunk to the buffer. True means the caller may look again, even if a signal
// interrupted the read and nothing came; false means the deadline passed or the stream ended, and
// ended_ tells which.
bool stream_reader::fill(clock::time_point deadline) {
  if (ended_ || !wait_readable(fd_, deadline)) {
    return false;
  }
  char chunk[4096];
  ssize_t received = read(fd_, chunk, sizeof chunk);
  if (received <= 0) {
    ended_ = received == 0 || errno != EINTR;
    return !ended_;
  }
  buffer_.append(chunk, static_cast<size_t>(received));
  return true;
}

// The text returned includes the delimiter, and whatever follows it stays buffered for the next
// call. On a timeout nothing is taken out, so a half-arrived line is completed by a later call;
// the collector's short waits depend on this.
std::optional<std::string> stream_reader::read_until(std::string_view delimiter,
                                                     milliseconds timeout) {
  const auto deadline = clock::now() + timeout;
  for (;;) {
    size_t found = buffer_.find(delimiter);
    if (found != std::string::npos) {
      std::string text = buffer_.substr(0, found + delimiter.size());
      buffer_.erase(0, found + delimiter.size());
      return text;
    }
    if (!fill(deadline)) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> stream_reader::read_line(milliseconds timeout) {
  std::optional<std::string> line = read_until("\n", timeout);
  if (line) {
    line->pop_back();
  }
  return line;
}

// The timeout covers the whole search, not each line. The lines passed are consumed, and so is the
// line itself; when it does not come they are lost to the caller.
std::optional<std::vector<std::string>> stream_reader::skip_to_line(std::string_view line,
                                                                    milliseconds timeout) {
  const auto deadline = clock::now() + timeout;
  std::vector<std::string> skipped;
  for (;;) {
    std::optional<std::string> next = read_line(milliseconds(remaining_ms(deadline)));
    if (!next) {
      return std::nullopt;
    }
    if (*next == line) {
      return skipped;
    }
    skipped.push_back(*next);
  }
}

// Starts with what earlier reads left in the buffer. If the stream does not end in time the result
// is nullopt, and the text stays buffered for another call.
std::optional<std::string> stream_reader::read_to_end(milliseconds timeout) {
  const auto deadline = clock::now() + timeout;
  while (!ended_) {
    if (!fill(deadline) && !ended_) {
      return std::nullopt;
    }
  }
  std::string text;
  text.swap(buffer_);
  return text;
}

line_collector::line_collector(stream_reader& stream)
    : stream_(stream), reader_([this] { collect(); }) {}

line_collector::~line_collector() {
  // The thread looks at the flag at least once per collect_interval while the stream is quiet. It
  // must be joined before the members it uses are destroyed; afterwards the stream can be read
  // directly again.
  stopping_ = true;
  reader_.join();
}

void line_collector::collect() {
  while (!stopping_) {
    // The wait is done without the lock, so tests can count and copy lines while the stream is
    // quiet.
    std::optional<std::string> line = stream_.read_line(collect_interval);
    if (line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::move(*line));
      arrived_.notify_all();
    }
  }
}

size_t line_collector::count(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
}

bool line_collector::wait_for(std::string_view line, size_t count, milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Lines that came before the call count too, so a test that expects new ones asks for the
  // earlier count plus the number it expects.
  return arrived_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line)) >= count;
  });
}

bool line_collector::wait_for_total(size_t count, milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
}

std::vector<std::string> line_collector::collected() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returned as a copy made under the lock, since the thread may add lines at any moment.
  return lines_;
}

child_process::child_process(const std::vector<std::string>& arguments, const std::string& binary) {
  ignore_broken_pipes();
  int input[2], output[2], errors[2];
  // Close-on-exec keeps these descriptors out of the child, and out of other children started
  // meanwhile. The copies made by adddup2 lack the flag, so the child keeps just its three
  // standard streams.
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 ||
      pipe2(errors, O_CLOEXEC) != 0) {
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, and this process ignores SIGPIPE. The child gets
  // the default action back, so it meets a broken pipe as it would when started normally; for
  // SIGINT this lets interrupt() reach it.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> texts{binary};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of texts, so texts must stay unchanged until posix_spawn has
  // returned.
  argv.reserve(texts.size() + 1);
  for (std::string& text : texts) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, binary.c_str(), &actions, &attributes, argv.data(), environ) != 0) {
    // With -1 the other methods treat the child as absent and send no signal; kill with -1 would
    // reach every process the user may signal.
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child's ends must be closed here: while this process held a write end, the output would
  // never come to its end, even after the child had exited.
  close(input[0]);
  close(output[1]);
  close(errors[1]);
  input_ = input[1];
  out_ = std::make_unique<stream_reader>(output[0]);
  err_ = std::make_unique<stream_reader>(errors[0]);
}

child_process::~child_process() {
  // A reaped pid may already belong to another process, so only an unreaped child is killed. The
  // waitpid after it leaves no zombie.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close_input();
}

void child_process::interrupt() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGINT);
  }
}

bool child_process::write_input(std::string_view text) {
  return write_all(input_, text);
}

void child_process::close_out_reader() {
  out_.reset();
}

void child_process::close_err_reader() {
  err_.reset();
}

void child_process::close_input() {
  if (input_ >= 0) {
    close(input_);
    input_ = -1;
  }
}

std::optional<exit_result> wait_for_exit(pid_t pid, milliseconds timeout) {
  const auto deadline = clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG makes this a look rather than a wait. It comes before the deadline check, so even a
    // timeout of 0 finds a child that has already exited.
    pid_t result = waitpid(pid, &status, WNOHANG);
    if (result == pid) {
      if (WIFEXITED(status)) {
        return exit_result{true, WEXITSTATUS(status)};
      }
      return exit_result{false, WTERMSIG(status)};
    }
    if (result < 0 || clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(poll_interval);
  }
}

// A child can be waited for once. The flag is set only when an exit was collected, so a timed-out
// wait can be repeated, while a call after a successful one returns nullopt.
std::optional<exit_result> reap_once(pid_t pid, bool& reaped, milliseconds timeout) {
  if (pid <= 0 || reaped) {
    return std::nullopt;
  }
  std::optional<exit_result> result = wait_for_exit(pid, timeout);
  reaped = result.has_value();
  return result;
}

std::optional<exit_result> child_process::wait_exit(milliseconds timeout) {
  return reap_once(pid_, reaped_, timeout);
}

program_run run_to_end(const std::string& binary, const std::vector<std::string>& arguments,
                       const std::string& input, milliseconds wait) {
  child_process program(arguments, binary);
  program_run run;
  if (!input.empty()) program.write_input(input);
  // Closing the input gives a program that reads to the end of its input the end it waits for.
  program.close_input();
  run.out = program.out().read_to_end(wait).value_or("<no end of output>");
  run.err = program.err().read_to_end(wait).value_or("<no end of error output>");
  std::optional<exit_result> ended = program.wait_exit(wait);
  // The status is set only after a normal exit; after a signal or a timeout it keeps its initial
  // value.
  if (ended && ended->exited) run.status = ended->code;
  return run;
}

bool child_process::running() {
  if (pid_ <= 0 || reaped_) {
    return false;
  }
  int status = 0;
  pid_t result = waitpid(pid_, &status, WNOHANG);
  if (result == pid_) {
    // This look has reaped the child, so its exit status is gone and a later wait_exit returns
    // nullopt. A test that needs the status calls wait_exit instead.
    reaped_ = true;
    return false;
  }
  return result == 0;
}

// Finds the port by matching the inodes of the child's sockets with the table of listeners,
// without connecting, so the server sees no extra client. It gives up early when the child exits.
std::optional<uint16_t> child_process::listening_port(milliseconds timeout) {
  const auto deadline = clock::now() + timeout;
  while (running()) {
    std::set<std::string> own = socket_inodes(pid_);
    for (const listener_entry& entry : listeners()) {
      if (own.count(entry.inode) != 0) {
        return entry.port;
      }
    }
    if (clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(poll_interval);
  }
  return std::nullopt;
}

bool port_shared_with_another_listener(uint16_t port, pid_t pid) {
  std::set<std::string> own = socket_inodes(pid);
  for (const listener_entry& entry : listeners()) {
    // Same port but an inode the process does not hold: another socket listens there too, and
    // connections could go to it.
    if (entry.port == port && own.count(entry.inode) == 0) {
      return true;
    }
  }
  return false;
}

started_server start_server(
    const std::function<std::vector<std::string>(uint16_t port)>& arguments_for) {
  for (int attempt = 0; attempt < start_attempts; ++attempt) {
    uint16_t port = free_port();
    if (port == 0) {
      continue;
    }
    auto process = std::make_unique<child_process>(arguments_for(port));
    std::optional<uint16_t> listening = process->listening_port();
    // The server must listen on the very port asked for, and alone. Otherwise the process goes out
    // of scope, which kills and reaps it, and the next attempt takes a new port with freshly built
    // arguments.
    if (listening == port && !port_shared_with_another_listener(port, process->pid())) {
      return {std::move(process), port};
    }
  }
  // After the last failed attempt process is null, which callers test before they use the server.
  return {};
}

started_server start_server(const std::vector<std::string>& extra_arguments) {
  return start_server([&](uint16_t port) {
    std::vector<std::string> arguments = extra_arguments;
    arguments.push_back("-p");
    arguments.push_back(std::to_string(port));
    return arguments;
  });
}

started_server start_serving(const std::vector<std::string>& extra_arguments) {
  started_server server = start_server(extra_arguments);
  // Consumes the console up to and including the opening line, so the first line a test reads
  // comes after it. If that line does not come, the server is killed and process is null.
  if (server.process && !server.process->out().skip_to_line(opening_line(server.port))) {
    server.process.reset();
  }
  return server;
}

std::unique_ptr<client> client::connect(uint16_t port, milliseconds timeout, bool small_window) {
  // Non-blocking only for the connect, so that poll can bound it by the timeout.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return nullptr;
  }
  if (small_window) {
    // The server sizes its send buffer from the segment size the client
    // announces, so both must be small before the connection is made.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small_window_bytes, sizeof small_window_bytes);
    setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &small_segment_bytes, sizeof small_segment_bytes);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (result != 0 && errno == EINPROGRESS) {
    pollfd entry{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // poll reports a refused connection as ready as well; only SO_ERROR tells whether the connect
    // succeeded.
    if (poll(&entry, 1, static_cast<int>(timeout.count())) == 1 &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      result = 0;
    }
  }
  if (result != 0) {
    close(fd);
    return nullptr;
  }
  // Blocking again, so that send waits for room instead of failing when the server is slow to
  // read.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Each send leaves at once, so a test that sends line by line exercises the
  // server's framing rather than the client's coalescing.
  int enable = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &enable, sizeof enable);
  // Splits milliseconds into seconds and microseconds: 2500 would give 2 and 500000. The limit
  // keeps a test from hanging when the server stops reading.
  timeval send_limit{wait_limit.count() / 1000, (wait_limit.count() % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  return std::make_unique<client>(fd);
}

client::~client() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

bool client::send(std::string_view text) {
  return write_all(fd_, text);
}

// Returns what came, which is shorter than count when the deadline passes or the connection ends
// first; the caller compares the text to notice.
std::string client::receive(size_t count, milliseconds timeout) {
  const auto deadline = clock::now() + timeout;
  std::string received;
  while (received.size() < count && wait_readable(fd_, deadline)) {
    char chunk[4096];
    // Asks for no more than is missing, so bytes after count stay in the socket for the next call:
    // 5000 are read as at most 4096, then the rest.
    size_t wanted = std::min(sizeof chunk, count - received.size());
    ssize_t got = recv(fd_, chunk, wanted, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    received.append(chunk, static_cast<size_t>(got));
  }
  return received;
}

// A reset counts as the end just as an orderly close does. On a timeout the result is nullopt and
// the text received so far is dropped.
std::optional<std::string> client::receive_to_end(milliseconds timeout) {
  const auto deadline = clock::now() + timeout;
  std::string received;
  while (wait_readable(fd_, deadline)) {
    char chunk[4096];
    ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return received;
    }
    received.append(chunk, static_cast<size_t>(got));
  }
  return std::nullopt;
}

// A waiting byte gives false and is consumed, so all expected replies must be read first. Both an
// orderly close and a reset count as closed.
bool client::closed_by_server(milliseconds timeout) {
  const auto deadline = clock::now() + timeout;
  for (;;) {
    if (!wait_readable(fd_, deadline)) {
      return false;
    }
    char byte;
    ssize_t got = recv(fd_, &byte, 1, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }
}

void client::finish_sending() {
  // Closes only the sending side: the server reads the end of the input while its replies can
  // still be received.
  shutdown(fd_, SHUT_WR);
}

void client::close_with_reset() {
  // Lingering for zero seconds makes close send a reset and discard unsent data, instead of the
  // usual orderly end.
  linger immediate{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
  close(fd_);
  // Keeps the destructor from closing the number again, which by then may belong to another
  // descriptor.
  fd_ = -1;
}

}  // namespace quarn_test

}  // namespace quarn
