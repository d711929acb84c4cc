// The journal's writer: opening and replaying its file, the group commit of
// queued records, the everysec sync thread, the cut and undo of a failed
// batch, the rewrite and the shutdown. Touches the journal's own file, its
// rewrite beside it and, through journal_table, the table under data_mutex.
#include "journal/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <new>
#include <system_error>

#include "console/console.h"

namespace quarn {

namespace {

// A name given twice while a second server creates the same file.
constexpr int open_attempts = 8;

bool write_all_at(int fd, const char* bytes, size_t count, uint64_t offset) {
  while (count > 0) {
    const ssize_t written = pwrite(fd, bytes, count, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    bytes += written;
    count -= static_cast<size_t>(written);
    offset += static_cast<uint64_t>(written);
  }
  return true;
}

std::string header_bytes() {
  std::string header(journal_magic, journal_magic_size);
  header.append(reinterpret_cast<const char*>(&journal_version), sizeof journal_version);
  return header;
}

std::string failure_text(const std::string& what) {
  return "journal: " + what + ": " + strerror(errno);
}

// The directory that holds path, for the sync that makes a new name durable.
std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// An exclusive lock on a file that path still names: a lock taken on a file
// that a rewrite renamed away meanwhile is given up and the name opened again.
enum class lock_outcome { locked, in_use, failed };

lock_outcome open_locked(const std::string& path, int& fd, bool& created) {
  for (int attempt = 0; attempt < open_attempts; ++attempt) {
    created = false;
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      created = fd >= 0;
      if (fd < 0 && errno == EEXIST) continue;
    }
    if (fd < 0) return lock_outcome::failed;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      close(fd);
      errno = error;
      return error == EWOULDBLOCK ? lock_outcome::in_use : lock_outcome::failed;
    }
    struct stat opened;
    struct stat named;
    if (fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 &&
        opened.st_ino == named.st_ino && opened.st_dev == named.st_dev) {
      return lock_outcome::locked;
    }
    close(fd);
  }
  errno = EAGAIN;
  return lock_outcome::failed;
}

uint64_t round_up(uint64_t value, uint64_t unit) {
  return (value + unit - 1) / unit * unit;
}

// The file systems on which the blocks fallocate gives are there for the
// copy into a mapping of them: elsewhere a full disk could end the process
// with SIGBUS at the copy, so the records go through pwrite there.
bool reserves_for_certain(int fd) {
  struct statfs status;
  if (fstatfs(fd, &status) != 0) return false;
  switch (status.f_type) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// Room is reserved ahead only while the file system has this many times as
// much free: near a full disk the journal takes no space the disk lacks, and
// reserves just what each write needs.
constexpr uint64_t free_space_per_reserve = 16;

bool has_free_space(int fd, uint64_t bytes) {
  struct statfs status;
  return fstatfs(fd, &status) == 0 &&
         static_cast<uint64_t>(status.f_bavail) * static_cast<uint64_t>(status.f_bsize) >= bytes;
}

// Symbolic links followed at most, as the system does for a path.
constexpr int link_limit = 40;

// The file path names: each symbolic link replaced by the name it holds (read
// from the link's directory when relative) until a name that is no link,
// whether or not it exists yet. False, errno set, when a link cannot be read
// or links nest past link_limit.
bool follow_links(const std::string& path, std::string& target) {
  target = path;
  for (int link = 0; link < link_limit; ++link) {
    struct stat status;
    // A name that cannot be looked at is no link: opening it says why.
    if (lstat(target.c_str(), &status) != 0) return true;
    if (!S_ISLNK(status.st_mode)) return true;
    char named[PATH_MAX];
    const ssize_t length = readlink(target.c_str(), named, sizeof named);
    if (length < 0) return false;
    if (static_cast<size_t>(length) == sizeof named) {
      errno = ENAMETOOLONG;
      return false;
    }
    const std::string_view next(named, static_cast<size_t>(length));
    if (!next.empty() && next.front() == '/') {
      target = next;
    } else {
      target = directory_of(target).append("/").append(next);
    }
  }
  errno = ELOOP;
  return false;
}

// Starts body on thread; false, errno set, when the system gives no thread.
template <typename body_type>
bool start_thread(std::thread& thread, body_type body) {
  try {
    thread = std::thread(body);
  } catch (const std::system_error& error) {
    errno = error.code().value();
    return false;
  }
  return true;
}

// Rounds a committing thread writes under always before it frees the part.
constexpr int rounds_per_committer = 8;
// How long a committer under always waits at most for as many records as its
// last round.
constexpr auto gather_limit = std::chrono::microseconds(100);
// Records copied into a rewrite per hold of data_mutex.
constexpr int64_t copy_chunk_records = 1024;
// Rounds of catching up with the records written meanwhile before the
// rewrite's last step, which holds the writers up.
constexpr int catch_up_rounds = 4;
// How often a thread whose record another thread writes looks at its ticket
// before it sleeps: a write without a sync takes a few microseconds, less
// than the sleep and wake-up of the waiting thread.
constexpr int ticket_spins = 300;

}  // namespace

bool read_whole_file(int fd, std::string& content) {
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  content.resize(static_cast<size_t>(status.st_size));
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t got =
        pread(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  content.resize(done);
  return true;
}

bool sync_directory_of(const std::string& path) {
  const int directory = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return false;
  const bool synced = fsync(directory) == 0;
  close(directory);
  return synced;
}

bool parse_fsync_policy(std::string_view text, fsync_policy& policy) {
  for (const fsync_policy candidate :
       {fsync_policy::always, fsync_policy::everysec, fsync_policy::no}) {
    if (text == fsync_policy_name(candidate)) {
      policy = candidate;
      return true;
    }
  }
  return false;
}

const char* fsync_policy_name(fsync_policy policy) {
  switch (policy) {
    case fsync_policy::always:
      return "always";
    case fsync_policy::everysec:
      return "everysec";
    case fsync_policy::no:
      return "no";
  }
  return "";
}

struct journal::batch {
  std::vector<journal_ticket*> tickets;
  uint64_t first = 0;  // sequence number of its first record
  uint64_t last = 0;
};

journal::journal(journal_options options) : options_(std::move(options)) {}

journal::~journal() {
  stop();
  trim_reserved_room();
  if (fd_ >= 0) close(fd_);
}

void journal::stop() {
  {
    mutex_lock lock(queue_mutex_);
    stopping_ = true;
  }
  sync_wake_.notify_all();
  if (sync_thread_.joinable()) sync_thread_.join();
  // No committer starts a rewrite any more: their rounds are over.
  if (compaction_thread_.joinable()) compaction_thread_.join();
}

open_result journal::open(int64_t element_count,
                          const std::function<void(const journal_change&)>& apply) {
  open_result result;
  element_count_ = element_count;
  if (!follow_links(options_.path, file_path_)) {
    result.message = failure_text("cannot follow the link " + options_.path);
    return result;
  }
  bool created = false;
  switch (open_locked(file_path_, fd_, created)) {
    case lock_outcome::locked:
      break;
    case lock_outcome::in_use:
      result.status = open_status::in_use;
      result.message = "journal: " + options_.path + " is in use by another server";
      return result;
    case lock_outcome::failed:
      result.message = failure_text("cannot open " + options_.path);
      return result;
  }
  std::string content;
  if (!read_whole_file(fd_, content)) {
    result.message = failure_text("cannot read " + options_.path);
    return result;
  }
  result.replay = replay_bytes(content, element_count, apply);
  if (result.replay.status != replay_status::replayed) {
    close(fd_);
    fd_ = -1;
    result.status = open_status::refused;
    result.message = refusal_text(options_.path, result.replay);
    return result;
  }
  uint64_t size = result.replay.kept_size;
  if (size < journal_header_size) {
    const std::string header = header_bytes();
    if (ftruncate(fd_, 0) != 0 || !write_all_at(fd_, header.data(), header.size(), 0)) {
      result.message = failure_text("cannot write " + options_.path);
      return result;
    }
    size = header.size();
  } else if (size < content.size() && ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    result.message = failure_text("cannot cut the damaged tail of " + options_.path);
    return result;
  }
  if (fdatasync(fd_) != 0 || (created && !sync_directory_of(file_path_))) {
    result.message = failure_text("cannot sync " + options_.path);
    return result;
  }
  file_size_ = size;
  reserved_end_ = size;
  maps_ = reserves_for_certain(fd_);
  result.status = open_status::opened;
  return result;
}

bool journal::start(journal_table& table, uint64_t live_bytes, std::string& message) {
  table_ = &table;
  live_bytes_ = static_cast<int64_t>(live_bytes);
  if (options_.policy != fsync_policy::everysec ||
      start_thread(sync_thread_, [this] { sync_loop(); })) {
    return true;
  }
  message = failure_text("cannot start the sync thread of " + options_.path);
  return false;
}

bool journal::append(std::string_view record, int64_t live_delta, journal_ticket& ticket) {
  const size_t size_before = staged_.size();
  try {
    staged_.append(record);
    staged_tickets_.push_back(&ticket);
  } catch (const std::bad_alloc&) {
    staged_.resize(size_before);
    return false;
  }
  ticket.sequence = ++staged_sequence_;
  staged_live_delta_ += live_delta;
  return true;
}

void journal::publish() {
  if (staged_tickets_.empty()) return;
  bool queued = false;
  {
    mutex_lock lock(queue_mutex_);
    queued = queue_staged();
  }
  if (!queued) {
    refuse_staged();
    return;
  }
  live_bytes_ += staged_live_delta_;
  staged_live_delta_ = 0;
}

// Into an empty queue by trading places with it, which allocates nothing and
// leaves the staging the queue's emptied storage.
bool journal::queue_staged() {
  if (queued_.empty() && queued_tickets_.empty()) {
    queued_.swap(staged_);
    queued_tickets_.swap(staged_tickets_);
  } else {
    const size_t size_before = queued_.size();
    try {
      queued_.append(staged_);
      queued_tickets_.insert(queued_tickets_.end(), staged_tickets_.begin(), staged_tickets_.end());
    } catch (const std::bad_alloc&) {
      queued_.resize(size_before);
      return false;
    }
  }
  staged_.clear();
  staged_tickets_.clear();
  last_sequence_ = staged_sequence_;
  return true;
}

// The staged changes are the latest of the table: undoing from the first of
// them leaves it as it was before them. Their sequence numbers were never
// queued and are given again, so that the queue's stay consecutive.
void journal::refuse_staged() {
  const uint64_t first = staged_sequence_ - staged_tickets_.size() + 1;
  table_->undo_from(first);
  for (journal_ticket* ticket : staged_tickets_) wake(*ticket, ticket_state::failed);
  staged_.clear();
  staged_tickets_.clear();
  staged_live_delta_ = 0;
  staged_sequence_ = first - 1;
}

bool journal::wait_for(journal_ticket& ticket) {
  int spins = options_.policy == fsync_policy::always ? 0 : ticket_spins;
  for (;;) {
    ticket_state state = ticket.state.load();
    if (state == ticket_state::done) return true;
    if (state == ticket_state::failed) return false;
    if (try_take_committer()) {
      lead_rounds();
      continue;
    }
    if (spins > 0) {
      --spins;
      __builtin_ia32_pause();
      continue;
    }
    // Says it sleeps, then looks at the part once more before it does: a
    // release that frees the part after that look sees it sleep and wakes it.
    if (state == ticket_state::waiting) {
      ticket.state.compare_exchange_strong(state, ticket_state::sleeping);
      continue;
    }
    ticket.state.wait(ticket_state::sleeping);
  }
}

// Free for a waiting thread when no one has it, no rewrite or shutdown asks
// for it and the shutdown has not closed the file.
bool journal::try_take_committer() {
  if (committer_.load() || committer_wanted_.load() > 0 || closed_.load()) return false;
  bool taken = false;
  return committer_.compare_exchange_strong(taken, true);
}

// Under always, records that came while a round synced make the next round
// at once, without waiting for a thread to wake up for them; a few rounds at
// most, so that the committing thread's own reply is not held up for long.
// Without a sync there is nothing to share: one round, and a waiting thread
// takes the part for the next.
void journal::lead_rounds() {
  const bool syncs = options_.policy == fsync_policy::always;
  const int rounds = syncs ? rounds_per_committer : 1;
  for (int round = 1;; ++round) {
    if (syncs) gather_like_last_round();
    commit_round();
    if (!keep_committer(round < rounds)) return;
  }
}

void journal::take_committer() {
  mutex_lock lock(queue_mutex_);
  ++committer_wanted_;
  while (!take_free_part()) committer_free_.wait(lock);
  --committer_wanted_;
}

bool journal::take_free_part() {
  bool taken = false;
  return committer_.compare_exchange_strong(taken, true);
}

// After a round: true, keeping the committer's part, when records are queued,
// more_rounds is set and no other thread asks for the part; else frees it.
bool journal::keep_committer(bool more_rounds) {
  mutex_lock lock(queue_mutex_);
  if (more_rounds && committer_wanted_.load() == 0 && !queued_tickets_.empty()) return true;
  free_committer();
  return false;
}

void journal::release_committer() {
  mutex_lock lock(queue_mutex_);
  free_committer();
}

// Frees the committer's part for whoever asks for it first, else for the
// waiting threads: one that spins takes it at once; the thread of the first
// record queued, when it sleeps, is woken to take it, so that queued records
// never wait for a record that comes later.
void journal::free_committer() {
  committer_ = false;
  if (committer_wanted_.load() > 0) {
    committer_free_.notify_all();
    return;
  }
  if (queued_tickets_.empty()) return;
  journal_ticket& first = *queued_tickets_.front();
  ticket_state sleeping = ticket_state::sleeping;
  if (first.state.compare_exchange_strong(sleeping, ticket_state::waiting)) {
    first.state.notify_one();
  }
}

// The threads whose records the last round synced send their next ones about
// a round trip later: waiting a moment for as many records as that round had
// lets one sync serve them all, instead of one for the first and another for
// the rest.
void journal::gather_like_last_round() {
  const auto give_up = std::chrono::steady_clock::now() + gather_limit;
  for (;;) {
    {
      mutex_lock lock(queue_mutex_);
      if (queued_tickets_.size() >= last_round_size_) return;
    }
    if (std::chrono::steady_clock::now() >= give_up) return;
    std::this_thread::yield();
  }
}

// Takes every queued record, writes it (and under always syncs it) with no
// lock held, and settles each ticket. The ticket lists trade places with the
// queue's, so that a steady stream of rounds allocates nothing. REQUIRES: the
// caller has the committer's part.
void journal::commit_round() {
  batch round;
  round.tickets.swap(spare_tickets_);
  {
    mutex_lock lock(queue_mutex_);
    writing_.swap(queued_);
    queued_.clear();
    round.tickets.swap(queued_tickets_);
    round.last = last_sequence_;
    round.first = last_sequence_ - round.tickets.size() + 1;
    last_round_size_ = round.tickets.size();
  }
  if (!round.tickets.empty()) write_round(round);
  round.tickets.clear();
  spare_tickets_.swap(round.tickets);
}

void journal::write_round(batch& round) {
  const bool written = write_batch(writing_, options_.policy == fsync_policy::always);
  if (written) {
    if (options_.policy == fsync_policy::everysec) unsynced_ = true;
    keep_for_rewrite(writing_);
  } else {
    fail_batch(round);
  }
  writing_.clear();
  settle(round, written ? ticket_state::done : ticket_state::failed);
  if (written) maybe_start_compaction();
}

bool journal::write_batch(const std::string& bytes, bool sync) {
  if (cut_due_ && !cut_failed_write()) {
    report("cannot cut a failed write off");
    return false;
  }
  const char* failure = nullptr;
  if (!put_at_end(bytes)) {
    failure = "cannot write";
  } else if (sync && fdatasync(fd_) != 0) {
    failure = "cannot sync";
  }
  if (failure == nullptr) {
    file_size_ += bytes.size();
    return true;
  }
  report(failure);
  drop_window();
  cut_due_ = true;
  if (!cut_failed_write() && !blank_failed_write()) report("cannot cut a failed write off");
  return false;
}

bool journal::put_at_end(const std::string& bytes) {
  const uint64_t start = file_size_.load();
  const uint64_t end = start + bytes.size();
  if (maps_ && end > reserved_end_ && !reserve_through(end)) return false;
  if (maps_ && map_room()) {
    memcpy(window_ + (start - window_start_), bytes.data(), bytes.size());
    return true;
  }
  return write_all_at(fd_, bytes.data(), bytes.size(), start);
}

// Reserves room through end and on to the next multiple of reserve_bytes,
// so that one fallocate and one mapping serve many rounds; or through end
// alone near a full disk, or when the step does not fit (a file size limit).
// Where the file system cannot reserve, the records go through pwrite from
// then on.
bool journal::reserve_through(uint64_t end) {
  drop_window();
  const uint64_t step = options_.reserve_bytes;
  const bool ahead_fits = step > 0 && has_free_space(fd_, step * free_space_per_reserve);
  const uint64_t targets[] = {ahead_fits ? round_up(end + 1, step) : end, end};
  const int tries = targets[0] == end ? 1 : 2;
  for (int attempt = 0; attempt < tries; ++attempt) {
    const uint64_t target = targets[attempt];
    int reserved = 0;
    do {
      reserved = fallocate(fd_, 0, static_cast<off_t>(reserved_end_),
                           static_cast<off_t>(target - reserved_end_));
    } while (reserved != 0 && errno == EINTR);
    if (reserved == 0) {
      reserved_end_ = target;
      return true;
    }
    if (errno == EOPNOTSUPP) {
      maps_ = false;
      return true;
    }
  }
  return false;
}

// Maps the file from the page that holds its last record's end to the end of
// the reserved room, unless the window does already (a window always reaches
// that end: a reservation drops it first); false, nothing mapped, when the
// system gives no mapping, and the caller writes instead.
bool journal::map_room() {
  if (window_ != nullptr) return true;
  drop_window();
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t start = file_size_.load() / page * page;
  void* window = mmap(nullptr, reserved_end_ - start, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                      static_cast<off_t>(start));
  if (window == MAP_FAILED) return false;
  window_ = static_cast<char*>(window);
  window_start_ = start;
  return true;
}

void journal::drop_window() {
  if (window_ == nullptr) return;
  munmap(window_, reserved_end_ - window_start_);
  window_ = nullptr;
}

// A trim that fails leaves zeros, which the next start takes for room.
void journal::trim_reserved_room() {
  drop_window();
  const uint64_t size = file_size_.load();
  if (reserved_end_ > size && ftruncate(fd_, static_cast<off_t>(size)) == 0) {
    reserved_end_ = size;
  }
}

// Cuts the file back to its last good size and syncs that, so that neither a
// restart nor a crash of the machine finds the failed write's records.
bool journal::cut_failed_write() {
  drop_window();
  if (ftruncate(fd_, static_cast<off_t>(file_size_.load())) != 0) return false;
  // The room is gone with the cut, whether or not the sync below succeeds:
  // no mapping may reach past the file's end.
  reserved_end_ = file_size_.load();
  if (fdatasync(fd_) != 0) return false;
  cut_due_ = false;
  return true;
}

// Where the cut fails: zeros over every byte past the last good size, synced.
// A length of 0 is no record, so a replay drops them as a damaged tail. The
// cut stays due and comes before the next write.
bool journal::blank_failed_write() {
  struct stat status;
  if (fstat(fd_, &status) != 0) return false;
  static const char zeros[4096] = {};
  const uint64_t end = static_cast<uint64_t>(status.st_size);
  for (uint64_t offset = file_size_.load(); offset < end;) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(sizeof zeros, end - offset));
    if (!write_all_at(fd_, zeros, count, offset)) return false;
    offset += count;
  }
  return fdatasync(fd_) == 0;
}

