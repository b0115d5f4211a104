// spool/message.cpp — the message being received on a session and its data
// file, and the exclusive creation of spool files.
//
// Owns: every Message record, its recipient texts, its DataSink, its data
// file while the stream is open, the messages waiting for their data file,
// and the exclusive creation of spool files (their names come from
// queue/names.h). A message's data
// file is removed when the message is released with its stream open; after
// messageAccept the file belongs to the mail queue.
//
// Nothing here waits for the disk on the main loop: the data file is made by
// a file worker while the session waits for MAIL's reply (from a spare file
// when one is ready, spool/spares.h), and the stream's text goes to the
// sink, which hands it to the workers a chunk at a time.
// While a message has kChunksWriting chunks being written its connection is
// not read, so that a fast client cannot pile its text up in memory.
#include "spool/message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "containers/text.h"
#include "log/log.h"
#include "platform/clock/clock.h"
#include "platform/files/durable.h"
#include "queue/names.h"
#include "runtime/host.h"
#include "session/waiting.h"
#include "spool/durable.h"
#include "spool/spares.h"
#include "spool/workers.h"

namespace {

const char *const kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// The Received line and the "incoming message" log line are formatted here.
constexpr size_t kLineSize = 1024;
// Text handed to a file worker at a time.
constexpr size_t kChunkSize = 64 * 1024;
// Chunks of one message being written before its connection waits for them.
constexpr int kChunksWriting = 2;

// ------------------------------------------------------------ the sink

struct WriteTask : WorkTask {
  DataSink *sink = nullptr;
  int fd = -1;
  off_t at = 0;
  std::string text;
  int error = 0;
};

void destroySink(DataSink *sink) {
  // Everything written has come back: the close cannot lose anything.
  if (sink->fd >= 0) (void)close(sink->fd);
  delete sink;
}

// Lets the session held back for the sink's writes be read again.
void releaseThrottle(DataSink *sink) {
  if (sink->throttled != nullptr) connDataThrottle(sink->throttled, false);
  sink->throttled = nullptr;
}

// After a write has come back (or the message let go of the sink): frees a
// released sink that has nothing outstanding, lets the session be read again
// once the writes have caught up, and tells whoever waits for all of them.
void settleSink(DataSink *sink) {
  if (sink->released) {
    if (sink->writing == 0) destroySink(sink);
    return;
  }
  if (sink->writing < kChunksWriting) releaseThrottle(sink);
  if (sink->writing == 0 && sink->written != nullptr) {
    void (*then)(void *) = sink->written;
    sink->written = nullptr;
    then(sink->writtenArg);
  }
}

void writeRun(WorkTask *base) {
  auto *task = static_cast<WriteTask *>(base);
  if (writeAt(task->fd, task->text.data(), task->text.size(), task->at) != 0)
    task->error = errno ? errno : EIO;
}

void writeDone(WorkTask *base) {
  std::unique_ptr<WriteTask> task(static_cast<WriteTask *>(base));
  DataSink *sink = task->sink;
  --sink->writing;
  if (task->error != 0) sink->error.set(kMessageNotWritten, sink->path, task->error);
  settleSink(sink);
}

// Hands the text gathered so far to a file worker; the session stops being
// read while too many chunks of it are outstanding.
void handOver(DataSink *sink, ConnData *session) {
  if (sink->text.empty() || sink->fd < 0) return;
  auto *task = new WriteTask;
  task->sink = sink;
  task->fd = sink->fd;
  task->at = sink->handed;
  task->text.swap(sink->text);
  sink->handed += static_cast<off_t>(task->text.size());
  ++sink->writing;
  spoolFileWorkers().submit(task, writeRun, writeDone);
  if (session != nullptr && sink->throttled == nullptr &&
      sink->writing >= kChunksWriting) {
    connDataThrottle(session, true);
    sink->throttled = session;
  }
}

// The stream's write function: the text goes to the sink. After a failed
// write every later one fails too, so that the stream's error mark tells.
// No exception may pass through the stream's code, so memory that runs out
// here gets the loop's answer (logOutOfMemory) here.
ssize_t sinkWrite(void *cookie, const char *buf, size_t size) noexcept {
  Message *message = static_cast<Message *>(cookie);
  DataSink *sink = message->sink;
  if (sink->error.failed()) {
    errno = sink->error.error != 0 ? sink->error.error : EIO;
    return -1;
  }
  try {
    sink->text.append(buf, size);
    if (sink->text.size() >= kChunkSize) handOver(sink, message->session);
  } catch (const std::bad_alloc &) {
    logOutOfMemory();
  }
  return static_cast<ssize_t>(size);
}

// The stream owns nothing: the sink belongs to the message.
int sinkClose(void *) { return 0; }

// Lets go of a message's sink: the last outstanding write frees it.
void releaseSink(DataSink *sink) {
  if (sink == nullptr) return;
  releaseThrottle(sink);
  sink->written = nullptr;
  sink->released = true;
  settleSink(sink);
}

// ------------------------------------------------- making the data file

struct OpenTask : WorkTask {
  Message *message = nullptr;
  uint64_t session = 0;  // the id of the session that waits, or 0
  MessageOpenedFunc opened = nullptr;
  std::string dir;   // the data spool directory
  int fd = -1;       // a spare file when one was ready; the data file
  std::string path;  // its name, or "" when none could be had
  int error = 0;     // errno of the failed creation, or 0
};

void openRun(WorkTask *base) {
  auto *task = static_cast<OpenTask *>(base);
  if (spareName(&task->fd, task->dir, kDataPrefix, &task->path) != 0)
    task->error = errno ? errno : EIO;
}

void openDone(WorkTask *base) {
  std::unique_ptr<OpenTask> task(static_cast<OpenTask *>(base));
  Message *message = task->message;
  // Null when the session ended while its file was made.
  ConnData *session = sessionWaiting(task->session, SessionWait::kDataFile);
  if (task->error != 0) {
    // No file was made, so none is removed; a spare left is closed.
    if (task->fd >= 0) (void)close(task->fd);
    if (task->path.empty()) {
      logMessage("No memory 4", LOG_BIT_ERRORS);
    } else {
      logMessage(strerror(task->error), LOG_BIT_ERRORS);
      logMessage(task->path.c_str(), LOG_BIT_ERRORS);
    }
    messageFree(message);
    message = nullptr;
  } else if ((message->spoolPath = strdup(task->path.c_str())) == nullptr) {
    (void)durableRemove(task->path.c_str());  // ours, and nobody can name it
    (void)close(task->fd);
    logMessage("No memory 4", LOG_BIT_ERRORS);
    messageFree(message);
    message = nullptr;
  } else {
    message->sink->fd = task->fd;
    message->sink->path = task->path;
    if (session == nullptr) {  // nobody waits for it: the new file goes
      messageFree(message);
      return;
    }
    message->session = session;
    char line[kLineSize];
    PeerInfo *peer = connDataPeer(session);
    formatBounded(line, sizeof line, "incoming message from %s via %s.", message->sender,
                  peer && peer->machine ? peer->machine : "");
    logMessage(line, LOG_BIT_INCOMING);
  }
  if (session != nullptr) task->opened(session, message, message ? 0 : task->error);
}

// Releases a partly built message after a failed step of messageNew.
Message *abandon(Message *message, const char *why) {
  if (why != nullptr) logMessage(why, LOG_BIT_ERRORS);
  messageFree(message);
  return nullptr;
}

// Set once, before any spool thread starts; read by them afterwards.
std::atomic<bool> maskNarrowed{false};

}  // namespace

