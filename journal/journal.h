// The journal's writer: the file of the changes made to the element table
// (journal/format.h gives its format and replay), opened and replayed at
// start-up, appended to by every store and remove, synced by its policy,
// rewritten when it has grown, and finished at the shutdown.
//
// Locking. A store operation appends its record with data_mutex held (so the
// order of the records is the order of the changes), where it is staged under
// data_mutex alone; the hold publishes what it staged to the writer's queue in
// one go before it releases the lock, and the operation waits for its record
// with the lock released. No thread writes or syncs the file with data_mutex
// held but the shutdown, which holds it until the process ends. The journal's
// own mutexes are taken under data_mutex, never the other way round, except
// by the thread that undoes a failed batch, which takes data_mutex first.
#ifndef QUARN_JOURNAL_JOURNAL_H
#define QUARN_JOURNAL_JOURNAL_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "journal/format.h"
#include "journal/ticket.h"
#include "sync/sync.h"

namespace quarn {

// Syncs the directory that holds path, so that a name made there lasts.
[[nodiscard]] bool sync_directory_of(const std::string& path);
// Reads the whole file open at fd, from its first byte to the size fstat
// gives, into content. False when a read fails; content then holds what came.
[[nodiscard]] bool read_whole_file(int fd, std::string& content);

enum class fsync_policy { always, everysec, no };
// "always", "everysec", "no"; false for any other text.
[[nodiscard]] bool parse_fsync_policy(std::string_view text, fsync_policy& policy);
[[nodiscard]] const char* fsync_policy_name(fsync_policy policy);

struct journal_options {
  // The file as the operator named it. A symbolic link is followed once, at
  // open, to the file it names (created there when missing); the journal
  // then writes, locks and replaces that file, beside it, and the link stays.
  std::string path;
  fsync_policy policy = fsync_policy::everysec;
  // A rewrite starts when the file is past both this size and twice the
  // size of the store records of the used records.
  uint64_t compact_min_bytes = uint64_t{8} << 20;
  // How often the everysec policy syncs, at the latest.
  std::chrono::milliseconds sync_interval{1000};
  // The room reserved past the last record at a time, where the file system
  // gives it for certain (see the writer's fields below); 0 reserves only
  // what each write needs.
  uint64_t reserve_bytes = uint64_t{256} << 10;
};

// What the journal needs of the table it records: implemented by the store.
class journal_table {
 public:
  // Undoes every change whose record has sequence number first or later,
  // the latest first, leaving the table as it was before the change first.
  virtual void undo_from(uint64_t first) QUARN_REQUIRES(data_mutex) = 0;
  // Appends the store record of every used record from index from on to
  // out, stopping after at most count indexes; returns the next index to
  // copy, or the table's size once the end is reached.
  virtual int64_t copy_records(int64_t from, int64_t count, std::string& out)
      QUARN_REQUIRES(data_mutex) = 0;

 protected:
  ~journal_table() = default;
};

// Status of open_journal.
enum class open_status { opened, in_use, refused, failed };
struct open_result {
  open_status status = open_status::failed;
  replay_result replay;
  std::string message;  // for every status but opened: what went wrong
};

class journal {
 public:
  explicit journal(journal_options options);
  // Stops the threads; REQUIRES: no thread appends or waits any more.
  ~journal();
  // Ends the sync thread and waits for a rewrite under way to end; the
  // journal_table may go afterwards. REQUIRES: as for the destructor, and the
  // caller does not hold data_mutex.
  void stop() QUARN_EXCLUDES(data_mutex);
  journal(const journal&) = delete;
  journal& operator=(const journal&) = delete;

  // Opens the file options.path names (the target of a symbolic link),
  // creating it (and syncing its directory) when it is missing, takes an
  // exclusive flock on it (in_use when another process holds one), reads it
  // with replay_bytes and cuts a damaged tail off. refused leaves the file
  // untouched (message says why); failed is a failed system call (message
  // holds perror's text).
  [[nodiscard]] open_result open(int64_t element_count,
                                 const std::function<void(const journal_change&)>& apply);
  // Starts recording changes of table, whose used records' store records
  // take live_bytes, and, for everysec, the sync thread. False, with message
  // set (perror's text) and nothing started, when that thread cannot be
  // started. REQUIRES: open answered opened.
  [[nodiscard]] bool start(journal_table& table, uint64_t live_bytes, std::string& message);

