// The journal's records: encoding, decoding, and reading a whole file with
// the rules for a damaged one. Touches nothing but the bytes it is given.
#include <inttypes.h>
#include <string.h>

#include <bit>

#include "journal/format.h"

namespace quarn {

// put and take copy numbers as they lie in memory with no byte swap, so on a big-endian machine a
// file written elsewhere would be misread.
static_assert(std::endian::native == std::endian::little,
              "records are written in the machine's byte order, which must be little-endian");

namespace {

// Copies with memcpy because out is often unaligned, as after a name of odd length. Returns the
// place for the next field, so calls chain; the caller provides the room, nothing here checks it.
template <typename number>
char* put(char* out, number value) {
  memcpy(out, &value, sizeof value);
  return out + sizeof value;
}

char* put_bytes(char* out, std::string_view bytes) {
  memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

// Reads the payload of a record front to back; a read past its end makes it
// spent, so a payload that claims more than it holds is damaged, never read
// past.
class payload_reader {
 public:
  explicit payload_reader(std::string_view payload) : rest_(payload) {}

  // A number that does not fit gives zero and consumes nothing: with 3 bytes left, an 8-byte take
  // returns 0 and leaves the 3. The caller may go on reading and ask read_whole once at the end.
  template <typename number>
  number take() {
    number value{};
    if (rest_.size() < sizeof value) {
      spent_ = true;
      return value;
    }
    memcpy(&value, rest_.data(), sizeof value);
    rest_.remove_prefix(sizeof value);
    return value;
  }
  std::string_view take_bytes(size_t count) {
    if (rest_.size() < count) {
      spent_ = true;
      return {};
    }
    const std::string_view bytes = rest_.substr(0, count);
    rest_.remove_prefix(count);
    return bytes;
  }
  // True when every read fitted and the payload is used up exactly.
  bool read_whole() const { return !spent_ && rest_.empty(); }

 private:
  std::string_view rest_;
  // Never cleared: a later, smaller read may fit again, but the payload stays refused.
  bool spent_ = false;
};

bool is_number_type(uint8_t type) {
  return type == record_type_int64 || type == record_type_double;
}

bool holds_no_nul(std::string_view text) {
  return text.find('\0') == std::string_view::npos;
}

// The value of a store record of type, after its name; false when the type is
// not one.
bool take_value(payload_reader& reader, journal_change& change) {
  if (is_number_type(change.type)) {
    change.number = reader.take<uint64_t>();
    return true;
  }
  if (change.type == record_type_byte) {
    change.text = reader.take_bytes(1);
    return true;
  }
  if (change.type == record_type_string) {
    const auto length = reader.take<uint16_t>();
    change.text = reader.take_bytes(length);
    // A string of length 1 is refused, so a text of one character is valid only as
    // record_type_byte. The length is checked after the read, which take_bytes has already
    // bounded.
    return length <= record_text_limit && length != 1;
  }
  return false;
}

// Fills change with views into payload, so name and text last only as long as the bytes being
// decoded. For a remove only operation and index are set; the other fields keep what an earlier
// record left in them.
bool decode_payload(std::string_view payload, journal_change& change) {
  payload_reader reader(payload);
  const auto operation = reader.take<uint8_t>();
  change.index = reader.take<int64_t>();
  if (operation == static_cast<uint8_t>(change_operation::remove)) {
    change.operation = change_operation::remove;
    return reader.read_whole() && change.index >= 0;
  }
  if (operation != static_cast<uint8_t>(change_operation::store)) return false;
  change.operation = change_operation::store;
  change.type = reader.take<uint8_t>();
  const auto name_length = reader.take<uint8_t>();
  change.name = reader.take_bytes(name_length);
  change.text = {};
  change.number = 0;
  if (!take_value(reader, change)) return false;
  return reader.read_whole() && change.index >= 0 && name_length <= record_name_limit &&
         holds_no_nul(change.name) && holds_no_nul(change.text);
}

// Covers the frame's first 4 bytes, the length, and then the payload, so a changed length is
// caught too. The length must be in the frame before this is called.
uint32_t record_crc(const char* frame, std::string_view payload) {
  return crc32c(crc32c(0, frame, 4), payload.data(), payload.size());
}

// REQUIRES: file is no longer than the header, since memcmp reads as many bytes of the local
// header as file has. An empty file counts as a prefix.
bool is_header_prefix(std::string_view file) {
  char header[journal_header_size];
  char* end = put_bytes(header, std::string_view(journal_magic, journal_magic_size));
  put(end, journal_version);
  return file.empty() || memcmp(file.data(), header, file.size()) == 0;
}

// True when a whole valid record begins at any offset after from.
bool valid_record_after(std::string_view file, uint64_t from) {
  journal_change change;
  size_t size = 0;
  // Goes on byte by byte, because the length in a damaged record cannot be relied on to find where
  // the next one starts.
  for (uint64_t offset = from + 1; offset + record_frame_size <= file.size(); ++offset) {
    if (decode_record(file.substr(offset), change, size) == decode_status::complete) return true;
  }
  return false;
}

}  // namespace

size_t store_record_size(uint8_t type, size_t name_length, size_t text_length) {
  // An int64 under a 3-byte name takes 1 + 8 + 1 + 1 + 3 + 8 = 22 bytes after the frame; a string
  // adds 2 bytes for its length.
  const size_t value_size = is_number_type(type)       ? 8
                            : type == record_type_byte ? 1
                                                       : 2 + text_length;
  return record_frame_size + 1 + 8 + 1 + 1 + name_length + value_size;
}

// Checks nothing: out needs room for the whole record, and the name and text must keep the limits
// that decode_payload enforces, or the replay takes the record for damage. The payload is written
// first, since the frame holds its length and checksum; a remove's payload is 1 + 8 = 9 bytes.
size_t encode_record(const journal_change& change, char* out) {
  char* payload = out + record_frame_size;
  char* end = put(payload, static_cast<uint8_t>(change.operation));
  end = put(end, change.index);
  if (change.operation == change_operation::store) {
    end = put(end, change.type);
    end = put(end, static_cast<uint8_t>(change.name.size()));
    end = put_bytes(end, change.name);
    if (is_number_type(change.type)) {
      end = put(end, change.number);
    } else {
      if (change.type == record_type_string)
        end = put(end, static_cast<uint16_t>(change.text.size()));
      end = put_bytes(end, change.text);
    }
  }
  const auto length = static_cast<uint32_t>(end - payload);
  put(out, length);
  put(out + 4, record_crc(out, std::string_view(payload, length)));
  return record_frame_size + length;
}

decode_status decode_record(std::string_view bytes, journal_change& change, size_t& size) {
  if (bytes.size() < record_frame_size) return decode_status::truncated;
  uint32_t length = 0;
  uint32_t crc = 0;
  memcpy(&length, bytes.data(), 4);
  memcpy(&crc, bytes.data() + 4, 4);
  if (length < smallest_payload || length > largest_payload) return decode_status::damaged;
  // Subtracting is safe after the first check and cannot overflow, as adding to a length read from
  // the file might.
  if (bytes.size() - record_frame_size < length) return decode_status::truncated;
  const std::string_view payload = bytes.substr(record_frame_size, length);
  if (record_crc(bytes.data(), payload) != crc) return decode_status::damaged;
  if (!decode_payload(payload, change)) return decode_status::damaged;
  size = record_frame_size + length;
  return decode_status::complete;
}

// Applies each record as it is read, so a refusal further on leaves the changes before it applied.
// kept_size is set only when the reading ends without a refusal.
replay_result replay_bytes(std::string_view file, int64_t element_count,
                           const std::function<void(const journal_change&)>& apply) {
  replay_result result;
  if (file.size() < journal_header_size) {
    if (!is_header_prefix(file)) result.status = replay_status::not_a_journal;
    // A file cut short within its header, as by a crash while it was created, is replayed as one
    // without records.
    result.dropped_bytes = file.size();
    return result;
  }
  if (!is_header_prefix(file.substr(0, journal_header_size))) {
    result.status = replay_status::not_a_journal;
    return result;
  }
  uint64_t offset = journal_header_size;
  journal_change change;
  while (offset < file.size()) {
    size_t size = 0;
    if (decode_record(file.substr(offset), change, size) != decode_status::complete) {
      result.damage_offset = offset;
      // A broken last record is what an interrupted write leaves, and can be dropped. With a valid
      // record behind it, dropping the rest would lose good changes, so the file is refused
      // instead.
      if (valid_record_after(file, offset)) {
        result.status = replay_status::damaged_middle;
        return result;
      }
      break;
    }
    // decode_payload refuses only negative indexes, as it does not know the table's size.
    if (change.index >= element_count) {
      result.status = replay_status::index_out_of_range;
      result.damage_offset = offset;
      result.bad_index = change.index;
      return result;
    }
    apply(change);
    ++result.records;
    offset += size;
  }
  result.kept_size = offset;
  const std::string_view rest = file.substr(offset);
  // With 700 bytes kept of 1000, 300 zeros are reserved room; a single other byte among them makes
  // all 300 dropped bytes. An empty rest gives 0 reserved. damage_offset is set for zeros as well,
  // so it alone does not mean damage.
  if (rest.find_first_not_of('\0') == std::string_view::npos) {
    result.reserved_bytes = rest.size();
  } else {
    result.dropped_bytes = rest.size();
  }
  return result;
}

// Only the numbers go through the fixed buffer; the path is joined as a string, so a long one is
// not cut. The repair is suggested for damage alone: it reads with the largest int64 as the
// table's size, so an index too high for this table is no damage to it.
std::string refusal_text(const std::string& path, const replay_result& result) {
  char text[256];
  switch (result.status) {
    case replay_status::replayed:
      return {};
    case replay_status::not_a_journal:
      return "journal: " + path + " is not a journal";
    case replay_status::damaged_middle:
      snprintf(text, sizeof text,
               ": the record at byte %" PRIu64 " is damaged and valid records follow it",
               result.damage_offset);
      return "journal: " + path + text + " (quarn-data --repair-journal " + path +
             " keeps the records before it)";
    case replay_status::index_out_of_range:
      snprintf(text, sizeof text,
               ": the record at byte %" PRIu64 " is for record %" PRId64
               ", at or past the table's size",
               result.damage_offset, result.bad_index);
      break;
  }
  return "journal: " + path + text;
}

}  // namespace quarn