void spoolMaskNarrow() {
  mode_t mask = umask(0);
  (void)umask(mask & ~kSpoolFileMode);  // umask cannot fail
  maskNarrowed.store(true);
}

bool spoolMaskNarrowed() { return maskNarrowed.load(); }

int spoolOpen(const char *path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kSpoolFileMode);
  if (fd < 0 || spoolMaskNarrowed()) return fd;
  // The mask may have taken bits away; the file is ours, so this only fails
  // for a file that cannot be kept.
  if (fchmod(fd, kSpoolFileMode) != 0) {
    int err = errno;
    (void)durableRemove(path);
    (void)close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

void formatReceivedLine(char *buf, size_t size, const char *helo, const char *fullNode,
                        const struct tm *when) {
  const char *zone = when->tm_zone;
  if (zone == nullptr) zone = tzname[when->tm_isdst > 0 ? 1 : 0];
  formatLine(buf, size, "Received: from %s by %s ; %d %s %02d %02d:%02d:%02d %s\n",
             helo ? helo : "", fullNode ? fullNode : "", when->tm_mday,
             kMonths[((when->tm_mon % 12) + 12) % 12],
             ((when->tm_year % 100) + 100) % 100, when->tm_hour, when->tm_min,
             when->tm_sec, zone ? zone : "");
}

namespace {

const char *const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// A recipient longer than this is left out of the trace line, which must
// stay far below the 998 characters a header line may have.
constexpr size_t kTraceRecipientMax = 400;

// "Fri, 01 Jan 2027 15:34:44 +0100": the day, the date with its four-digit
// year, the time and the zone as an offset.
std::string traceDate(const struct tm *when) {
  long offset = when->tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char text[64];
  formatBounded(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[((when->tm_wday % 7) + 7) % 7], when->tm_mday,
                kMonthNames[((when->tm_mon % 12) + 12) % 12], when->tm_year + 1900,
                when->tm_hour, when->tm_min, when->tm_sec, sign, offset / 60,
                offset % 60);
  return text;
}

// The first recipient of a message, or null.
const char *firstRecipient(Message *message) {
  List *list = messageRecipients(message);
  Link *first = list ? linkNext(list) : nullptr;
  auto *entry = first ? static_cast<ListEntry *>(linkOwner(first)) : nullptr;
  return entry ? static_cast<const char *>(entry->item) : nullptr;
}

}  // namespace

std::string formatTraceLine(const TraceFacts &facts, const struct tm *when) {
  const char *helo = facts.helo ? facts.helo : "\"\"";
  const char *machine = facts.machine ? facts.machine : "";
  std::string line = "Received: from ";
  line += helo;
  // A HELO text that is the address itself carries no address of its own.
  if (facts.helo == nullptr || compareNoCase(helo, machine) == 0)
    line += std::string(" (") + machine + ")";
  line += std::string("\n\tby ") + (facts.fullNode ? facts.fullNode : "");
  line += facts.tlsVersion ? " with ESMTPS" : " with ESMTP";
  if (facts.tlsVersion)
    line += std::string(" (") + facts.tlsVersion + " " +
            (facts.tlsCipher ? facts.tlsCipher : "") + ")";
  line += std::string("\n\tid ") + (facts.id ? facts.id : "");
  if (facts.recipient && strlen(facts.recipient) <= kTraceRecipientMax) {
    bool bracketed = facts.recipient[0] == '<';
    line += std::string(" for ") + (bracketed ? "" : "<") + facts.recipient +
            (bracketed ? "" : ">");
  }
  line += ";\n\t" + traceDate(when) + "\n";
  return line;
}

std::string spoolUniquePart(const char *path) {
  if (path == nullptr) return "";
  const char *name = strrchr(path, '/');
  name = name ? name + 1 : path;
  return strlen(name) > 2 && name[1] == '.' ? name + 2 : "";
}

int messageWriteTrace(Message *message, ConnData *session) {
  if (message == nullptr || session == nullptr) return -1;
  time_t now = clockNow();
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return -1;
  PeerInfo *peer = connDataPeer(session);
  std::string id = spoolUniquePart(spoolPath(message));
  TraceFacts facts{connDataHelo(session),
                   peer ? peer->machine : nullptr,
                   fullNodeName,
                   connTlsVersion(session->conn),
                   connTlsCipher(session->conn),
                   id.c_str(),
                   session->tally.recipients == 1 ? firstRecipient(message) : nullptr};
  return messageWrite(message, formatTraceLine(facts, &local).c_str());
}

Message *messageNew(ConnData *session, const char *sender, MessageDoneFunc doneFunc,
                    MessageOpenedFunc opened) {
  if (sender == nullptr || doneFunc == nullptr || opened == nullptr) {
    logMessage("NULL variable.", LOG_BIT_ERRORS);
    return nullptr;
  }
  auto *message = static_cast<Message *>(calloc(1, sizeof(Message)));
  if (message == nullptr) {
    logMessage("No memory 1", LOG_BIT_ERRORS);
    return nullptr;
  }
  if ((message->recipients = listNew()) == nullptr)
    return abandon(message, "No memory 2");
  if ((message->sender = strdup(sender)) == nullptr)
    return abandon(message, "No memory 3");
  static const cookie_io_functions_t kSinkStream = {nullptr, sinkWrite, nullptr,
                                                    sinkClose};
  message->sink = new DataSink;
  if ((message->stream = fopencookie(message, "w", kSinkStream)) == nullptr)
    return abandon(message, "No memory 1");
  // Every write goes straight to the sink, which gathers it anyway.
  setvbuf(message->stream, nullptr, _IONBF, 0);
  message->doneFunc = doneFunc;

  // The extended dialogue's trace line waits for DATA (messageWriteTrace).
  if (session == nullptr || !session->extended) {
    time_t now = clockNow();
    struct tm local;
    char line[kLineSize];
    if (localtime_r(&now, &local) == nullptr) return abandon(message, nullptr);
    formatReceivedLine(line, sizeof line, connDataHelo(session), fullNodeName, &local);
    if (messageWrite(message, line) != 0) return abandon(message, nullptr);
  }

  auto *task = new OpenTask;
  task->message = message;
  task->session = session != nullptr ? sessionWait(session, SessionWait::kDataFile) : 0;
  task->opened = opened;
  task->dir = DATA_SPOOL;
  task->fd = spareTake(task->dir);
  spoolFileWorkers().submit(task, openRun, openDone);
  return message;
}

int messageAddRecipient(Message *message, const char *text) {
  if (message == nullptr || text == nullptr || message->recipients == nullptr) return 1;
  char *copy = strdup(text);
  if (copy == nullptr) return 1;
  listAdd(message->recipients, copy);
  return 0;
}

int messageWrite(Message *message, const char *text) {
  if (message == nullptr || text == nullptr) return 0;
  size_t len = strlen(text);
  if (len == 0) return 0;
  if (message->stream == nullptr) return -1;
  return fwrite(text, 1, len, message->stream) == len ? 0 : -1;
}

void messageFlush(Message *message) {
  if (message == nullptr || message->stream == nullptr) return;
  // A failure stays in the stream's error mark, which the end of data checks.
  (void)fflush(message->stream);
  if (message->sink != nullptr) handOver(message->sink, message->session);
}

void messageWhenWritten(Message *message, void (*then)(void *), void *arg) {
  DataSink *sink = message->sink;
  releaseThrottle(sink);
  if (sink->writing == 0) {
    then(arg);
    return;
  }
  sink->written = then;
  sink->writtenArg = arg;
}

char *messageSender(Message *message) { return message ? message->sender : nullptr; }

List *messageRecipients(Message *message) {
  return message ? message->recipients : nullptr;
}

char *spoolPath(Message *message) { return message ? message->spoolPath : nullptr; }

void setSpoolPath(Message *message, const char *text) {
  if (message == nullptr) return;
  free(message->spoolPath);
  message->spoolPath = text ? strdup(text) : nullptr;
}

void messageAccept(Message *message) {
  if (message == nullptr || message->stream == nullptr) return;
  // Text the group commit has not taken goes to a worker; the sink closes
  // the file once it is written. The stream only ever wrote to the sink.
  messageFlush(message);
  (void)fclose(message->stream);
  message->stream = nullptr;
  messageFree(message);
}

ServerState messageDone(Message *message, ServerState state) {
  if (message != nullptr && message->doneFunc != nullptr)
    return message->doneFunc(message, state, message->session);
  messageFree(message);
  return sss_ready;
}

void messageFree(Message *message) {
  if (message == nullptr) return;
  free(message->sender);
  listFree(message->recipients);
  // Only a session that still refers to this message loses its reference.
  if (message->session != nullptr && connDataMessage(message->session) == message)
    connDataMessageSet(message->session, nullptr);
  if (message->spoolPath != nullptr) {
    // With the stream open the file is still the message's own; a file that
    // is already gone leaves nothing to do.
    if (message->stream != nullptr) (void)durableRemove(message->spoolPath);
    free(message->spoolPath);
  }
  // The file is removed, or was never the queue's: nothing to keep.
  if (message->stream != nullptr) (void)fclose(message->stream);
  releaseSink(message->sink);
  free(message);
}
