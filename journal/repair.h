// The repair of a journal that the server refuses for damage in its middle:
// the records before the first damage stay in the file, and every byte from
// there on moves into a file of its own beside it, so that nothing is lost
// and the server starts on what is left.
//
// The repair reads and changes files only; it never touches the table, the
// journal class or data_mutex, and it holds the same flock the server holds
// while it runs, so it never changes a file that a server uses.
#ifndef QUARN_JOURNAL_REPAIR_H
#define QUARN_JOURNAL_REPAIR_H

#include <stdint.h>

#include <string>

namespace quarn {

// repaired: the bytes from kept_bytes on moved into damaged_path.
// undamaged: the whole file is good records, nothing moved. Every other
// status left both files as they were, but failed, which says in message
// what it did.
//   not_a_journal   the file does not begin with a journal's header
//   damaged_exists  damaged_path exists already and is never overwritten
//   in_use          another process holds the file's flock (a running server)
//   failed          a system call failed (message holds its error)
enum class repair_status { repaired, undamaged, not_a_journal, damaged_exists, in_use, failed };

struct repair_result {
  repair_status status = repair_status::failed;
  std::string path;          // the file repaired: the one given, a symbolic link followed
  std::string damaged_path;  // path with ".damaged" appended
  uint64_t records = 0;      // whole records kept
  uint64_t kept_bytes = 0;   // the file's size afterwards, header included
  uint64_t moved_bytes = 0;  // the size of damaged_path
  std::string message;       // failed: what went wrong, one line without newline
};

// Repairs the journal at path, following a symbolic link to its target.
// The bytes to move are written to the new file damaged_path and synced, and
// its directory synced, before the file is cut at kept_bytes and synced, so a
// crash at any moment leaves every byte in one file or the other. A damaged
// record is one that replay_bytes stops at: a bad record or a partial one,
// whether or not valid records follow it. A record for any index counts as
// good here: the table's size is the server's to judge.
[[nodiscard]] repair_result repair_journal(const std::string& path);

// The console text of result, one line ending in a newline: what was kept and
// what moved where, or why nothing changed.
[[nodiscard]] std::string repair_report(const repair_result& result);

}  // namespace quarn

#endif
