// spool/transaction.cpp — the mail transaction: MAIL (and SAML, SOML), RCPT,
// DATA, the message lines, the end of the data and the control file.
//
// Owns: the control files while they are written. A message is accepted
// ("250 OK") only when it is durable: the data file is synced, the control
// file is written, synced and closed under its "T." name and renamed to its
// "C." name, and the entries of both spool directories are synced. Any
// failure on that way refuses the message with 451 and leaves neither file.
#include "spool/transaction.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "containers/text.h"
#include "log/log.h"
#include "spool/delivery.h"
#include "spool/durable.h"

namespace {

const char kRefused[] = "451 Requested action aborted: local error in processing";

// Takes the first argument word out of the list: an owned text, or null.
char *takeArgument(List *args) {
  void *item = nullptr;
  if (args == nullptr || listGetNext(args, &item) != 0) return nullptr;
  return static_cast<char *>(item);
}

// Answers 451, logs the cause and releases the message with its data file.
void refuse(ConnData *session, Message *message, const char *why) {
  berthdConnSend(session, kRefused);
  logMessage(why, LOG_BIT_ERRORS);
  messageFree(message);
}

// A pointer as the traces print it, with "0x%x".
unsigned traceWord(const void *p) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

ServerState mailHandler(char *, ServerState state, ConnData *session,
                        List *args) {
  char *sender = takeArgument(args);
  if (sender == nullptr) {
    berthdConnSend(session, "501 No Sender specified.");
    return state;
  }
  ServerState next = state;
  Message *message = messageNew(session, sender, mailDone);
  if (message == nullptr) {
    berthdConnSend(session, "452 Out of memory");
  } else {
    connDataMessageSet(session, message);
    char reply[512];
    formatBounded(reply, sizeof reply, "250 %s...sender OK", sender);
    berthdConnSend(session, reply);
    next = sss_mail;
  }
  free(sender);
  return next;
}

ServerState rcptHandler(char *, ServerState state, ConnData *session,
                        List *args) {
  Message *message = connDataMessage(session);
  if (message == nullptr) {
    berthdConnSend(session, "503 Bad sequence of commands.");
    return state;
  }
  char *recipient = takeArgument(args);
  if (recipient == nullptr) {
    berthdConnSend(session, "501 No recipient specified.");
    return state;
  }
  ServerState next = state;
  if (messageAddRecipient(message, recipient) != 0) {
    berthdConnSend(session, "452 Out of memory");
  } else {
    char reply[512];
    formatBounded(reply, sizeof reply, "250 %s...Recipient OK.", recipient);
    berthdConnSend(session, reply);
    next = sss_rcpt;
  }
  free(recipient);
  return next;
}

ServerState dataHandler(char *, ServerState, ConnData *session, List *) {
  berthdConnSend(session,
                 "354 Enter mail, end with a \".\" on a line by itself.");
  return sss_data;
}

// One line of the data phase. In sss_data a line is message text (one
// leading dot removed); in sss_dataError it is discarded. "." ends the data.
void handleDataLine(ConnData *session, char *line) {
  if (session == nullptr || line == nullptr) return;
  ServerState state = session->state;
  if (state != sss_data && state != sss_dataError) return;
  Message *message = connDataMessage(session);
  if (strcmp(line, ".") == 0) {
    session->state = messageDone(message, state);
    setConnTimeout(session, 600);
    return;
  }
  if (state == sss_dataError) return;
  const char *text = line[0] == '.' ? line + 1 : line;
  int wroteText = messageWrite(message, text);
  int wroteEnd = messageWrite(message, "\n");
  if (wroteText != 0 || wroteEnd != 0) session->state = sss_dataError;
  setConnTimeout(session, 240);
}

ServerState mailDone(Message *message, ServerState state, ConnData *session) {
  if (spoolDebugLevel > 4)
    fprintf(stderr, "mailDone(0x%x, %d, 0x%x) Entered.\n", traceWord(message),
            static_cast<int>(state), traceWord(session));
  messageFlush(message);
  List *recipients = messageRecipients(message);
  char *sender = messageSender(message);
  if (recipients != nullptr && sender != nullptr) {
    if (spoolPath(message) == nullptr) {
      refuse(session, message, "spoolPath failed");
    } else if (state == sss_dataError || messageSync(message) != 0) {
      // A data file that cannot be put on disk is a failed write as well.
      refuse(session, message, "state == sss_dataError");
    } else if (writeControlFile(spoolPath(message), sender, recipients) != 0) {
      refuse(session, message, "state == sss_dataError");
    } else {
      setSpoolPath(message, nullptr);
      messageAccept(message);
      berthdConnSend(session, "250 OK");
    }
  } else if (state != sss_ready) {
    refuse(session, message, "state != sss_ready");
  }
  if (spoolDebugLevel > 4)
    fprintf(stderr, "mailDone() = %d Exited\n", static_cast<int>(sss_ready));
  return sss_ready;
}

// Writes the control file under a "T." name, makes it and the data file
// durable, renames it to its "C." name and starts its delivery. On failure
// nothing of the control file is left; the caller removes the data file.
int writeControlFile(const char *dataPathName, const char *sender,
                     List *recipients) {
  char *tmpPathName = nullptr;
  char *controlPathName = nullptr;
  FILE *fp = nullptr;
  const char *failedPath = nullptr;  // the file to remove on failure
  int result = 1;
  bool written = true;
  char queued[4096];
  size_t used = 0;
  void *item = nullptr;

  if ((tmpPathName = spoolName(CONTROL_SPOOL, "T.")) == nullptr) {
    logMessage("failed to get name for T file", LOG_BIT_ERRORS);
    goto done;
  }
  if ((controlPathName = spoolName(CONTROL_SPOOL, "C.")) == nullptr) {
    logMessage("failed to get name for C file", LOG_BIT_ERRORS);
    goto done;
  }
  if ((fp = spoolCreate(tmpPathName, "w")) == nullptr) {
    logMessage("failed to fopen() T file", LOG_BIT_ERRORS);
    perror(tmpPathName);
    goto done;
  }
  failedPath = tmpPathName;
  if (spoolDebugLevel > 4) {
    const char *tmpdir = getenv("TMPDIR");
    fprintf(stderr,
            "TMPDIR = %s, CONTROL_SPOOL = %s, dataPathName = %s, "
            "controlPathName = %s, tmpPathName = %s\n",
            tmpdir ? tmpdir : "NIL", CONTROL_SPOOL, dataPathName,
            controlPathName, tmpPathName);
  }
  if (fprintf(fp, "DATA\t%s\n", dataPathName) < 0) written = false;
  if (fprintf(fp, "SENDER\t%s\n", sender) < 0) written = false;

  // The log text keeps one byte back so that its closing brace always fits;
  // the control file gets every recipient whatever the log text can hold.
  used = formatBounded(queued, sizeof queued - 1,
                       "queued message from %s, to { ", sender);
  while (recipients != nullptr && listGetNext(recipients, &item) == 0) {
    char *recipient = static_cast<char *>(item);
    if (recipient == nullptr) continue;
    used += formatBounded(queued + used, sizeof queued - 1 - used, "%s ",
                          recipient);
    if (fprintf(fp, "RCPT\t%s\n", recipient) < 0) written = false;
    free(recipient);
  }
  formatBounded(queued + used, sizeof queued - used, "}");

  if (syncAndClose(fp) != 0) written = false;
  fp = nullptr;
  if (!written) {
    perror(tmpPathName);
    goto done;
  }
  if (rename(tmpPathName, controlPathName) != 0) {
    perror(controlPathName);
    goto done;
  }
  failedPath = controlPathName;
  for (const char *dir : {CONTROL_SPOOL, DATA_SPOOL}) {
    if (syncDirectory(dir) != 0) {
      perror(dir);
      goto done;
    }
  }
  failedPath = nullptr;
  logMessage(queued, LOG_BIT_QUEUED | LOG_BIT_INCOMING);
  // startDelivery takes the control path over; its result does not matter.
  (void)startDelivery(controlPathName, dataPathName);
  controlPathName = nullptr;
  result = 0;

done:
  // A control file of a refused message must not reach the queue; one that
  // is already gone leaves nothing to do.
  if (failedPath != nullptr) (void)unlink(failedPath);
  free(tmpPathName);
  free(controlPathName);
  return result;
}
