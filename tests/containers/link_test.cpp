// tests/containers/link_test.cpp — the node pool and ring operations.
#include "mail/link.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/containers/pool_control.h"

namespace {

// A ring member's record: ordered by key, told apart by id.
struct Item {
  int key;
  int id;
};

int compareItems(void *newOwner, void *memberOwner) {
  return static_cast<Item *>(newOwner)->key - static_cast<Item *>(memberOwner)->key;
}

Link *lastRejected = nullptr;
int rejectedCount = 0;
int recordDuplicate(Link *rejected) {
  lastRejected = rejected;
  rejectedCount++;
  return 0;
}

// The ids of a ring's members from the front, after checking that every
// member points back to its neighbour and to the ring's head.
std::vector<int> ringIds(Link *head) {
  std::vector<int> ids;
  for (Link *link = linkNext(head); linkOwner(link) != nullptr; link = linkNext(link)) {
    EXPECT_EQ(linkLast(linkNext(link)), link);
    EXPECT_EQ(linkHead(link), head);
    ids.push_back(static_cast<Item *>(linkOwner(link))->id);
  }
  EXPECT_EQ(linkNext(linkLast(head)), head);
  return ids;
}

void freeRing(Link *head) {
  while (linkNext(head) != head) linkFree(linkNext(head));
  linkFree(head);
}

void expectAlone(Link *link) {
  EXPECT_EQ(linkNext(link), link);
  EXPECT_EQ(linkLast(link), link);
  EXPECT_EQ(linkHead(link), nullptr);
}

TEST(LinkPool, BlocksOf32HandedOutFirstThenLastDownToSecond) {
  CountingAllocator counter;
  int owner;
  std::vector<Link *> taken;
  // Whatever the pool still holds comes first; stop at the first refill.
  while (poolBlocksAllocated == 0 && taken.size() < 40) taken.push_back(linkNew(&owner));
  ASSERT_EQ(poolBlocksAllocated, 1);
  Link *first = taken.back();

  for (int i = 31; i >= 1; i--) {
    taken.push_back(linkNew(&owner));
    EXPECT_EQ(taken.back(), first + i) << "node " << i << " of the block";
    EXPECT_EQ(linkOwner(taken.back()), &owner);
    expectAlone(taken.back());
  }
  EXPECT_EQ(poolBlocksAllocated, 1);

  Link *second = linkNew(&owner);
  taken.push_back(second);
  EXPECT_EQ(poolBlocksAllocated, 2);

  // A returned node waits behind the 31 that are already free.
  Link *returned = first + 5;
  linkFree(returned);
  for (int i = 31; i >= 1; i--) {
    Link *link = linkNew(&owner);
    EXPECT_EQ(link, second + i);
    if (link != returned) taken.push_back(link);
  }
  EXPECT_EQ(linkNew(&owner), returned);
  EXPECT_EQ(poolBlocksAllocated, 2);

  // The pool is empty again, and a null link adds nothing to it.
  linkFree(nullptr);
  taken.push_back(linkNew(&owner));
  EXPECT_EQ(poolBlocksAllocated, 3);

  for (Link *link : taken) linkFree(link);
}

TEST(LinkPool, NoMemoryForABlockGivesNull) {
  PoolExhausted exhausted;
  int owner;
  EXPECT_EQ(linkNew(&owner), nullptr);
  EXPECT_EQ(linkNew(nullptr), nullptr);
}

TEST(Link, InitMakesAHeadOrALoneMember) {
  Link storage[2];
  int owner;
  EXPECT_EQ(linkInit(&storage[0], nullptr), &storage[0]);
  EXPECT_EQ(linkHead(&storage[0]), &storage[0]);
  EXPECT_EQ(linkNext(&storage[0]), &storage[0]);
  EXPECT_EQ(linkLast(&storage[0]), &storage[0]);
  linkInit(&storage[1], &owner);
  expectAlone(&storage[1]);
  EXPECT_EQ(linkOwner(&storage[1]), &owner);
}

TEST(Link, AppendPrependRemove) {
  Item a{0, 1}, b{0, 2}, c{0, 3};
  Link *head = linkNew(nullptr);
  Link *la = linkNew(&a), *lb = linkNew(&b), *lc = linkNew(&c);
  EXPECT_EQ(linkAppend(head, la), head);
  EXPECT_EQ(linkPrepend(head, lb), head);
  EXPECT_EQ(linkAppend(la, lc), la);  // before la
  EXPECT_EQ(ringIds(head), (std::vector<int>{2, 3, 1}));

  EXPECT_EQ(linkRemove(lc), lc);
  expectAlone(lc);
  EXPECT_EQ(linkOwner(lc), &c);
  EXPECT_EQ(ringIds(head), (std::vector<int>{2, 1}));

  // A Link that is alone stays alone and loses its head.
  Link *lone = linkNew(&c);
  lone->head = head;
  linkRemove(lone);
  expectAlone(lone);

  linkOwnerSet(lc, &a);
  EXPECT_EQ(linkOwner(lc), &a);
  linkFree(lone);
  linkFree(lc);
  freeRing(head);
}

// Builds a ring from keys with linkAddSorted; ids are the insertion order.
struct SortedRing {
  std::vector<Item> items;
  Link *head = linkNew(nullptr);
  explicit SortedRing(std::vector<int> keys) {
    items.reserve(keys.size() + 1);
    for (int key : keys) {
      items.push_back({key, static_cast<int>(items.size()) + 1});
      linkAddSorted(head, linkNew(&items.back()), compareItems);
    }
  }
  ~SortedRing() { freeRing(head); }
  SortedRing(const SortedRing &) = delete;
  SortedRing &operator=(const SortedRing &) = delete;
};

TEST(Link, AddSortedKeepsAscendingOrderEqualsNewestFirst) {
  struct Case {
    std::vector<int> keys;
    std::vector<int> ids;
  };
  const Case cases[] = {
      {{5}, {1}},
      {{1, 3, 5}, {1, 2, 3}},
      {{5, 3, 1}, {3, 2, 1}},
      {{3, 1, 5, 0, 9}, {4, 2, 1, 3, 5}},
      {{3, 3, 3}, {3, 2, 1}},
      {{1, 3, 5, 3}, {1, 4, 2, 3}},
      {{1, 3, 5, 1, 5}, {4, 1, 2, 5, 3}},
  };
  for (const Case &c : cases) {
    SortedRing ring(c.keys);
    EXPECT_EQ(ringIds(ring.head), c.ids) << "keys[0]=" << c.keys[0];
  }
}

TEST(Link, AddSortedUniqueRejectsAnyEqualMember) {
  struct Case {
    int key;
    int result;
    std::vector<int> ids;  // the ring afterwards; the new Link has id 9
  };
  const Case cases[] = {
      {10, 1, {1, 2, 3}},                            // equal to the first
      {20, 1, {1, 2, 3}},                            // the middle
      {30, 1, {1, 2, 3}},                            // the last
      {5, 0, {9, 1, 2, 3}},                          // new smallest
      {25, 0, {1, 2, 9, 3}}, {40, 0, {1, 2, 3, 9}},  // new largest
  };
  for (const Case &c : cases) {
    SortedRing ring(std::vector<int>{10, 20, 30});
    Item added{c.key, 9};
    Link *link = linkNew(&added);
    rejectedCount = 0;
    lastRejected = nullptr;
    EXPECT_EQ(linkAddSortedUnique(ring.head, link, compareItems, recordDuplicate),
              c.result)
        << c.key;
    EXPECT_EQ(ringIds(ring.head), c.ids) << c.key;
    if (c.result == 1) {
      EXPECT_EQ(rejectedCount, 1);
      EXPECT_EQ(lastRejected, link);
      expectAlone(link);
      linkFree(link);
    } else {
      EXPECT_EQ(rejectedCount, 0);
    }
  }
}

TEST(Link, AddSortedUniqueIntoEmptyRingAndWithoutDuplicateFunction) {
  SortedRing ring(std::vector<int>{});
  Item a{7, 1}, b{7, 2};
  EXPECT_EQ(linkAddSortedUnique(ring.head, linkNew(&a), compareItems, nullptr), 0);
  Link *dup = linkNew(&b);
  EXPECT_EQ(linkAddSortedUnique(ring.head, dup, compareItems, nullptr), 1);
  EXPECT_EQ(ringIds(ring.head), (std::vector<int>{1}));
  linkFree(dup);
}

}  // namespace
