// The byte order of 64-bit integers and doubles on the wire: pure functions
// of their argument.
#include <bit>

#include "net/net.h"

namespace quarn {

int64_t htonq(int64_t value) {
  return static_cast<int64_t>(__builtin_bswap64(value));
}

int64_t ntohq(int64_t value) {
  return htonq(value);
}

// The reversal works on the bit pattern alone, so even a signalling NaN comes
// back with its payload intact.
double htond(double value) {
  return std::bit_cast<double>(__builtin_bswap64(std::bit_cast<uint64_t>(value)));
}

double ntohd(double value) {
  return htond(value);
}

}  // namespace quarn
