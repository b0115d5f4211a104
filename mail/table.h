/* mail/table.h — keyed tables of owned values with walks that defer releases.
 *
 * A table owns its values from the moment they are added and releases each
 * through the entry's FreeFunc. While a walk runs, releases (and a tableFree)
 * are parked and carried out when the outermost walk ends. No locks, no signal
 * masking: lockCount counts nested walks, it is not a lock.
 */
#ifndef BERTHD_MAIL_TABLE_H
#define BERTHD_MAIL_TABLE_H

#include "mail/list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Table {
  Link *deferred; /* entries whose release waits for the end of a walk */
  Link *entries;  /* the entries, in insertion order */
  int lockCount;  /* walks in progress, nested walks counted */
  int flags;      /* bit 0: tableFree was asked for during a walk */
} Table;

typedef struct TableEntry {
  Table *owner;
  char *string; /* private copy of the key, or null */
  Link *link;
  Link *deferredLink;
  void *value;
  FreeFunc freeFunc;
} TableEntry;

/* Walk callback: the value and the walk's data; result ignored. */
typedef int (*TableWalkFunc)(void *value, void *data);

Table *tableNew(void);
void tableAddEntry(Table *table, const char *string, void *value, FreeFunc freeFunc);
/* As tableAddEntry, and tells what became of the value: 1 when the table
 * keeps it; 0 when the entry could not be made and the value has been
 * released through freeFunc (it must not be used any more). */
int tableAddEntryKept(Table *table, const char *string, void *value, FreeFunc freeFunc);
void *tableGetValueByString(Table *table, const char *string);
void *tableGetValueByNoCaseString(Table *table, const char *string);
int tableDeleteEntryByValue(Table *table, void *value);
/* Gives the first entry holding `value` the key `string` (copied; null: no
 * key) in place: the entry keeps its place in the table and its release, and
 * nothing is released, so a walk may do it too. 1 when the entry has the new
 * key; 0 when no entry holds the value or the copy cannot be made (the entry
 * then keeps its old key). */
int tableSetKeyByValue(Table *table, void *value, const char *string);
void tableDoForEachEntry(Table *table, TableWalkFunc func, void *data);
void tableClear(Table *table);
void tableFree(Table *table);
void tableSetDebugLevel(int level);

#ifdef __cplusplus
}
#endif

#endif
