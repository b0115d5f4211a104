/* mail/list.h — lists of owned items, built on a Link ring head.
 *
 * A list owns its items from the moment they are handed to an add operation,
 * even when the add fails (the item is then released at once). listGetNext
 * hands one item back to the caller. No locks, no signal masking.
 */
#ifndef BERTHD_MAIL_LIST_H
#define BERTHD_MAIL_LIST_H

#include "mail/link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef Link List;

/* Releases one item or value. */
typedef void (*FreeFunc)(void *item);
/* Orders two items: below zero, zero, above zero. */
typedef int (*CompareFunc)(void *a, void *b);

typedef struct ListEntry {
  FreeFunc freeFunc;
  Link *link;
  void *item;
  CompareFunc cmpFunc;
} ListEntry;

List *listNew(void);
void listAdd(List *list, void *item);
void listAddWithFree(List *list, void *item, FreeFunc freeFunc);
void listAddSortedWithFree(List *list, void *item, FreeFunc freeFunc,
                           CompareFunc cmpFunc);
int listGetNext(List *list, void **item);
void listFree(List *list);
void listInit(int level);

#ifdef __cplusplus
}
#endif

#endif
