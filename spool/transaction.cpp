// spool/transaction.cpp — the mail transaction: MAIL (and SAML, SOML), RCPT,
// DATA, the message lines, the end of the data and the control file.
//
// Owns: the control files while they are written. MAIL is answered once the
// message's data file exists; a file worker makes it while the session
// waits. A message is accepted ("250 OK") only when it is durable: its data
// file and its control file (written under its "T." name and renamed to its
// "C." name) are synced, and so are the entries of both spool directories.
// The end of the data hands the data file's last text and the control file's
// text to the group commit (spool/commit.h), whose worker writes, syncs and
// renames them, so that messages ending close together share the syncs; the
// session waits for its reply meanwhile. Any failure on that way refuses the
// message with 451 and leaves neither file. The delivery agent is started
// after the reply. The limits of a message (spool/limits.h) are asked before
// a sender, a recipient or a piece of text is taken; a message that grew too
// large is read to its end, refused with 552 and leaves no file either.
#include "spool/transaction.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "containers/text.h"
#include "log/log.h"
#include "platform/files/files.h"
#include "queue/control.h"
#include "queue/names.h"
#include "session/extensions.h"
#include "session/recipients.h"
#include "session/waiting.h"
#include "spool/commit.h"
#include "spool/delivery.h"
#include "spool/durable.h"
#include "spool/limits.h"
#include "spool/spares.h"

namespace {

const char kRefused[] = "451 Requested action aborted: local error in processing";
// The MAIL and RCPT replies are formatted here.
constexpr size_t kReplySize = 512;
// The queued-message log text is built here.
constexpr size_t kQueuedSize = 4096;
// Seconds a session may stay silent after the end of the data, and inside it.
constexpr int kAfterDataTimeout = 600;
constexpr int kDataLineTimeout = 240;

// The fixed log texts of control-file failures; the others have none.
struct FailureText {
  MessageFailure failure;
  const char *text;
};
const FailureText kFailureTexts[] = {
    {kMessageNoTmpName, "failed to get name for T file"},
    {kMessageNoControlName, "failed to get name for C file"},
    {kMessageTmpNotMade, "failed to fopen() T file"},
};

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

// Tells why a message failed: its fixed text, if it has one, then the cause
// (the path and the system's error text) on standard error and in the log.
void tellFailure(const MessageError &error) {
  for (const FailureText &entry : kFailureTexts)
    if (entry.failure == error.failure) logMessage(entry.text, LOG_BIT_ERRORS);
  if (error.error != 0) logPathError(error.path.c_str(), error.error);
}

// "250 OK"; in the extended dialogue with the queue id, as the operator's
// tools show it.
void sendAccepted(ConnData *session, const std::string &controlPath) {
  if (!session->extended) {
    berthdConnSend(session, "250 OK");
    return;
  }
  char reply[kReplySize];
  formatBounded(reply, sizeof reply, "250 OK id=%s",
                spoolUniquePart(controlPath.c_str()).c_str());
  berthdConnSend(session, reply);
}

// The commit worker's part of a job, step by step until one fails.
bool writeDataTail(CommitJob *job) {
  if (job->dataTail.empty() || writeAt(job->dataFd.get(), job->dataTail.data(),
                                       job->dataTail.size(), job->dataTailAt) == 0)
    return true;
  job->error().set(kMessageNotWritten, job->dataPath, errno);
  return false;
}

// The control file under a fresh "T." name: the spare the job was given,
// or a file created by name.
bool makeTmpFile(CommitJob *job) {
  int fd = job->controlFd.release();
  std::string path;
  int made = spareName(&fd, job->controlDir, kWritingPrefix, &path);
  int error = errno;
  job->controlFd.reset(fd);
  if (made == 0)
    job->tmpPath = path;
  else if (path.empty())
    job->error().set(kMessageNoTmpName, job->controlDir, 0);
  else
    job->error().set(kMessageTmpNotMade, path, error);
  return made == 0;
}

bool writeControlText(CommitJob *job) {
  if (writeAll(job->controlFd.get(), job->controlText.data(), job->controlText.size()) ==
      0)
    return true;
  job->error().set(kMessageNotWritten, job->tmpPath, errno);
  return false;
}

}  // namespace

