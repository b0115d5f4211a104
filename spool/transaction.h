// spool/transaction.h — MAIL, RCPT and DATA, the data lines, the end of the
// data and the control file.
#ifndef BERTHD_SPOOL_TRANSACTION_H
#define BERTHD_SPOOL_TRANSACTION_H

#include "session/commands.h"
#include "session/mail.h"
#include "spool/message.h"

ServerState mailHandler(char *word, ServerState state, ConnData *session, List *args);
ServerState rcptHandler(char *word, ServerState state, ConnData *session, List *args);
ServerState dataHandler(char *word, ServerState state, ConnData *session, List *args);
void handleDataLine(ConnData *session, char *line);
// Part of a message line (see transaction.cpp); used for lines too long to
// be framed whole.
void handleDataPiece(ConnData *session, const char *text, bool atLineStart,
                     bool atLineEnd);
// Lets go of the session's message (session/mail.h's release).
void releaseSessionMessage(ConnData *session);
// The transaction's functions as the session layer reaches them; start-up
// hands them over with sessionSetMail before Init.
extern const SessionMail spoolMail;
ServerState mailDone(Message *message, ServerState state, ConnData *session);
// The control file's text and the queued-message log text for the group
// commit (spool/commit.h), whose worker makes, writes, syncs and renames the
// file; the recipients are taken out of the list.
struct CommitJob;
void writeControlFile(const char *dataPathName, const char *sender, List *recipients,
                      CommitJob *job);

#endif
