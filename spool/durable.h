// spool/durable.h — making spool files and their directory entries durable.
//
// A message counts as accepted only once its data file, its control file and
// the names of both in their directories are on disk. These helpers are the
// one place that knows how that is done, so that a later batching of the
// syncs (one sync for several messages) changes only this module.
#ifndef BERTHD_SPOOL_DURABLE_H
#define BERTHD_SPOOL_DURABLE_H

#include <cstdio>

// Flushes the stream and syncs its file to disk: 0, or -1 on any failure.
int syncStream(FILE *stream);

// Syncs the stream (as syncStream) and closes it; the stream is closed on
// every path. 0, or -1 when the sync or the close failed.
int syncAndClose(FILE *stream);

// Syncs the directory's entries (names created, renamed or removed in it) to
// disk: 0, or -1 when the directory cannot be opened or synced.
int syncDirectory(const char *path);

#endif