  // Stages the record of a change, to be written in sequence order, and
  // gives ticket its sequence number; live_delta is what the change adds to
  // the size of the used records' store records (negative for a remove).
  // False, staging nothing, when memory runs out. The caller changes the
  // table after a true answer; before it releases data_mutex it calls
  // publish, and then wait_for(ticket).
  [[nodiscard]] bool append(std::string_view record, int64_t live_delta, journal_ticket& ticket)
      QUARN_REQUIRES(data_mutex);
  // Queues every record staged since the last publish (those of the caller's
  // hold of data_mutex) for the writer, behind those queued before. When
  // memory runs out for that, undoes their changes through
  // journal_table::undo_from and fails their tickets instead: their wait_for
  // answers false, and neither the table nor the file holds them. Nothing
  // staged, nothing done. REQUIRES: the hold that staged them, which has
  // not let data_mutex go since.
  void publish() QUARN_REQUIRES(data_mutex);
  // True when records are staged and not yet published.
  [[nodiscard]] bool has_staged() const QUARN_REQUIRES(data_mutex) {
    return !staged_tickets_.empty();
  }
  // Waits until ticket's record has been handed to the system (in the page
  // cache: copied into the file's mapping, or its write returned) and, under
  // always, synced; the thread that finds no write under way writes every
  // queued record itself in one write (and those that come meanwhile, for a
  // few rounds), so one write, and under always one sync, serves every
  // thread waiting at that moment. True on success: the
  // record is in the file, and a crash of the process keeps it. False when
  // the write or the sync failed: a console line said so, the bytes of the
  // failed write were cut off the file (or, where the cut failed, overwritten
  // so that no replay applies them) and the change and every change queued
  // after it were undone through journal_table::undo_from, all before the
  // answer.
  [[nodiscard]] bool wait_for(journal_ticket& ticket) QUARN_EXCLUDES(data_mutex);
  // Every record whose fate is decided and successful has a sequence number
  // at or below this: their undo data can go.
  [[nodiscard]] uint64_t settled_through() const { return settled_.load(); }

  // Writes what is queued and syncs the file, waiting at most wait_limit for
  // a write under way, and cuts off what a failed write whose cut failed
  // left; later appends are never written. For the shutdown.
  void finish(std::chrono::milliseconds wait_limit);

  // Counters for tests and the console.
  [[nodiscard]] uint64_t compactions() const { return compactions_.load(); }
  [[nodiscard]] uint64_t file_size() const { return file_size_.load(); }
  // The file the journal writes: options.path with its symbolic links
  // followed. Set by open.
  [[nodiscard]] const std::string& file_path() const { return file_path_; }

 private:
  struct batch;
  // The committer's part: one thread at a time writes to the file or
  // replaces it. A waiting thread takes it when it is free; others (a
  // rewrite, the shutdown) ask for it and have it first.
  void lead_rounds();
  bool try_take_committer();
  void take_committer();
  // Takes the part when it is free, for a thread that waits for it on
  // committer_free_: with the lock held, no release comes between the look
  // and the wait.
  bool take_free_part() QUARN_REQUIRES(queue_mutex_);
  bool keep_committer(bool more_rounds);
  void release_committer();
  void free_committer() QUARN_REQUIRES(queue_mutex_);
  void commit_round();
  void write_round(batch& round);
  void gather_like_last_round();
  // Writes bytes at the end of the file, and syncs them when sync is set;
  // a failure is reported and its bytes cut off before the answer.
  bool write_batch(const std::string& bytes, bool sync);
  // Puts bytes after the file's last record: copied into the window where
  // the file system allows one, else written. False, errno set, when the
  // room for them cannot be reserved or the write fails.
  bool put_at_end(const std::string& bytes);
  bool reserve_through(uint64_t end);
  bool map_room();
  void drop_window();
  // Gives the reserved room back, for the shutdown: the file ends at its
  // last record.
  void trim_reserved_room();
  bool cut_failed_write();
  bool blank_failed_write();
  void sync_loop();
  void sync_written();
  // Syncs fd_ for a thread that is not the committer, which holds
  // file_mutex_ so that a rewrite cannot replace the file meanwhile.
  bool sync_file() QUARN_REQUIRES(file_mutex_);
  void fail_batch(batch& failed);
  // Moves the staged records behind the queued ones; false, both as they
  // were, when memory runs out.
  bool queue_staged() QUARN_REQUIRES(data_mutex, queue_mutex_);
  void refuse_staged() QUARN_REQUIRES(data_mutex);
  // Moves every queued record into failed, which is undone with them.
  void take_queue_into(batch& failed) QUARN_REQUIRES(data_mutex);
  void settle(batch& written, ticket_state state);
  static void wake(journal_ticket& ticket, ticket_state state);
  void keep_for_rewrite(const std::string& bytes);
  void maybe_start_compaction();
  void compact();
  bool write_compacted(int fd, uint64_t& size);
  bool switch_to_compacted(int fd, uint64_t size, const std::string& temporary);
  // Puts the rewritten file fd of size bytes in use. REQUIRES: the
  // committer's part too.
  void replace_file(int fd, uint64_t size) QUARN_REQUIRES(file_mutex_);
  void report(const char* what);

