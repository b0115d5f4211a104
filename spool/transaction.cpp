// spool/transaction.cpp — the mail transaction: MAIL (and SAML, SOML), RCPT,
// DATA, the message lines, the end of the data and the control file.
//
// Owns: the control files while they are written. A message is accepted
// ("250 OK") only when it is durable: its data file and its control file
// (written under its "T." name and renamed to its "C." name) are synced, and
// so are the entries of both spool directories. The end of the data writes
// both files to the kernel and leaves the syncs to the group commit
// (spool/commit.h), which makes messages that end close together share them;
// the session waits for its reply meanwhile. Any failure on that way refuses
// the message with 451 and leaves neither file. The limits of a message
// (spool/limits.h) are asked before a sender, a recipient or a piece of text
// is taken; a message that grew too large is read to its end, refused with
// 552 and leaves no file either.
#include "spool/transaction.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "containers/text.h"
#include "log/log.h"
#include "queue/control.h"
#include "spool/commit.h"
#include "spool/delivery.h"
#include "spool/durable.h"
#include "spool/limits.h"

namespace {

const char kRefused[] = "451 Requested action aborted: local error in processing";

// Takes the first argument word out of the list: an owned text, or null.
char *takeArgument(List *args) {
  void *item = nullptr;
  if (args == nullptr || listGetNext(args, &item) != 0) return nullptr;
  return static_cast<char *>(item);
}

// Answers 451 (when the session still exists), logs the cause and releases
// the message with its data file.
void refuse(ConnData *session, Message *message, const char *why) {
  if (session != nullptr) berthdConnSend(session, kRefused);
  logMessage(why, LOG_BIT_ERRORS);
  messageFree(message);
}

// Closes the control file's stream; its data is synced or about to be
// dropped, so the close cannot lose anything.
void closeControl(CommitJob *job) {
  if (job->control != nullptr) (void)fclose(job->control);
  job->control = nullptr;
  job->controlFd = -1;
}

// The end of a message whose files the group commit has put on disk, or
// failed to: queued and acknowledged, or refused with neither file left.
void mailCommitted(CommitJob *job, bool durable) {
  Message *message = job->message;
  job->message = nullptr;
  if (finishControlFile(job, durable) == 0) {
    setSpoolPath(message, nullptr);
    messageAccept(message);
    if (job->session != nullptr) berthdConnSend(job->session, "250 OK");
  } else {
    refuse(job->session, message, "state == sss_dataError");
  }
}


}  // namespace

