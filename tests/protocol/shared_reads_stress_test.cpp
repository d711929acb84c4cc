// Gets and get infos under the shared side of data_mutex, beside writers and
// beside threads that hold the lock: readers through the store's operations,
// the C entry points and pipelined connections, each answer checked against a
// model of the table; holders of the exclusive side, which must find no
// reader inside and nothing changing; holders of the shared side, which must
// find nothing changing. Every loop is bounded in count and in time.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "protocol/protocol.h"
#include "store/store.h"

namespace quarn {
namespace {

constexpr int64_t table_size = 40;
constexpr int writer_count = 2;
constexpr int changes_per_writer = 2000;
// A writer rests between changes, so that the readers ask about most states.
constexpr auto writer_rest = std::chrono::microseconds(50);
constexpr size_t live_limit = 6;  // records a writer keeps stored at most
constexpr int pipeline_depth = 16;
constexpr auto time_limit = std::chrono::seconds(60);
constexpr auto holder_pause = std::chrono::microseconds(100);

using clock_type = std::chrono::steady_clock;

// What a pattern's first match may hold: integers, texts, or either (only a
// get info asks for those).
enum class served { integer, text, either };

// The patterns asked about one writer's names, {w} standing for its number.
// Each matches only names of that writer: "w{w}a" and "w{w}ab" hold integers,
// "w{w}b" texts.
struct pattern_shape {
  const char* text;
  lookup_kind kind;
  served serves;
};
constexpr std::array<pattern_shape, 5> pattern_shapes{{
    {"w{w}ab", lookup_kind::exact_name, served::integer},
    {"w{w}a.*", lookup_kind::name_prefix, served::integer},
    {".*{w}a", lookup_kind::table_scan, served::integer},
    {".*{w}b", lookup_kind::table_scan, served::text},
    {".*{w}a|.*{w}b", lookup_kind::table_scan, served::either},
}};
const std::array<const char*, 3> name_shapes{"w{w}a", "w{w}ab", "w{w}b"};

std::string for_writer(const char* shape, int writer) {
  std::string out(shape);
  for (size_t at; (at = out.find("{w}")) != std::string::npos;) {
    out.replace(at, 3, std::to_string(writer));
  }
  return out;
}

bool holds_text_name(const std::string& name) {
  return name.back() == 'b' && name[name.size() - 2] != 'a';
}

// The value a writer stores for its serial number: an integer, or a text of
// varying length that starts with it, so that a text read half-written or
// after its release shows.
int64_t integer_of(int writer, int serial) {
  return int64_t{writer} * 1000000 + serial;
}
std::string text_of(int writer, int serial) {
  return "t" + std::to_string(integer_of(writer, serial)) + "-" +
         std::string(static_cast<size_t>(serial % 100 + 1), static_cast<char>('a' + serial % 26));
}

struct model_record {
  std::string name;
  int serial;
};

// A pattern's first match in one state of the model: the record's name and
// what it holds, or nothing.
struct first_match {
  bool found = false;
  std::string name;
  bool is_text = false;
  int64_t integer = 0;
  std::string text;
};

// One writer's records, the only ones its patterns match: it alone stores
// and removes them, so it knows every state they pass through. State j is the
// table after its j-th change. Before a change it raises started to j + 1;
// once it knows where the change landed it writes each pattern's first match
// in state j + 1 to history and raises published, so a reader that saw
// published at lo before its call and started at hi after it must have been
// answered as in one of the states lo to hi.
class model_writer {
 public:
  explicit model_writer(int number)
      : number_(number), history_(static_cast<size_t>(changes_per_writer) + 1) {
    for (const pattern_shape& shape : pattern_shapes) {
      references_.emplace_back(for_writer(shape.text, number));
    }
  }

  int number() const { return number_; }
  int published() const { return published_.load(std::memory_order_acquire); }
  int started() const { return started_.load(); }

