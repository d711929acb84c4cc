// The wire's byte order: both conversions reverse the eight bytes of their
// bit pattern, the most significant byte first in memory.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "net/net.h"

namespace quarn {

namespace {

struct swap_case {
  uint64_t bits;
  uint64_t reversed;
};

const swap_case swap_cases[] = {
    {0x0102030405060708, 0x0807060504030201}, {1, 0x0100000000000000},
    {0xFFFFFFFFFFFFFFFE, 0xFEFFFFFFFFFFFFFF},  // -2
    {0x3FF0000000000000, 0x000000000000F03F},  // 1.0
    {0x010000000000F47F, 0x7FF4000000000001},  // reverses into a signalling NaN
};

}  // namespace

TEST(byte_order, int64_conversions_reverse_the_eight_bytes) {
  for (const swap_case& c : swap_cases) {
    SCOPED_TRACE(c.bits);
    const auto value = static_cast<int64_t>(c.bits);
    const auto reversed = static_cast<int64_t>(c.reversed);
    EXPECT_EQ(htonq(value), reversed);
    EXPECT_EQ(ntohq(reversed), value);
    EXPECT_EQ(htonq(htonq(value)), value);
  }
}

TEST(byte_order, double_conversions_reverse_the_bit_pattern_without_arithmetic) {
  for (const swap_case& c : swap_cases) {
    SCOPED_TRACE(c.bits);
    const double value = std::bit_cast<double>(c.bits);
    // Bits are compared, not doubles, since a NaN never equals itself. Quieting the signalling NaN
    // would turn its leading 0x7FF4 into 0x7FFC and fail here.
    EXPECT_EQ(std::bit_cast<uint64_t>(htond(value)), c.reversed);
    EXPECT_EQ(std::bit_cast<uint64_t>(ntohd(std::bit_cast<double>(c.reversed))), c.bits);
  }
  EXPECT_EQ(ntohd(htond(1.0)), 1.0);
}

TEST(byte_order, htonq_puts_the_most_significant_byte_first_in_memory) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "big-endian host";
  // Unconverted, a little-endian host would store the 8 first.
  const int64_t network = htonq(0x0102030405060708);
  uint8_t bytes[8];
  memcpy(bytes, &network, sizeof bytes);
  const uint8_t expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(memcmp(bytes, expected, sizeof bytes), 0);
}

}  // namespace quarn
