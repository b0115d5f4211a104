// session/waiting.h — the sessions that wait for the spool's work: one wait
// record per session, keyed by the session's id.
//
// A session waits while the mail transaction works on the disk for its reply
// (MAIL's data file being made, the end of a message being put on disk): its
// connection is not read, and what it sent after the line being answered
// waits unframed. The work carries the session's id, never its pointer; when
// the work comes back to the loop, sessionWaiting finds the session by that
// id, or nothing when the session ended meanwhile (freeConnData forgets its
// record, the one place that does), and the work then gives no reply. No
// other flag records the wait: the framing, the idle check and the throttle
// ask sessionWaits.
//
// Each event loop has its own records, of the sessions it runs; the work
// comes back to the loop that began it (spool/workers.h, spool/commit.h).
#ifndef BERTHD_SESSION_WAITING_H
#define BERTHD_SESSION_WAITING_H

#include <cstdint>

#include "session/session.h"

// What a session waits for.
enum class SessionWait {
  kDataFile,  // MAIL: its message's data file being made
  kCommit,    // the end of the data: its message being put on disk
};

// Begins the session's wait and holds its connection; returns the id that
// the work carries back. A session waits for one thing at a time.
uint64_t sessionWait(ConnData *session, SessionWait what);
// The session that waits under `id` for `what`, or null when it has ended.
ConnData *sessionWaiting(uint64_t id, SessionWait what);
// Ends the session's wait once its reply has been sent: the connection is
// read again and the bytes that waited are framed and handled.
void sessionResume(ConnData *session);
// Whether the session waits for the spool.
bool sessionWaits(const ConnData *session);
// The session is being released: work that comes back for it finds nothing.
void sessionWaitForget(ConnData *session);

#endif
