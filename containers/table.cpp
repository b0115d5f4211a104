// containers/table.cpp — keyed tables of owned values, walkable while changed.
//
// Owns every value from the moment it is added and releases it through its
// entry's FreeFunc, after the entry has left every ring of the table. While a
// walk runs (lockCount above zero) releases are parked on the `deferred` ring
// and a tableFree only marks the table; the end of the outermost walk carries
// both out. Lookups are linear walks in insertion order.
// No locks or masked signals: signal work runs between main-loop callbacks.
#include "mail/table.h"
#include "containers/text.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// flags bit 0: tableFree was asked for while the table could not be freed.
constexpr int tableFreeRequested = 1;
// flags bit 1: the parked entries are being released at the end of a walk;
// a walk or tableFree started by a release function leaves the rest (and the
// freeing of the table) to that outer release loop.
constexpr int tableReleasingParked = 2;

int tableDebugLevel = 0;

TableEntry *entryOf(Link *link) { return static_cast<TableEntry *>(link->owner); }

// Keys equal ignoring case: same length and equal after toupper throughout.
bool sameKeyNoCase(const char *key, const char *text) {
  if (strlen(key) != strlen(text)) return false;
  for (; *key != '\0'; key++, text++)
    if (toupper((unsigned char)*key) != toupper((unsigned char)*text)) return false;
  return true;
}

}  // namespace

// Releases an entry, or parks it (once) while its table is being walked.
static void tableEntryFree(TableEntry *entry) {
  if (entry == nullptr) return;
  Table *table = entry->owner;
  if (table->lockCount > 0) {
    if (entry->deferredLink != nullptr) return;
    Link *parked = linkNew(entry);
    if (parked != nullptr) {
      entry->deferredLink = parked;
      linkAppend(table->deferred, parked);
      return;
    }
    // No Link to park it with: release it now.
  }
  linkFree(entry->link);
  linkFree(entry->deferredLink);
  free(entry->string);
  if (entry->freeFunc != nullptr) entry->freeFunc(entry->value);
  free(entry);
}

// What became of a value given to tableEntryNew.
enum EntryOutcome { entryKept, entryReleased, entryDropped };

// Makes an entry and appends it to the table; a value whose entry cannot be
// completed is released with it, a value whose record cannot be had is not.
static EntryOutcome tableEntryNew(Table *table, const char *string, void *value,
                                  FreeFunc freeFunc) {
  TableEntry *entry = static_cast<TableEntry *>(calloc(1, sizeof(TableEntry)));
  if (entry == nullptr) return entryDropped;
  entry->link = linkNew(entry);
  if (string != nullptr) entry->string = strdup(string);
  entry->value = value;
  entry->freeFunc = freeFunc;
  entry->owner = table;
  if (entry->link == nullptr || (string != nullptr && entry->string == nullptr)) {
    tableEntryFree(entry);
    return entryReleased;
  }
  linkAppend(table->entries, entry->link);
  if (tableDebugLevel > 9)
    fprintf(stderr,
            "\tvalue = 0x%x, freeFunc = 0x%x, owner = 0x%x, link = 0x%x, "
            "entry = 0x%x.\n",
            traceWord(value), traceFunc(freeFunc), traceWord(table),
            traceWord(entry->link), traceWord(entry));
  return entryKept;
}

static void tableLock(Table *table) { table->lockCount++; }

// Ends one walk; the outermost one releases the parked entries in the order
// they were parked and then carries out a tableFree asked for meanwhile.
static void tableUnlock(Table *table) {
  if (table->lockCount > 0) table->lockCount--;
  if (table->lockCount > 0) return;
  if (table->flags & tableReleasingParked) return;
  table->flags |= tableReleasingParked;
  while (table->deferred->next != table->deferred)
    tableEntryFree(entryOf(table->deferred->next));
  table->flags &= ~tableReleasingParked;
  if (table->flags & tableFreeRequested) tableFree(table);
}

Table *tableNew(void) {
  Table *table = static_cast<Table *>(calloc(1, sizeof(Table)));
  if (table == nullptr) return nullptr;
  table->entries = linkNew(nullptr);
  table->deferred = linkNew(nullptr);
  if (table->entries == nullptr || table->deferred == nullptr) {
    linkFree(table->entries);
    linkFree(table->deferred);
    free(table);
    return nullptr;
  }
  return table;
}

static EntryOutcome tableAdd(Table *table, const char *string, void *value,
                             FreeFunc freeFunc) {
  if (tableDebugLevel > 4)
    fprintf(stderr, "tableAddEntry(0x%x, %s, 0x%x, 0x%x) Entered.\n", traceWord(table),
            string != nullptr ? string : "NIL", traceWord(value), traceFunc(freeFunc));
  EntryOutcome outcome = tableEntryNew(table, string, value, freeFunc);
  if (tableDebugLevel > 4) fprintf(stderr, "tableAddEntry() Exited.\n");
  return outcome;
}

void tableAddEntry(Table *table, const char *string, void *value, FreeFunc freeFunc) {
  (void)tableAdd(table, string, value, freeFunc);
}

