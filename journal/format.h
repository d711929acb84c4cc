// The journal's file format and its replay: the records of the changes made
// to the element table, how they are encoded and checked, and the reading of
// a whole file with the rules for a damaged one. Pure functions of bytes: no
// file, lock or thread here (journal/journal.h writes the file).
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
// The file may end in zero bytes after its last record: room its writer
// reserved ahead, which holds no record and is no damage.
// A store record says that the record at its index holds that element, a
// remove record that it is free; each is the whole state of its index, so
// records are idempotent per index and the last record of an index decides.
// Names and texts never hold a NUL byte.
#ifndef QUARN_JOURNAL_FORMAT_H
#define QUARN_JOURNAL_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>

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
// applied, and the bytes from kept_size on are to be cut off: reserved_bytes
// of them when they are all zeros, the room reserved ahead; else
// dropped_bytes of them, a partial record or bad records with no valid
// record after them, as a crash leaves the end of the file. Every other
// status refuses the file, having applied the records before damage_offset:
// not_a_journal (the header is not one), damaged_middle (the record at
// damage_offset is bad and a valid record follows it), index_out_of_range
// (the record at damage_offset is for bad_index, at or past the table's
// size).
enum class replay_status { replayed, not_a_journal, damaged_middle, index_out_of_range };
struct replay_result {
  replay_status status = replay_status::replayed;
  uint64_t records = 0;  // records applied
  uint64_t kept_size = 0;
  uint64_t dropped_bytes = 0;
  uint64_t reserved_bytes = 0;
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

}  // namespace quarn

#endif
