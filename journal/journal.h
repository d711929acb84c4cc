// The journal: an append-only file of the changes made to the element table,
// replayed at start-up so that a restart keeps every change it recorded.
//
// File format, every number little-endian:
//   header  16 bytes: the 12 bytes "quarnjournal", then the format version
//           (32 bits, 1).
//   record  payload length L (32 bits), then the CRC-32C (Castagnoli) of the
//           4 length bytes followed by the payload (32 bits), then the
//           payload of L bytes:
//             operation (8 bits: 1 store, 2 remove), record index (64 bits);
//             for a store also the type code (8 bits: 1 byte, 4 int64,
//             5 double, 6 string), the name length N (8 bits, at most 126)
//             and the N name bytes, then the value: 8 bytes for an int64 or
//             a double, 1 byte for a byte, or a 16-bit length T (at most 512,
//             never 1) and the T bytes of a string.
// A store record says that the record at its index holds that element, a
// remove record that it is free; each is the whole state of its index, so
// records are idempotent per index and the last record of an index decides.
// Names and texts never hold a NUL byte.
//
// Locking. A store operation appends its record with data_mutex held (so the
// order of the records is the order of the changes) and waits for it with the
// lock released; no thread writes or syncs the file with data_mutex held but
// the shutdown, which holds it until the process ends. The journal's own
// mutexes are taken under data_mutex, never the other way round, except by
// the thread that undoes a failed batch, which takes data_mutex first.
#ifndef QUARN_JOURNAL_JOURNAL_H
#define QUARN_JOURNAL_JOURNAL_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sync/sync.h"

