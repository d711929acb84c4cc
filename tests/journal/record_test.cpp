// The journal's checksum, its records and the rules for reading a damaged
// file, on bytes built in memory.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "journal/journal.h"

namespace quarn {
namespace {

// Checks the checksum, the record codec, replay and the policy names without opening a file. The
// record and replay tests share one list, sample_changes: encoded turns each change into bytes,
// and sample_journal strings those bytes behind a header and notes where each record starts, so a
// test can cut or flip bytes at a known offset and say what replay must keep, drop or refuse.
// Payloads that break the format are built by hand and framed with a correct CRC, so that the
// format's rules alone decide. Several tests depend on the order of the list: its fifth entry is
// the largest record and its last is a remove.
TEST(crc32c, gives_the_published_check_values) {
  const std::string digits = "123456789";
  EXPECT_EQ(crc32c(0, digits.data(), digits.size()), 0xE3069283u);
  EXPECT_EQ(crc32c_by_table(0, digits.data(), digits.size()), 0xE3069283u);
  const std::string zeros(32, '\0');
  EXPECT_EQ(crc32c(0, zeros.data(), zeros.size()), 0x8A9136AAu);
  // No bytes leave the running value as it was, so 0 is both the starting value and the result for
  // empty input.
  EXPECT_EQ(crc32c(0, nullptr, 0), 0u);
}

// The instruction's path takes 8 bytes at a time: every length and start
// within a word, and a crc continued over two pieces, against the table.
TEST(crc32c, instruction_and_table_agree_on_random_bytes) {
  // The fixed seed gives the same bytes on every run, so a failing start and length can be
  // reproduced.
  std::mt19937 random(20);
  std::string bytes(300, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  // Nine starts cover every offset within an 8-byte word and the first of the next. Lengths grow
  // by 7, which shares no factor with 8, so they leave every remainder: 0, 7, 14 and 21 leave 0,
  // 7, 6 and 5.
  for (size_t start = 0; start < 9; ++start) {
    for (size_t length = 0; start + length <= bytes.size(); length += 7) {
      const char* piece = bytes.data() + start;
      ASSERT_EQ(crc32c(0, piece, length), crc32c_by_table(0, piece, length))
          << start << " " << length;
      // An odd length splits unevenly, 7 into 3 and 4, so the second call often starts off a word
      // boundary with a crc that is not 0.
      const size_t half = length / 2;
      ASSERT_EQ(crc32c(crc32c(0, piece, half), piece + half, length - half),
                crc32c_by_table(0, piece, length));
    }
  }
}

// The number field carries raw 64 bits whatever the type: an int64 is cast to unsigned and a
// double is given as its bit pattern. Texts leave it 0.
journal_change store_change(int64_t index, uint8_t type, std::string_view name, uint64_t number,
                            std::string_view text = {}) {
  return {change_operation::store, index, type, name, number, text};
}

journal_change remove_change(int64_t index) {
  journal_change change;
  change.operation = change_operation::remove;
  change.index = index;
  return change;
}

// The buffer has room for the largest record, and encode_record returns how many bytes it wrote.
// The string is built from that count, since records contain NUL bytes.
std::string encoded(const journal_change& change) {
  char bytes[largest_record];
  return std::string(bytes, encode_record(change, bytes));
}

const std::string long_name(record_name_limit, 'n');
const std::string long_text(record_text_limit, 't');

// Covers both number types, the empty name, and texts of zero, one, two and the most characters;
// the text of one has the byte type, the others the string type. INT64_MAX as an index is fine for
// encoding and decoding, which know no table size; only replay checks an index against one.
const std::vector<journal_change>& sample_changes() {
  static const std::vector<journal_change> changes{
      store_change(0, record_type_int64, "count", static_cast<uint64_t>(-42)),
      store_change(7, record_type_double, "pi", 0x400921FB54442D18),
      store_change(3, record_type_byte, "b", 0, "x"),
      store_change(1, record_type_string, "", 0, ""),
      store_change(INT64_MAX, record_type_string, long_name, 0, long_text),
      store_change(2, record_type_string, "two", 0, "ab"),
      remove_change(5),
  };
  return changes;
}

// A remove's record holds nothing but its index, so the remaining fields are compared for stores
// only.
void expect_same_change(const journal_change& decoded, const journal_change& original) {
  EXPECT_EQ(decoded.operation, original.operation);
  EXPECT_EQ(decoded.index, original.index);
  if (original.operation == change_operation::remove) return;
  EXPECT_EQ(decoded.type, original.type);
  EXPECT_EQ(decoded.name, original.name);
  EXPECT_EQ(decoded.number, original.number);
  EXPECT_EQ(decoded.text, original.text);
}

TEST(journal_record, decodes_to_what_was_encoded_with_the_size_it_takes) {
  for (const journal_change& change : sample_changes()) {
    const std::string bytes = encoded(change);
    if (change.operation == change_operation::store) {
      EXPECT_EQ(bytes.size(),
                store_record_size(change.type, change.name.size(), change.text.size()));
    } else {
      EXPECT_EQ(bytes.size(), record_frame_size + smallest_payload);
    }
    journal_change decoded;
    size_t size = 0;
    // Bytes after the record must change nothing: the size has to come from the record's own
    // length, not from the end of the input, as replay reads records lying back to back.
    const std::string followed = bytes + "trailing";
    ASSERT_EQ(decode_record(followed, decoded, size), decode_status::complete);
    EXPECT_EQ(size, bytes.size());
    expect_same_change(decoded, change);
  }
  // Entry 4 pairs the longest name with the longest text, which pins largest_record as a size that
  // is really reached, not just an upper bound.
  EXPECT_EQ(encoded(sample_changes()[4]).size(), largest_record);
}

// CRC-32C finds every single-bit error, and a record that ends early is only
// ever truncated: never complete, never read past.
TEST(journal_record, with_any_bit_flipped_or_cut_short_is_not_complete) {
  for (const journal_change& change : sample_changes()) {
    const std::string bytes = encoded(change);
    journal_change decoded;
    size_t size = 0;
    // The flips reach the length and the stored CRC as well as the payload. A changed length can
    // make the record seem to run past its end, so truncated is as good an answer here as damaged.
    for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
      std::string flipped = bytes;
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
      ASSERT_NE(decode_record(flipped, decoded, size), decode_status::complete) << bit;
    }
    // Starts at length 0: empty input is truncated too, not damaged.
    for (size_t length = 0; length < bytes.size(); ++length) {
      const std::string cut = bytes.substr(0, length);
      ASSERT_EQ(decode_record(cut, decoded, size), decode_status::truncated) << length;
    }
  }
}

// A payload with a valid CRC that breaks the format's rules.
std::string framed(const std::string& payload) {
  std::string record(8, '\0');
  const auto length = static_cast<uint32_t>(payload.size());
  memcpy(record.data(), &length, 4);
  // The CRC covers the four length bytes and then the payload, but not itself. It is computed in
  // two steps, the first result being passed on to the second.
  const uint32_t crc = crc32c(crc32c(0, record.data(), 4), payload.data(), payload.size());
  memcpy(record.data() + 4, &crc, 4);
  return record + payload;
}

std::string index_bytes(int64_t index) {
  return std::string(reinterpret_cast<const char*>(&index), 8);
}

TEST(journal_record, that_breaks_the_format_is_damaged_despite_its_crc) {
  const std::string index = index_bytes(4);
  const std::string number(8, '\1');
  // Each payload is an operation byte, 1 for store or 2 for remove, and an 8-byte index; a store
  // adds type, name length, name and value. A string's text follows a two-byte length, low byte
  // first: \1\2 is 1 + 2 * 256 = 513, and 513 characters do follow, so only the limit is broken. A
  // string of one is damaged because a single character has to use the byte type. Literals that
  // contain a NUL need the explicit count, or the string would end there.
  const std::vector<std::pair<const char*, std::string>> cases{
      {"unknown operation", std::string("\3", 1) + index},
      {"remove with bytes after it", std::string("\2", 1) + index + "x"},
      {"negative index", std::string("\2", 1) + index_bytes(-1)},
      {"type 2", std::string("\1", 1) + index + std::string("\2\1n", 3) + number},
      {"free type", std::string("\1", 1) + index + std::string("\0\1n", 3) + number},
      {"name of 127", std::string("\1", 1) + index + "\4\x7f" + std::string(127, 'n') + number},
      {"name with a NUL", std::string("\1", 1) + index + std::string("\4\2n\0", 4) + number},
      {"name longer than the payload", std::string("\1", 1) + index + "\4\x50" + "n"},
      {"string of one", std::string("\1", 1) + index + std::string("\6\1n\1\0x", 6)},
      {"string of 513",
       std::string("\1", 1) + index + std::string("\6\1n\1\2", 5) + std::string(513, 'x')},
      {"text with a NUL", std::string("\1", 1) + index + std::string("\6\1n\2\0x\0", 7)},
      {"byte with bytes after it", std::string("\1", 1) + index + std::string("\1\1nxy", 5)},
      {"number cut short", std::string("\1", 1) + index + std::string("\4\1n", 3) + "1234"},
  };
  for (const auto& [what, payload] : cases) {
    journal_change decoded;
    size_t size = 0;
    EXPECT_EQ(decode_record(framed(payload), decoded, size), decode_status::damaged) << what;
  }
  // The counterpart to the cases: the same framing and index around a well-formed remove decode as
  // complete, so the damage reported above comes from the payloads and not from how framed builds
  // them.
  journal_change decoded;
  size_t size = 0;
  EXPECT_EQ(decode_record(framed(std::string("\2", 1) + index), decoded, size),
            decode_status::complete);
}

std::string header() {
  std::string bytes(journal_magic, journal_magic_size);
  bytes.append(reinterpret_cast<const char*>(&journal_version), 4);
  return bytes;
}

// A journal of the sample changes at indexes 0 to 6, with the offset of each
// record.
struct sample_journal {
  std::string bytes = header();
  std::vector<size_t> offsets;

