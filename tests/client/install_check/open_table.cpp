// The one C++ step a C program needs before the C entry points: creating the
// table and publishing it in data_mem.
#include "open_table.h"

#include <quarn-data/store.h>

#include <new>

int open_table(int64_t count) {
  data_store* store = new (std::nothrow) data_store{};
  if (store == nullptr || store->init_mem(count) != store_success) return 1;
  data_mem.store(store);
  return 0;
}