  // Runs the writer's changes until done or past deadline; records what went
  // wrong in failures.
  void run(data_store& store, clock_type::time_point deadline, std::vector<std::string>& failures) {
    std::mt19937 random(static_cast<unsigned>(number_) + 11);
    for (int change = 1; change <= changes_per_writer && clock_type::now() < deadline; ++change) {
      started_.store(change);
      const bool add = live_.size() < live_limit && (live_.empty() || random() % 2 == 0);
      const std::string failure =
          add ? store_one(store, random, change) : remove_one(store, random);
      if (!failure.empty()) {
        failures.push_back(failure);
        break;
      }
      history_[static_cast<size_t>(change)] = answers();
      published_.store(change, std::memory_order_release);
      std::this_thread::sleep_for(writer_rest);
    }
    done_.store(true);
  }

  bool done() const { return done_.load(); }

  // Whether answer fits one of the states lo to hi of pattern's first match.
  // Waits, at most until deadline, for those states to be published.
  template <typename fits>
  bool allows(size_t pattern, int lo, int hi, clock_type::time_point deadline, fits answer) const {
    while (published() < hi && !done() && clock_type::now() < deadline) {
      std::this_thread::yield();
    }
    if (published() < hi) return false;
    for (int state = lo; state <= hi; ++state) {
      if (answer(history_[static_cast<size_t>(state)][pattern])) return true;
    }
    return false;
  }

 private:
  // Stores through the store's operations or the C entry points, then finds
  // the record by its value under the exclusive side to learn its index.
  std::string store_one(data_store& store, std::mt19937& random, int serial) {
    const std::string name = for_writer(name_shapes[random() % name_shapes.size()], number_);
    const bool through_c = random() % 2 == 0;
    const bool text = holds_text_name(name);
    const std::string value = text_of(number_, serial);
    uint16_t status;
    if (text) {
      status = through_c ? store_byte_c(name.c_str(), value.c_str())
                         : store.store_byte(name.c_str(), value.c_str());
    } else {
      status = through_c ? store_int64_c(name.c_str(), integer_of(number_, serial))
                         : store.store_int64(name.c_str(), integer_of(number_, serial));
    }
    if (status != store_success) return "store of " + name + " failed";
    mutex_lock lock(data_mutex);
    for (int64_t index = 0; index < store.element_count; ++index) {
      const data_element& element = store.elements[index];
      if (name_of(element) != name) continue;
      const bool same =
          text ? holds_text(element.type) && value == element.value.text
               : element.type == TYPE_INT64 && element.value.integer == integer_of(number_, serial);
      if (!same) continue;
      live_[index] = model_record{name, serial};
      return "";
    }
    return "the record stored for " + name + " is not in the table";
  }

  // Removes one of its names, which takes the lowest record of that name.
  std::string remove_one(data_store& store, std::mt19937& random) {
    auto chosen = live_.begin();
    std::advance(chosen, static_cast<std::ptrdiff_t>(random() % live_.size()));
    const std::string name = chosen->second.name;
    auto lowest = live_.begin();
    while (lowest->second.name != name) ++lowest;
    const int serial = lowest->second.serial;
    const bool through_c = random() % 2 == 0;
    bool right;
    if (holds_text_name(name)) {
      char out[text_buffer_size] = "";
      const uint16_t status =
          through_c ? remove_byte_c(name.c_str(), out) : store.remove_byte(name.c_str(), out);
      right = status == store_success && out == text_of(number_, serial);
    } else {
      int64_t out = -1;
      const uint16_t status =
          through_c ? remove_int64_c(name.c_str(), &out) : store.remove_int64(name.c_str(), out);
      right = status == store_success && out == integer_of(number_, serial);
    }
    live_.erase(lowest);
    return right ? "" : "remove of " + name + " took another record";
  }

  std::array<first_match, pattern_shapes.size()> answers() const {
    std::array<first_match, pattern_shapes.size()> out;
    for (size_t pattern = 0; pattern < pattern_shapes.size(); ++pattern) {
      for (const auto& [index, record] : live_) {  // in table order
        if (!std::regex_match(record.name, references_[pattern])) continue;
        first_match& match = out[pattern];
        match.found = true;
        match.name = record.name;
        match.is_text = holds_text_name(record.name);
        match.integer = integer_of(number_, record.serial);
        match.text = text_of(number_, record.serial);
        break;
      }
    }
    return out;
  }

