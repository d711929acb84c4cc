// The journal's writer on its own, beside a table that only notes what it is
// asked: an answered record is in the file at once under every policy, and a
// batch whose write fails leaves none of its records there, whole or not.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/journal/journal_test_support.h"

namespace quarn {
namespace {

// Notes the undo the journal asks for; holds no records to copy.
class noting_table final : public journal_table {
 public:
  void undo_from(uint64_t first) override QUARN_REQUIRES(data_mutex) { undone.push_back(first); }
  int64_t copy_records(int64_t, int64_t, std::string&) override QUARN_REQUIRES(data_mutex) {
    return 0;
  }
  std::vector<uint64_t> undone QUARN_GUARDED_BY(data_mutex);
};

std::string store_record(int64_t index) {
  journal_change change;
  change.operation = change_operation::store;
  change.index = index;
  change.type = record_type_int64;
  change.name = "n";
  change.number = static_cast<uint64_t>(index);
  char bytes[largest_record];
  return std::string(bytes, encode_record(change, bytes));
}

// Queues the records of indexes in one hold of data_mutex, as changes made
// one after another are.
void append_all(journal& log, const std::vector<int64_t>& indexes,
                std::vector<journal_ticket>& tickets) {
  mutex_lock lock(data_mutex);
  for (size_t at = 0; at < indexes.size(); ++at) {
    ASSERT_TRUE(log.append(store_record(indexes[at]), 0, tickets[at]));
  }
  log.publish();
}

std::vector<int64_t> replayed_indexes(const std::string& bytes) {
  std::vector<int64_t> indexes;
  const replay_result result = replay_bytes(
      bytes, 100, [&](const journal_change& change) { indexes.push_back(change.index); });
  EXPECT_EQ(result.status, replay_status::replayed);
  EXPECT_EQ(result.dropped_bytes, 0u);
  return indexes;
}

class journal_writer : public testing::TestWithParam<fsync_policy> {
 protected:
  // Opens log on a table of 100 records, starts it beside table and has it
  // answer the record of index 0.
  static void start_with_first_record(journal& log, noting_table& table) {
    ASSERT_EQ(log.open(100, [](const journal_change&) {}).status, open_status::opened);
    std::string message;
    ASSERT_TRUE(log.start(table, 0, message)) << message;
    std::vector<journal_ticket> first(1);
    append_all(log, {0}, first);
    ASSERT_TRUE(log.wait_for(first[0]));
  }

  scratch_directory directory;
  const std::string path = directory.file("table.journal");
};

TEST_P(journal_writer, answers_once_the_record_is_in_the_file_and_cuts_a_failed_batch_off) {
  journal_options options;
  options.path = path;
  options.policy = GetParam();
  // No room ahead: the file holds the records alone, and the limit below
  // stops the very next write.
  options.reserve_bytes = 0;
  journal log(options);
  noting_table table;
  ASSERT_NO_FATAL_FAILURE(start_with_first_record(log, table));
  // No sleep: the answer itself says the record is in the file.
  const std::string after_first = file_bytes(path);
  EXPECT_EQ(replayed_indexes(after_first), std::vector<int64_t>{0});

  // The first record of the next batch fits under the limit, the second does
  // not: the write fails after one whole record.
  std::vector<journal_ticket> failing(2);
  {
    file_size_limit full(after_first.size() + store_record(1).size() + 4);
    append_all(log, {1, 2}, failing);
    EXPECT_FALSE(log.wait_for(failing[0]));
    EXPECT_FALSE(log.wait_for(failing[1]));
    EXPECT_EQ(file_bytes(path), after_first);
  }
  {
    mutex_lock lock(data_mutex);
    EXPECT_EQ(table.undone, std::vector<uint64_t>{failing[0].sequence});
  }

  std::vector<journal_ticket> later(1);
  append_all(log, {3}, later);
  EXPECT_TRUE(log.wait_for(later[0]));
  log.finish(std::chrono::milliseconds(1000));
  EXPECT_EQ(replayed_indexes(file_bytes(path)), (std::vector<int64_t>{0, 3}));
  log.stop();
}

// Whether the journal reserves room on the file system that holds path.
bool reserves_room_at(const std::string& path) {
  struct statfs status;
  if (statfs(path.c_str(), &status) != 0) return false;
  return status.f_type == EXT4_SUPER_MAGIC || status.f_type == XFS_SUPER_MAGIC ||
         status.f_type == TMPFS_MAGIC;
}

bool all_zeros(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char byte) { return byte == '\0'; });
}

