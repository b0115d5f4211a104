// session/conndata.cpp — the per-connection session record and its registry.
//
// Owns: connDataTable (live sessions keyed by the peer's machine, one per
// event loop), the
// creation of a session with its greeting (or the refusal of a connection
// over the limits of session/admission.h), its release, the reply path to
// the connection service, the accessors used by the command handlers and the
// message record, the session timeout and the other limits of time that the
// tick enforces, the state names and the state dump.
#include "session/session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "containers/text.h"
#include "log/log.h"
#include "platform/clock/clock.h"
#include "runtime/host.h"
#include "runtime/settings.h"
#include "runtime/tick.h"
#include "session/admission.h"
#include "session/budget.h"
#include "session/lifetime.h"
#include "session/mail.h"
#include "session/waiting.h"

thread_local Table *connDataTable = nullptr;
int connDebugLevel = 0;

namespace {

constexpr size_t kLineBufferSize = 256;  // incoming-call, greeting, dump line
constexpr int kGreetingTimeout = 300;
// The data phase's rate is judged over windows of at least this many seconds.
constexpr time_t kRateWindow = 60;

// Sends one reply line on a connection: the text, then CR LF as a second
// piece.
void sendLine(ConnHandle conn, const char *text) {
  if (connDebugLevel > 2) fprintf(stderr, "berthdConnSend(%s)\n", text);
  (void)connSend(conn, text);  // a failed send goes unnoticed
  (void)connSend(conn, "\r\n");
}

// Answers a connection over the limits; the service then ends it.
void refuseConnection(ConnHandle conn, const PeerInfo *peer) {
  char text[kLineBufferSize];
  formatBounded(text, sizeof text, "421 %s Too many connections, try again later",
                fullNodeName);
  sendLine(conn, text);
  formatBounded(text, sizeof text, "Too many connections, refusing %s.%s.", peer->machine,
                peer->detail);
  logMessage(text, LOG_BIT_CONNECTION);
}

void releaseRecord(ConnData *session) {
  // Only a session with its peer set was counted.
  if (session->peer != nullptr) admissionLeave(session->peer->machine);
  budgetRelease(session);
  free(session->helo);
  listFree(session->lines);
  sessionWaitForget(session);  // what comes back for it now finds nothing
  sessionReleaseMessage(session);  // clears session->message
  free(session->partial);
  free(session->lastLine);
  free(session->unframed);
  free(session);
}

}  // namespace

void *incomingCall(ConnHandle conn, void *word, PeerInfo *peer) {
  char text[kLineBufferSize];
  formatBounded(text, sizeof text, "Incoming Call from %s.%s.", peer->machine,
                peer->detail);
  logMessage(text, LOG_BIT_CONNECTION);
  if (connDebugLevel > 1) fprintf(stderr, "%s\n", text);
  return newConnData(conn, word, peer);
}

// Creates, registers and greets a session. A session that cannot be made or
// registered is released and the connection refused (null, no greeting); a
// connection over the limits is refused with its 421 reply.
ConnData *newConnData(ConnHandle conn, void *, PeerInfo *peer) {
  if (!admissionTryEnter(conn, peer->machine)) {
    refuseConnection(conn, peer);
    return nullptr;
  }
  if (connDataTable == nullptr) connDataTable = tableNew();
  ConnData *session = connDataTable == nullptr
                          ? nullptr
                          : static_cast<ConnData *>(calloc(1, sizeof(ConnData)));
  if (session == nullptr) {
    admissionLeave(peer->machine);
    return nullptr;
  }
  // From here the record's release ends its count (releaseRecord).
  session->peer = peer;
  session->lines = listNew();
  if (session->lines == nullptr) {
    freeConnData(session);
    return nullptr;
  }

  // A failed add has already released the record through freeConnData.
  if (!tableAddEntryKept(connDataTable, peer->machine, session, freeConnData))
    return nullptr;

  session->state = sss_init;
  session->conn = conn;
  session->sessionStart = session->lastCommandAt = clockNow();

  char greeting[kLineBufferSize];
  formatBounded(greeting, sizeof greeting, "220 %s Simple Mail Transfer Service Ready",
                fullNodeName);
  berthdConnSend(session, greeting);
  setConnTimeout(session, kGreetingTimeout);
  return session;
}

// Releases a session exactly once, whoever calls first: while the registry
// holds it, deleting it there calls back into this function (at once, or at
// the end of a registry walk), and that inner call does the release.
void freeConnData(void *record) {
  ConnData *session = static_cast<ConnData *>(record);
  if (connDebugLevel > 2)
    fprintf(stderr, "freeConnData(0x%x) entered.\n", traceWord(session));
  if (session != nullptr && tableDeleteEntryByValue(connDataTable, session) == 0)
    releaseRecord(session);
  if (connDebugLevel > 2)
    fprintf(stderr, "freeConnData(0x%x) exiting.\n", traceWord(session));
}

// Sends one reply line: the text, then CR LF as a second piece.
void berthdConnSend(ConnData *session, const char *text) {
  sendLine(session->conn, text);
}

int berthdConnTerminate(ConnData *session) { return connTerminate(session->conn); }

Message *connDataMessage(ConnData *session) {
  return session ? session->message : nullptr;
}

// Stores the pointer only: the old Message is neither released nor copied.
void connDataMessageSet(ConnData *session, Message *message) {
  if (session) session->message = message;
}

