// Times the start-up replay of a journal of 1,000,000 store records (int64
// values under names of twelve characters, as a load leaves them) into a
// table of 1,000,000 records: open, read, check every record and rebuild the
// table and its index. With QUARN_REPLAY_FILE set the journal is written
// there and kept, so that a server can be started on it.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "journal/journal.h"
#include "store/store.h"

namespace quarn {

namespace {

constexpr int64_t replay_records = 1000000;

std::string replay_path() {
  const char* kept = getenv("QUARN_REPLAY_FILE");
  if (kept != nullptr) return kept;
  return (std::filesystem::temp_directory_path() / ("quarn-replay-" + std::to_string(getpid())))
      .string();
}

// A journal of count store records, one per index, written once.
void write_journal(const std::string& path, int64_t count) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(journal_magic, journal_magic_size);
  file.write(reinterpret_cast<const char*>(&journal_version), sizeof journal_version);
  char record[largest_record];
  char name[16];
  for (int64_t index = 0; index < count; ++index) {
    snprintf(name, sizeof name, "c%03lldk%07lld", static_cast<long long>(index % 1000),
             static_cast<long long>(index));
    journal_change change;
    change.operation = change_operation::store;
    change.index = index;
    change.type = record_type_int64;
    change.name = name;
    change.number = static_cast<uint64_t>(index);
    file.write(record, static_cast<std::streamsize>(encode_record(change, record)));
  }
}

void replay_million(benchmark::State& state) {
  const std::string path = replay_path();
  write_journal(path, replay_records);
  for (auto _ : state) {
    state.PauseTiming();
    data_store store{};
    if (store.init_mem(replay_records) != store_success) {
      state.SkipWithError("no memory for the table");
      break;
    }
    journal_options options;
    options.path = path;
    options.policy = fsync_policy::no;
    journal log(options);
    state.ResumeTiming();
    const open_result opened = store.attach_journal(log);
    state.PauseTiming();
    if (opened.status != open_status::opened || opened.replay.records != replay_records) {
      state.SkipWithError(opened.message.c_str());
    }
    store.detach_journal();
    state.ResumeTiming();
  }
  state.counters["records"] = static_cast<double>(replay_records);
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  if (getenv("QUARN_REPLAY_FILE") == nullptr) std::filesystem::remove(path);
}

BENCHMARK(replay_million)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

}  // namespace quarn

BENCHMARK_MAIN();
