// The process's one published store: data_mem, its release, and opening and
// closing it for programs that embed the store through the C entry points.
// It touches only data_mem and the store it points to, which it creates and
// destroys whole.
#include <new>

#include "store/store.h"

namespace quarn {

std::atomic<data_store*> data_mem{nullptr};

bool release_published_store() {
  data_store* store = data_mem.exchange(nullptr);
  if (store == nullptr) return false;
  delete store;
  return true;
}

}  // namespace quarn

using quarn::data_store;
using quarn::store_failure;
using quarn::store_success;

uint16_t open_store_c(int64_t count) {
  if (quarn::data_mem.load() != nullptr) return store_failure;
  data_store* store = new (std::nothrow) data_store{};
  if (store == nullptr) return store_failure;
  if (store->init_mem(count) != store_success) {
    delete store;
    return store_failure;
  }
  quarn::data_mem.store(store);
  return store_success;
}

uint16_t close_store_c(void) {
  quarn::mutex_lock lock(quarn::data_mutex);
  return quarn::release_published_store() ? store_success : store_failure;
}