ServerState mailHandler(char *, ServerState state, ConnData *session,
                        List *args) {
  char *sender = takeArgument(args);
  if (sender == nullptr) {
    berthdConnSend(session, "501 No Sender specified.");
    return state;
  }
  if (const char *refusal = limitsTakeSender(session, sender)) {
    berthdConnSend(session, refusal);
    free(sender);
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
  if (const char *refusal = limitsTakeRecipient(session, recipient)) {
    berthdConnSend(session, refusal);
  } else if (messageAddRecipient(message, recipient) != 0) {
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
  if (strcmp(line, ".") == 0) {
    session->state = messageDone(connDataMessage(session), state);
    setConnTimeout(session, 600);
    return;
  }
  handleDataPiece(session, line, true, true);
}

// Writes one piece of a message line: a whole line, or a part of one too long
// to be held whole. A dot that begins the line is dropped; the line feed is
// written at its end. Both writes are always made, and either failing turns
// the session to sss_dataError, where every piece is discarded. A piece is
// never the end of the data: only handleDataLine sees whole lines. Text past
// the message's size limit is not written.
void handleDataPiece(ConnData *session, const char *text, bool atLineStart,
                     bool atLineEnd) {
  if (session == nullptr || text == nullptr || session->state != sss_data) return;
  Message *message = connDataMessage(session);
  if (atLineStart && text[0] == '.') ++text;
  if (limitsTakeData(session, strlen(text) + (atLineEnd ? 1 : 0))) {
    int wroteText = messageWrite(message, text);
    int wroteEnd = atLineEnd ? messageWrite(message, "\n") : 0;
    if (wroteText != 0 || wroteEnd != 0) session->state = sss_dataError;
  }
  setConnTimeout(session, 240);
}

void releaseSessionMessage(ConnData *session) {
  // A message of this session still being put on disk is queued or refused
  // all the same, without a reply.
  if (session->commitWaiting) {
    session->commitWaiting = false;
    commitForgetSession(session);
  }
  messageFree(connDataMessage(session));
}

const SessionMail spoolMail = {
    mailHandler,    rcptHandler,     dataHandler,
    handleDataLine, handleDataPiece, releaseSessionMessage,
};

ServerState mailDone(Message *message, ServerState state, ConnData *session) {
  if (spoolDebugLevel > 4)
    fprintf(stderr, "mailDone(0x%x, %d, 0x%x) Entered.\n", traceWord(message),
            static_cast<int>(state), traceWord(session));
  messageFlush(message);
  List *recipients = messageRecipients(message);
  char *sender = messageSender(message);
  if (recipients != nullptr && sender != nullptr) {
    CommitJob *job = nullptr;
    if (limitsOversize(session)) {
      limitsRefuseOversize(session, message);
    } else if (spoolPath(message) == nullptr) {
      refuse(session, message, "spoolPath failed");
    } else if (state == sss_dataError || flushStream(message->stream) != 0) {
      // Lines that never reached the data file are a failed write as well.
      refuse(session, message, "state == sss_dataError");
    } else if ((job = new (std::nothrow) CommitJob) == nullptr ||
               writeControlFile(spoolPath(message), sender, recipients, job) != 0) {
      delete job;
      refuse(session, message, "state == sss_dataError");
    } else {
      // The job owns the message now; the session waits for its reply.
      connDataMessageSet(session, nullptr);
      message->session = nullptr;
      job->session = session;
      job->message = message;
      job->done = mailCommitted;
      job->dataFd = fileno(message->stream);
      job->dataPath = spoolPath(message);
      job->dataDir = DATA_SPOOL;
      job->controlDir = CONTROL_SPOOL;
      connDataWait(session);
      commitQueue(job);
    }
  } else if (state != sss_ready) {
    refuse(session, message, "state != sss_ready");
  }
  if (spoolDebugLevel > 4)
    fprintf(stderr, "mailDone() = %d Exited\n", static_cast<int>(sss_ready));
  return sss_ready;
}

// The write part of the control file: writes it under a "T." name and hands
// it to the kernel, keeping it open for the group commit, which syncs it and
// renames it to its "C." name. Fills the job's control stream, both names and
// the queued-message log text. On failure nothing of the control file is
// left; the caller removes the data file.
int writeControlFile(const char *dataPathName, const char *sender,
                     List *recipients, CommitJob *job) {
  char *tmpPathName = nullptr;
  char *controlPathName = nullptr;
  FILE *fp = nullptr;
  bool written = true;
  char queued[4096];
  size_t used = 0;
  void *item = nullptr;
  std::vector<std::string> taken;
  std::string text;

  if ((tmpPathName = spoolName(CONTROL_SPOOL, "T.")) == nullptr) {
    logMessage("failed to get name for T file", LOG_BIT_ERRORS);
    return 1;
  }
  if ((controlPathName = spoolName(CONTROL_SPOOL, "C.")) == nullptr) {
    logMessage("failed to get name for C file", LOG_BIT_ERRORS);
    free(tmpPathName);
    return 1;
  }
  if ((fp = spoolCreate(tmpPathName, "w")) == nullptr) {
    logMessage("failed to fopen() T file", LOG_BIT_ERRORS);
    perror(tmpPathName);
    free(tmpPathName);
    free(controlPathName);
    return 1;
  }
  // Delivery agents forked while the file waits for its sync must not
  // inherit it. F_SETFD on a descriptor just opened cannot fail.
  (void)fcntl(fileno(fp), F_SETFD, FD_CLOEXEC);
  if (spoolDebugLevel > 4) {
    const char *tmpdir = getenv("TMPDIR");
    fprintf(stderr,
            "TMPDIR = %s, CONTROL_SPOOL = %s, dataPathName = %s, "
            "controlPathName = %s, tmpPathName = %s\n",
            tmpdir ? tmpdir : "NIL", CONTROL_SPOOL, dataPathName,
            controlPathName, tmpPathName);
  }
  // The log text keeps one byte back so that its closing brace always fits;
  // the control file gets every recipient whatever the log text can hold.
  used = formatBounded(queued, sizeof queued - 1,
                       "queued message from %s, to { ", sender);
  while (recipients != nullptr && listGetNext(recipients, &item) == 0) {
    char *recipient = static_cast<char *>(item);
    if (recipient == nullptr) continue;
    used += formatBounded(queued + used, sizeof queued - 1 - used, "%s ",
                          recipient);
    taken.emplace_back(recipient);
    free(recipient);
  }
  formatBounded(queued + used, sizeof queued - used, "}");
  text = controlFormat(dataPathName, sender, taken);
  if (fwrite(text.data(), 1, text.size(), fp) != text.size()) written = false;

  if (flushStream(fp) != 0 || !written) {
    perror(tmpPathName);
    // The file is ours and unfinished: it must not stay.
    (void)fclose(fp);
    (void)unlink(tmpPathName);
    free(tmpPathName);
    free(controlPathName);
    return 1;
  }
  job->control = fp;
  job->controlFd = fileno(fp);
  job->tmpPath = tmpPathName;
  job->controlPath = controlPathName;
  job->queued = queued;
  return 0;
}

// The finish part of the control file, in the main loop once the group
// commit is over. Durable: logs the queued message and starts its delivery
// (which takes the "C." name over); 0. Otherwise: tells the failure on
// standard error and removes the control file under whichever name it has;
// 1. Either way the job no longer holds the stream or the names.
int finishControlFile(CommitJob *job, bool durable) {
  closeControl(job);
  int result = 0;
  if (durable) {
    logMessage(job->queued.c_str(), LOG_BIT_QUEUED | LOG_BIT_INCOMING);
    // startDelivery takes the control path over; its result does not matter.
    (void)startDelivery(job->controlPath, job->dataPath);
    job->controlPath = nullptr;
  } else {
    fprintf(stderr, "%s: %s\n", job->failedPath ? job->failedPath : "commit",
            strerror(job->error));
    // A control file of a refused message must not reach the queue; one that
    // is already gone leaves nothing to do.
    (void)unlink(job->renamed ? job->controlPath : job->tmpPath);
    result = 1;
  }
  free(job->tmpPath);
  free(job->controlPath);
  job->tmpPath = job->controlPath = nullptr;
  return result;
}
