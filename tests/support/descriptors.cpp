// Bounded waits on descriptors, whole writes, descriptor captures, and what
// /proc tells of another process's descriptors and threads.
#include "tests/support/descriptors.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quarn {

namespace quarn_test {

namespace {

// The names in directory, "." and ".." left out; nullopt when it cannot be
// read.
std::optional<std::vector<std::string>> directory_entries(const std::string& directory) {
  DIR* entries = opendir(directory.c_str());
  if (entries == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(entries)) {
    // Passes over every name that begins with a dot, not just the two special ones. The
    // directories read here, fd and task under /proc, name their entries by number, so none is
    // lost.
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

}  // namespace

// Never negative, because poll takes a negative timeout as waiting without limit. The cast drops
// fractions, so with 0.9 ms left the result is already 0.
int remaining_ms(deadline_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - deadline_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool wait_readable(int fd, deadline_clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    // The timeout is worked out again in each round, so a signal that interrupts the wait does not
    // lengthen it. With the deadline already past, poll still looks once and reports data that is
    // waiting.
    int ready = poll(&entry, 1, remaining_ms(deadline));
    if (ready > 0) {
      return true;
    }
    if (ready == 0 || errno != EINTR) {
      return false;
    }
  }
}

// Reads the links under the process's fd directory and picks the number out of those that name a
// socket: "socket:[4711]" gives 4711. A process whose directory cannot be read gives an empty set,
// the same as one without sockets.
std::set<unsigned long> socket_inodes(pid_t pid) {
  std::set<unsigned long> inodes;
  const std::string directory = descriptor_directory(pid);
  constexpr std::string_view prefix = "socket:[";
  for (const std::string& name :
       directory_entries(directory).value_or(std::vector<std::string>{})) {
    char target[256];
    const std::string path = (directory + "/").append(name);
    // readlink adds no terminating zero, so the text is bounded by length. A descriptor closed
    // since the directory was listed fails here and is skipped.
    ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0) {
      continue;
    }
    std::string_view link(target, static_cast<size_t>(length));
    if (link.substr(0, prefix.size()) == prefix && link.back() == ']') {
      link.remove_prefix(prefix.size());
      link.remove_suffix(1);
      inodes.insert(std::stoul(std::string(link)));
    }
  }
  return inodes;
}

void ignore_broken_pipes() {
  // A static initialiser runs once even when several threads call this, and the setting then holds
  // for the whole process.
  static const bool ignored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;
}

bool write_all(int fd, std::string_view text) {
  ignore_broken_pipes();
  while (!text.empty()) {
    ssize_t written = write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    // A write may take just part of the text; the loop goes on with the rest. Empty text succeeds
    // without any write.
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

descriptor_capture::descriptor_capture(std::initializer_list<int> fds) {
  fflush(nullptr);
  file_ = memfd_create("descriptor_capture", MFD_CLOEXEC);
  if (file_ < 0) {
    failed_ = true;
    return;
  }
  for (int fd : fds) {
    // The copy closes on exec, so a child started during the capture does not inherit it. The
    // descriptor that dup2 makes below does stay open in the child, whose output is therefore
    // captured too.
    const int saved = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (saved < 0) {
      failed_ = true;
      continue;
    }
    // Recorded before dup2, so that restore closes the copy even when the redirection fails.
    saved_.emplace_back(fd, saved);
    if (dup2(file_, fd) < 0) failed_ = true;
  }
}

descriptor_capture::~descriptor_capture() {
  restore();
}

bool descriptor_capture::restore() {
  fflush(nullptr);
  bool restored = true;
  // Each descriptor must be listed once in a capture: a second copy would already refer to the
  // file, and restoring it last would leave the descriptor there.
  for (const auto& [fd, saved] : saved_) {
    // dup2 stands first in the condition so that it runs for every descriptor, even after one has
    // failed.
    restored = dup2(saved, fd) >= 0 && restored;
    close(saved);
  }
  // Leaves nothing to put back a second time when the destructor follows finish.
  saved_.clear();
  if (file_ >= 0) {
    close(file_);
    file_ = -1;
  }
  return restored;
}

std::optional<std::string> descriptor_capture::finish() {
  if (file_ < 0) {
    return std::nullopt;
  }
  fflush(nullptr);
  std::string text;
  char chunk[65536];
  for (off_t offset = 0;;) {
    // pread keeps its own position. An ordinary read would move the offset shared with the
    // captured descriptors and so shift where a thread still writing puts its text.
    const ssize_t got = pread(file_, chunk, sizeof chunk, offset);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      failed_ = true;
    }
    if (got <= 0) {
      break;
    }
    text.append(chunk, static_cast<size_t>(got));
    offset += got;
  }
  // restore is called first, so the descriptors are put back even when the capture has already
  // failed.
  if (!restore() || failed_) {
    return std::nullopt;
  }
  return text;
}

// When pid is the calling process, the count includes the descriptor that opendir holds during the
// listing.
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
    // A thread that is running has a word in place of the number, and one that has ended has no
    // file; the extraction fails for both and they are not counted.
    if (state >> current && current == number) {
      ++count;
    }
  }
  return count;
}

}  // namespace quarn_test

}  // namespace quarn
