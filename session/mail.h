// session/mail.h — what the session layer needs of the mail transaction.
//
// The mail transaction (the spool, a layer above this one) owns the MAIL,
// RCPT and DATA commands, the message lines and the message of a session.
// The session layer reaches it only through this table of functions, which
// the transaction hands over with sessionSetMail before Init, so that the
// session layer links nothing above it. Without a table the three commands
// are not registered, data lines are dropped and no message is released.
#ifndef BERTHD_SESSION_MAIL_H
#define BERTHD_SESSION_MAIL_H

#include "session/commands.h"

struct SessionMail {
  CommandHandler mail;  // MAIL, SAML and SOML
  CommandHandler rcpt;  // RCPT
  CommandHandler data;  // DATA
  // One whole line of the data phase, its line end removed.
  void (*dataLine)(ConnData *session, char *line);
  // A piece of a data line too long to be framed whole.
  void (*dataPiece)(ConnData *session, const char *text, bool atLineStart,
                    bool atLineEnd);
  // Lets go of the session's message, if it has one (HELO, RSET, the end of
  // the session): an unfinished data file is removed; a message already
  // being put on disk is queued or refused as usual, without a reply.
  void (*release)(ConnData *session);
};

// Hands the transaction's functions to the session layer (not copied).
void sessionSetMail(const SessionMail *mail);
// The table handed over, or null.
const SessionMail *sessionMail();

// The calls the session layer makes; each does nothing without a table.
void sessionDataLine(ConnData *session, char *line);
void sessionDataPiece(ConnData *session, const char *text, bool atLineStart,
                      bool atLineEnd);
void sessionReleaseMessage(ConnData *session);

#endif
