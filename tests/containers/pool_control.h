// tests/containers/pool_control.h — steering the node pool's block allocator.
//
// CountingAllocator counts the blocks the pool asks for. PoolExhausted takes
// every free node (the pool is then empty) and makes the next block request
// fail, so that linkNew returns null; it gives the nodes back at the end.
#ifndef BERTHD_TESTS_CONTAINERS_POOL_CONTROL_H
#define BERTHD_TESTS_CONTAINERS_POOL_CONTROL_H

#include <cstdlib>
#include <vector>

#include "containers/link_pool.h"
#include "mail/link.h"

inline int poolBlocksAllocated = 0;

inline void *countingAllocate(size_t size) {
  poolBlocksAllocated++;
  return malloc(size);
}

inline void *failingAllocate(size_t) { return nullptr; }

class CountingAllocator {
 public:
  CountingAllocator() {
    poolBlocksAllocated = 0;
    linkPoolAllocate = countingAllocate;
  }
  ~CountingAllocator() { linkPoolAllocate = malloc; }
  CountingAllocator(const CountingAllocator &) = delete;
  CountingAllocator &operator=(const CountingAllocator &) = delete;
};

class PoolExhausted {
 public:
  PoolExhausted() {
    static int owner;
    {
      CountingAllocator counter;
      // Take nodes until a fresh block is made, then the rest of that block.
      while (poolBlocksAllocated == 0) taken_.push_back(linkNew(&owner));
      for (int i = 0; i < 31; i++) taken_.push_back(linkNew(&owner));
    }
    linkPoolAllocate = failingAllocate;
  }
  ~PoolExhausted() {
    linkPoolAllocate = malloc;
    for (Link *link : taken_) linkFree(link);
  }
  PoolExhausted(const PoolExhausted &) = delete;
  PoolExhausted &operator=(const PoolExhausted &) = delete;

 private:
  std::vector<Link *> taken_;
};

#endif
