// The reads through the read-ahead buffer: pipelined lines, blocks and
// integers however the peer's bytes are cut into receives, and the same
// results as reads that take one byte per receive.
#include <errno.h>
#include <sys/socket.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/net/slot_pair.h"

namespace quarn {

namespace {

enum class read_kind { line, block, int64 };

// size: the destination's size for a line, the count for a block.
struct read_step {
  read_kind kind;
  int64_t size;
};

// What a read answered and, on success, what it delivered: the whole
// destination of a line read, the block's bytes, or the 8 bytes of *out (for
// an integer read, on failure too, so a write to *out is seen).
struct read_outcome {
  int code;
  int error;  // errno on failure, 0 on success
  std::string bytes;
};

// A line read's destination starts filled with this, so bytes written past
// the text's NUL show.
constexpr uint8_t untouched = 0xAA;
constexpr int64_t untouched_value = 0x5A5A5A5A5A5A5A5A;

std::string wire_bytes(int64_t value) {
  std::string bytes(8, '\0');
  for (int index = 7; index >= 0; --index) {
    bytes[static_cast<size_t>(index)] = static_cast<char>(value & 0xff);
    value = static_cast<int64_t>(static_cast<uint64_t>(value) >> 8);
  }
  return bytes;
}

read_outcome read_through_slot(int slot, const read_step& step) {
  errno = 0;
  switch (step.kind) {
    case read_kind::line: {
      std::vector<uint8_t> destination(static_cast<size_t>(step.size), untouched);
      const int code =
          socket_read_string(static_cast<int16_t>(slot), destination.data(), step.size);
      if (code != 0) return {code, errno, ""};
      return {0, 0, std::string(destination.begin(), destination.end())};
    }
    case read_kind::block: {
      const int code = exe_sread(slot, static_cast<int>(step.size));
      if (code != 0) return {code, errno, ""};
      const auto* block = reinterpret_cast<const char*>(sockets[slot].io_buf);
      return {0, 0, std::string(block, static_cast<size_t>(step.size))};
    }
    case read_kind::int64: {
      int64_t value = untouched_value;
      const int code = socket_read_int64(static_cast<int16_t>(slot), &value);
      return {code, code == 0 ? 0 : errno, wire_bytes(value)};
    }
  }
  return {};
}

// The reads as they were before the read-ahead buffer, over the bytes a peer
// sends and then the end of the stream: a line read takes one byte at a time
// and stops at the newline or at the first byte that does not fit, dropping
// that byte; a block or integer read takes exactly the bytes it needs.
class byte_at_a_time_reader {
 public:
  explicit byte_at_a_time_reader(std::string stream) : stream_(std::move(stream)) {}

  read_outcome read(const read_step& step) {
    switch (step.kind) {
      case read_kind::line:
        return read_line(step.size);
      case read_kind::block:
        return read_block(step.size);
      case read_kind::int64:
        return read_int64();
    }
    return {};
  }

 private:
  bool take(uint8_t& byte) {
    if (position_ == stream_.size()) return false;
    byte = static_cast<uint8_t>(stream_[position_++]);
    return true;
  }

  read_outcome read_line(int64_t size) {
    std::string destination(static_cast<size_t>(size), static_cast<char>(untouched));
    for (int64_t count = 0;; ++count) {
      uint8_t byte;
      if (!take(byte)) return {line_read_failed, 0, ""};
      if (byte == '\n') {
        destination[static_cast<size_t>(count)] = '\0';
        return {0, 0, destination};
      }
      if (count >= size - 1) return {line_read_failed, EMSGSIZE, ""};
      destination[static_cast<size_t>(count)] = static_cast<char>(byte);
    }
  }

  read_outcome read_block(int64_t count) {
    if (count < 0 || count > io_buf_size) return {read_too_large, 0, ""};
    std::string block;
    for (uint8_t byte; block.size() < static_cast<size_t>(count);
         block += static_cast<char>(byte)) {
      if (!take(byte)) return {stream_ended, 0, ""};
    }
    return {0, 0, block};
  }

  read_outcome read_int64() {
    const read_outcome block = read_block(8);
    if (block.code != 0) return {int64_read_failed, 0, wire_bytes(untouched_value)};
    return {0, 0, block.bytes};
  }