// Runs on the commit worker: the data file's last text, then the control
// file under a fresh "T." name. What it leaves on failure, the commit
// removes.
void commitPrepare(CommitJob *job) {
  using Step = bool (*)(CommitJob *);
  static const Step kSteps[] = {writeDataTail, makeTmpFile, writeControlText};
  for (Step step : kSteps)
    if (!step(job)) break;
}

// The end of a message whose files the group commit has put on disk, or
// failed to: queued, acknowledged and then delivered, or refused with
// neither file left (the worker has removed them). The reply goes to the
// session if it still waits, which then goes on with its lines.
void commitDone(CommitJob *job) {
  ConnData *session = sessionWaiting(job->session, SessionWait::kCommit);
  const MessageError error = job->error();  // the message's, which goes below
  Message *message = job->message.release();
  setSpoolPath(message, nullptr);  // the queue's file now, or gone already
  if (spoolDebugLevel > 4 && !job->tmpPath.empty()) {
    const char *tmpdir = getenv("TMPDIR");
    fprintf(stderr,
            "TMPDIR = %s, CONTROL_SPOOL = %s, dataPathName = %s, "
            "controlPathName = %s, tmpPathName = %s\n",
            tmpdir ? tmpdir : "NIL", job->controlDir.c_str(), job->dataPath.c_str(),
            job->controlPath.c_str(), job->tmpPath.c_str());
  }
  if (error.failed()) {
    tellFailure(error);
    refuse(session, message, "state == sss_dataError");
  } else {
    logMessage(job->queued.c_str(), LOG_BIT_QUEUED | LOG_BIT_INCOMING);
    messageAccept(message);
    if (session != nullptr) sendAccepted(session, job->controlPath);
    // The start takes the copy of the control path over, on loop 0, where
    // the delivery tables are.
    startDeliveryOnLoop0(strdup(job->controlPath.c_str()), job->dataPath.c_str());
  }
  sessionResume(session);
}

namespace {

// Once every chunk of the message is written: the job takes the data file
// and the text not written yet, and goes to the next group.
void queueCommit(void *arg) {
  auto *job = static_cast<CommitJob *>(arg);
  DataSink *sink = job->message->sink;
  job->dataFd.reset(sink->fd);
  sink->fd = -1;
  job->dataTail.swap(sink->text);
  job->dataTailAt = sink->handed;
  job->controlFd.reset(spareTake(job->controlDir));
  commitQueue(job);
}

// The end of an accepted message's data: the session waits for its reply
// while the commit puts the files on disk.
void commitMessage(Message *message, ConnData *session) {
  auto *job = new CommitJob;
  connDataMessageSet(session, nullptr);
  message->session = nullptr;
  job->message.reset(message);
  job->dataPath = spoolPath(message);
  job->dataDir = DATA_SPOOL;
  job->controlDir = CONTROL_SPOOL;
  writeControlFile(job->dataPath.c_str(), messageSender(message),
                   messageRecipients(message), job);
  commitTake(job);
  job->session = sessionWait(session, SessionWait::kCommit);
  messageWhenWritten(message, queueCommit, job);
}

// MAIL's reply, once the data file exists or could not be made (a spool
// without room for it is told as such, not as a lack of memory); then the
// session goes on with the lines that waited.
void mailOpened(ConnData *session, Message *message, int error) {
  if (message == nullptr) {
    bool full = error == ENOSPC || error == EDQUOT;
    berthdConnSend(session, full ? kNoStorage : "452 Out of memory");
  } else {
    connDataMessageSet(session, message);
    char reply[kReplySize];
    formatBounded(reply, sizeof reply, "250 %s...sender OK", messageSender(message));
    berthdConnSend(session, reply);
    connDataStateSet(session, sss_mail);
  }
  sessionResume(session);
}

}  // namespace

ServerState mailHandler(char *, ServerState state, ConnData *session, List *args) {
  char *sender = takeArgument(args);
  if (sender == nullptr) {
    berthdConnSend(session, "501 No Sender specified.");
    return state;
  }
  if (const char *refusal = sessionCheckParameters(session, args, true)) {
    berthdConnSend(session, refusal);
    free(sender);
    return state;
  }
  if (const char *refusal = limitsTakeSender(session, sender)) {
    berthdConnSend(session, refusal);
    free(sender);
    return state;
  }
  // The reply and the new state come with the data file (mailOpened); the
  // session waits meanwhile.
  if (messageNew(session, sender, mailDone, mailOpened) == nullptr)
    berthdConnSend(session, "452 Out of memory");
  free(sender);
  return state;
}

