// spool/commit.h — group commit: the files of accepted messages are made,
// written and put on disk together, off the event loops.
//
// At the end of the data the session's event loop queues a CommitJob
// holding the data file's descriptor with the text not written yet, and the
// control file's text. A free commit worker takes every job queued at that
// moment, from every loop, as one group: for each job it runs commitPrepare
// (which writes the data file's last text and makes and writes the control
// file under a "T." name), syncs the files of all of them and each data
// directory at once (so that they share the disk's flushes), renames each
// control file to a fresh "C." name, syncs each control directory once for
// the whole group, closes the files (and removes those of a job that failed)
// and hands each job back to the loop that queued it (connPostTo, straight
// from the worker). There commitDone answers the job's session, if it still
// waits (session/waiting.h), which then goes on with the lines that waited
// meanwhile. The removals of delivered messages go with the groups too
// (commitRemove), so that they cost no sync of the control directory of
// their own. Several workers run at once, each with its own group in its own
// order, so that the disk works on more than one group.
#ifndef BERTHD_SPOOL_COMMIT_H
#define BERTHD_SPOOL_COMMIT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/files/files.h"
#include "session/session.h"
#include "spool/message.h"

struct CommitJob;

// Groups synced at the same time. Two let the disk flush one group while the
// next is written and submitted.
inline constexpr int kCommitWorkers = 2;

// The two ends of a job, both the mail transaction's (spool/transaction.cpp).
// On the commit worker, before the group's syncs: the job's writes. It makes
// only system calls on the job's own fields and records a failure in the
// message's error (CommitJob::error).
void commitPrepare(CommitJob *job);
// On the job's loop once the worker is done with it: the job has no
// descriptor left, and when it failed none of its files is left either. The
// record is deleted by the commit module afterwards.
void commitDone(CommitJob *job);

struct MessageRelease {
  void operator()(Message *message) const { messageFree(message); }
};

struct CommitJob {
  // The job's loop only (the loop that took it over).
  int loop = 0;          // that loop, set by commitTake
  uint64_t session = 0;  // the id of the session that waits for the reply
  std::unique_ptr<Message, MessageRelease> message;  // detached from the session
  std::string queued;  // the log text of an accepted message

  // Set before commitQueue and then the worker's until commitDone.
  Fd dataFd{-1};            // the data file
  std::string dataTail;     // its text not written yet
  off_t dataTailAt = 0;     // where that text goes
  std::string dataPath;     // the data file's name
  std::string dataDir;      // the directory of the data file
  std::string controlDir;   // the directory of the control file
  std::string controlText;  // the control file's text
  Fd controlFd{-1};         // the control file, made by commitPrepare

  // Set by the worker, read by commitDone.
  std::string tmpPath;      // the control file's "T." name, once it exists
  std::string controlPath;  // its "C." name (see commitOwnsControlPath)
  bool renamed = false;     // the control file has its "C." name

  // The message's error (spool/message.h), the one the whole way shares:
  // its text's writes, then the worker's steps.
  MessageError &error() const { return message->sink->error; }
  bool failed() const { return error().failed(); }
};

// Takes the job over for the calling loop: from now on it is pending
// (commitPending and the queue runner know it), even while its data file is
// still being written.
void commitTake(CommitJob *job);
// Queues the job for the next group; it must have been taken over already
// (commitTake). On the job's loop.
void commitQueue(CommitJob *job);

// Removes a delivered message's files with the next group: the control
// file, whose removal shares the group's sync of its directory, then, once
// that is on disk, the data file, so that a crash in between never leaves a
// control file without its data. A file already gone leaves nothing to do;
// a failure leaves the files to the queue runner or the next start's sweep.
// `done(control)` runs on the calling loop afterwards.
void commitRemove(const std::string &control, const std::string &data,
                  void (*done)(const std::string &control));

// Removals asked for whose `done` has not run yet or whose data file has not
// been handed to the background thread (spoolBackground) yet.
size_t commitRemovalsPending();

// Jobs queued or being synced whose commitDone has not run yet.
size_t commitPending();

// True while a job that will give a control file this "C." name is pending:
// the name may already exist before it is on disk, so the queue runner must
// leave it to the job.
bool commitOwnsControlPath(const char *controlPath);

#endif