// The file runs on in zeros past its records while the journal writes: a
// copy of it then, as a kill leaves it, replays every answered record with no
// damage. Under a size limit at its length the room still takes records; the
// first that finds none is refused and cut off; the end gives the room back.
TEST_P(journal_writer, writes_into_room_reserved_ahead_and_gives_it_back_at_the_end) {
  if (!reserves_room_at(directory.path())) {
    GTEST_SKIP() << directory.path() << " is on a file system where no room is reserved";
  }
  journal_options options;
  options.path = path;
  options.policy = GetParam();
  options.reserve_bytes = 2048;  // room for fewer records than the table has
  journal log(options);
  noting_table table;
  ASSERT_NO_FATAL_FAILURE(start_with_first_record(log, table));
  const std::string live = file_bytes(path);
  ASSERT_GT(live.size(), log.file_size());
  EXPECT_TRUE(all_zeros(std::string_view(live).substr(log.file_size())));
  const replay_result copy = replay_bytes(live, 100, [](const journal_change&) {});
  EXPECT_EQ(copy.records, 1u);
  EXPECT_EQ(copy.dropped_bytes, 0u);
  EXPECT_EQ(copy.reserved_bytes, live.size() - log.file_size());

  std::vector<int64_t> answered{0};
  bool refused = false;
  {
    file_size_limit full(live.size());
    const size_t room_records = live.size() / store_record(1).size() + 2;
    for (int64_t index = 1; index < static_cast<int64_t>(room_records) && !refused; ++index) {
      std::vector<journal_ticket> next(1);
      append_all(log, {index}, next);
      if (log.wait_for(next[0])) {
        answered.push_back(index);
      } else {
        refused = true;
      }
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_GT(answered.size(), 1u);
  EXPECT_EQ(replayed_indexes(file_bytes(path)), answered);

  log.finish(std::chrono::milliseconds(1000));
  EXPECT_EQ(file_bytes(path).size(), log.file_size());
  log.stop();
}

// Many more threads than cores, each appending and waiting, so that many
// sleep on their tickets and the committer's part passes between them: every
// one is answered, and the file holds every record in the order of the
// sequence numbers the appends gave.
TEST_P(journal_writer, answers_every_waiting_thread_and_keeps_the_order_of_the_appends) {
  constexpr int threads = 48;
  constexpr int records_per_thread = 100;
  journal_options options;
  options.path = path;
  options.policy = GetParam();
  journal log(options);
  constexpr int64_t element_count = int64_t{threads} * records_per_thread;
  ASSERT_EQ(log.open(element_count, [](const journal_change&) {}).status, open_status::opened);
  noting_table table;
  std::string message;
  ASSERT_TRUE(log.start(table, 0, message)) << message;

  std::vector<std::map<uint64_t, int64_t>> appended(threads);
  std::vector<int> failures(threads, 0);
  std::vector<std::thread> waiting;
  waiting.reserve(threads);
  for (int thread = 0; thread < threads; ++thread) {
    waiting.emplace_back([&, thread] {
      for (int record = 0; record < records_per_thread; ++record) {
        const int64_t index = int64_t{thread} * records_per_thread + record;
        journal_ticket ticket;
        {
          mutex_lock lock(data_mutex);
          if (!log.append(store_record(index), 0, ticket)) ++failures[thread];
          log.publish();
        }
        if (!log.wait_for(ticket)) ++failures[thread];
        appended[thread][ticket.sequence] = index;
      }
    });
  }
  for (std::thread& thread : waiting) thread.join();
  for (int thread = 0; thread < threads; ++thread) EXPECT_EQ(failures[thread], 0) << thread;

  std::map<uint64_t, int64_t> by_sequence;
  for (const auto& one_thread : appended) by_sequence.insert(one_thread.begin(), one_thread.end());
  std::vector<int64_t> expected;
  expected.reserve(by_sequence.size());
  for (const auto& [sequence, index] : by_sequence) expected.push_back(index);
  std::vector<int64_t> in_file;
  const replay_result result =
      replay_bytes(file_bytes(path), element_count,
                   [&](const journal_change& change) { in_file.push_back(change.index); });
  EXPECT_EQ(result.status, replay_status::replayed);
  EXPECT_EQ(in_file.size(), static_cast<size_t>(element_count));
  EXPECT_EQ(in_file, expected);
  log.finish(std::chrono::milliseconds(1000));
  log.stop();
}

INSTANTIATE_TEST_SUITE_P(policies, journal_writer,
                         testing::Values(fsync_policy::always, fsync_policy::everysec,
                                         fsync_policy::no),
                         [](const auto& info) {
                           return std::string(fsync_policy_name(info.param));
                         });

}  // namespace
}  // namespace quarn