// Undoes the failed batch and every record queued after it, which were never
// written: with data_mutex held no change can come between, and undoing the
// latest first brings each record back to its state before the batch.
void journal::fail_batch(batch& failed) {
  mutex_lock lock(data_mutex);
  take_queue_into(failed);
  table_->undo_from(failed.first);
}

// Nothing is staged meanwhile: every hold of data_mutex publishes what it
// staged before it lets the lock go, and the caller holds it.
void journal::take_queue_into(batch& failed) {
  mutex_lock lock(queue_mutex_);
  failed.tickets.insert(failed.tickets.end(), queued_tickets_.begin(), queued_tickets_.end());
  queued_tickets_.clear();
  queued_.clear();
  failed.last = last_sequence_;
  side_broken_ = true;
}

void journal::settle(batch& written, ticket_state state) {
  if (written.last > settled_.load()) settled_ = written.last;
  for (journal_ticket* ticket : written.tickets) wake(*ticket, state);
}

// A waiter that spins costs no system call. The ticket's thread may return as
// soon as it sees the state, so the wake after the exchange touches nothing of
// the ticket but its address.
void journal::wake(journal_ticket& ticket, ticket_state state) {
  if (ticket.state.exchange(state) == ticket_state::sleeping) ticket.state.notify_one();
}