  const journal_options options_;
  std::string file_path_;  // set by open, read-only afterwards
  int64_t element_count_ = 0;
  journal_table* table_ = nullptr;
  // The committer's, as are writing_ and cut_due_; replaced only by the
  // committer holding file_mutex_ too, so that a sync under file_mutex_ sees
  // it stay.
  int fd_ = -1;
  std::atomic<uint64_t> file_size_{0};  // bytes written and kept, header included
  bool cut_due_ = false;                // bytes past file_size_ may be those of a failed write
  // Where the file system gives the room fallocate reserves for certain, the
  // file runs on past its last record in zeros, to reserved_end_, and the
  // records go into the page cache by a copy into window_, a shared mapping
  // of the file from window_start_ to reserved_end_: a crash of the process
  // keeps them as it keeps written ones, and a replay takes the zeros for
  // room, not damage. Elsewhere maps_ is false and they go through pwrite.
  bool maps_ = false;
  uint64_t reserved_end_ = 0;
  char* window_ = nullptr;
  uint64_t window_start_ = 0;
  std::string writing_;                         // the batch being written
  std::vector<journal_ticket*> spare_tickets_;  // an empty list kept for its storage

  // The records of the hold of data_mutex under way, which publish queues
  // together: one hold of queue_mutex_ and one change of live_bytes_ for
  // them all. A hold publishes before it lets data_mutex go, so nothing is
  // staged while data_mutex is free. In lines of their own, apart from what
  // the committer writes, so that staging a record misses no cache line that
  // the committer took away.
  static constexpr size_t cache_line = 64;
  alignas(cache_line) std::string staged_ QUARN_GUARDED_BY(data_mutex);
  std::vector<journal_ticket*> staged_tickets_ QUARN_GUARDED_BY(data_mutex);
  int64_t staged_live_delta_ QUARN_GUARDED_BY(data_mutex) = 0;
  uint64_t staged_sequence_ QUARN_GUARDED_BY(data_mutex) = 0;  // the last one given

  alignas(cache_line) mutex queue_mutex_;
  std::string queued_ QUARN_GUARDED_BY(queue_mutex_);
  std::vector<journal_ticket*> queued_tickets_ QUARN_GUARDED_BY(queue_mutex_);
  size_t last_round_size_ QUARN_GUARDED_BY(queue_mutex_) = 0;
  uint64_t last_sequence_ QUARN_GUARDED_BY(queue_mutex_) = 0;
  bool stopping_ QUARN_GUARDED_BY(queue_mutex_) = false;
  bool side_copy_ QUARN_GUARDED_BY(queue_mutex_) = false;  // a rewrite collects written records
  std::atomic<bool> side_copy_active_{false};  // side_copy_, for a look without the lock
  bool side_broken_ QUARN_GUARDED_BY(queue_mutex_) = false;
  std::string side_ QUARN_GUARDED_BY(queue_mutex_);
  // A thread has the committer's part: taken by a compare and exchange, and
  // freed with queue_mutex_ held, so that a thread that waits for it on
  // committer_free_ is woken.
  std::atomic<bool> committer_{false};
  // Threads waiting in take_committer or finish; changed with queue_mutex_
  // held. The waiting threads leave the part to them meanwhile.
  std::atomic<int> committer_wanted_{0};
  // finish has run: nothing is written any more.
  std::atomic<bool> closed_{false};
  std::condition_variable_any committer_free_;  // waited on with queue_mutex_
  std::condition_variable_any sync_wake_;       // waited on with queue_mutex_
  std::atomic<uint64_t> settled_{0};
  std::atomic<int64_t> live_bytes_{0};  // the used records' store records, as queued

  mutex file_mutex_;                   // held by whoever syncs fd_ or replaces it
  std::atomic<bool> unsynced_{false};  // everysec: written and not yet synced
  bool sync_failing_ QUARN_GUARDED_BY(file_mutex_) = false;  // the last sync failed
  std::thread sync_thread_;
  std::thread compaction_thread_;
  std::atomic<bool> compacting_{false};
  std::atomic<uint64_t> next_compaction_check_{0};
  std::atomic<uint64_t> compactions_{0};
};

}  // namespace quarn

#endif