  sample_journal() {
    int64_t index = 0;
    // Taken by copy, so that renumbering leaves the shared list alone. The new indexes fit a small
    // table, where the list's INT64_MAX would be refused. The offset is noted before the record is
    // appended, so it is where the record begins.
    for (journal_change change : sample_changes()) {
      change.index = index++;
      offsets.push_back(bytes.size());
      bytes += encoded(change);
    }
  }
};

// The default count of 10 leaves room for the sample indexes 0 to 6. Tests that look only at the
// result pass no vector.
replay_result replay(std::string_view bytes, std::vector<int64_t>* applied = nullptr,
                     int64_t count = 10) {
  return replay_bytes(bytes, count, [applied](const journal_change& change) {
    if (applied != nullptr) applied->push_back(change.index);
  });
}

TEST(journal_replay, applies_every_record_in_order) {
  const sample_journal journal;
  std::vector<int64_t> applied;
  const replay_result result = replay(journal.bytes, &applied);
  EXPECT_EQ(result.status, replay_status::replayed);
  EXPECT_EQ(result.records, sample_changes().size());
  EXPECT_EQ(result.kept_size, journal.bytes.size());
  EXPECT_EQ(result.dropped_bytes, 0u);
  EXPECT_EQ(applied, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(journal_replay, drops_the_last_record_cut_at_any_byte) {
  const sample_journal journal;
  const size_t last = journal.offsets.back();
  // Begins one byte into the last record, because a file cut exactly at its start ends on a whole
  // record and has nothing to drop.
  for (size_t end = last + 1; end < journal.bytes.size(); ++end) {
    std::vector<int64_t> applied;
    const replay_result result = replay(std::string_view(journal.bytes).substr(0, end), &applied);
    ASSERT_EQ(result.status, replay_status::replayed) << end;
    EXPECT_EQ(result.records, sample_changes().size() - 1);
    EXPECT_EQ(result.kept_size, last);
    EXPECT_EQ(result.dropped_bytes, end - last);
    EXPECT_EQ(applied.size(), sample_changes().size() - 1);
  }
}

// Zeros after the last whole record are the room the writer reserved: kept
// apart from damage. A torn record before them makes the whole tail damage.
TEST(journal_replay, takes_zeros_after_the_last_record_for_reserved_room) {
  const sample_journal journal;
  const size_t last = journal.offsets.back();
  const std::string zeros(4096, '\0');
  struct tail_case {
    const char* what;
    std::string file;
    uint64_t records;
    uint64_t kept;
    uint64_t reserved;
    uint64_t dropped;
  };
  const uint64_t all = sample_changes().size();
  // Reserved room counts only if zeros alone run from the last whole record to the end. The torn
  // record leaves 5 bytes, so 5 + 4096 = 4101 are dropped; a single byte after the zeros turns all
  // 4097 into dropped bytes and leaves reserved at 0.
  const std::vector<tail_case> cases{
      {"records then zeros", journal.bytes + zeros, all, journal.bytes.size(), zeros.size(), 0},
      {"a header then zeros", header() + zeros, 0, header().size(), zeros.size(), 0},
      {"a torn record then zeros", journal.bytes.substr(0, last + 5) + zeros, all - 1, last, 0,
       5 + zeros.size()},
      {"zeros then one byte", journal.bytes + zeros + "x", all, journal.bytes.size(), 0,
       zeros.size() + 1},
  };
  for (const tail_case& tail : cases) {
    const replay_result result = replay(tail.file);
    EXPECT_EQ(result.status, replay_status::replayed) << tail.what;
    EXPECT_EQ(result.records, tail.records) << tail.what;
    EXPECT_EQ(result.kept_size, tail.kept) << tail.what;
    EXPECT_EQ(result.reserved_bytes, tail.reserved) << tail.what;
    EXPECT_EQ(result.dropped_bytes, tail.dropped) << tail.what;
  }
}

// Works on its own copy and flips one bit, so the byte is sure to change. In the low byte of a
// length, this moves the length by 16 up or down.
std::string flipped_at(std::string bytes, size_t offset) {
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x10);
  return bytes;
}

TEST(journal_replay, drops_bad_records_that_end_the_file) {
  const sample_journal journal;
  const size_t second_last = journal.offsets[journal.offsets.size() - 2];
  // Offset 9 is past the 8-byte frame and the operation byte, so it hits the index, and the stored
  // CRC no longer matches. With both final records bad, no valid record follows the first bad one,
  // and the tail is dropped from there, its 100 zeros included.
  const std::string damaged =
      flipped_at(flipped_at(journal.bytes, second_last + 9), journal.offsets.back() + 9);
  const replay_result result = replay(damaged + std::string(100, '\0'));
  EXPECT_EQ(result.status, replay_status::replayed);
  EXPECT_EQ(result.records, sample_changes().size() - 2);
  EXPECT_EQ(result.kept_size, second_last);
  EXPECT_EQ(result.dropped_bytes, damaged.size() + 100 - second_last);
}

TEST(journal_replay, refuses_a_bad_record_that_valid_ones_follow) {
  const sample_journal journal;
  for (size_t record = 0; record + 1 < journal.offsets.size(); ++record) {
    // The length's low byte and a byte of the payload.
    for (const size_t within : {size_t{0}, size_t{10}}) {
      std::vector<int64_t> applied;
      const size_t offset = journal.offsets[record];
      // With the length itself changed, the bad record no longer tells where the next one starts,
      // yet the valid records after it must still be noticed. Otherwise replay would take the
      // damage for a torn tail and drop good changes.
      const replay_result result = replay(flipped_at(journal.bytes, offset + within), &applied);
      ASSERT_EQ(result.status, replay_status::damaged_middle) << record << " " << within;
      EXPECT_EQ(result.damage_offset, offset);
      // Records ahead of the damage have already been applied when replay refuses, so a caller
      // must not use the table it was filling.
      EXPECT_EQ(applied.size(), record);
    }
  }
}

TEST(journal_replay, refuses_a_record_at_or_past_the_table_size) {
  const sample_journal journal;
  // A table of 6 has indexes 0 to 5, so the last record, a remove for index 6, is the first that
  // does not fit. The record is intact, hence a status apart from damage; removes are checked as
  // stores are.
  const replay_result result = replay(journal.bytes, nullptr, 6);
  EXPECT_EQ(result.status, replay_status::index_out_of_range);
  EXPECT_EQ(result.damage_offset, journal.offsets[6]);
  EXPECT_EQ(result.bad_index, 6);
  EXPECT_EQ(refusal_text("j", result), "journal: j: the record at byte " +
                                           std::to_string(journal.offsets[6]) +
                                           " is for record 6, at or past the table's size");
}

TEST(journal_replay, reads_the_start_of_a_file) {
  const std::string magic = header();
  struct start_case {
    std::string bytes;
    replay_status status;
    uint64_t dropped;
  };
  // An empty file or a cut header is a journal whose start was never finished: it replays with no
  // records and drops what is there. A wrong byte is refused even in a file shorter than the
  // header, as in the 12-byte case. The dropped column counts for replayed rows only.
  const std::vector<start_case> cases{
      {"", replay_status::replayed, 0},
      {magic.substr(0, 5), replay_status::replayed, 5},
      {magic.substr(0, 15), replay_status::replayed, 15},
      {magic, replay_status::replayed, 0},
      {"quarnjournax", replay_status::not_a_journal, 12},
      {"key=value\nother=line\n", replay_status::not_a_journal, 0},
      {flipped_at(magic, 12) + encoded(remove_change(1)), replay_status::not_a_journal, 0},
  };
  for (const start_case& start : cases) {
    const replay_result result = replay(start.bytes);
    EXPECT_EQ(result.status, start.status) << start.bytes;
    EXPECT_EQ(result.records, 0u);
    if (start.status == replay_status::replayed) {
      EXPECT_EQ(result.dropped_bytes, start.dropped);
    }
  }
  EXPECT_EQ(refusal_text("/tmp/x", replay("not a journal at all")),
            "journal: /tmp/x is not a journal");
}

TEST(fsync_policy, reads_the_three_names_alone) {
  for (const fsync_policy policy :
       {fsync_policy::always, fsync_policy::everysec, fsync_policy::no}) {
    fsync_policy parsed = fsync_policy::no;
    ASSERT_TRUE(parse_fsync_policy(fsync_policy_name(policy), parsed));
    EXPECT_EQ(parsed, policy);
  }
  // Set to always beforehand to show that a rejected text leaves the output alone. The match is
  // exact: case, a missing ending and a trailing space all matter.
  fsync_policy parsed = fsync_policy::always;
  for (const char* text : {"", "Always", "every", "everysec ", "yes"}) {
    EXPECT_FALSE(parse_fsync_policy(text, parsed)) << text;
  }
  EXPECT_EQ(parsed, fsync_policy::always);
}

}  // namespace
}  // namespace quarn
