// Lets a C test create the process's store and publish it in data_mem.
#include "store/store.h"

extern "C" uint16_t publish_store(int64_t element_count) {
  data_store* store = new data_store{};
  if (store->init_mem(element_count) != store_success) return store_failure;
  data_mem.store(store);
  return store_success;
}
