// spool/message.h — the mail transaction in progress and its data file, and
// the two spool-file primitives (unique names, exclusive 0660 creation).
#ifndef BERTHD_SPOOL_MESSAGE_H
#define BERTHD_SPOOL_MESSAGE_H

#include <cstdio>
#include <ctime>

#include "mail/list.h"
#include "platform/paths/paths.h"
#include "session/session.h"

// The directory of data files; their names begin with "D.".
#define DATA_SPOOL pathDataSpool()

struct Message;
using MessageDoneFunc = ServerState (*)(Message *message, ServerState state,
                                        ConnData *session);

struct Message {
  ConnData *session;     // not owned; set once the data file is open
  List *recipients;      // owned recipient texts, in RCPT order
  char *spoolPath;       // owned path of the data file, or null
  char *sender;          // owned copy of the MAIL sender text
  FILE *stream;          // open on the data file; null once accepted
  MessageDoneFunc doneFunc;
};

char *spoolName(const char *dir, const char *prefix);
FILE *spoolCreate(const char *path, const char *mode);

Message *messageNew(ConnData *session, const char *sender,
                    MessageDoneFunc doneFunc);
int messageAddRecipient(Message *message, const char *text);
int messageWrite(Message *message, const char *text);
void messageFlush(Message *message);
char *messageSender(Message *message);
List *messageRecipients(Message *message);
char *spoolPath(Message *message);
void setSpoolPath(Message *message, const char *text);
void messageAccept(Message *message);
ServerState messageDone(Message *message, ServerState state);
void messageFree(Message *message);

// Formats the "Received:" trace line for `when` (local time) into buf.
// The line always ends with its newline, cut to fit when needed.
void formatReceivedLine(char *buf, size_t size, const char *helo,
                        const char *fullNode, const struct tm *when);

#endif
