// session/waiting.cpp — the wait records of the sessions (see
// session/waiting.h).
//
// Owns the table of wait records and the numbering of session ids. An id is
// given at a session's first wait and never given again, so that work that
// comes back after its session ended can never find a later session in its
// place.
#include "session/waiting.h"

#include <atomic>
#include <cassert>
#include <unordered_map>

namespace {

struct Waiting {
  ConnData *session;
  SessionWait what;
};

// Each event loop's own records: a session and the work that comes back for
// it stay on the session's loop. The ids are counted across the loops.
thread_local std::unordered_map<uint64_t, Waiting> waiting;
std::atomic<uint64_t> lastId{0};

}  // namespace

uint64_t sessionWait(ConnData *session, SessionWait what) {
  if (session->id == 0) session->id = ++lastId;
  bool added = waiting.emplace(session->id, Waiting{session, what}).second;
  assert(added && "a session waits for one thing at a time");
  (void)added;
  // Not read meanwhile; and what was answered before it waits with it, so
  // that the replies of a pipelined group leave together.
  connHold(session->conn, 1);
  connCork(session->conn, 1);
  return session->id;
}

ConnData *sessionWaiting(uint64_t id, SessionWait what) {
  auto found = waiting.find(id);
  if (found == waiting.end()) return nullptr;
  assert(found->second.what == what && "work came back for another wait");
  (void)what;
  return found->second.session;
}

bool sessionWaits(const ConnData *session) {
  return session->id != 0 && waiting.count(session->id) != 0;
}

void sessionResume(ConnData *session) {
  if (session == nullptr) return;
  waiting.erase(session->id);
  connHold(session->conn, 0);
  sessionFrameWaiting(session);
  // The lines that waited may have begun another wait, which keeps the cork.
  if (!sessionWaits(session)) connCork(session->conn, 0);
}

void sessionWaitForget(ConnData *session) {
  if (session->id == 0) return;  // it never waited
  waiting.erase(session->id);
  connCork(session->conn, 0);
}
