/* mail/link.h — rings of Link nodes drawn from one process-wide pool.
 *
 * A ring has one head (a Link whose owner is null) and any number of members,
 * each owning one record of its caller. Nodes come from a first-in first-out
 * pool refilled 32 at a time with one allocation and never given back to the
 * system. The functions have C linkage so that a C library (the mail library's
 * alias expansion) can build rings that the program releases with linkFree.
 * No locks are taken and no signals are masked: callers never enter these
 * functions from a signal handler.
 */
#ifndef BERTHD_MAIL_LINK_H
#define BERTHD_MAIL_LINK_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Link Link;
struct Link {
  Link *next;  /* following Link; the Link itself when alone */
  Link *last;  /* preceding Link; for a head, the last member */
  Link *head;  /* the ring's head; itself for a head; null when in no ring */
  void *owner; /* the record this Link stands for; null marks a head */
};

/* Orders two owners: the new Link's owner first, the member's second. */
typedef int (*LinkCompareFunc)(void *newOwner, void *memberOwner);
/* Called with a Link that linkAddSortedUnique rejected; result ignored. */
typedef int (*LinkDuplicateFunc)(Link *rejected);

Link *linkNew(void *owner);
Link *linkInit(Link *link, void *owner);
void linkFree(Link *link);
Link *linkAppend(Link *ring, Link *link);
Link *linkPrepend(Link *ring, Link *link);
Link *linkRemove(Link *link);
Link *linkNext(Link *link);
Link *linkLast(Link *link);
void *linkOwner(Link *link);
Link *linkHead(Link *link);
void linkOwnerSet(Link *link, void *owner);
/* Releases a ring whose members each own a text allocated with malloc: every
 * text with free(), every member, then the head. A null head does nothing. */
void linkFreeTextRing(Link *head);
Link *linkAddSorted(Link *ring, Link *link, LinkCompareFunc compare);
int linkAddSortedUnique(Link *ring, Link *link, LinkCompareFunc compare,
                        LinkDuplicateFunc duplicate);

#ifdef __cplusplus
}
#endif

#endif
