// spool/spares.h — spool files made ahead of need, without a name.
//
// Making a file costs most while the file system looks for a free inode,
// which under a steady stream of removals can take a millisecond, and a
// create by name does that while it holds the directory, so that every other
// create and removal there waits. A spare is made with O_TMPFILE in its
// spool directory, ahead of need and by a background thread: a file that has
// no name, so that the queue runner, berthq and the start-up sweep never see
// it, and that leaves nothing behind when the daemon ends or crashes. When a
// data file (at MAIL) or a control file (at the end of the data) is needed,
// a worker gives a spare its name with linkat, which holds the directory
// only briefly; where the file system makes no spares, the file is created
// by name as before.
#ifndef BERTHD_SPOOL_SPARES_H
#define BERTHD_SPOOL_SPARES_H

#include <string>

// Any event loop: a spare's descriptor for a file in `dir` (the caller owns
// it), or -1 when none is ready. Taking one below the low mark has more made.
int spareTake(const std::string &dir);

// Any thread: gives the file a fresh name of `prefix` and a unique part in
// `dir` (never over an existing file) and stores it in *path: 0, or -1 with
// errno set (a spare that cannot be named is still the caller's). With
// `fd` -1 the file is created by name instead (spoolOpen) and *fd set.
int spareName(int *fd, const std::string &dir, const char *prefix, std::string *path);

#endif