// For everysec: syncs what was written about once an interval. The records
// were answered once written, so a failed sync fails no change: it is
// reported once, tried again every interval, and its recovery reported.
void journal::sync_loop() {
  mutex_lock lock(queue_mutex_);
  while (!stopping_) {
    sync_wake_.wait_for(lock, options_.sync_interval,
                        [this]() QUARN_REQUIRES(queue_mutex_) { return stopping_; });
    if (stopping_) return;
    lock.unlock();
    sync_written();
    lock.lock();
  }
}

void journal::sync_written() {
  if (!unsynced_.exchange(false)) return;
  mutex_lock lock(file_mutex_);
  if (sync_file()) {
    if (sync_failing_) {
      console_print(console_stream::err, "journal: %s is synced again\n", options_.path.c_str());
    }
    sync_failing_ = false;
    return;
  }
  unsynced_ = true;
  if (!sync_failing_) report("cannot sync");
  sync_failing_ = true;
}

bool journal::sync_file() {
  return fdatasync(fd_) == 0;
}

void journal::finish(std::chrono::milliseconds wait_limit) {
  bool free = false;
  {
    mutex_lock lock(queue_mutex_);
    ++committer_wanted_;
    free = committer_free_.wait_for(
        lock, wait_limit, [this]() QUARN_REQUIRES(queue_mutex_) { return take_free_part(); });
    --committer_wanted_;
    closed_ = true;
    if (free) writing_.swap(queued_);
  }
  // What is queued was never answered; a failed write of it is cut off all
  // the same, and so are the bytes of an earlier failure still there.
  if (free && (cut_due_ || !writing_.empty())) (void)write_batch(writing_, false);
  if (free) trim_reserved_room();
  mutex_lock lock(file_mutex_);
  if (!sync_file()) report("cannot sync");
}

