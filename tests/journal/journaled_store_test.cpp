// The store with a journal attached: a table rebuilt from the file equals the
// original record by record, a change whose record cannot be written leaves
// the table as it was, and rewrites under concurrent writers lose nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <thread>

#include "tests/journal/journal_test_support.h"

namespace quarn {
namespace {

const std::vector<std::string>& sequence_names() {
  static const std::vector<std::string> names{"",   "a",  "ab", "b",   "k0",
                                              "k1", "k2", "k3", "x.y", std::string(126, 'n')};
  return names;
}

// Stores and removes of every kind drawn from random, half through the C
// entry points (on the store published for the test) and half through the
// store's own operations; names repeat, so first matches and lowest free
// records matter.
void run_random_changes(data_store& store, std::mt19937& random, int count) {
  const std::vector<std::string>& names = sequence_names();
  data_mem.store(&store);
  for (int step = 0; step < count; ++step) {
    const std::string& name = names[random() % names.size()];
    const bool through_c = random() % 2 == 0;
    char text[text_buffer_size] = {};
    int64_t integer = 0;
    double number = 0;
    switch (random() % 7) {
      case 0: {
        const std::string value(random() % 3 == 0 ? random() % 3 : random() % 513, 'v');
        (void)(through_c ? store_byte_c(name.c_str(), value.c_str())
                         : store.store_byte(name.c_str(), value.c_str()));
        break;
      }
      case 1:
      case 2:
        (void)(through_c ? store_int64_c(name.c_str(), static_cast<int64_t>(random()) - 99)
                         : store.store_int64(name.c_str(), step));
        break;
      case 3:
        (void)(through_c ? store_double_c(name.c_str(), step / 7.0)
                         : store.store_double(name.c_str(), -step * 1e300));
        break;
      case 4:
        (void)(through_c ? remove_byte_c(name.c_str(), text) : store.remove_byte(".*", text));
        break;
      case 5:
        (void)(through_c ? remove_int64_c(name.c_str(), &integer)
                         : store.remove_int64(name.c_str(), integer));
        break;
      default:
        (void)(through_c ? remove_double_c("k.", &number) : store.remove_double(".*", number));
        break;
    }
  }
  data_mem.store(nullptr);
}

class journaled_store : public testing::Test {
 protected:
  scratch_directory directory;
  const std::string path = directory.file("table.journal");
};

TEST_F(journaled_store, rebuilds_the_same_records_at_the_same_indexes) {
  struct policy_case {
    fsync_policy policy;
    int changes;
  };
  for (const policy_case& run :
       {policy_case{fsync_policy::no, 4000}, policy_case{fsync_policy::everysec, 1000},
        policy_case{fsync_policy::always, 300}}) {
    std::filesystem::remove(path);
    std::vector<std::string> original;
    std::vector<int64_t> original_lookups;
    {
      journaled_table table(path, 64, run.policy);
      ASSERT_EQ(table.opened.status, open_status::opened) << table.opened.message;
      std::mt19937 random(static_cast<unsigned>(run.changes));
      run_random_changes(table.store, random, run.changes);
      original = table_picture(table.store);
      original_lookups = lookups_of(table.store, sequence_names());
    }
    journaled_table rebuilt(path, 64, run.policy);
    ASSERT_EQ(rebuilt.opened.status, open_status::opened) << rebuilt.opened.message;
    EXPECT_EQ(rebuilt.opened.replay.dropped_bytes, 0u);
    EXPECT_EQ(table_picture(rebuilt.store), original) << fsync_policy_name(run.policy);
    EXPECT_EQ(lookups_of(rebuilt.store, sequence_names()), original_lookups);
  }
}

TEST_F(journaled_store, refuses_a_second_user_and_a_damaged_file_without_touching_it) {
  {
    journaled_table first(path, 8, fsync_policy::no);
    ASSERT_EQ(first.opened.status, open_status::opened);
    ASSERT_EQ(first.store.store_int64("kept", 7), store_success);
    ASSERT_EQ(first.store.store_int64("next", 8), store_success);
    journaled_table second(path, 8, fsync_policy::no);
    EXPECT_EQ(second.opened.status, open_status::in_use);
    EXPECT_EQ(second.opened.message, "journal: " + path + " is in use by another server");
  }
  const std::string intact = file_bytes(path);
  {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << intact.substr(0, 20) << "x" << intact.substr(21);
  }
  const std::string damaged = file_bytes(path);
  journaled_table refused(path, 8, fsync_policy::no);
  EXPECT_EQ(refused.opened.status, open_status::refused);
  EXPECT_EQ(file_bytes(path), damaged);
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << intact << intact.substr(16, 10); }
  journaled_table cut(path, 8, fsync_policy::no);
  ASSERT_EQ(cut.opened.status, open_status::opened);
  EXPECT_EQ(cut.opened.replay.dropped_bytes, 10u);
  EXPECT_EQ(file_bytes(path), intact);
  int64_t value = 0;
  EXPECT_EQ(cut.store.get_int64("kept", value), store_success);
  EXPECT_EQ(value, 7);
}

// A journal named through a symbolic link is the link's target: created
// there when missing, rewritten beside it, so the link stays a link to the
// current file, which stays locked.
TEST_F(journaled_store, named_through_a_link_keeps_the_link_across_rewrites) {
  std::filesystem::create_directory(directory.file("real"));
  const std::string target = directory.file("real/table.journal");
  std::filesystem::create_symlink("real/table.journal", path);
  std::vector<std::string> picture;
  {
    journaled_table table(path, 8, fsync_policy::no, 4 << 10);
    ASSERT_EQ(table.opened.status, open_status::opened) << table.opened.message;
    EXPECT_EQ(table.log().file_path(), directory.file("real/table.journal"));
    ASSERT_EQ(table.store.store_int64("kept", 1), store_success);
    int64_t value = 0;
    for (int change = 0; change < 100000 && table.log().compactions() < 2; ++change) {
      ASSERT_EQ(table.store.store_int64("churn", change), store_success);
      ASSERT_EQ(table.store.remove_int64("churn", value), store_success);
    }
    EXPECT_GE(table.log().compactions(), 2u);
    // Stopped, so that no rewrite is under way; the file stays locked.
    table.log().stop();
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(std::filesystem::read_symlink(path), "real/table.journal");
    EXPECT_FALSE(std::filesystem::exists(directory.file("table.journal.rewrite")));
    EXPECT_FALSE(std::filesystem::exists(target + ".rewrite"));
    EXPECT_EQ(std::filesystem::file_size(target), table.log().file_size());
    for (const std::string& name : {path, target}) {
      journaled_table second(name, 8, fsync_policy::no);
      EXPECT_EQ(second.opened.status, open_status::in_use) << name;
    }
    picture = table_picture(table.store);
  }
  journaled_table reopened(target, 8, fsync_policy::no);
  ASSERT_EQ(reopened.opened.status, open_status::opened);
  EXPECT_EQ(table_picture(reopened.store), picture);
}

TEST_F(journaled_store, names_the_real_cause_when_a_link_leads_nowhere) {
  struct link_case {
    const char* what;
    std::string target;
    std::string message;
  };
  const std::vector<link_case> cases{
      {"into a missing directory", "missing/table.journal",
       "journal: cannot open " + path + ": No such file or directory"},
      {"to itself", "table.journal",
       "journal: cannot follow the link " + path + ": Too many levels of symbolic links"},
  };
  for (const link_case& link : cases) {
    std::filesystem::remove(path);
    std::filesystem::create_symlink(link.target, path);
    journaled_table table(path, 8, fsync_policy::no);
    EXPECT_EQ(table.opened.status, open_status::failed) << link.what;
    EXPECT_EQ(table.opened.message, link.message) << link.what;
  }
}

// The table a failure test starts from: a text, an int64 after a freed
// record.
void fill_before_failure(data_store& store) {
  ASSERT_EQ(store.store_byte("text", "a text that a remove must keep"), store_success);
  ASSERT_EQ(store.store_int64("gap", 1), store_success);
  ASSERT_EQ(store.store_int64("after", 2), store_success);
  int64_t removed = 0;
  ASSERT_EQ(store.remove_int64("gap", removed), store_success);
}

// Store, remove and get while writes fail: the changes fail with the table
// and their outputs as they were, the get goes on.
void expect_refused_changes(data_store& store) {
  const std::vector<std::string> before = table_picture(store);
  const std::vector<int64_t> lookups_before = lookups_of(store, {"text", "gap", "after"});
  EXPECT_EQ(store.store_int64("lost", 3), store_failure);
  EXPECT_EQ(store.store_byte("lost", "lost text"), store_failure);
  char text[text_buffer_size] = "unchanged";
  EXPECT_EQ(store.remove_byte("text", text), store_failure);
  EXPECT_STREQ(text, "unchanged");
  EXPECT_EQ(table_picture(store), before);
  EXPECT_EQ(lookups_of(store, {"text", "gap", "after"}), lookups_before);
  EXPECT_EQ(store.get_byte("text", text), store_success);
  EXPECT_STREQ(text, "a text that a remove must keep");
}

// The journal's file, copied, rebuilds the table as it is now.
void expect_file_rebuilds(data_store& store, const std::string& path, const std::string& copy,
                          fsync_policy policy) {
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
  journaled_table replayed(copy, store.element_count, policy);
  ASSERT_EQ(replayed.opened.status, open_status::opened);
  EXPECT_EQ(replayed.opened.replay.dropped_bytes, 0u);
  EXPECT_EQ(table_picture(replayed.store), table_picture(store));
}

// Runs check(table, policy) under each policy, on a fresh journal at path
// whose table fill_before_failure has filled.
template <typename check_type>
void under_each_policy_after_filling(const std::string& path, check_type check) {
  for (const fsync_policy policy :
       {fsync_policy::always, fsync_policy::everysec, fsync_policy::no}) {
    SCOPED_TRACE(fsync_policy_name(policy));
    std::filesystem::remove(path);
    journaled_table table(path, 100, policy);
    ASSERT_EQ(table.opened.status, open_status::opened);
    fill_before_failure(table.store);
    check(table, policy);
  }
}

// Under every policy a change is answered once its record is written: one
// whose write fails is answered 1 with the table as it was, and writes go on
// once the file takes them.
TEST_F(journaled_store, answers_a_failed_write_with_the_table_as_it_was) {
  under_each_policy_after_filling(path, [&](journaled_table& table, fsync_policy policy) {
    const std::string before_failure = file_bytes(path);
    {
      file_size_limit full(table.log().file_size());
      expect_refused_changes(table.store);
      EXPECT_EQ(file_bytes(path), before_failure);
    }
    ASSERT_EQ(table.store.store_int64("back", 4), store_success);
    char text[text_buffer_size] = {};
    ASSERT_EQ(table.store.remove_byte("text", text), store_success);
    EXPECT_STREQ(text, "a text that a remove must keep");
    EXPECT_EQ(table_picture(table.store)[1], "4 1 [back] 4");
    expect_file_rebuilds(table.store, path, directory.file("copy"), policy);
  });
}

// A run of changes under one hold, through the locked forms, under every
// policy: their records fail together, every change of the run is undone,
// the last first, and the file keeps none of them; once the disk takes
// records again, a run is kept whole and the file rebuilds it.
TEST_F(journaled_store, a_run_of_locked_changes_is_undone_whole_when_its_write_fails) {
  under_each_policy_after_filling(path, [&](journaled_table& table, fsync_policy policy) {
    const std::vector<std::string> before = table_picture(table.store);
    const std::string before_failure = file_bytes(path);
    char text[text_buffer_size] = {};
    int64_t integer = 0;
    {
      file_size_limit full(table.log().file_size());
      locked_change changes[3];
      {
        change_hold lock(table.store);
        ASSERT_EQ(table.store.store_int64_locked("lost", 3, changes[0]), store_success);
        ASSERT_EQ(table.store.remove_named_locked<value_kind::text>("text", text, changes[1]),
                  store_success);
        ASSERT_EQ(table.store.store_byte_locked("lost", "lost text", changes[2]), store_success);
      }
      for (locked_change& change : changes) EXPECT_EQ(finish_locked_change(change), store_failure);
      EXPECT_EQ(table_picture(table.store), before);
      EXPECT_EQ(file_bytes(path), before_failure);
    }
    locked_change changes[2];
    {
      change_hold lock(table.store);
      ASSERT_EQ(table.store.store_int64_locked("back", 4, changes[0]), store_success);
      ASSERT_EQ(table.store.remove_named_locked<value_kind::integer>("after", integer, changes[1]),
                store_success);
    }
    for (locked_change& change : changes) EXPECT_EQ(finish_locked_change(change), store_success);
    EXPECT_EQ(integer, 2);
    EXPECT_EQ(table_picture(table.store)[1], "4 1 [back] 4");
    EXPECT_EQ(table_picture(table.store)[2], "free");
    expect_file_rebuilds(table.store, path, directory.file("copy"), policy);
  });
}

// Waits, for at most ten seconds, until the journal has rewritten its file
// more than seen times. Writers that wait so now and then change the table
// while rewrites run, however little time the journal's own thread gets
// beside them.
void wait_for_rewrite_after(const journal& log, uint64_t seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (log.compactions() <= seen && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Writers on threads of their own, each with names of its own, against a
// model of what each holds; the file is rewritten many times meanwhile.
class journaled_writers : public journaled_store,
                          public testing::WithParamInterface<std::pair<fsync_policy, int>> {};

TEST_P(journaled_writers, keep_every_change_across_rewrites) {
  constexpr int writers = 4;
  const int changes_per_writer = GetParam().second;
  constexpr int names_per_writer = 40;
  std::vector<std::string> picture;
  uint64_t compactions = 0;
  {
    journaled_table table(path, int64_t{writers} * names_per_writer, GetParam().first, 4 << 10);
    ASSERT_EQ(table.opened.status, open_status::opened);
    std::vector<std::map<std::string, int64_t>> models(writers);
    std::vector<std::string> failures(writers);
    std::vector<std::thread> threads;
    threads.reserve(writers);
    for (int writer = 0; writer < writers; ++writer) {
      threads.emplace_back([&, writer] {
        std::mt19937 random(static_cast<unsigned>(writer));
        std::map<std::string, int64_t>& model = models[writer];
        uint64_t rewrites_seen = table.log().compactions();
        for (int change = 0; change < changes_per_writer && failures[writer].empty(); ++change) {
          if (change > 0 && change % 1000 == 0) {
            wait_for_rewrite_after(table.log(), rewrites_seen);
            rewrites_seen = table.log().compactions();
          }
          const std::string name =
              "w" + std::to_string(writer) + "n" + std::to_string(random() % names_per_writer);
          const auto held = model.find(name);
          if (held == model.end()) {
            if (table.store.store_int64(name.c_str(), change) != store_success) {
              failures[writer] = "store of " + name + " failed";
            }
            model[name] = change;
            continue;
          }
          int64_t value = -1;
          if (table.store.remove_int64(name.c_str(), value) != store_success ||
              value != held->second) {
            failures[writer] = "remove of " + name + " gave " + std::to_string(value);
          }
          model.erase(held);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
    for (const auto& model : models) {
      for (const auto& [name, value] : model) {
        int64_t stored = -1;
        EXPECT_EQ(table.store.get_int64(name.c_str(), stored), store_success) << name;
        EXPECT_EQ(stored, value) << name;
      }
    }
    compactions = table.log().compactions();
    picture = table_picture(table.store);
  }
  EXPECT_GT(compactions, 0u);
  // Each record of an int64 under such a name takes about 30 bytes: without
  // rewrites the file would hold every change.
  EXPECT_LT(std::filesystem::file_size(path), uint64_t{30} * writers * changes_per_writer / 4);
  journaled_table rebuilt(path, int64_t{writers} * names_per_writer, fsync_policy::no);
  ASSERT_EQ(rebuilt.opened.status, open_status::opened);
  EXPECT_EQ(rebuilt.opened.replay.dropped_bytes, 0u);
  EXPECT_EQ(table_picture(rebuilt.store), picture);
}

INSTANTIATE_TEST_SUITE_P(policies, journaled_writers,
                         testing::Values(std::pair{fsync_policy::everysec, 6000},
                                         std::pair{fsync_policy::always, 1500}),
                         [](const auto& info) {
                           return std::string(fsync_policy_name(info.param.first));
                         });

}  // namespace
}  // namespace quarn
