// containers/list.cpp — lists of owned items on a Link ring head.
//
// Owns every item from the moment it is handed to an add operation (an item
// whose add fails is released at once) until listGetNext hands it back or
// listFree releases it. Each item is wrapped in a ListEntry that owns the
// item's Link in the list's ring.
// No locks or masked signals: signal work runs between main-loop callbacks.
#include "mail/list.h"
#include "containers/text.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

int listDebugLevel = 0;

// A zero-filled entry holding its own Link, or null (after giving back what
// was obtained and releasing the item) when either cannot be had.
ListEntry *listEntryMake(void *item, FreeFunc freeFunc) {
  ListEntry *entry = static_cast<ListEntry *>(calloc(1, sizeof(ListEntry)));
  Link *link = entry != nullptr ? linkNew(entry) : nullptr;
  if (link == nullptr) {
    free(entry);
    if (item != nullptr && freeFunc != nullptr) freeFunc(item);
    return nullptr;
  }
  entry->link = link;
  entry->item = item;
  entry->freeFunc = freeFunc;
  return entry;
}

}  // namespace

// Orders a new entry against a member: the new entry's comparison if it has
// one, else the member's, both called with (new item, member item); entries
// without any comparison count as equal, so the new one goes in front.
static int listEntryCompare(void *newOwner, void *memberOwner) {
  ListEntry *added = static_cast<ListEntry *>(newOwner);
  ListEntry *member = static_cast<ListEntry *>(memberOwner);
  if (added->cmpFunc != nullptr) return added->cmpFunc(added->item, member->item);
  if (member->cmpFunc != nullptr) return member->cmpFunc(added->item, member->item);
  return 0;
}

List *listNew(void) { return linkNew(nullptr); }

void listAdd(List *list, void *item) { listAddWithFree(list, item, free); }

void listAddWithFree(List *list, void *item, FreeFunc freeFunc) {
  ListEntry *entry = listEntryMake(item, freeFunc);
  if (entry != nullptr) linkAppend(list, entry->link);
}

void listAddSortedWithFree(List *list, void *item, FreeFunc freeFunc,
                           CompareFunc cmpFunc) {
  if (listDebugLevel > 2)
    fprintf(stderr, "listAddSortedWithFree(0x%x, 0x%x, 0x%x, 0x%x).\n", traceWord(list),
            traceWord(item), traceFunc(freeFunc), traceFunc(cmpFunc));
  ListEntry *entry = listEntryMake(item, freeFunc);
  if (entry == nullptr) return;
  entry->cmpFunc = cmpFunc;
  linkAddSorted(list, entry->link, listEntryCompare);
}

int listGetNext(List *list, void **item) {
  int result = 1;
  if (list->next != list) {
    ListEntry *entry = static_cast<ListEntry *>(list->next->owner);
    *item = entry->item;
    linkFree(entry->link);
    free(entry);
    result = 0;
  } else {
    *item = nullptr;
  }
  if (listDebugLevel > 2)
    fprintf(stderr, "listGetNext(%x, %x) = %d.\n", traceWord(list), traceWord(item),
            result);
  return result;
}

void listFree(List *list) {
  if (list == nullptr) return;
  while (list->next != list) {
    ListEntry *entry = static_cast<ListEntry *>(list->next->owner);
    // The entry stays in the list while its item is released.
    if (entry->item != nullptr && entry->freeFunc != nullptr)
      entry->freeFunc(entry->item);
    linkFree(entry->link);
    free(entry);
  }
  linkFree(list);
}

void listInit(int level) { listDebugLevel = level; }
