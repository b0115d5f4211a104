// spool/transaction.h — MAIL, RCPT and DATA, the data lines, the end of the
// data and the control file.
#ifndef BERTHD_SPOOL_TRANSACTION_H
#define BERTHD_SPOOL_TRANSACTION_H

#include "session/commands.h"
#include "spool/message.h"

ServerState mailHandler(char *word, ServerState state, ConnData *session, List *args);
ServerState rcptHandler(char *word, ServerState state, ConnData *session, List *args);
ServerState dataHandler(char *word, ServerState state, ConnData *session, List *args);
void handleDataLine(ConnData *session, char *line);
ServerState mailDone(Message *message, ServerState state, ConnData *session);
int writeControlFile(const char *dataPathName, const char *sender,
                     List *recipients);

#endif