void journal::keep_for_rewrite(const std::string& bytes) {
  if (!side_copy_active_.load()) return;
  mutex_lock lock(queue_mutex_);
  if (!side_copy_ || side_broken_) return;
  try {
    side_.append(bytes);
  } catch (const std::bad_alloc&) {
    side_broken_ = true;
  }
}

// Called by the committer after a round that wrote: the file is past the
// smallest size for a rewrite and twice what the used records take.
void journal::maybe_start_compaction() {
  const uint64_t size = file_size_.load();
  if (compacting_.load() || size < options_.compact_min_bytes ||
      size < next_compaction_check_.load()) {
    return;
  }
  const int64_t live = live_bytes_.load();
  if (live > 0 && size <= 2 * static_cast<uint64_t>(live)) return;
  compacting_ = true;
  if (compaction_thread_.joinable()) compaction_thread_.join();
  if (!start_thread(compaction_thread_, [this] { compact(); })) {
    compacting_ = false;
    report("cannot start the rewrite of");
  }
}

// Writes a new file of one store record per used record and the records
// written meanwhile, then puts it in the old one's place, beside it. A
// rewrite that fails leaves the old file in use and waits for
// compact_min_bytes more.
void journal::compact() {
  const std::string temporary = file_path_ + ".rewrite";
  const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  uint64_t size = 0;
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && write_compacted(fd, size) &&
      switch_to_compacted(fd, size, temporary)) {
    ++compactions_;
  } else {
    report("cannot rewrite");
    if (fd >= 0) close(fd);
    unlink(temporary.c_str());
    mutex_lock lock(queue_mutex_);
    side_copy_ = false;
    side_copy_active_ = false;
    side_.clear();
  }
  next_compaction_check_ = file_size_.load() + options_.compact_min_bytes;
  compacting_ = false;
}