  std::string stream_;
  size_t position_ = 0;
};

// Expected outcomes of successful reads.
read_outcome line_text(const std::string& text, int64_t size) {
  std::string destination(static_cast<size_t>(size), static_cast<char>(untouched));
  destination.replace(0, text.size() + 1, text + '\0');
  return {0, 0, destination};
}

read_outcome delivered(std::string bytes) {
  return {0, 0, std::move(bytes)};
}

constexpr int64_t line_size = 1024;

struct pipelined_case {
  const char* behaviour;
  std::vector<std::string> receives;  // each piece arrives in a receive of its own
  std::vector<read_step> steps;
  std::vector<read_outcome> outcomes;
};

void add_line(pipelined_case& c, const std::string& text, int64_t size = line_size) {
  c.steps.push_back({read_kind::line, size});
  c.outcomes.push_back(line_text(text, size));
}

void add_block(pipelined_case& c, const std::string& bytes) {
  c.steps.push_back({read_kind::block, static_cast<int64_t>(bytes.size())});
  c.outcomes.push_back(delivered(bytes));
}

void add_int64(pipelined_case& c, int64_t value) {
  c.steps.push_back({read_kind::int64, 8});
  c.outcomes.push_back(delivered(wire_bytes(value)));
}

// Numbered lines of one width, as many as fill count bytes.
std::vector<std::string> numbered_lines(size_t count, size_t width) {
  std::vector<std::string> lines;
  for (size_t total = 0; total < count; total += width + 1) {
    std::string line = std::to_string(lines.size());
    line.resize(width, '.');
    lines.push_back(line);
  }
  return lines;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) joined += line + '\n';
  return joined;
}

std::vector<pipelined_case> pipelined_cases() {
  std::vector<pipelined_case> cases;

  pipelined_case& split = cases.emplace_back();
  split.behaviour = "a line split over two receives";
  split.receives = {"STORE IN", "T64\ncount\n"};
  add_line(split, "STORE INT64");
  add_line(split, "count");

  pipelined_case& many = cases.emplace_back();
  many.behaviour = "many lines in one receive";
  const std::vector<std::string> short_lines = numbered_lines(2000, 7);
  many.receives = {joined_lines(short_lines)};
  for (const std::string& line : short_lines) add_line(many, line);

  pipelined_case& across = cases.emplace_back();
  across.behaviour = "lines across the end of a full read-ahead buffer";
  const std::vector<std::string> wide_lines = numbered_lines(3 * read_ahead_size, 99);
  across.receives = {joined_lines(wide_lines)};
  for (const std::string& line : wide_lines) add_line(across, line);

  pipelined_case& longer = cases.emplace_back();
  longer.behaviour = "a line longer than the read-ahead buffer";
  const std::string long_line(read_ahead_size + 1000, 'L');
  longer.receives = {long_line + "\nafter\n"};
  add_line(longer, long_line, read_ahead_size + 2000);
  add_line(longer, "after");

  pipelined_case& after_line = cases.emplace_back();
  after_line.behaviour = "an integer and a block after a line, in one receive";
  after_line.receives = {"name\n" + wire_bytes(-2) + "block" + "tail\n"};
  add_line(after_line, "name");
  add_int64(after_line, -2);
  add_block(after_line, "block");
  add_line(after_line, "tail");

  pipelined_case& partly = cases.emplace_back();
  partly.behaviour = "a block partly buffered and partly still to come";
  partly.receives = {"x\nabc", "defgh", "y\n"};
  add_line(partly, "x");
  add_block(partly, "abcdefgh");
  add_line(partly, "y");

  pipelined_case& split_value = cases.emplace_back();
  split_value.behaviour = "an integer split over two receives after a line";
  const std::string forty_two = wire_bytes(42);
  split_value.receives = {"n\n" + forty_two.substr(0, 3), forty_two.substr(3)};
  add_line(split_value, "n");
  add_int64(split_value, 42);

  pipelined_case& largest = cases.emplace_back();
  largest.behaviour = "a block of the transfer limit after a line";
  const std::string block = pattern_bytes(io_buf_size);
  largest.receives = {"x\n" + block.substr(0, 3000), block.substr(3000) + "end\n"};
  add_line(largest, "x");
  add_block(largest, block);
  add_line(largest, "end");
  return cases;
}

// Succeeds when a read gave the expected code, errno and bytes; otherwise
// says which differ.
testing::AssertionResult same_outcome(const read_outcome& got, const read_outcome& expected) {
  if (got.code == expected.code && got.error == expected.error && got.bytes == expected.bytes) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << "code " << got.code << " errno " << got.error << " and " << got.bytes.size()
         << " bytes delivered; expected code " << expected.code << " errno " << expected.error
         << " and " << expected.bytes.size() << " bytes"
         << (got.bytes == expected.bytes ? "" : ", not the bytes expected");
}

}  // namespace

using read_ahead_test = slot_pair_test;