  const int number_;
  std::vector<std::regex> references_;
  std::map<int64_t, model_record> live_;
  std::vector<std::array<first_match, pattern_shapes.size()>> history_;
  std::atomic<int> started_{0};
  std::atomic<int> published_{0};
  std::atomic<bool> done_{false};
};

// One question to the store and the answer it got: a get of an integer or a
// text, or a get info (name and type), each failed or not.
struct asked {
  asked(size_t asked_pattern, served asked_kind) : pattern(asked_pattern), kind(asked_kind) {}

  size_t pattern;
  served kind;
  bool failed = true;
  int64_t integer = 0;
  std::string text;  // the text, or the name of a get info
  std::string type;  // of a get info: "INT64" or "STRING"
};

// Whether the model allows what a question got.
bool fits(const asked& question, const first_match& match) {
  const bool wanted = match.found && (question.kind == served::either ||
                                      match.is_text == (question.kind == served::text));
  if (question.failed) return !wanted;
  if (!wanted) return false;
  if (question.kind == served::either) {
    return question.text == match.name && question.type == (match.is_text ? "STRING" : "INT64");
  }
  return match.is_text ? question.text == match.text : question.integer == match.integer;
}

served random_kind(size_t pattern, std::mt19937& random) {
  return random() % 3 == 0 ? served::either : pattern_shapes[pattern].serves;
}

// Shared by every thread of one run: the writers, the deadline and the
// failures, with the count of threads inside a shared hold of their own.
struct stress_run {
  explicit stress_run(data_store& run_store) : store(run_store) {}

  data_store& store;
  std::array<model_writer, writer_count> writers{model_writer(0), model_writer(1)};
  clock_type::time_point deadline = clock_type::now() + time_limit;
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::atomic<int> shared_holders_inside{0};
  std::atomic<int64_t> checked_answers{0};

  bool writing() const {
    for (const model_writer& writer : writers) {
      if (!writer.done()) return clock_type::now() < deadline;
    }
    return false;
  }
  void fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(failures_mutex);
    failures.push_back(what);
  }
  void check(const model_writer& writer, const asked& question, int lo, int hi) {
    if (!writer.allows(question.pattern, lo, hi, deadline,
                       [&](const first_match& match) { return fits(question, match); })) {
      fail("writer " + std::to_string(writer.number()) + " pattern " +
           std::to_string(question.pattern) + ": answer '" + question.text + "' " +
           std::to_string(question.integer) + (question.failed ? " (failed)" : "") +
           " fits no state from " + std::to_string(lo) + " to " + std::to_string(hi));
    }
    ++checked_answers;
  }
};

// Asks through the store's operations or the C entry points.
void ask_directly(data_store& store, const std::string& pattern, bool through_c, asked& question) {
  char text[text_buffer_size] = "";
  switch (question.kind) {
    case served::integer:
      question.failed =
          (through_c ? get_int64_c(pattern.c_str(), &question.integer)
                     : store.get_int64(pattern.c_str(), question.integer)) != store_success;
      return;
    case served::text:
      question.failed = (through_c ? get_byte_c(pattern.c_str(), text)
                                   : store.get_byte(pattern.c_str(), text)) != store_success;
      question.text = text;
      return;
    case served::either: {
      char name[name_field_size] = "";
      int64_t type = 0;
      question.failed = store.data_get_info(pattern.c_str(), name, type) != store_success;
      question.text = name;
      question.type = type == TYPE_INT64 ? "INT64" : "STRING";
      return;
    }
  }
}

void read_directly(stress_run& run, unsigned seed) {
  std::mt19937 random(seed);
  while (run.writing()) {
    const model_writer& writer = run.writers[random() % writer_count];
    const size_t pattern_number = random() % pattern_shapes.size();
    asked question(pattern_number, random_kind(pattern_number, random));
    const std::string pattern = for_writer(pattern_shapes[question.pattern].text, writer.number());
    const int lo = writer.published();
    ask_directly(run.store, pattern, random() % 2 == 0, question);
    run.check(writer, question, lo, writer.started());
  }
}

// A connection served by socket_conn_handler over a socketpair, as the
// listener serves one.
class served_connection {
 public:
  served_connection() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return;
    client_ = ends[1];
    int slot;
    {
      mutex_lock lock(data_mutex);
      slot = claim_slot(static_cast<int16_t>(ends[0]));
    }
    if (slot < 0) return;
    server_ = std::thread(socket_conn_handler,
                          reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
                              static_cast<intptr_t>(slot)));
  }
  ~served_connection() {
    if (client_ >= 0) shutdown(client_, SHUT_WR);
    if (server_.joinable()) server_.join();
    if (client_ >= 0) close(client_);
  }
  served_connection(const served_connection&) = delete;
  served_connection& operator=(const served_connection&) = delete;

  bool usable() const { return server_.joinable(); }

  bool send_all(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t moved = send(client_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (moved <= 0) return false;
      sent += static_cast<size_t>(moved);
    }
    return true;
  }

  // The next reply line without its line end; nullopt when the connection
  // ends or nothing comes for ten seconds.
  std::optional<std::string> line() {
    for (;;) {
      const size_t end = buffered_.find('\n');
      if (end != std::string::npos) {
        std::string out = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return out;
      }
      pollfd ready{client_, POLLIN, 0};
      char chunk[8192];
      if (poll(&ready, 1, 10000) != 1) return std::nullopt;
      const ssize_t got = recv(client_, chunk, sizeof chunk, 0);
      if (got <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<size_t>(got));
    }
  }

 private:
  int client_ = -1;
  std::thread server_;
  std::string buffered_;
};