bool journal::write_compacted(int fd, uint64_t& size) {
  const std::string header = header_bytes();
  if (!write_all_at(fd, header.data(), header.size(), 0)) return false;
  size = header.size();
  // Every record written from here on goes into the new file after the
  // table's copy; those that the copy holds already are applied twice, which
  // leaves their indexes as they are.
  {
    mutex_lock lock(queue_mutex_);
    side_copy_ = true;
    side_copy_active_ = true;
    side_broken_ = false;
    side_.clear();
  }
  std::string chunk;
  for (int64_t from = 0; from < element_count_;) {
    chunk.clear();
    {
      mutex_lock lock(data_mutex);
      from = table_->copy_records(from, copy_chunk_records, chunk);
    }
    if (!write_all_at(fd, chunk.data(), chunk.size(), size)) return false;
    size += chunk.size();
  }
  for (int round = 0; round < catch_up_rounds; ++round) {
    chunk.clear();
    {
      mutex_lock lock(queue_mutex_);
      if (side_broken_) return false;
      chunk.swap(side_);
    }
    if (chunk.empty()) break;
    if (!write_all_at(fd, chunk.data(), chunk.size(), size)) return false;
    size += chunk.size();
  }
  return true;
}

// Holds the committer's part, so that no batch is written meanwhile, while it
// writes the last records, syncs the new file and renames it over the old.
bool journal::switch_to_compacted(int fd, uint64_t size, const std::string& temporary) {
  take_committer();
  std::string rest;
  bool broken = false;
  {
    mutex_lock lock(queue_mutex_);
    broken = side_broken_ || closed_.load();
    rest.swap(side_);
    side_copy_ = false;
    side_copy_active_ = false;
  }
  const bool renamed = !broken && write_all_at(fd, rest.data(), rest.size(), size) &&
                       fdatasync(fd) == 0 && rename(temporary.c_str(), file_path_.c_str()) == 0;
  if (renamed) {
    if (!sync_directory_of(file_path_)) report("cannot sync the directory of");
    mutex_lock lock(file_mutex_);
    replace_file(fd, size + rest.size());
  }
  release_committer();
  return renamed;
}

void journal::replace_file(int fd, uint64_t size) {
  drop_window();
  close(fd_);
  fd_ = fd;
  file_size_ = size;
  reserved_end_ = size;
  maps_ = reserves_for_certain(fd);
  cut_due_ = false;
}

void journal::report(const char* what) {
  console_print(console_stream::err, "journal: %s %s: %s\n", what, options_.path.c_str(),
                strerror(errno));
}

}  // namespace quarn
