// Gives the C side of the test the transport's bounded length, which has C++
// linkage and so cannot be named from C.
#include "net/net.h"

extern "C" int64_t transport_strlen_safe(const char* text, int limit) {
  return quarn::strlen_safe(text, limit);
}

extern "C" const void* transport_strlen_safe_address() {
  return reinterpret_cast<const void*>(&quarn::strlen_safe);
}
