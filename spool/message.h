// spool/message.h — the mail transaction in progress and its data file, and
// spoolOpen, the exclusive creation of a spool file (its name drawn by
// spoolName, queue/names.h).
#ifndef BERTHD_SPOOL_MESSAGE_H
#define BERTHD_SPOOL_MESSAGE_H

#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "mail/list.h"
#include "platform/paths/paths.h"
#include "session/session.h"

// The directory of data files; their names begin with "D.".
#define DATA_SPOOL pathDataSpool()

struct Message;
using MessageDoneFunc = ServerState (*)(Message *message, ServerState state,
                                        ConnData *session);

// What stopped a message on its way to the queue; kMessageOk while nothing
// has.
enum MessageFailure {
  kMessageOk,
  kMessageNotWritten,     // a file's text could not be written
  kMessageNoTmpName,      // no "T." name could be had
  kMessageNoControlName,  // no "C." name could be had
  kMessageTmpNotMade,     // the "T." file could not be created
  kMessageNotSynced,      // a file or a directory could not be synced
  kMessageNotRenamed,     // the control file kept its "T." name
};

// The one error of a message, from its first text to the end of its commit:
// the first failure is kept and later steps only read it, since what fails
// after it is its consequence.
struct MessageError {
  MessageFailure failure = kMessageOk;
  std::string path;  // what could not be done, or ""
  int error = 0;     // errno of that failure, or 0
  bool failed() const { return failure != kMessageOk; }
  void set(MessageFailure why, const std::string &where, int err) {
    if (failed()) return;
    failure = why;
    path = where;
    error = err;
  }
};

// The data file as the message's stream writes it. The text is gathered here
// and written by the spool's file workers (spool/workers.h) a chunk at a
// time, each at its own offset, so that the main loop never waits for the
// disk; at the end of the data the group commit takes the descriptor and the
// text not handed over yet. The session's loop only.
struct DataSink {
  int fd = -1;       // the data file; -1 before it exists and once handed over
  std::string text;  // written to the stream, not yet handed to a worker
  off_t handed = 0;  // bytes handed to workers so far: the offset of `text`
  int writing = 0;   // chunk writes whose result has not come back yet
  std::string path;  // the data file's name, once it exists
  // The message's error; once it is set, every later write fails. The group
  // commit's worker records its failures here while the job holds the
  // message (spool/commit.h).
  MessageError error;
  ConnData *throttled = nullptr;      // a session not read until the writes catch up
  void (*written)(void *) = nullptr;  // waits for the writes (messageWhenWritten)
  void *writtenArg = nullptr;
  bool released = false;  // the message is gone; the last write frees the sink
};

struct Message {
  ConnData *session;  // not owned; set once the data file is open
  List *recipients;   // owned recipient texts, in RCPT order
  char *spoolPath;    // owned path of the data file, or null
  char *sender;       // owned copy of the MAIL sender text
  FILE *stream;       // writes to `sink`; null once accepted
  MessageDoneFunc doneFunc;
  // Appended, so that the fields above keep their order and places: where
  // the stream's text goes (owned).
  DataSink *sink;
};

// Runs on the session's loop when the data file of a message begun by messageNew
// exists (the message has its spool path, `error` is 0) or could not be made
// (null: the message has been released and the cause logged; `error` is the
// errno of the failed creation, 0 when memory ran out). It is not called when
// the session ended meanwhile; the message is then released. It ends the
// session's wait (sessionResume) once it has answered.
using MessageOpenedFunc = void (*)(ConnData *session, Message *message, int error);

// Creates `path` exclusively (never through a symbolic link), close-on-exec,
// with exactly the permission bits kSpoolFileMode (0660) whatever the
// process's mask, which it leaves alone (threads create spool files side by
// side): a descriptor open for reading and writing, or -1 with errno set.
int spoolOpen(const char *path);

// Takes kSpoolFileMode's bits out of the process's mask, once, so that every
// spool file made afterwards has its mode from its creation alone, without a
// change of mode per file. The daemon calls it at start-up, before its first
// spool file and before any thread; the other bits of the mask stay.
void spoolMaskNarrow();
// Whether spoolMaskNarrow has run: the mask leaves kSpoolFileMode whole.
bool spoolMaskNarrowed();

// Begins a message for the session: the record, its stream and, in the HELO
// dialogue, its Received line, stamped now (the extended dialogue writes its
// own at DATA: messageWriteTrace); its data file is made by a file worker and
// `opened`
// follows; the session waits meanwhile (session/waiting.h). Null, with
// nothing to follow and no wait, when the record cannot be made.
Message *messageNew(ConnData *session, const char *sender, MessageDoneFunc doneFunc,
                    MessageOpenedFunc opened);
int messageAddRecipient(Message *message, const char *text);
int messageWrite(Message *message, const char *text);
// Hands all the text written so far to a file worker.
void messageFlush(Message *message);
// The end of the data: `then(arg)` runs on the session's loop once every chunk
// handed to a worker has been written (at once when none is outstanding).
// The session is no longer held back for those writes.
void messageWhenWritten(Message *message, void (*then)(void *arg), void *arg);
char *messageSender(Message *message);
List *messageRecipients(Message *message);
char *spoolPath(Message *message);
void setSpoolPath(Message *message, const char *text);
// Lets go of an accepted message: text not yet handed over is written and
// the data file closed, and stays; the record is released.
void messageAccept(Message *message);
ServerState messageDone(Message *message, ServerState state);
void messageFree(Message *message);

// Formats the "Received:" trace line for `when` (local time) into buf.
// The line always ends with its newline, cut to fit when needed.
void formatReceivedLine(char *buf, size_t size, const char *helo, const char *fullNode,
                        const struct tm *when);

// What the extended dialogue's trace line says.
struct TraceFacts {
  const char *helo;        // the HELO text, "name" or "name (address)"
  const char *machine;     // the client's address
  const char *fullNode;    // the host's full name
  const char *tlsVersion;  // with the cipher, when the session is in TLS; else null
  const char *tlsCipher;
  const char *id;         // the queue id
  const char *recipient;  // the only recipient, or null when there are more
};
// The extended dialogue's "Received:" line for `when` (local time), folded
// in lines of its clauses, with a four-digit year and a numeric zone; ends
// with its newline. A recipient too long for a trace line is left out.
std::string formatTraceLine(const TraceFacts &facts, const struct tm *when);
// The extended dialogue writes its trace line at DATA, when the recipients
// and the data file are known: the message's first text.
int messageWriteTrace(Message *message, ConnData *session);
// The unique part of a spool path ("D.Ab12Cd" gives "Ab12Cd"); "" for none.
std::string spoolUniquePart(const char *path);

#endif