PeerInfo *connDataPeer(ConnData *session) { return session ? session->peer : nullptr; }

char *connDataHelo(ConnData *session) { return session ? session->helo : nullptr; }

// Replaces the HELO text with a copy of `text`; returns the copy.
char *connDataHeloSet(ConnData *session, const char *text) {
  if (session == nullptr) return nullptr;
  free(session->helo);
  session->helo = text ? strdup(text) : nullptr;
  return session->helo;
}

void setConnTimeout(ConnData *session, int seconds) {
  if (session) session->timeout = tickTime + seconds;
}

void clearConnTimeout(ConnData *session) {
  if (session) session->timeout = 0;
}

namespace {

// The transaction (from MAIL to the end of the data) has lasted too long.
bool transactionTooLong(const ConnData *session, time_t now) {
  return MAX_TRANSACTION_TIME > 0 && session->transactionStart != 0 &&
         now - session->transactionStart >= MAX_TRANSACTION_TIME;
}

// The data phase brought in less than MIN_DATA_RATE bytes a second over the
// window that ends now, if a whole one has passed; a window that was fast
// enough is followed by the next one.
bool dataTooSlow(ConnData *session, time_t now) {
  if (MIN_DATA_RATE <= 0 || session->rateSince == 0) return false;
  time_t span = now - session->rateSince;
  if (span < kRateWindow) return false;
  size_t brought = session->received - session->rateMark;
  if (brought < static_cast<size_t>(MIN_DATA_RATE) * static_cast<size_t>(span))
    return true;
  session->rateSince = now;
  session->rateMark = session->received;
  return false;
}

// A session is idle when its timeout has passed, it has said nothing for too
// long, it has lived too long, its transaction has lasted too long or its
// data comes too slowly. One that has already been told, one that has said QUIT and is
// ending anyway, and one waiting for its message to reach the disk (the wait
// is ours, not the client's) are left alone.
bool isIdle(ConnData *session, time_t now) {
  if (session->timedOut || session->state == sss_quit || sessionWaits(session))
    return false;
  bool due = session->timeout != 0 && session->timeout <= now;
  return due || sessionSilentTooLong(session, now) || sessionLivedTooLong(session, now) ||
         transactionTooLong(session, now) || dataTooSlow(session, now);
}

// Registry walk step: tells an idle session and ends its connection. The
// service frees the session later, and with it any unfinished message.
int closeIfIdle(void *record, void *data) {
  ConnData *session = static_cast<ConnData *>(record);
  budgetUpdate(session);  // its replies may have been read since
  if (!isIdle(session, *static_cast<const time_t *>(data))) return 0;
  session->timedOut = true;
  char text[kLineBufferSize];
  formatBounded(text, sizeof text, "421 %s Timeout, closing connection", fullNodeName);
  berthdConnSend(session, text);
  (void)berthdConnTerminate(session);  // its result tells nothing
  formatBounded(text, sizeof text, "Timeout, closing connection from %s.%s.",
                session->peer->machine, session->peer->detail);
  logMessage(text, LOG_BIT_CONNECTION);
  return 0;
}

}  // namespace

// Called at every tick, between callbacks of the connection service.
void closeIdleSessions(time_t now) {
  tableDoForEachEntry(connDataTable, closeIfIdle, &now);
}

namespace {

void closeIdleOnThisLoop(void *) { closeIdleSessions(tickTime); }

}  // namespace

void closeIdleSessionsOnEachLoop() {
  int here = connCurrentLoop();
  for (int loop = 0; loop < connLoopCount(); ++loop) {
    if (loop == here)
      closeIdleSessions(tickTime);
    else
      connPostTo(loop, closeIdleOnThisLoop, nullptr);
  }
}

// The name of a state; a value without a name is formatted into one static
// buffer that the next such call overwrites.
const char *stateName(int state) {
  static const char *const table[] = {
      "sss_init",      "sss_ready", "sss_mail", "sss_rcpt", "sss_data",
      "sss_dataError", "sss_quit",  nullptr,    "sss_end",
  };
  constexpr int count = sizeof table / sizeof table[0];
  if (state >= 0 && state < count && table[state] != nullptr) return table[state];
  thread_local char unknown[32];
  formatBounded(unknown, sizeof unknown, "UNKNOWN %d", state);
  return unknown;
}

// Logs one session's machine, state, timeout and last line.
int dumpConnData(void *record, void *) {
  const ConnData *session = static_cast<const ConnData *>(record);
  time_t timeout = session->timeout;
  const char *when = ctime(&timeout);  // ends with its own line feed
  char text[kLineBufferSize];
  formatBounded(text, sizeof text,
                "machine = %s.\n\tstate = %s.\n\ttimeout = %s.\n\tlast line = \"%s\"",
                session->peer->machine, stateName(session->state), when ? when : "NIL\n",
                session->lastLine ? session->lastLine : "NIL");
  logMessage(text, LOG_BIT_CONNECTION);
  return 0;
}

namespace {

void dumpThisLoop(void *) { tableDoForEachEntry(connDataTable, dumpConnData, nullptr); }

}  // namespace

// The SIGINT work. The signals module has the connection service run it from
// loop 0 between two callbacks (connOnSignal), never inside one; each loop
// then walks its own registry between two of its callbacks, one loop after
// the other, so every walk finds its registry and records consistent and the
// report keeps the loops' order.
void dumpAllConnData(int) { connRunOnEachLoop(dumpThisLoop, nullptr); }
