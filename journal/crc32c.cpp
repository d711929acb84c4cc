// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), as the journal's
// records carry it.
#include <nmmintrin.h>
#include <string.h>

#include <array>

#include "journal/format.h"

namespace quarn {

namespace {

constexpr uint32_t castagnoli_reflected = 0x82F63B78;

// Each entry is the byte's value after eight shift steps. For 0x80, seven shifts leave 1, and the
// eighth drops that bit and yields 0x82F63B78.
constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? castagnoli_reflected : 0);
    table[byte] = crc;
  }
  return table;
}

constexpr std::array<uint32_t, 256> crc_table = make_table();

// The target attribute enables SSE4.2 for this function alone, so call it only once
// has_crc_instruction() is true.
__attribute__((target("sse4.2"))) uint32_t crc32c_by_instruction(uint32_t crc, const void* bytes,
                                                                 size_t length) {
  const auto* next = static_cast<const unsigned char*>(bytes);
  uint64_t state = ~crc;
  for (; length >= 8; length -= 8, next += 8) {
    uint64_t word;
    // Copying through memcpy permits input at any alignment.
    memcpy(&word, next, sizeof word);
    state = _mm_crc32_u64(state, word);
  }
  auto narrow = static_cast<uint32_t>(state);
  // Takes the 0 to 7 bytes left over: a length of 20 is two words, then four single bytes.
  for (; length > 0; --length, ++next) narrow = _mm_crc32_u8(narrow, *next);
  return ~narrow;
}

bool has_crc_instruction() {
  static const bool present = __builtin_cpu_supports("sse4.2");
  return present;
}

}  // namespace

uint32_t crc32c_by_table(uint32_t crc, const void* bytes, size_t length) {
  const auto* next = static_cast<const unsigned char*>(bytes);
  // Undoes the inversion made on return, so a result passed back as crc continues the checksum
  // over the next piece; start with 0.
  crc = ~crc;
  for (size_t position = 0; position < length; ++position) {
    crc = (crc >> 8) ^ crc_table[(crc ^ next[position]) & 0xFF];
  }
  return ~crc;
}

uint32_t crc32c(uint32_t crc, const void* bytes, size_t length) {
  return has_crc_instruction() ? crc32c_by_instruction(crc, bytes, length)
                               : crc32c_by_table(crc, bytes, length);
}

}  // namespace quarn
