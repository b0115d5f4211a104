// containers/link_pool.h — the node pool's block allocator, visible to tests.
//
// linkNew refills the pool with one call of linkPoolAllocate for a block of 32
// Links whenever the pool is empty; the block is never given back. The pointer
// starts out as the standard allocator's malloc. A test may point it at a
// counting or failing allocator (and must put malloc back afterwards) to see
// when blocks are made and what linkNew does without memory.
#ifndef BERTHD_CONTAINERS_LINK_POOL_H
#define BERTHD_CONTAINERS_LINK_POOL_H

#include <cstddef>

extern "C" void *(*linkPoolAllocate)(size_t size);

#endif