namespace quarn {

// CRC-32C of bytes, continuing from crc (0 to start); the SSE4.2 instruction
// when the processor has it, else a table. crc32c_by_table is the table alone.
[[nodiscard]] uint32_t crc32c(uint32_t crc, const void* bytes, size_t length);
[[nodiscard]] uint32_t crc32c_by_table(uint32_t crc, const void* bytes, size_t length);

constexpr char journal_magic[] = "quarnjournal";
constexpr size_t journal_magic_size = sizeof(journal_magic) - 1;
constexpr uint32_t journal_version = 1;
constexpr size_t journal_header_size = journal_magic_size + 4;
constexpr size_t record_frame_size = 8;  // the length and the CRC
constexpr size_t record_name_limit = 126;
constexpr size_t record_text_limit = 512;
constexpr size_t smallest_payload = 9;  // a remove record
constexpr size_t largest_payload = 1 + 8 + 1 + 1 + record_name_limit + 2 + record_text_limit;
constexpr size_t largest_record = record_frame_size + largest_payload;

enum class change_operation : uint8_t { store = 1, remove = 2 };

// The type codes of a store record, the table's own.
constexpr uint8_t record_type_byte = 1;
constexpr uint8_t record_type_int64 = 4;
constexpr uint8_t record_type_double = 5;
constexpr uint8_t record_type_string = 6;

// One change as a record carries it. name and text point into storage the
// record's user owns: the caller's when encoding, the decoded bytes when
// decoding. number holds the bits of an int64 or a double; text is the value
// of a byte or a string.
struct journal_change {
  change_operation operation = change_operation::remove;
  int64_t index = 0;
  uint8_t type = 0;
  std::string_view name;
  uint64_t number = 0;
  std::string_view text;
};

// Writes the record of change, which must satisfy the format's limits, to
// out (largest_record bytes at least) and returns its size.
size_t encode_record(const journal_change& change, char* out);
// The size encode_record gives a store record with this type, name and text.
[[nodiscard]] size_t store_record_size(uint8_t type, size_t name_length, size_t text_length);

// What decode_record found at the start of bytes: a whole record that passes
// its CRC and the format's rules (its size in size, change filled in, name
// and text pointing into bytes); fewer bytes than the record's frame or its
// length claims (truncated); or a record that fails its CRC or the rules
// (damaged). It reads nothing past the record's claimed end nor past bytes.
enum class decode_status { complete, truncated, damaged };
[[nodiscard]] decode_status decode_record(std::string_view bytes, journal_change& change,
                                          size_t& size);

// The outcome of reading a journal's bytes. replayed: every record was
// applied, and the bytes from kept_size on (dropped_bytes of them: a partial
// record or bad records with no valid record after them, as a crash leaves
// the end of the file) are to be cut off. Every other status refuses the
// file, having applied the records before damage_offset: not_a_journal (the
// header is not one), damaged_middle (the record at damage_offset is bad and
// a valid record follows it), index_out_of_range (the record at
// damage_offset is for bad_index, at or past the table's size).
enum class replay_status { replayed, not_a_journal, damaged_middle, index_out_of_range };
struct replay_result {
  replay_status status = replay_status::replayed;
  uint64_t records = 0;  // records applied
  uint64_t kept_size = 0;
  uint64_t dropped_bytes = 0;
  uint64_t damage_offset = 0;
  int64_t bad_index = 0;
};

// Reads file, a journal's whole content, applying each record in order to a
// table of element_count records. An empty file, or one that holds the first
// bytes of a header alone, is an empty journal (the partial header counted as
// dropped). apply is called with the records alone, never past damage.
[[nodiscard]] replay_result replay_bytes(std::string_view file, int64_t element_count,
                                         const std::function<void(const journal_change&)>& apply);

// One line of console text saying why a file was refused (no newline), for
// the result of replay_bytes or the open below.
[[nodiscard]] std::string refusal_text(const std::string& path, const replay_result& result);

// Syncs the directory that holds path, so that a name made there lasts.
[[nodiscard]] bool sync_directory_of(const std::string& path);

enum class fsync_policy { always, everysec, no };
// "always", "everysec", "no"; false for any other text.
[[nodiscard]] bool parse_fsync_policy(std::string_view text, fsync_policy& policy);
[[nodiscard]] const char* fsync_policy_name(fsync_policy policy);

struct journal_options {
  std::string path;
  fsync_policy policy = fsync_policy::everysec;
  // A rewrite starts when the file is past both this size and twice the
  // size of the store records of the used records.
  uint64_t compact_min_bytes = uint64_t{8} << 20;
  // How often the everysec policy syncs, at the latest.
  std::chrono::milliseconds sync_interval{1000};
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

// A record on its way to the file: the thread that appended it holds it on
// its stack until wait_for answers; the thread that writes the record sets
// state and wakes it.
// lead hands the thread the committer's part. An int, so that a wait on it
// is the system's own.
enum class ticket_state : int { waiting, done, failed, lead };
struct journal_ticket {
  uint64_t sequence = 0;
  std::atomic<ticket_state> state{ticket_state::waiting};
  bool wakes_writer = false;  // the writer thread sleeps and is to be woken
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
  // Ends the writer thread, which writes what is queued first, and waits for
  // a rewrite under way to end; the journal_table may go afterwards. REQUIRES: as for the
  // destructor, and the caller does not hold data_mutex.
  void stop() QUARN_EXCLUDES(data_mutex);
  journal(const journal&) = delete;
  journal& operator=(const journal&) = delete;

  // Opens options.path, creating it (and syncing its directory) when it is
  // missing, takes an exclusive flock on it (in_use when another process
  // holds one), reads it with replay_bytes and cuts a damaged tail off.
  // refused leaves the file untouched (message says why); failed is a
  // failed system call (message holds perror's text).
  [[nodiscard]] open_result open(int64_t element_count,
                                 const std::function<void(const journal_change&)>& apply);
  // Starts recording changes of table, whose used records' store records
  // take live_bytes: starts the everysec sync thread. REQUIRES: open
  // answered opened.
  void start(journal_table& table, uint64_t live_bytes);

