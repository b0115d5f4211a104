// session/mail.cpp — the session layer's side of the mail transaction's
// table of functions (see session/mail.h).
#include "session/mail.h"

namespace {

// Only the pointer is kept, so the table must outlive its use here; a later sessionSetMail
// replaces it, and null turns the forwarding calls below back into no-ops.
const SessionMail *installed = nullptr;

}  // namespace

void sessionSetMail(const SessionMail *mail) { installed = mail; }

const SessionMail *sessionMail() { return installed; }

void sessionDataLine(ConnData *session, char *line) {
  // The entry is tested as well as the table, so a table may leave functions null; such a line is
  // dropped without a report to the caller.
  if (installed != nullptr && installed->dataLine != nullptr)
    installed->dataLine(session, line);
}

void sessionDataPiece(ConnData *session, const char *text, bool atLineStart,
                      bool atLineEnd) {
  if (installed != nullptr && installed->dataPiece != nullptr)
    installed->dataPiece(session, text, atLineStart, atLineEnd);
}

void sessionReleaseMessage(ConnData *session) {
  if (installed != nullptr && installed->release != nullptr) installed->release(session);
}
