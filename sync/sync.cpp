#include "sync/sync.h"

namespace quarn {

mutex data_mutex;

}  // namespace quarn
