// containers/link.cpp — rings of Link nodes and the node pools.
//
// Owns the node pools, one per thread: a thread-local ring head whose
// members are that thread's free nodes. Nodes come in blocks of 32 from one
// allocation and are never given back to the system; requests take from the
// pool's front and returns go to its tail, so a returned node waits behind
// every free one. Each event loop makes and changes only its own rings, so
// the containers take no locks: a ring never crosses threads, and a node
// freed goes to the pool of the thread that frees it. No masked signals
// either: signal work runs between loop callbacks.
#include "mail/link.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "containers/link_pool.h"
#include "containers/text.h"

void *(*linkPoolAllocate)(size_t size) = malloc;

namespace {

// The link traces are compiled in but switched off; nothing turns them on.
constexpr bool linkTrace = false;
constexpr int poolBlockLinks = 32;

thread_local Link pool;
thread_local bool poolMade = false;

// The pool head, made into an empty ring the first time it is needed.
Link *poolHead() {
  if (!poolMade) {
    linkInit(&pool, nullptr);
    poolMade = true;
  }
  return &pool;
}

// Allocates one block; keeps its first node for the caller and queues the
// others in the pool from the last one down to the second.
Link *poolRefill() {
  Link *block = static_cast<Link *>(linkPoolAllocate(poolBlockLinks * sizeof(Link)));
  if (block == nullptr) return nullptr;
  for (int i = poolBlockLinks - 1; i >= 1; i--) {
    linkInit(&block[i], &block[i]);
    linkAppend(poolHead(), &block[i]);
  }
  return block;
}

}  // namespace

Link *linkNew(void *owner) {
  Link *head = poolHead();
  Link *node;
  if (head->next != head) {
    node = linkRemove(head->next);
  } else {
    node = poolRefill();
  }
  if (node != nullptr) linkInit(node, owner);
  if (linkTrace)
    fprintf(stderr, "0x%x = linkNew(0x%x).\n", traceWord(node), traceWord(owner));
  return node;
}

Link *linkInit(Link *link, void *owner) {
  link->next = link;
  link->last = link;
  link->head = owner == nullptr ? link : nullptr;
  link->owner = owner;
  return link;
}

void linkFree(Link *link) {
  if (link != nullptr) {
    linkRemove(link);
    linkAppend(poolHead(), link);
  }
  if (linkTrace) fprintf(stderr, "linkFree(0x%x).\n", traceWord(link));
}

void linkFreeTextRing(Link *head) {
  if (head == nullptr) return;
  for (Link *member = head->next; member != head; member = head->next) {
    free(member->owner);
    linkFree(member);
  }
  linkFree(head);
}

Link *linkAppend(Link *ring, Link *link) {
  if (linkTrace)
    fprintf(stderr, "linkAppend(0x%x, 0x%x).\n", traceWord(ring), traceWord(link));
  link->next = ring;
  link->last = ring->last;
  ring->last->next = link;
  ring->last = link;
  link->head = ring->head;
  return ring;
}

Link *linkPrepend(Link *ring, Link *link) {
  link->last = ring;
  link->next = ring->next;
  ring->next->last = link;
  ring->next = link;
  link->head = ring->head;
  return ring;
}

Link *linkRemove(Link *link) {
  link->last->next = link->next;
  link->next->last = link->last;
  link->next = link;
  link->last = link;
  link->head = nullptr;
  if (linkTrace) fprintf(stderr, "linkRemove(0x%x).\n", traceWord(link));
  return link;
}

Link *linkNext(Link *link) { return link->next; }

Link *linkLast(Link *link) { return link->last; }

void *linkOwner(Link *link) { return link->owner; }

Link *linkHead(Link *link) { return link->head; }

void linkOwnerSet(Link *link, void *owner) { link->owner = owner; }

namespace {

// The first member, from the front, that the new Link does not sort after;
// the head when it sorts after every member. *order receives the comparison
// with the member returned (1 when the walk reached the head).
Link *sortedStop(Link *ring, Link *link, LinkCompareFunc compare, int *order) {
  Link *member = ring->next;
  *order = 1;
  while (member->owner != nullptr) {
    *order = compare(link->owner, member->owner);
    if (*order <= 0) break;
    member = member->next;
  }
  return member;
}

}  // namespace

Link *linkAddSorted(Link *ring, Link *link, LinkCompareFunc compare) {
  int order;
  linkAppend(sortedStop(ring, link, compare, &order), link);
  link->head = ring->head;
  return ring;
}

int linkAddSortedUnique(Link *ring, Link *link, LinkCompareFunc compare,
                        LinkDuplicateFunc duplicate) {
  int order;
  Link *stop = sortedStop(ring, link, compare, &order);
  if (order == 0) {
    if (duplicate != nullptr) duplicate(link);
    return 1;
  }
  linkAppend(stop, link);
  link->head = ring->head;
  return 0;
}
