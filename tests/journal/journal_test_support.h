// A table with a journal in a scratch directory, and the record-by-record
// picture of a table that the journal's tests compare.
#ifndef QUARN_TESTS_JOURNAL_JOURNAL_TEST_SUPPORT_H
#define QUARN_TESTS_JOURNAL_JOURNAL_TEST_SUPPORT_H

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <bit>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "store/store.h"
#include "tests/support/files.h"
#include "tests/support/text.h"

namespace quarn {

// A store of count records with a journal on path attached; released, the
// journal stopped, when the object goes. opened is the attach's result, failed
// when the records cannot be allocated. The journal reserves no room ahead
// unless reserve_bytes says so, so that its file holds the records alone and
// a limit on its size stops the very next write.
class journaled_table {
 public:
  journaled_table(const std::string& path, int64_t count, fsync_policy policy,
                  uint64_t compact_min_bytes = uint64_t{8} << 20, uint64_t reserve_bytes = 0) {
    journal_options options;
    options.path = path;
    options.policy = policy;
    options.compact_min_bytes = compact_min_bytes;
    options.reserve_bytes = reserve_bytes;
    log_ = std::make_unique<journal>(options);
    if (store.init_mem(count) != store_success) return;
    opened = store.attach_journal(*log_);
  }
  ~journaled_table() {
    store.detach_journal();
    log_.reset();
  }
  journaled_table(const journaled_table&) = delete;
  journaled_table& operator=(const journaled_table&) = delete;

  journal& log() { return *log_; }

  data_store store{};
  open_result opened;

 private:
  std::unique_ptr<journal> log_;
};

// Each record of store as text: "free", or its type, size, name and value,
// so that two tables compare record by record, indexes included.
inline std::vector<std::string> table_picture(data_store& store) {
  mutex_lock lock(data_mutex);
  std::vector<std::string> records;
  for (int64_t index = 0; index < store.element_count; ++index) {
    const data_element& element = store.elements[index];
    if (element.type == TYPE_FREE) {
      records.emplace_back("free");
      continue;
    }
    std::string value;
    if (holds_text(element.type)) {
      value = element.value.text;
    } else if (element.type == TYPE_INT64) {
      value = std::to_string(element.value.integer);
    } else {
      value = std::to_string(std::bit_cast<uint64_t>(element.value.number));
    }
    records.push_back(std::to_string(element.type) + " " + std::to_string(element.size) + " [" +
                      element.name + "] " + value);
  }
  return records;
}

// The lowest free record and the first match of each name in names: what a
// restart must keep besides the records themselves.
inline std::vector<int64_t> lookups_of(data_store& store, const std::vector<std::string>& names) {
  mutex_lock lock(data_mutex);
  std::vector<int64_t> answers{store.find_free_element()};
  for (const std::string& name : names) {
    int16_t type = 0;
    answers.push_back(store.find_element(name.c_str(), type));
  }
  return answers;
}

// The files may grow to limit bytes from now on: a write past that fails as
// on a full disk (SIGXFSZ ignored, so the write answers EFBIG).
class file_size_limit {
 public:
  explicit file_size_limit(rlim_t limit) {
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~file_size_limit() { setrlimit(RLIMIT_FSIZE, &saved_); }
  file_size_limit(const file_size_limit&) = delete;
  file_size_limit& operator=(const file_size_limit&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace quarn

#endif
