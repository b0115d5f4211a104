// session/lifetime.cpp — the limits of a session's life (see
// session/lifetime.h).
//
// Owns: ConnData::sessionStart, ConnData::lastCommandAt and
// ConnData::junkCommands. Outside the data, only a complete command line
// shows that a client is still there: bytes of a line that never ends, or a
// line that is refused as too long, keep nothing alive. Commands that move
// no mail are answered up to MAX_JUNK_COMMANDS between two messages, so a
// client that only says NOOP cannot hold its connection for ever; and no
// session outlives MAX_SESSION_TIME, however busy.
#include "session/lifetime.h"

#include "containers/text.h"
#include "log/log.h"
#include "runtime/host.h"
#include "runtime/settings.h"
#include "session/handlers.h"

namespace {

// The handlers of the commands that move no mail when they are served.
const CommandHandler kJunkHandlers[] = {noopHandler, rsetHandler, helpHandler,
                                        expnHandler, unimplementedHandler};

constexpr size_t kTextSize = 256;

bool inDataPhase(const ConnData *session) {
  return session->state == sss_data || session->state == sss_dataError;
}

}  // namespace

bool sessionJunkCommand(const CommandEntry *entry, ServerState state) {
  if (entry == nullptr) return true;
  bool allowed = state >= 0 && state < static_cast<int>(sizeof entry->allowed) &&
                 entry->allowed[state] != 0;
  if (!allowed) return true;
  for (CommandHandler handler : kJunkHandlers)
    if (entry->handler == handler) return true;
  return false;
}

bool sessionTakeJunkCommand(ConnData *session) {
  if (MAX_JUNK_COMMANDS <= 0) return true;  // not counted, so the count never wraps
  if (session->junkCommands < MAX_JUNK_COMMANDS) {
    ++session->junkCommands;
    return true;
  }
  session->timedOut = true;  // no later line is handled, no tick tells it again
  char text[kTextSize];
  formatBounded(text, sizeof text, "421 %s Too many commands, closing connection",
                fullNodeName);
  berthdConnSend(session, text);
  (void)berthdConnTerminate(session);  // its result tells nothing
  formatBounded(text, sizeof text, "Too many commands, closing connection from %s.%s.",
                session->peer->machine, session->peer->detail);
  logMessage(text, LOG_BIT_CONNECTION);
  return false;
}

void sessionMessageEnded(ConnData *session) { session->junkCommands = 0; }

void sessionCommandLine(ConnData *session, time_t now) { session->lastCommandAt = now; }

bool sessionSilentTooLong(const ConnData *session, time_t now) {
  time_t since =
      inDataPhase(session) ? connLastActivity(session->conn) : session->lastCommandAt;
  return now - since >= kIdleLimit;
}

bool sessionLivedTooLong(const ConnData *session, time_t now) {
  return MAX_SESSION_TIME > 0 && now - session->sessionStart >= MAX_SESSION_TIME;
}