TEST_F(read_ahead_test, pipelined_reads_each_get_their_own_bytes_in_order) {
  for (const pipelined_case& c : pipelined_cases()) {
    SCOPED_TRACE(c.behaviour);
    ASSERT_TRUE(connect_fresh_pair());
    bool sent = false;
    std::thread sender([&] { sent = send_from_peer_apart(c.receives); });
    for (size_t index = 0; index < c.steps.size(); ++index) {
      SCOPED_TRACE(index);
      EXPECT_TRUE(same_outcome(read_through_slot(slot, c.steps[index]), c.outcomes[index]));
    }
    sender.join();
    EXPECT_TRUE(sent);
    if (testing::Test::HasFailure()) return;
  }
}

namespace {

// A stream of short and long lines, lines beyond every read's limit and runs
// of arbitrary bytes (newlines and zero bytes among them), often ending
// without a newline.
std::string generated_stream(std::mt19937& random) {
  std::uniform_int_distribution<size_t> target(0, 3 * read_ahead_size);
  std::uniform_int_distribution<int> part(0, 9);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::uniform_int_distribution<int> any_byte(0, 255);
  const size_t size = target(random);
  std::string stream;
  while (stream.size() < size) {
    const int kind = part(random);
    if (kind < 3) {
      stream += std::string(std::uniform_int_distribution<size_t>(0, 1100)(random),
                            static_cast<char>(letter(random)));
      stream += '\n';
    } else if (kind < 5) {
      stream += std::string(std::uniform_int_distribution<size_t>(0, 12)(random),
                            static_cast<char>(letter(random)));
      stream += '\n';
    } else if (kind == 5) {
      stream += std::string(std::uniform_int_distribution<size_t>(15000, 21000)(random), 'L');
      stream += '\n';
    } else {
      for (size_t n = std::uniform_int_distribution<size_t>(0, 64)(random); n > 0; --n) {
        stream += static_cast<char>(any_byte(random));
      }
    }
  }
  return stream;
}

// Cuts of one to a few bytes beside cuts larger than the read-ahead buffer.
std::vector<std::string> random_receives(const std::string& stream, std::mt19937& random) {
  std::bernoulli_distribution small(0.5);
  std::uniform_int_distribution<size_t> small_piece(1, 16);
  std::uniform_int_distribution<size_t> large_piece(1, read_ahead_size + 4000);
  std::vector<std::string> pieces;
  for (size_t start = 0; start < stream.size();) {
    const size_t length = small(random) ? small_piece(random) : large_piece(random);
    pieces.push_back(stream.substr(start, length));
    start += length;
  }
  return pieces;
}

read_step random_step(std::mt19937& random) {
  constexpr int64_t line_sizes[] = {1, 2, 16, 512, 1024, 20000};
  constexpr int64_t block_extremes[] = {0, io_buf_size, io_buf_size + 1, -1};
  const int choice = std::uniform_int_distribution<int>(0, 19)(random);
  if (choice < 12) {
    return {read_kind::line, line_sizes[std::uniform_int_distribution<size_t>(0, 5)(random)]};
  }
  if (choice < 16) {
    return {read_kind::block, std::uniform_int_distribution<int64_t>(1, 64)(random)};
  }
  if (choice == 16) {
    return {read_kind::block, block_extremes[std::uniform_int_distribution<size_t>(0, 3)(random)]};
  }
  return {read_kind::int64, 8};
}

}  // namespace

// Every read of a random sequence, on a random stream cut into random
// receives, answers as the byte-at-a-time reads answer on the same stream,
// up to and including the first read that meets the end of the stream.
TEST_F(read_ahead_test, reads_answer_as_byte_at_a_time_reads_for_any_cut_of_the_stream) {
  constexpr unsigned streams = 150;
  constexpr size_t most_steps_per_stream = 200000;
  for (unsigned seed = 1; seed <= streams; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const std::string stream = generated_stream(random);
    const std::vector<std::string> receives = random_receives(stream, random);
    byte_at_a_time_reader reference(stream);
    ASSERT_TRUE(connect_fresh_pair());
    bool sent = false;
    std::thread sender([&] {
      sent = send_from_peer_apart(receives);
      shutdown(peer, SHUT_WR);
    });
    size_t steps = 0;
    for (bool ended = false; !ended && steps < most_steps_per_stream; ++steps) {
      const read_step step = random_step(random);
      const read_outcome expected = reference.read(step);
      const read_outcome got = read_through_slot(slot, step);
      ended = expected.code != 0 && expected.error == 0 && expected.code != read_too_large;
      SCOPED_TRACE(testing::Message() << "step " << steps << " kind " << static_cast<int>(step.kind)
                                      << " size " << step.size);
      EXPECT_TRUE(same_outcome(got, expected));
      if (testing::Test::HasFailure()) break;
    }
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_LT(steps, most_steps_per_stream) << "the stream never ended";
    if (testing::Test::HasFailure()) return;
  }
}

}  // namespace quarn