// Reads one reply into question; false when the connection broke.
bool read_reply(served_connection& connection, asked& question) {
  const std::optional<std::string> first = connection.line();
  if (!first) return false;
  question.failed = *first == "ERROR";
  if (question.failed) return true;
  if (question.kind == served::integer) {
    char* end = nullptr;
    question.integer = strtoll(first->c_str(), &end, 10);
    return end != first->c_str() && *end == '\0';
  }
  question.text = *first;
  if (question.kind == served::text) return true;
  const std::optional<std::string> type = connection.line();
  const std::optional<std::string> ok = connection.line();
  if (!type || !ok || *ok != "OK") return false;
  question.type = *type;
  return true;
}

// Sends pipeline_depth gets and get infos in one write, then checks every
// reply against the states from before the write to after the last reply.
void read_over_a_connection(stress_run& run, unsigned seed) {
  served_connection connection;
  if (!connection.usable()) return run.fail("no connection could be served");
  std::mt19937 random(seed);
  const char* const commands[] = {"GET INT64\n", "GET STRING\n", "GET INFO\n"};
  while (run.writing()) {
    std::vector<std::pair<const model_writer*, asked>> questions;
    std::string requests;
    for (int count = 0; count < pipeline_depth; ++count) {
      const model_writer& writer = run.writers[random() % writer_count];
      const size_t pattern_number = random() % pattern_shapes.size();
      asked question(pattern_number, random_kind(pattern_number, random));
      requests += commands[static_cast<int>(question.kind)];
      requests += for_writer(pattern_shapes[question.pattern].text, writer.number()) + "\n";
      questions.emplace_back(&writer, question);
    }
    std::array<int, writer_count> lo{};
    for (int writer = 0; writer < writer_count; ++writer)
      lo[writer] = run.writers[writer].published();
    if (!connection.send_all(requests)) return run.fail("a pipelined send failed");
    for (auto& [writer, question] : questions) {
      if (!read_reply(connection, question)) return run.fail("a pipelined reply did not come");
    }
    for (const auto& [writer, question] : questions) {
      run.check(*writer, question, lo[writer->number()], writer->started());
    }
  }
}

struct record_state {
  uint8_t type;
  std::string name;
  std::string value;
  bool operator==(const record_state&) const = default;
};

std::vector<record_state> table_as_it_is(const data_store& store)
    QUARN_REQUIRES_SHARED(data_mutex) {
  std::vector<record_state> out;
  for (int64_t index = 0; index < store.element_count; ++index) {
    const data_element& element = store.elements[index];
    if (is_free(element)) {
      out.push_back({TYPE_FREE, "", ""});
    } else {
      out.push_back({element.type, std::string(name_of(element)),
                     holds_text(element.type) ? std::string(element.value.text)
                                              : std::to_string(element.value.integer)});
    }
  }
  return out;
}

