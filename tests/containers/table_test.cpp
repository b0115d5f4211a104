// tests/containers/table_test.cpp — keyed tables: lookups, deletion, walks
// that change the table, and the traces.
#include "mail/table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/containers/pool_control.h"
#include "tests/containers/trace_text.h"

namespace {

// Exercises the keyed table through its functions, using addresses of elements of `v` as values
// and recordRelease as the release function, so that the order of releases can be read back from
// `released`. TableTest gives a test an empty table, and TableWalkTest adds four entries to it.
// Walk and walkStep turn a lambda into the plain function and data pointer that
// tableDoForEachEntry takes, which lets a test change the table from inside a walk. A test that
// frees the table itself must set `table` to null, because TearDown frees whatever is still there.
std::vector<void *> released;
void recordRelease(void *value) { released.push_back(value); }

class TableTest : public testing::Test {
 protected:
  void SetUp() override {
    // The list is shared by all tests, and freeing the previous table in TearDown may have added
    // values to it.
    released.clear();
    table = tableNew();
    ASSERT_NE(table, nullptr);
  }
  // The debug level belongs to no single table, so it must go back to 0 here or the next test
  // would be traced too. Resetting it first also keeps this tableFree silent.
  void TearDown() override {
    tableSetDebugLevel(0);
    tableFree(table);
  }

