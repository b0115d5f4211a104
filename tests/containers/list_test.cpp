// tests/containers/list_test.cpp — lists: order, ownership, sorted insertion.
#include "mail/list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/containers/pool_control.h"
#include "tests/containers/trace_text.h"

namespace {

// Filled in call order by recordRelease, which gets only the item pointer and so needs a variable
// outside the fixture. SetUp empties it, so releases made by an earlier test's TearDown don't
// count.
std::vector<void *> released;
void recordRelease(void *item) { released.push_back(item); }

struct Item {
  int key;
  int id;
};

// Negative when a sorts before b. Keys must stay small enough that their difference fits an int.
int compareKeys(void *a, void *b) {
  return static_cast<Item *>(a)->key - static_cast<Item *>(b)->key;
}

class ListTest : public testing::Test {
 protected:
  void SetUp() override {
    released.clear();
    list = listNew();
    ASSERT_NE(list, nullptr);
  }
  // A test that frees the list itself must leave list null, or it would be freed twice here. The
  // trace level is reset because it outlasts the list and would carry over to later tests.
  void TearDown() override {
    listFree(list);
    listInit(0);
  }

  // Takes every item; the ids in the order they came out.
  std::vector<int> drainIds() {
    // Each item must be a non-null Item, since its id is read. The list is left empty, which lets
    // SortedInsertion reuse it for its next case.
    std::vector<int> ids;
    void *item;
    while (listGetNext(list, &item) == 0) ids.push_back(static_cast<Item *>(item)->id);
    return ids;
  }

  List *list = nullptr;
};

TEST_F(ListTest, ItemsComeOutInTheOrderAdded) {
  for (int i = 1; i <= 3; i++) {
    int *value = static_cast<int *>(malloc(sizeof(int)));
    *value = i;
    listAdd(list, value);
  }
  // Starts non-null, so the last check proves that taking from an empty list stores null.
  void *item = &item;
  for (int i = 1; i <= 3; i++) {
    ASSERT_EQ(listGetNext(list, &item), 0);
    EXPECT_EQ(*static_cast<int *>(item), i);
    free(item);
  }
  EXPECT_EQ(listGetNext(list, &item), 1);
  EXPECT_EQ(item, nullptr);
}

// A null item and an empty list both yield a null pointer; only the result, 0 or 1, tells them
// apart.
TEST_F(ListTest, NullFirstItemIsTakenWithResultZero) {
  int other;
  listAddWithFree(list, nullptr, recordRelease);
  listAddWithFree(list, &other, recordRelease);
  void *item = &item;
  EXPECT_EQ(listGetNext(list, &item), 0);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(listGetNext(list, &item), 0);
  EXPECT_EQ(item, &other);
  EXPECT_TRUE(released.empty());
}

TEST_F(ListTest, FreeReleasesEachRemainingNonNullItemOnce) {
  int a, b, c;
  listAddWithFree(list, &a, recordRelease);
  listAddWithFree(list, nullptr, recordRelease);
  listAddWithFree(list, &b, recordRelease);
  listAddWithFree(list, &c, recordRelease);
  void *item;
  ASSERT_EQ(listGetNext(list, &item), 0);  // a is now the caller's
  listFree(list);
  list = nullptr;
  // The item already taken and the null one are not released; the rest go front to back.
  EXPECT_EQ(released, (std::vector<void *>{&b, &c}));
  listFree(nullptr);
}

TEST_F(ListTest, SortedInsertion) {
  struct Case {
    const char *name;
    std::vector<int> keys;
    std::vector<bool> withCompare;  // per item; empty means all
    std::vector<int> ids;
  };
  // In the first case key 4 has id 1, key 1 id 2, key 3 id 3 and key 2 id 4, so ascending keys
  // give ids 2, 4, 3, 1.
  const Case cases[] = {
      {"ascending", {4, 1, 3, 2}, {}, {2, 4, 3, 1}},
      {"equal keys, last added first", {2, 1, 2, 2}, {}, {2, 4, 3, 1}},
      {"no comparison anywhere", {1, 2, 3}, {false, false, false}, {3, 2, 1}},
      // The new item has none: the members' comparison places it.
      {"member's comparison", {1, 5, 3}, {true, true, false}, {1, 3, 2}},
  };
  for (const Case &c : cases) {
    std::vector<Item> items;
    // The list keeps pointers to these elements, so the vector must not reallocate while it grows.
    items.reserve(c.keys.size());
    for (size_t i = 0; i < c.keys.size(); i++) {
      items.push_back({c.keys[i], static_cast<int>(i) + 1});
      bool compare = c.withCompare.empty() || c.withCompare[i];
      listAddSortedWithFree(list, &items.back(), recordRelease,
                            compare ? compareKeys : nullptr);
    }
    EXPECT_EQ(drainIds(), c.ids) << c.name;
  }
  EXPECT_TRUE(released.empty());
}

TEST_F(ListTest, AddWithoutALinkReleasesTheItem) {
  int a, b;
  {
    PoolExhausted exhausted;
    listAddWithFree(list, &a, recordRelease);
    listAddSortedWithFree(list, &b, recordRelease, compareKeys);
    listAddWithFree(list, nullptr, recordRelease);
    EXPECT_EQ(listNew(), nullptr);
  }
  // Both items were released during the failed adds, not by listFree, and the list stayed empty.
  EXPECT_EQ(released, (std::vector<void *>{&a, &b}));
  void *item;
  EXPECT_EQ(listGetNext(list, &item), 1);
}

TEST_F(ListTest, TracesAboveLevelTwo) {
  int a;
  void *item;
  listInit(2);
  testing::internal::CaptureStderr();
  listAddSortedWithFree(list, &a, recordRelease, compareKeys);
  listGetNext(list, &item);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  listInit(3);
  testing::internal::CaptureStderr();
  listAddSortedWithFree(list, &a, recordRelease, compareKeys);
  listGetNext(list, &item);
  // The list is empty by now, which gives the trace line ending in 1.
  listGetNext(list, &item);
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      traceText("listAddSortedWithFree(0x%x, 0x%x, 0x%x, 0x%x).\n", traceWord(list),
                traceWord(&a), traceFunc(recordRelease), traceFunc(compareKeys)) +
          traceText("listGetNext(%x, %x) = 0.\n", traceWord(list), traceWord(&item)) +
          traceText("listGetNext(%x, %x) = 1.\n", traceWord(list), traceWord(&item)));
}

}  // namespace
