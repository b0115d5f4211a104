// session/budget.cpp — the memory budget of all sessions (see
// session/budget.h).
//
// Owns the total (totalHeld, an atomic: every event loop changes it for its
// own sessions) and each session's ConnData::heldBytes, its part of the
// total as last counted. A session is counted again after each read
// callback, each resumption and each tick, so the total follows what the
// sessions hold without a count at every byte. Past the limit new MAIL and
// RCPT are refused (spool/limits.h) and the sessions holding the most are
// closed, largest first, so that what an honest client needs is there again
// at once; a client with a small envelope and read replies is never among
// them while larger ones are left. Each loop can close only its own
// sessions: a loop that is still over the limit after closing its largest
// asks every other loop to do the same (one request waiting per loop, a
// flag each), since the sessions that hold the most may be theirs.
#include "session/budget.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "containers/text.h"
#include "log/log.h"
#include "platform/conn/conn_probe.h"
#include "runtime/host.h"
#include "runtime/settings.h"

namespace {

std::atomic<size_t> totalHeld{0};

// Per loop: a request to shed is posted to it and has not run yet.
constexpr int kMaxLoops = 64;
std::atomic<bool> shedAsked[kMaxLoops];

constexpr size_t kTextSize = 256;

// A quarter of the host's memory, or 0 when it cannot be told.
size_t quarterOfMemory() {
  static const size_t quarter = [] {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return size_t{0};
    return static_cast<size_t>(pages) / 4 * static_cast<size_t>(pageSize);
  }();
  return quarter;
}

// What the session holds now: its envelope while a transaction is open, the
// line it has not finished, what waits unframed and its unread replies.
size_t sessionHolds(const ConnData *session) {
  if (session->timedOut) return 0;
  size_t bytes = session->message != nullptr ? session->tally.envelopeBytes : 0;
  if (session->partial != nullptr) bytes += strlen(session->partial);
  if (session->unframed != nullptr) bytes += session->unframedLength;
  return bytes + connPendingOutput(session->conn);
}

void closeForMemory(ConnData *session) {
  session->timedOut = true;  // no later line is handled, no tick tells it again
  budgetRelease(session);
  char text[kTextSize];
  formatBounded(text, sizeof text,
                "421 %s Insufficient system storage, closing connection", fullNodeName);
  berthdConnSend(session, text);
  (void)berthdConnTerminate(session);  // its result tells nothing
  formatBounded(text, sizeof text,
                "Insufficient system storage, closing connection from %s.%s.",
                session->peer->machine, session->peer->detail);
  logMessage(text, LOG_BIT_CONNECTION);
}

int collect(void *record, void *data) {
  auto *sessions = static_cast<std::vector<ConnData *> *>(data);
  auto *session = static_cast<ConnData *>(record);
  budgetUpdate(session);
  if (session->heldBytes > 0) sessions->push_back(session);
  return 0;
}

}  // namespace

size_t budgetLimit() {
  if (MAX_SESSION_MEMORY <= 0) return 0;
  size_t limit = static_cast<size_t>(MAX_SESSION_MEMORY);
  size_t quarter = quarterOfMemory();
  return quarter > 0 ? std::min(limit, quarter) : limit;
}

size_t budgetHeld() { return totalHeld.load(std::memory_order_relaxed); }

void budgetUpdate(ConnData *session) {
  if (session == nullptr) return;
  size_t now = sessionHolds(session);
  // Unsigned arithmetic wraps, so adding the difference also takes away.
  totalHeld.fetch_add(now - session->heldBytes, std::memory_order_relaxed);
  session->heldBytes = now;
}

void budgetRelease(ConnData *session) {
  if (session == nullptr) return;
  totalHeld.fetch_sub(session->heldBytes, std::memory_order_relaxed);
  session->heldBytes = 0;
}

bool budgetOver() {
  size_t limit = budgetLimit();
  return limit > 0 && budgetHeld() > limit;
}

namespace {

// Closes the largest sessions of the calling loop, `spared` aside, until the
// total is under seven eighths of the limit or none is left.
void shedHere(ConnData *spared) {
  std::vector<ConnData *> sessions;
  tableDoForEachEntry(connDataTable, collect, &sessions);
  std::sort(sessions.begin(), sessions.end(), [](const ConnData *a, const ConnData *b) {
    return a->heldBytes > b->heldBytes;
  });
  const size_t lowWater = budgetLimit() / 8 * 7;
  for (ConnData *session : sessions) {
    if (budgetHeld() < lowWater) break;
    if (session != spared) closeForMemory(session);
  }
}

void shedAskedHere(void *) {
  int loop = connCurrentLoop();
  if (loop >= 0 && loop < kMaxLoops) shedAsked[loop].store(false);
  if (budgetOver()) shedHere(nullptr);
}

void askOtherLoops() {
  int here = connCurrentLoop();
  int loops = std::min(connLoopCount(), kMaxLoops);
  for (int loop = 0; loop < loops; loop++) {
    if (loop == here || shedAsked[loop].exchange(true)) continue;
    connPostTo(loop, shedAskedHere, nullptr);
  }
}

}  // namespace

bool budgetShed(ConnData *spared) {
  if (!budgetOver()) return true;
  shedHere(spared);
  if (budgetOver()) askOtherLoops();
  return !budgetOver();
}