// As a C program holding data_mutex does: it has the table to itself, so no
// thread of its own reader kind is inside a shared hold, and the table reads
// the same before and after a pause.
void hold_exclusively(stress_run& run) {
  while (run.writing()) {
    {
      mutex_lock lock(data_mutex);
      const int inside_before = run.shared_holders_inside.load();
      const std::vector<record_state> before = table_as_it_is(run.store);
      std::this_thread::sleep_for(holder_pause);
      if (inside_before != 0 || run.shared_holders_inside.load() != 0) {
        run.fail("a shared holder is inside beside the exclusive one");
      }
      if (table_as_it_is(run.store) != before) run.fail("the table changed under data_mutex");
    }
    std::this_thread::sleep_for(holder_pause);
  }
}

// Holds the shared side: nothing changes meanwhile; then a lookup under it
// answers the first match of the table as it is when the lookup returns.
void hold_shared(stress_run& run, unsigned seed) {
  std::mt19937 random(seed);
  while (run.writing()) {
    const int writer = static_cast<int>(random() % writer_count);
    const size_t pattern = random() % pattern_shapes.size();
    const std::string text = for_writer(pattern_shapes[pattern].text, writer);
    const compiled_pattern compiled(text.c_str());
    const std::regex reference(text);
    read_lock lock(data_mutex);
    ++run.shared_holders_inside;
    const std::vector<record_state> before = table_as_it_is(run.store);
    std::this_thread::sleep_for(holder_pause);
    if (table_as_it_is(run.store) != before) run.fail("the table changed under a shared hold");
    --run.shared_holders_inside;
    const int64_t found = run.store.find_compiled_shared(compiled);
    const std::vector<record_state> after = table_as_it_is(run.store);
    int64_t expected = no_element;
    for (size_t index = 0; index < after.size() && expected == no_element; ++index) {
      if (after[index].type != TYPE_FREE && std::regex_match(after[index].name, reference)) {
        expected = static_cast<int64_t>(index);
      }
    }
    if (found != expected) {
      run.fail("a shared lookup of " + text + " answered " + std::to_string(found) + ", not " +
               std::to_string(expected));
    }
  }
}

class shared_reads_stress : public ::testing::Test {
 protected:
  void SetUp() override {
    set_progress_lines(false);
    ASSERT_EQ(open_store_c(table_size), 0);
  }
  void TearDown() override { close_store_c(); }
};

TEST_F(shared_reads_stress, every_answer_is_the_first_match_of_a_state_the_table_passed_through) {
  for (const pattern_shape& shape : pattern_shapes) {
    ASSERT_EQ(compiled_pattern(for_writer(shape.text, 0).c_str()).kind(), shape.kind) << shape.text;
  }
  stress_run run(*data_mem.load());
  std::vector<std::thread> threads;
  threads.reserve(writer_count + 6);
  std::array<std::vector<std::string>, writer_count> writer_failures;
  for (int writer = 0; writer < writer_count; ++writer) {
    threads.emplace_back([&run, &writer_failures, writer] {
      run.writers[writer].run(run.store, run.deadline, writer_failures[writer]);
    });
  }
  for (unsigned seed : {1u, 2u}) threads.emplace_back(read_directly, std::ref(run), seed);
  for (unsigned seed : {3u, 4u}) threads.emplace_back(read_over_a_connection, std::ref(run), seed);
  threads.emplace_back(hold_exclusively, std::ref(run));
  threads.emplace_back(hold_shared, std::ref(run), 5u);
  for (std::thread& thread : threads) thread.join();

  for (const std::vector<std::string>& failures : writer_failures) {
    for (const std::string& failure : failures) ADD_FAILURE() << failure;
  }
  for (const std::string& failure : run.failures) ADD_FAILURE() << failure;
  for (const model_writer& writer : run.writers) {
    EXPECT_EQ(writer.published(), changes_per_writer) << "writer " << writer.number();
  }
  EXPECT_GT(run.checked_answers.load(), changes_per_writer);
}

}  // namespace
}  // namespace quarn