  // Queues the record of a change, to be written in sequence order, and
  // gives ticket its sequence number; live_delta is what the change adds to
  // the size of the used records' store records (negative for a remove).
  // False, queuing nothing, when memory runs out, and under everysec and no
  // while a write has failed and not yet succeeded again. The caller changes
  // the table after a true answer, before releasing data_mutex, and then
  // calls wait_for(ticket).
  [[nodiscard]] bool append(std::string_view record, int64_t live_delta, journal_ticket& ticket)
      QUARN_REQUIRES(data_mutex);
  // always: waits until ticket's record is written and synced; the thread
  // that finds no write under way writes and syncs every queued record itself
  // (and those that come meanwhile, for a few rounds). True on success; false
  // when the write or the sync failed: a console line said so and the change
  // and every change queued after it were undone through
  // journal_table::undo_from before the answer. everysec and no: true at
  // once; a writer thread writes the queued records within about a
  // millisecond and, when a write fails, says so on the console and writes
  // them again until it can, while append refuses new records.
  [[nodiscard]] bool wait_for(journal_ticket& ticket) QUARN_EXCLUDES(data_mutex);
  // True for always, whose replies wait for their records and whose failed
  // changes are undone.
  [[nodiscard]] bool replies_wait() const { return options_.policy == fsync_policy::always; }
  // Every record whose fate is decided and successful has a sequence number
  // at or below this: their undo data can go.
  [[nodiscard]] uint64_t settled_through() const { return settled_.load(); }

  // Writes what is queued and syncs the file, waiting at most wait_limit for
  // a write under way; later appends are never written. For the shutdown.
  void finish(std::chrono::milliseconds wait_limit);

  // Counters for tests and the console.
  [[nodiscard]] uint64_t compactions() const { return compactions_.load(); }
  [[nodiscard]] uint64_t file_size() const { return file_size_.load(); }

 private:
  struct batch;
  // The committer's part: one thread at a time writes to the file or
  // replaces it. Under always the part goes from one waiting thread to the
  // next; others (the writer thread, a rewrite, the shutdown) ask for it.
  void lead_rounds();
  void take_committer();
  void release_committer();
  void commit_round();
  void gather_like_last_round();
  bool has_queued();
  // Writes bytes at the end of the file (and syncs them when sync is set);
  // reported says whether a failure is reported on the console.
  bool write_batch(const std::string& bytes, bool sync, bool reported);
  void writer_loop();
  void write_queued();
  void fail_batch(batch& failed);
  void settle(batch& written, ticket_state state);
  void keep_for_rewrite(const std::string& bytes);
  void maybe_start_compaction();
  void compact();
  bool write_compacted(int fd, uint64_t& size);
  bool switch_to_compacted(int fd, uint64_t size, const std::string& temporary);
  void report(const char* what);

  const journal_options options_;
  int64_t element_count_ = 0;
  journal_table* table_ = nullptr;
  int fd_ = -1;
  std::atomic<uint64_t> file_size_{0};  // bytes written and kept, header included
  bool truncate_due_ = false;           // a failed write may have left bytes past file_size_

  std::mutex queue_mutex_;  // guards the fields from here to committer_free_
  std::string queued_;
  std::vector<journal_ticket*> queued_tickets_;
  size_t last_round_size_ = 0;
  uint64_t last_sequence_ = 0;
  int64_t live_bytes_ = 0;
  bool broken_ = false;       // everysec and no: a write failed and is to be made again
  bool writer_idle_ = false;  // the writer thread waits to be woken
  bool stopping_ = false;
  bool side_copy_ = false;  // a rewrite collects written records in side_
  bool side_broken_ = false;
  std::string side_;

  bool committer_ = false;                  // a thread has the committer's part
  int committer_wanted_ = 0;                // threads waiting in take_committer or finish
  bool closed_ = false;                     // finish has run: nothing is written any more
  std::condition_variable committer_free_;  // waited on with queue_mutex_
  std::string writing_;  // the batch being written: the committer's, as are fd_ and truncate_due_
  std::atomic<uint64_t> settled_{0};
  bool written_since_sync_ = false;  // the writer thread's own
  bool broken_flag_ = false;         // the writer thread's own: its last write failed

  std::mutex file_mutex_;                // held by whoever syncs fd_ or replaces it
  std::condition_variable writer_wake_;  // waited on with queue_mutex_
  std::thread writer_thread_;
  std::thread compaction_thread_;
  std::atomic<bool> compacting_{false};
  std::atomic<uint64_t> next_compaction_check_{0};
  std::atomic<uint64_t> compactions_{0};
};

}  // namespace quarn

#endif
