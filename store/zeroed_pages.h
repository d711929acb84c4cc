// Blocks of memory that start as zero pages: the kernel gives each page of a
// block when it is first written, so a large table costs only the pages its
// used records touch. Internal to the store (the records and the index's
// nodes); it touches nothing else.
#ifndef QUARN_STORE_ZEROED_PAGES_H
#define QUARN_STORE_ZEROED_PAGES_H

#include <stddef.h>

namespace quarn {

// A block of bytes, every one zero, owned by the caller until
// unmap_zeroed_pages; null when the kernel refuses it, as it refuses a block
// beyond what memory and swap could ever back. A block of 0 bytes is one page,
// so success is never null.
void* map_zeroed_pages(size_t bytes);
// Gives back a block that map_zeroed_pages answered for the same bytes; a
// null block is left alone.
void unmap_zeroed_pages(void* block, size_t bytes);

}  // namespace quarn

#endif