ServerState rcptHandler(char *, ServerState state, ConnData *session, List *args) {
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
  if (const char *refusal = sessionCheckParameters(session, args, false)) {
    berthdConnSend(session, refusal);
    free(recipient);
    return state;
  }
  ServerState next = state;
  char refused[kReplySize];
  if (const char *refusal = recipientRefusal(recipient, refused, sizeof refused)) {
    berthdConnSend(session, refusal);
  } else if (const char *refusal = limitsTakeRecipient(session, recipient)) {
    berthdConnSend(session, refusal);
  } else if (messageAddRecipient(message, recipient) != 0) {
    berthdConnSend(session, "452 Out of memory");
  } else {
    char reply[kReplySize];
    formatBounded(reply, sizeof reply, "250 %s...Recipient OK.", recipient);
    berthdConnSend(session, reply);
    next = sss_rcpt;
  }
  free(recipient);
  return next;
}

// In the extended dialogue the trace line is written now, as the message's
// first text: only now are its recipients known.
ServerState dataHandler(char *, ServerState state, ConnData *session, List *) {
  if (session->extended && messageWriteTrace(connDataMessage(session), session) != 0) {
    berthdConnSend(session, kRefused);
    return state;
  }
  berthdConnSend(session, "354 Enter mail, end with a \".\" on a line by itself.");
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
    setConnTimeout(session, kAfterDataTimeout);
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
  setConnTimeout(session, kDataLineTimeout);
}

// A message of this session still waiting for its data file, or being put
// on disk, is no longer the session's: it is released, or queued or refused
// all the same, and its work finds no session to answer (session/waiting.h).
void releaseSessionMessage(ConnData *session) { messageFree(connDataMessage(session)); }

const SessionMail spoolMail = {
    mailHandler,    rcptHandler,     dataHandler,
    handleDataLine, handleDataPiece, releaseSessionMessage,
};

ServerState mailDone(Message *message, ServerState state, ConnData *session) {
  if (spoolDebugLevel > 4)
    fprintf(stderr, "mailDone(0x%x, %d, 0x%x) Entered.\n", traceWord(message),
            static_cast<int>(state), traceWord(session));
  List *recipients = messageRecipients(message);
  char *sender = messageSender(message);
  if (recipients != nullptr && sender != nullptr) {
    if (limitsOversize(session)) {
      limitsRefuseOversize(session, message);
    } else if (spoolPath(message) == nullptr) {
      refuse(session, message, "spoolPath failed");
    } else if (state == sss_dataError || flushStream(message->stream) != 0) {
      // Lines that never reached the data file are a failed write as well.
      refuse(session, message, "state == sss_dataError");
    } else {
      commitMessage(message, session);
    }
  } else if (state != sss_ready) {
    refuse(session, message, "state != sss_ready");
  }
  if (spoolDebugLevel > 4)
    fprintf(stderr, "mailDone() = %d Exited\n", static_cast<int>(sss_ready));
  return sss_ready;
}

// The main loop's part of the control file: its text and the queued-message
// log text, for the job. The recipients are taken out of the list and
// released; the log text keeps one byte back so that its closing brace
// always fits, while the control file gets every recipient.
void writeControlFile(const char *dataPathName, const char *sender, List *recipients,
                      CommitJob *job) {
  char queued[kQueuedSize];
  size_t used =
      formatBounded(queued, sizeof queued - 1, "queued message from %s, to { ", sender);
  std::vector<std::string> taken;
  void *item = nullptr;
  while (recipients != nullptr && listGetNext(recipients, &item) == 0) {
    char *recipient = static_cast<char *>(item);
    if (recipient == nullptr) continue;
    used += formatBounded(queued + used, sizeof queued - 1 - used, "%s ", recipient);
    taken.emplace_back(recipient);
    free(recipient);
  }
  formatBounded(queued + used, sizeof queued - used, "}");
  job->controlText = controlFormat(dataPathName, sender, taken);
  job->queued = queued;
}