  Table *table = nullptr;
  // Only the addresses matter: they give distinct values to store and compare, and the integers
  // are never read.
  int v[8] = {};
};

TEST_F(TableTest, LookupsByExactAndCaseInsensitiveKey) {
  tableAddEntry(table, "Mail", &v[1], recordRelease);
  tableAddEntry(table, "rcpt", &v[2], recordRelease);
  struct Case {
    const char *key;
    void *exact;
    void *noCase;
  };
  // "Mai" and "MailX" differ from "Mail" only in length, so they show that both lookups compare
  // whole keys and not prefixes.
  const Case cases[] = {
      {"Mail", &v[1], &v[1]},    {"mail", nullptr, &v[1]},    {"MAIL", nullptr, &v[1]},
      {"Mai", nullptr, nullptr}, {"MailX", nullptr, nullptr}, {"", nullptr, nullptr},
      {"RCPT", nullptr, &v[2]},  {"rcpt", &v[2], &v[2]},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(tableGetValueByString(table, c.key), c.exact) << c.key;
    EXPECT_EQ(tableGetValueByNoCaseString(table, c.key), c.noCase) << c.key;
  }
  EXPECT_EQ(tableGetValueByString(nullptr, "Mail"), nullptr);
  EXPECT_EQ(tableGetValueByNoCaseString(nullptr, "Mail"), nullptr);
  EXPECT_TRUE(released.empty());
}

// Adding a key again neither replaces nor releases the earlier entry. Both stay in the table, and
// deleting the first by value uncovers the second under the same key.
TEST_F(TableTest, DuplicateKeysFindTheFirstAdded) {
  tableAddEntry(table, "k", &v[1], recordRelease);
  tableAddEntry(table, "k", &v[2], recordRelease);
  EXPECT_EQ(tableGetValueByString(table, "k"), &v[1]);
  EXPECT_EQ(tableGetValueByNoCaseString(table, "K"), &v[1]);
  EXPECT_EQ(tableDeleteEntryByValue(table, &v[1]), 1);
  EXPECT_EQ(tableGetValueByString(table, "k"), &v[2]);
}

// A null key ends the case-insensitive search whatever key was asked for. "A" still finds &v[1]
// because that entry comes earlier, but "b" yields &v[2] even though a later entry has exactly
// that key.
TEST_F(TableTest, KeylessEntryShadowsLaterEntriesWithoutCase) {
  tableAddEntry(table, "a", &v[1], recordRelease);
  tableAddEntry(table, nullptr, &v[2], recordRelease);
  tableAddEntry(table, "b", &v[3], recordRelease);
  EXPECT_EQ(tableGetValueByNoCaseString(table, "A"), &v[1]);
  EXPECT_EQ(tableGetValueByNoCaseString(table, "b"), &v[2]);
  EXPECT_EQ(tableGetValueByNoCaseString(table, "zzz"), &v[2]);
  // Exact lookups pass over an entry that has no key.
  EXPECT_EQ(tableGetValueByString(table, "b"), &v[3]);
}

TEST_F(TableTest, DeleteByValueReleasesEveryEntryHoldingIt) {
  tableAddEntry(table, "a", &v[1], recordRelease);
  tableAddEntry(table, "b", &v[2], recordRelease);
  tableAddEntry(table, "c", &v[1], recordRelease);
  tableAddEntry(table, "d", &v[3], nullptr);
  tableAddEntry(table, "e", &v[1], recordRelease);
  // The result says whether anything was found, not how many: three entries go and it is still 1.
  // The release function runs once for each entry, hence three copies of &v[1].
  EXPECT_EQ(tableDeleteEntryByValue(table, &v[1]), 1);
  EXPECT_EQ(released, (std::vector<void *>{&v[1], &v[1], &v[1]}));
  for (const char *key : {"a", "c", "e"})
    EXPECT_EQ(tableGetValueByString(table, key), nullptr) << key;
  EXPECT_EQ(tableGetValueByString(table, "b"), &v[2]);
  EXPECT_EQ(tableDeleteEntryByValue(table, &v[1]), 0);
  EXPECT_EQ(tableDeleteEntryByValue(table, &v[7]), 0);
  EXPECT_EQ(tableDeleteEntryByValue(nullptr, &v[2]), 0);
  // No release function: the value is left alone.
  EXPECT_EQ(tableDeleteEntryByValue(table, &v[3]), 1);
  EXPECT_EQ(released.size(), 3u);
}

// A record that, like a session, deletes itself from its table when released
// and is freed only when no table holds it any more.
struct Record {
  Table *table;
  // The counter and the result list live in the test, so they can still be checked after the
  // record has been deleted.
  int *frees;
  std::vector<int> *deleteResults;
};

void releaseRecord(void *value) {
  Record *record = static_cast<Record *>(value);
  // Both pointers are copied out before the deletion, since the nested call may run this function
  // again and delete the record. After that only the local copies may be used.
  std::vector<int> *results = record->deleteResults;
  int *frees = record->frees;
  // A result of 1 means another entry also held the record and its nested release has already
  // dealt with it. A result of 0 means no entry is left, so this call is the one that frees the
  // record.
  int found = tableDeleteEntryByValue(record->table, record);
  results->push_back(found);
  if (found) return;  // that deletion released it, maybe freed it: hands off
  (*frees)++;
  delete record;
}

TEST_F(TableTest, ReleaseFunctionNoLongerFindsItsOwnEntry) {
  int frees = 0;
  std::vector<int> results;
  tableAddEntry(table, "r", new Record{table, &frees, &results}, releaseRecord);
  tableAddEntry(table, "s", &v[1], recordRelease);
  Record *record = static_cast<Record *>(tableGetValueByString(table, "r"));
  EXPECT_EQ(tableDeleteEntryByValue(table, record), 1);
  // The single 0 shows that the entry had left the search before its release function ran.
  // Otherwise the function would have found the same entry again and released it without end.
  EXPECT_EQ(results, (std::vector<int>{0}));
  EXPECT_EQ(frees, 1);
  EXPECT_EQ(tableGetValueByString(table, "s"), &v[1]);
}

// The same record under two keys: the first release deletes the second entry,
// the one the search had already stepped to. The search must not use it.
TEST_F(TableTest, SelfDeletingRecordHeldTwiceIsReleasedOnce) {
  int frees = 0;
  std::vector<int> results;
  Record *record = new Record{table, &frees, &results};
  tableAddEntry(table, "a", record, releaseRecord);
  tableAddEntry(table, "b", record, releaseRecord);
  tableAddEntry(table, "c", &v[1], recordRelease);
  tableAddEntry(table, "d", record, releaseRecord);
  EXPECT_EQ(tableDeleteEntryByValue(table, record), 1);
  EXPECT_EQ(frees, 1);
  // Results arrive innermost first. Releasing "a" deletes "b", whose release deletes "d", whose
  // release finds nothing, pushes 0 and frees the record. The two outer calls then return from
  // their deletions and push 1 each.
  EXPECT_EQ(results, (std::vector<int>{0, 1, 1}));
  EXPECT_EQ(tableGetValueByString(table, "c"), &v[1]);
  for (const char *key : {"a", "b", "d"})
    EXPECT_EQ(tableGetValueByString(table, key), nullptr) << key;
}

TEST_F(TableTest, SetKeyByValueRenamesTheEntryInPlace) {
  tableAddEntry(table, "a", &v[1], recordRelease);
  tableAddEntry(table, "b", &v[2], recordRelease);
  tableAddEntry(table, "c", &v[3], recordRelease);
  EXPECT_EQ(tableSetKeyByValue(table, &v[2], "z"), 1);
  EXPECT_EQ(tableGetValueByString(table, "b"), nullptr);
  EXPECT_EQ(tableGetValueByString(table, "z"), &v[2]);
  // An unknown value yields 0 and creates no entry under the new key.
  EXPECT_EQ(tableSetKeyByValue(table, &v[4], "y"), 0);
  EXPECT_EQ(tableGetValueByString(table, "y"), nullptr);
  EXPECT_EQ(tableSetKeyByValue(nullptr, &v[1], "y"), 0);
  EXPECT_TRUE(released.empty());
  // The entry keeps its place: the first entry, then it, then the last.
  tableClear(table);
  EXPECT_EQ(released, (std::vector<void *>{&v[1], &v[2], &v[3]}));
}

TEST_F(TableTest, ClearAndFreeReleaseInInsertionOrder) {
  tableAddEntry(table, "a", &v[1], recordRelease);
  tableAddEntry(table, "b", &v[2], recordRelease);
  tableClear(table);
  EXPECT_EQ(released, (std::vector<void *>{&v[1], &v[2]}));
  EXPECT_EQ(tableGetValueByNoCaseString(table, "a"), nullptr);
  // A cleared table is still usable: the new entry is released by the tableFree that follows,
  // after the two that tableClear released.
  tableAddEntry(table, "c", &v[3], recordRelease);
  tableFree(table);
  // Keeps TearDown from freeing the same table twice.
  table = nullptr;
  EXPECT_EQ(released, (std::vector<void *>{&v[1], &v[2], &v[3]}));
  tableClear(nullptr);
  tableFree(nullptr);
}

TEST_F(TableTest, AddWithoutALinkReleasesTheValue) {
  {
    // The table was made in SetUp, before the pool ran dry, so only the additions fail. The inner
    // scope hands the nodes back before the checks below.
    PoolExhausted exhausted;
    // An add that gets no link still takes charge of the value and releases it at once. The next
    // add has no release function, so only &v[1] is recorded.
    tableAddEntry(table, "a", &v[1], recordRelease);
    tableAddEntry(table, nullptr, &v[2], nullptr);
    EXPECT_EQ(tableNew(), nullptr);
  }
  EXPECT_EQ(released, (std::vector<void *>{&v[1]}));
  EXPECT_EQ(tableGetValueByNoCaseString(table, "a"), nullptr);
}

// A walk whose callback records each value seen and then runs `action`.
struct Walk {
  std::vector<void *> visited;
  // The default does nothing, so a Walk without an action can run; calling an empty std::function
  // would throw.
  std::function<void(void *)> action = [](void *) {};
};

int walkStep(void *value, void *data) {
  Walk *walk = static_cast<Walk *>(data);
  // Recorded before the action runs, so the visit counts even when the action deletes this very
  // value.
  walk->visited.push_back(value);
  walk->action(value);
  return 0;
}

class TableWalkTest : public TableTest {
 protected:
  void SetUp() override {
    TableTest::SetUp();
    tableAddEntry(table, "one", &v[1], recordRelease);
    tableAddEntry(table, "two", &v[2], recordRelease);
    tableAddEntry(table, "three", &v[3], recordRelease);
    tableAddEntry(table, "four", &v[4], recordRelease);
  }
  // Insertion order, which is both the expected order of visits and, where everything is released
  // in one go, of releases.
  std::vector<void *> all() { return {&v[1], &v[2], &v[3], &v[4]}; }
};

// Until the walk ends, a deleted entry is still visited, still found by its key and not yet
// released. Deletion only parks it and returns 1.
TEST_F(TableWalkTest, DeletionsWaitForTheEndOfTheWalk) {
  struct Case {
    const char *name;
    int visitedAt;
    std::vector<int> deletions;  // values deleted when visitedAt is seen
  };
  const Case cases[] = {
      {"current", 2, {2}},
      {"later", 1, {3}},
      {"several, released in deletion order", 1, {4, 2}},
      {"the same value twice", 1, {2, 2}},
  };
  for (const Case &c : cases) {
    Walk walk;
    walk.action = [&](void *value) {
      if (value != &v[c.visitedAt]) return;
      // Deleting the same value twice gives 1 both times, because the parked entry is still found.
      for (int d : c.deletions) EXPECT_EQ(tableDeleteEntryByValue(table, &v[d]), 1);
      EXPECT_TRUE(released.empty()) << c.name;
      EXPECT_EQ(tableGetValueByString(table, "two"), &v[2]) << c.name;
    };
    tableDoForEachEntry(table, walkStep, &walk);
    EXPECT_EQ(walk.visited, all()) << c.name;
    std::vector<void *> expected;
    // A repeated deletion leads to one release, so neighbouring repeats collapse: {2, 2} expects
    // &v[2] once, while {4, 2} expects &v[4] and then &v[2].
    for (int d : c.deletions)
      if (expected.empty() || expected.back() != &v[d]) expected.push_back(&v[d]);
    EXPECT_EQ(released, expected) << c.name;
    for (int d : c.deletions) EXPECT_EQ(tableDeleteEntryByValue(table, &v[d]), 0);
    // A fresh table of four entries for the next case.
    tableFree(table);
    // Must follow tableFree, which adds the remaining values to `released`; SetUp clears that list
    // and overwrites `table`.
    SetUp();
  }
}

TEST_F(TableWalkTest, FreeDuringTheWalkHappensAfterTheParkedReleases) {
  Walk walk;
  walk.action = [&](void *value) {
    if (value != &v[2]) return;
    tableDeleteEntryByValue(table, &v[3]);
    tableFree(table);
    EXPECT_TRUE(released.empty());
    // The table must stay usable after tableFree, since the walk is still running over it.
    EXPECT_EQ(tableGetValueByString(table, "one"), &v[1]);
  };
  tableDoForEachEntry(table, walkStep, &walk);
  table = nullptr;
  EXPECT_EQ(walk.visited, all());
  // The parked &v[3] is released first, then the entries that were left, in insertion order: 1, 2,
  // 4.
  EXPECT_EQ(released, (std::vector<void *>{&v[3], &v[1], &v[2], &v[4]}));
}

// New entries go to the end of the table, so one added at the first step is still ahead of the
// walk and is reached last.
TEST_F(TableWalkTest, EntryAddedDuringTheWalkIsVisited) {
  Walk walk;
  walk.action = [&](void *value) {
    if (value == &v[1]) tableAddEntry(table, "five", &v[5], recordRelease);
  };
  tableDoForEachEntry(table, walkStep, &walk);
  EXPECT_EQ(walk.visited, (std::vector<void *>{&v[1], &v[2], &v[3], &v[4], &v[5]}));
}

// Unlike a deletion, a new key takes effect at once, and neither the current entry nor a later one
// is visited twice or missed.
TEST_F(TableWalkTest, KeySetDuringTheWalkKeepsEveryEntryAndItsOrder) {
  Walk walk;
  walk.action = [&](void *value) {
    if (value != &v[2]) return;
    EXPECT_EQ(tableSetKeyByValue(table, &v[2], "second"), 1);  // the current one
    EXPECT_EQ(tableSetKeyByValue(table, &v[4], "last"), 1);    // one still to come
  };
  tableDoForEachEntry(table, walkStep, &walk);
  EXPECT_EQ(walk.visited, all());
  EXPECT_TRUE(released.empty());
  EXPECT_EQ(tableGetValueByString(table, "two"), nullptr);
  EXPECT_EQ(tableGetValueByString(table, "second"), &v[2]);
  EXPECT_EQ(tableGetValueByString(table, "last"), &v[4]);
}

TEST_F(TableWalkTest, NestedWalksReleaseOnlyWhenTheOutermostEnds) {
  Walk inner;
  inner.action = [&](void *value) {
    if (value == &v[2]) tableDeleteEntryByValue(table, &v[2]);
  };
  Walk outer;
  outer.action = [&](void *value) {
    if (value != &v[1]) return;
    tableDoForEachEntry(table, walkStep, &inner);
    // The inner walk has ended here, but the outer one is still at the first entry and has yet to
    // reach &v[2]. Releasing that entry now would pull it out from under the outer walk.
    EXPECT_TRUE(released.empty());
  };
  tableDoForEachEntry(table, walkStep, &outer);
  EXPECT_EQ(inner.visited, all());
  EXPECT_EQ(outer.visited, all());
  EXPECT_EQ(released, (std::vector<void *>{&v[2]}));
  EXPECT_EQ(tableGetValueByString(table, "two"), nullptr);
}

TEST_F(TableWalkTest, ClearDuringTheWalkParksEveryEntry) {
  Walk walk;
  walk.action = [&](void *value) {
    if (value == &v[1]) tableClear(table);
    if (value == &v[3]) tableClear(table);  // already parked: no change
  };
  tableDoForEachEntry(table, walkStep, &walk);
  EXPECT_EQ(walk.visited, all());
  // Each value appears once although tableClear ran twice during the walk.
  EXPECT_EQ(released, all());
  EXPECT_EQ(tableGetValueByNoCaseString(table, "one"), nullptr);
  tableDoForEachEntry(nullptr, walkStep, &walk);
}

// A release function that walks the table it is being released from, while
// a tableFree asked for during the walk is still pending.
Table *walkedTable;
int walksInRelease = 0;
void releaseByWalking(void *value) {
  Walk walk;
  // This walk starts and ends while the outer tableFree is pending. Its end must not carry out
  // that free or release the value again, or the count of calls would differ from 1.
  tableDoForEachEntry(walkedTable, walkStep, &walk);
  walksInRelease++;
  recordRelease(value);
}

TEST_F(TableWalkTest, ReleaseFunctionMayWalkTheTableBeingFreed) {
  // A release function receives only the value, so the table reaches it through this variable,
  // which must be set before anything is released.
  walkedTable = table;
  tableAddEntry(table, "five", &v[5], releaseByWalking);
  Walk walk;
  walk.action = [&](void *value) {
    if (value != &v[1]) return;
    tableDeleteEntryByValue(table, &v[5]);
    tableFree(table);
  };
  tableDoForEachEntry(table, walkStep, &walk);
  table = nullptr;
  EXPECT_EQ(walksInRelease, 1);
  // &v[5] was deleted explicitly and so comes first although it was added last; the pending free
  // then releases the other four in order.
  EXPECT_EQ(released, (std::vector<void *>{&v[5], &v[1], &v[2], &v[3], &v[4]}));
}

TEST_F(TableTest, SetDebugLevelZeroIsSilent) {
  testing::internal::CaptureStderr();
  tableSetDebugLevel(0);
  tableAddEntry(table, "a", &v[1], recordRelease);
  tableDeleteEntryByValue(table, &v[1]);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(TableTest, LevelFiveTracesEntryAndExitButNotExactLookups) {
  // Kept for the expected text, because `table` is null by the time that text is built.
  Table *traced = table;
  testing::internal::CaptureStderr();
  // The capture is already running, so the line that this call writes about itself is part of the
  // expected text.
  tableSetDebugLevel(5);
  tableAddEntry(table, "key", &v[1], recordRelease);
  tableGetValueByString(table, "key");
  tableGetValueByNoCaseString(table, "KEY");
  tableDeleteEntryByValue(table, &v[2]);
  tableFree(table);
  table = nullptr;
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "tableSetDebugLevel(5) Entered & Exited.\n" +
          traceText("tableAddEntry(0x%x, key, 0x%x, 0x%x) Entered.\n", traceWord(traced),
                    traceWord(&v[1]), traceFunc(recordRelease)) +
          "tableAddEntry() Exited.\n" +
          traceText("tableGetValueByNoCaseString(0x%x, KEY) Entered.\n",
                    traceWord(traced)) +
          traceText("tableGetValueByNoCaseString() = 0x%x Exited.\n", traceWord(&v[1])) +
          traceText("tableDeleteEntryByValue(0x%x, 0x%x) Entered.\n", traceWord(traced),
                    traceWord(&v[2])) +
          "tableDeleteEntryByValue() = 0 Exited.\n" + "tableFree() ok.\n");
}

TEST_F(TableTest, LevelTenTracesEachEntry) {
  // Set before the capture starts, which keeps the call's own trace line out of the text compared
  // below.
  tableSetDebugLevel(10);
  testing::internal::CaptureStderr();
  tableAddEntry(table, "a", &v[1], recordRelease);
  std::string added = testing::internal::GetCapturedStderr();
  // The trace prints internal addresses, so the test follows the list itself: the link after the
  // head belongs to the first entry, and that link's owner is the TableEntry.
  Link *link = table->entries->next;
  TableEntry *first = static_cast<TableEntry *>(link->owner);
  EXPECT_EQ(added,
            traceText("tableAddEntry(0x%x, a, 0x%x, 0x%x) Entered.\n", traceWord(table),
                      traceWord(&v[1]), traceFunc(recordRelease)) +
                traceText("\tvalue = 0x%x, freeFunc = 0x%x, owner = 0x%x, "
                          "link = 0x%x, entry = 0x%x.\n",
                          traceWord(&v[1]), traceFunc(recordRelease), traceWord(table),
                          traceWord(link), traceWord(first)) +
                "tableAddEntry() Exited.\n");

  testing::internal::CaptureStderr();
  tableAddEntry(table, nullptr, &v[2], nullptr);
  // Ends the capture and drops its text; this add is needed only for its keyless entry.
  testing::internal::GetCapturedStderr();
  TableEntry *keyless = static_cast<TableEntry *>(link->next->owner);

  testing::internal::CaptureStderr();
  tableGetValueByNoCaseString(table, "b");
  // The first entry already matches, yet the second is traced as well: the search goes on to the
  // end because other entries may hold the same value.
  tableDeleteEntryByValue(table, &v[1]);
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      traceText("tableGetValueByNoCaseString(0x%x, b) Entered.\n", traceWord(table)) +
          traceText("\tcurEntry = 0x%x, tbl_string = a.\n", traceWord(first)) +
          traceText("\tcurEntry = 0x%x, tbl_string = NIL.\n", traceWord(keyless)) +
          traceText("tableGetValueByNoCaseString() = 0x%x Exited.\n", traceWord(&v[2])) +
          traceText("tableDeleteEntryByValue(0x%x, 0x%x) Entered.\n", traceWord(table),
                    traceWord(&v[1])) +
          traceText("\tEntry = 0x%x, value = 0x%x, cmp value = 0x%x.\n", traceWord(first),
                    traceWord(&v[1]), traceWord(&v[1])) +
          traceText("\tEntry = 0x%x, value = 0x%x, cmp value = 0x%x.\n",
                    traceWord(keyless), traceWord(&v[2]), traceWord(&v[1])) +
          "tableDeleteEntryByValue() = 1 Exited.\n");
}

int freeTableStep(void *, void *data) {
  tableFree(static_cast<Table *>(data));
  return 0;
}

// The request made inside the walk is traced as locked, and the real free after the walk as ok.
// The entry is added before the level is raised and the capture begins after it, so only the
// tableFree lines are compared.
TEST_F(TableTest, FreeDuringAWalkTracesLockedThenOk) {
  tableAddEntry(table, "a", &v[1], recordRelease);
  tableSetDebugLevel(3);
  testing::internal::CaptureStderr();
  tableDoForEachEntry(table, freeTableStep, table);
  table = nullptr;
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tableFree() locked.\ntableFree() ok.\n");
  EXPECT_EQ(released, (std::vector<void *>{&v[1]}));
}

}  // namespace
