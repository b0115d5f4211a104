// spool/durable.h — making spool files and their directory entries durable.
//
// A message counts as accepted only once its data file, its control file and
// the names of both in their directories are on disk. These helpers are the
// one place that knows how files and directories are put on disk. The spool's
// worker threads (the commit workers of spool/commit.h and the file workers
// of spool/workers.h) call them, so apart from flushStream they make system
// calls only: no stdio, no allocation.
#ifndef BERTHD_SPOOL_DURABLE_H
#define BERTHD_SPOOL_DURABLE_H

#include <cstddef>
#include <cstdio>

#include <sys/types.h>

// Hands the stream's buffer to the kernel: 0, or -1 when the flush failed or
// the stream has failed before (a lost write shows in its error mark).
int flushStream(FILE *stream);

// Writes all of `text` at `offset` of the file, going on after short writes
// and interruptions: 0, or -1 with errno set.
int writeAt(int fd, const char *text, size_t length, off_t offset);

// Opens a directory so that its entries can be synced: a close-on-exec
// descriptor, or -1 with errno set.
int openDirectory(const char *path);

// One descriptor of a batch: a file, whose data and size are synced, or a
// directory, whose entries are; `error` receives 0 or the errno of the sync.
struct SyncItem {
  int fd;
  bool directory;
  int error;
};

// Syncs every item of the batch. The syncs are issued together, so that the
// disk merges their flushes instead of taking them one after the other; the
// call returns when all of them are over. While a test hooks the durable
// steps (platform/files/durable.h), each item is one step of its own, synced
// one after the other.
void syncBatch(SyncItem *items, size_t count);

#endif
