// session/internal.h — helpers shared by the session layer's own files only.
#ifndef BERTHD_SESSION_INTERNAL_H
#define BERTHD_SESSION_INTERNAL_H

#include "containers/text.h"
#include "mail/table.h"

// The value of the entry most recently appended to `table`, or null. A
// successful tableAddEntry leaves its entry at the tail, so comparing this
// with the value just added tells an add that took its value from one that
// had to dispose of it (the value is then released and must not be used).
inline void *tableTailValue(Table *table) {
  TableEntry *entry = static_cast<TableEntry *>(linkOwner(linkLast(table->entries)));
  return entry ? entry->value : nullptr;
}

#endif
