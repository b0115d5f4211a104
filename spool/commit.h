// spool/commit.h — group commit: the files of accepted messages are put on
// disk together, off the main loop.
//
// At the end of the data the main loop hands a message's data file and its
// control file to the kernel, still open, and queues a CommitJob. A worker
// thread takes every job queued at that moment as one group: it syncs the
// files of all of them at once (so that they share the disk's flushes),
// renames each control file from its "T." to its "C." name, syncs each spool
// directory once for the whole group and hands the group back to the main
// loop (connPost). There, job by job, the job's `done` function runs and its
// session, if it still exists, goes on with the lines that waited meanwhile.
#ifndef BERTHD_SPOOL_COMMIT_H
#define BERTHD_SPOOL_COMMIT_H

#include <cstddef>
#include <cstdio>
#include <string>

#include "session/session.h"
#include "spool/message.h"

struct CommitJob;

// Runs in the main loop once the job's syncs are over. `durable` is true when
// the data file, the control file under its "C." name and the entries of both
// in their directories are on disk. It releases what the job holds (the
// message, the control stream, both names); the record itself is deleted by
// the commit module afterwards.
using CommitDoneFunc = void (*)(CommitJob *job, bool durable);

struct CommitJob {
  // Main loop only.
  ConnData *session = nullptr;  // waits for the reply; null once it is gone
  Message *message = nullptr;   // owned: detached from the session, stream open
  FILE *control = nullptr;      // owned: the "T." file, written and flushed
  std::string queued;           // the log text of an accepted message
  CommitDoneFunc done = nullptr;

  // Set before commitQueue and left alone until `done`: what the worker syncs
  // and renames.
  int dataFd = -1;               // the data file's descriptor
  int controlFd = -1;            // the control file's descriptor
  const char *dataPath = nullptr;  // the data file's name (not owned)
  char *tmpPath = nullptr;       // owned: the control file's "T." name
  char *controlPath = nullptr;   // owned: its "C." name
  std::string dataDir;           // the directory of the data file
  std::string controlDir;        // the directory of the control file

  // Set by the worker, read by `done`.
  bool renamed = false;              // the control file has its "C." name
  const char *failedPath = nullptr;  // what could not be put on disk, or null
  int error = 0;                     // errno of that failure
};

// Takes the job over and queues it for the next group. Main loop only.
void commitQueue(CommitJob *job);

// The session is being released: its queued job, if any, gives no reply and
// does not resume it; the message is still queued or refused as usual.
void commitForgetSession(ConnData *session);

// Jobs queued or being synced whose `done` has not run yet.
size_t commitPending();

// True while a job that will give a control file this "C." name is pending:
// the name may already exist before it is on disk, so the queue runner must
// leave it to the job.
bool commitOwnsControlPath(const char *controlPath);

#endif