int tableAddEntryKept(Table *table, const char *string, void *value, FreeFunc freeFunc) {
  switch (tableAdd(table, string, value, freeFunc)) {
    case entryKept:
      return 1;
    case entryDropped:
      // Not even an entry record: the value was never the table's, but the
      // caller has handed it over, so it goes the way a failed entry's does.
      if (freeFunc != nullptr) freeFunc(value);
      return 0;
    case entryReleased:
      break;
  }
  return 0;
}

void *tableGetValueByString(Table *table, const char *string) {
  if (table == nullptr) return nullptr;
  for (Link *link = table->entries->next; link->owner != nullptr; link = link->next) {
    TableEntry *entry = entryOf(link);
    // A keyless entry has no text to equal; exact lookups pass over it.
    if (entry->string != nullptr && strcmp(entry->string, string) == 0)
      return entry->value;
  }
  return nullptr;
}

void *tableGetValueByNoCaseString(Table *table, const char *string) {
  if (tableDebugLevel > 4)
    fprintf(stderr, "tableGetValueByNoCaseString(0x%x, %s) Entered.\n", traceWord(table),
            string);
  void *result = nullptr;
  if (table != nullptr) {
    for (Link *link = table->entries->next; link->owner != nullptr; link = link->next) {
      TableEntry *entry = entryOf(link);
      if (tableDebugLevel > 9)
        fprintf(stderr, "\tcurEntry = 0x%x, tbl_string = %s.\n", traceWord(entry),
                entry->string != nullptr ? entry->string : "NIL");
      // An entry without a key matches whatever text is asked for.
      if (entry->string == nullptr || sameKeyNoCase(entry->string, string)) {
        result = entry->value;
        break;
      }
    }
  }
  if (tableDebugLevel > 4)
    fprintf(stderr, "tableGetValueByNoCaseString() = 0x%x Exited.\n", traceWord(result));
  return result;
}

int tableDeleteEntryByValue(Table *table, void *value) {
  if (tableDebugLevel > 4)
    fprintf(stderr, "tableDeleteEntryByValue(0x%x, 0x%x) Entered.\n", traceWord(table),
            traceWord(value));
  int result = 0;
  if (table != nullptr) {
    Link *link = table->entries->next;
    while (link->owner != nullptr) {
      TableEntry *entry = entryOf(link);
      link = link->next;
      if (tableDebugLevel > 9)
        fprintf(stderr, "\tEntry = 0x%x, value = 0x%x, cmp value = 0x%x.\n",
                traceWord(entry), traceWord(entry->value), traceWord(value));
      if (entry->value == value) {
        tableEntryFree(entry);
        result = 1;
        // The release function may have deleted its own value from this
        // table again, taking the Link we stepped to; then start over.
        if (link->head != table->entries) link = table->entries->next;
      }
    }
  }
  if (tableDebugLevel > 4)
    fprintf(stderr, "tableDeleteEntryByValue() = %d Exited.\n", result);
  return result;
}

int tableSetKeyByValue(Table *table, void *value, const char *string) {
  if (table == nullptr) return 0;
  for (Link *link = table->entries->next; link->owner != nullptr; link = link->next) {
    TableEntry *entry = entryOf(link);
    if (entry->value != value) continue;
    char *copy = nullptr;
    if (string != nullptr && (copy = strdup(string)) == nullptr) return 0;
    free(entry->string);
    entry->string = copy;
    return 1;
  }
  return 0;
}

void tableDoForEachEntry(Table *table, TableWalkFunc func, void *data) {
  if (table == nullptr) return;
  tableLock(table);
  // Released entries are only parked meanwhile, so the current Link stays in
  // the ring and its next is read after the callback returns.
  for (Link *link = table->entries->next; link->owner != nullptr; link = link->next)
    func(entryOf(link)->value, data);
  tableUnlock(table);
}

void tableClear(Table *table) {
  if (table == nullptr) return;
  if (table->lockCount > 0) {
    // Every entry is parked and stays in the ring; visit each once.
    Link *link = table->entries->next;
    while (link->owner != nullptr) {
      TableEntry *entry = entryOf(link);
      link = link->next;
      tableEntryFree(entry);
    }
    return;
  }
  while (table->entries->next != table->entries)
    tableEntryFree(entryOf(table->entries->next));
}

void tableFree(Table *table) {
  if (table == nullptr) return;
  if (table->lockCount > 0 || (table->flags & tableReleasingParked)) {
    if (tableDebugLevel > 2) fprintf(stderr, "tableFree() locked.\n");
    table->flags |= tableFreeRequested;
    return;
  }
  if (tableDebugLevel > 2) fprintf(stderr, "tableFree() ok.\n");
  tableClear(table);
  linkFree(table->entries);
  linkFree(table->deferred);
  free(table);
}

void tableSetDebugLevel(int level) {
  tableDebugLevel = level;
  if (level != 0) fprintf(stderr, "tableSetDebugLevel(%d) Entered & Exited.\n", level);
}
