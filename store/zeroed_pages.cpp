// Zero-page blocks for the store: anonymous private mappings, and nothing
// else of the store.
#include "store/zeroed_pages.h"

#include <sys/mman.h>

namespace quarn {

namespace {

size_t mapped_length(size_t bytes) {
  return bytes == 0 ? 1 : bytes;
}

}  // namespace

// Without MAP_NORESERVE the kernel still counts the block against what memory
// and swap can back, and so refuses a table far beyond them at once, rather
// than letting the process die when its pages are first written.
void* map_zeroed_pages(size_t bytes) {
  void* block = mmap(nullptr, mapped_length(bytes), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void unmap_zeroed_pages(void* block, size_t bytes) {
  if (block != nullptr) munmap(block, mapped_length(bytes));
}

}  // namespace quarn
