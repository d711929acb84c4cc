// The transport's bounded text length, strlen_safe; it reads the text given
// and touches nothing else.
#include "net/net.h"

namespace quarn {

int64_t strlen_safe(const char* text, int limit) {
  if (text[0] == '\0') return 0;
  for (int64_t k = 0; k < limit; ++k) {
    if (text[k + 1] == '\0') return k + 1;
  }
  return 0;
}

}  // namespace quarn
