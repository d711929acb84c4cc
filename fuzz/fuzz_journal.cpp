// Arbitrary bytes as a journal file: read by the record reader into a model of
// the table and opened by a store, which must agree with each other. No input
// may crash, read past the bytes it was given, or leave a table that breaks
// the table's rules; each either gives a table or is refused.
//
// Input: one byte whose low bit puts a valid header in front, then the file's
// bytes; the table has fuzz_table_size records.
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "tests/journal/journal_test_support.h"

namespace {

using quarn::journal_change;
using quarn::replay_result;
using quarn::replay_status;

std::string valid_header() {
  std::string header(quarn::journal_magic, quarn::journal_magic_size);
  header.append(reinterpret_cast<const char*>(&quarn::journal_version), 4);
  return header;
}

// What a record leaves at its index: nothing for a remove.
struct model_record {
  uint8_t type;
  std::string name;
  uint64_t number;
  std::string text;
};

std::vector<std::optional<model_record>> model_replay(const std::vector<char>& file, int64_t count,
                                                      replay_result& result) {
  std::vector<std::optional<model_record>> table(static_cast<size_t>(count));
  const char* begin = file.data();
  const char* end = begin + file.size();
  result = quarn::replay_bytes(
      std::string_view(begin, file.size()), count, [&](const journal_change& change) {
        quarn::require(change.index >= 0 && change.index < count);
        auto& record = table[static_cast<size_t>(change.index)];
        if (change.operation == quarn::change_operation::remove) {
          record.reset();
          return;
        }
        for (const std::string_view bytes : {change.name, change.text}) {
          quarn::require(bytes.empty() ||
                         (bytes.data() >= begin && bytes.data() + bytes.size() <= end));
        }
        quarn::require(change.name.size() <= quarn::record_name_limit &&
                       change.text.size() <= quarn::record_text_limit);
        record = model_record{change.type, std::string(change.name), change.number,
                              std::string(change.text)};
      });
  return table;
}

// The model as table_picture draws a store.
std::vector<std::string> model_picture(const std::vector<std::optional<model_record>>& table) {
  std::vector<std::string> records;
  for (const auto& record : table) {
    if (!record) {
      records.emplace_back("free");
      continue;
    }
    const int64_t size =
        record->type == quarn::TYPE_STRING ? static_cast<int64_t>(record->text.size()) + 1 : 1;
    std::string value;
    if (quarn::holds_text(record->type)) {
      value = record->text;
    } else if (record->type == quarn::TYPE_INT64) {
      value = std::to_string(static_cast<int64_t>(record->number));
    } else {
      value = std::to_string(record->number);
    }
    records.push_back(std::to_string(record->type) + " " + std::to_string(size) + " [" +
                      record->name + "] " + value);
  }
  return records;
}

std::string journal_path() {
  return "/dev/shm/quarn-fuzz-journal-" + std::to_string(getpid());
}

void write_file(const std::string& path, const std::vector<char>& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  quarn::require(fd >= 0);
  quarn::require(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  quarn::discard_console_output(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int64_t count = quarn::fuzz_table_size;
  // Exactly the input's bytes on the heap, so that a read past them is caught.
  std::vector<char> file;
  if (data[0] & 1) {
    const std::string header = valid_header();
    file.assign(header.begin(), header.end());
  }
  file.insert(file.end(), data + 1, data + size);
  file.shrink_to_fit();

  replay_result result;
  const auto model = model_replay(file, count, result);
  if (result.status == replay_status::replayed) {
    quarn::require(result.kept_size + result.dropped_bytes + result.reserved_bytes == file.size());
    quarn::require(result.dropped_bytes == 0 || result.reserved_bytes == 0);
  } else {
    quarn::require(!quarn::refusal_text("f", result).empty());
    quarn::require(result.status == replay_status::not_a_journal ||
                   result.damage_offset < file.size());
  }

  const std::string path = journal_path();
  write_file(path, file);
  {
    quarn::journaled_table table(path, count, quarn::fsync_policy::no);
    if (result.status != replay_status::replayed) {
      quarn::require(table.opened.status == quarn::open_status::refused);
    } else {
      quarn::require(table.opened.status == quarn::open_status::opened);
      quarn::require(quarn::table_picture(table.store) == model_picture(model));
      {
        quarn::mutex_lock lock(quarn::data_mutex);
        quarn::check_table(table.store);
      }
      const uint64_t kept = std::max<uint64_t>(result.kept_size, quarn::journal_header_size);
      quarn::require(table.log().file_size() == kept);
    }
  }
  unlink(path.c_str());
  return 0;
}
