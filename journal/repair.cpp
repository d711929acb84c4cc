// The repair of a damaged journal: finds the first damage with the replay's
// own reading, moves the bytes from there on into FILE.damaged and cuts the
// file there. Touches the journal's file and the new file beside it only.
#include "journal/repair.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <memory>

#include "journal/journal.h"

namespace quarn {

namespace {

// Closes a descriptor when it goes.
class descriptor {
 public:
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now; false, with errno set, when close reports an error.
  bool close_now() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

// A failed system call: what it was for, its error, and what that left.
repair_result failure(repair_result result, const std::string& what,
                      const char* left = "nothing changed") {
  result.status = repair_status::failed;
  result.message = "journal: " + what + ": " + strerror(errno) + "; " + left;
  return result;
}

repair_result with_status(repair_result result, repair_status status) {
  result.status = status;
  return result;
}

// The file a path names, its symbolic links followed; empty, with errno set,
// when it cannot be found.
std::string resolved_path(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), free);
  return resolved ? std::string(resolved.get()) : std::string();
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// True when fd holds the file that path names now: a lock taken on a file
// that a server's rewrite renamed away meanwhile guards nothing.
bool still_named(int fd, const std::string& path) {
  struct stat opened;
  struct stat named;
  return fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 &&
         opened.st_ino == named.st_ino && opened.st_dev == named.st_dev;
}

// Where the good records of content end: the replay's own judgement, with a
// table large enough for every index.
struct good_part {
  bool is_journal = false;
  uint64_t records = 0;
  uint64_t size = 0;
  uint64_t reserved = 0;  // zeros after size: room, neither kept nor moved
};

good_part find_good_part(std::string_view content) {
  const replay_result replay =
      replay_bytes(content, std::numeric_limits<int64_t>::max(), [](const journal_change&) {});
  good_part part;
  part.is_journal = replay.status != replay_status::not_a_journal;
  part.records = replay.records;
  part.size = replay.status == replay_status::replayed ? replay.kept_size : replay.damage_offset;
  part.reserved = replay.reserved_bytes;
  return part;
}

// Writes bytes into the new file damaged_path, readable as the journal is,
// and syncs it and its directory; on failure removes what it made.
repair_result write_damaged(repair_result result, std::string_view bytes, mode_t mode) {
  descriptor damaged(
      open(result.damaged_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (damaged.get() < 0) {
    if (errno == EEXIST) return with_status(result, repair_status::damaged_exists);
    return failure(result, "cannot create " + result.damaged_path);
  }
  if (!write_all(damaged.get(), bytes) || fsync(damaged.get()) != 0 || !damaged.close_now() ||
      !sync_directory_of(result.damaged_path)) {
    const int error = errno;
    unlink(result.damaged_path.c_str());
    errno = error;
    return failure(result, "cannot write " + result.damaged_path);
  }
  result.status = repair_status::repaired;
  return result;
}

}  // namespace

repair_result repair_journal(const std::string& path) {
  repair_result result;
  result.path = path;
  result.damaged_path = path + ".damaged";
  const std::string target = resolved_path(path);
  if (target.empty()) return failure(result, "cannot open " + path);
  result.path = target;
  result.damaged_path = target + ".damaged";
  descriptor file(open(target.c_str(), O_RDWR | O_CLOEXEC));
  if (file.get() < 0) return failure(result, "cannot open " + target);
  if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return with_status(result, repair_status::in_use);
    return failure(result, "cannot lock " + target);
  }
  if (!still_named(file.get(), target)) return with_status(result, repair_status::in_use);
  struct stat status;
  std::string content;
  if (fstat(file.get(), &status) != 0 || !read_whole_file(file.get(), content)) {
    return failure(result, "cannot read " + target);
  }
  const good_part good = find_good_part(content);
  if (!good.is_journal) return with_status(result, repair_status::not_a_journal);
  result.records = good.records;
  result.kept_bytes = good.size;
  result.moved_bytes = content.size() - good.size - good.reserved;
  if (result.moved_bytes == 0) return with_status(result, repair_status::undamaged);
  result = write_damaged(result, std::string_view(content).substr(good.size),
                         status.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO));
  if (result.status != repair_status::repaired) return result;
  if (ftruncate(file.get(), static_cast<off_t>(good.size)) != 0) {
    const int error = errno;
    unlink(result.damaged_path.c_str());
    errno = error;
    return failure(result, "cannot cut " + target);
  }
  if (fsync(file.get()) != 0 || !sync_directory_of(target)) {
    return failure(result, "cannot sync " + target,
                   "it is cut, and the bytes cut are in the .damaged file");
  }
  return result;
}

std::string repair_report(const repair_result& result) {
  const char* records = result.records == 1 ? "record" : "records";
  char line[256];
  switch (result.status) {
    case repair_status::repaired:
      snprintf(line, sizeof line,
               ": %" PRIu64 " %s kept in its first %" PRIu64 " bytes; the %" PRIu64
               " bytes from there on moved to ",
               result.records, records, result.kept_bytes, result.moved_bytes);
      return "journal: " + result.path + line + result.damaged_path + "\n";
    case repair_status::undamaged:
      snprintf(line, sizeof line,
               " has no damage: %" PRIu64 " %s in %" PRIu64 " bytes kept, nothing moved\n",
               result.records, records, result.kept_bytes);
      return "journal: " + result.path + line;
    case repair_status::not_a_journal:
      return "journal: " + result.path + " is not a journal, nothing changed\n";
    case repair_status::damaged_exists:
      return "journal: " + result.damaged_path +
             " exists already: move it away first, nothing changed\n";
    case repair_status::in_use:
      return "journal: " + result.path + " is in use by another server, nothing changed\n";
    case repair_status::failed:
      return result.message + "\n";
  }
  return {};
}

}  // namespace quarn
