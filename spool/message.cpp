// spool/message.cpp — the message being received on a session and its data
// file, and the spool-file primitives.
//
// Owns: every Message record, its recipient texts, its data file while the
// stream is open, and the naming and exclusive creation of spool files. A
// message's data file is removed when the message is released with its
// stream open; after messageAccept the file belongs to the mail queue.
#include "spool/message.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "containers/text.h"
#include "runtime/host.h"
#include "log/log.h"
#include "platform/clock/clock.h"

namespace {

const char *const kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

const mode_t kSpoolFileMode = 0660;

// The C library's tempnam, found at run time. The linker warns about every
// program linked against tempnam, since another process may take a name it
// made before that name is used; here the name is only a candidate for
// spoolCreate's exclusive create, which settles that race, so the warning
// does not apply and the link leaves the function out.
char *libraryTempnam(const char *dir, const char *prefix) {
  using Tempnam = char *(*)(const char *, const char *);
  static const auto tempnamFunc = reinterpret_cast<Tempnam>(dlsym(RTLD_DEFAULT, "tempnam"));
  if (tempnamFunc == nullptr) return nullptr;
  return tempnamFunc(dir, prefix);
}

// Releases a partly built message after a failed step of messageNew.
Message *abandon(Message *message, const char *why) {
  if (why != nullptr) logMessage(why, LOG_BIT_ERRORS);
  messageFree(message);
  return nullptr;
}

}  // namespace

// A unique name in `dir`. tempnam prefers $TMPDIR when that is a usable
// directory, so a name that does not lie in `dir` itself is refused. The name
// is only a candidate: spoolCreate's exclusive open settles any race.
char *spoolName(const char *dir, const char *prefix) {
  if (dir == nullptr) return nullptr;
  char *name = libraryTempnam(dir, prefix);
  if (name == nullptr) return nullptr;
  size_t len = strlen(dir);
  bool inDir = strncmp(name, dir, len) == 0 &&
               (len == 0 || dir[len - 1] == '/' || name[len] == '/');
  if (inDir) return name;
  free(name);
  return nullptr;
}

// Creates `path` exclusively with exactly the bits 0660, whatever the
// process's mask, and opens a stream on it. The mask is restored on every path.
FILE *spoolCreate(const char *path, const char *mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  mode_t saved = umask(~kSpoolFileMode & 0777);
  FILE *stream = nullptr;
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL, kSpoolFileMode);
  if (fd >= 0) {
    stream = fdopen(fd, mode);
    if (stream == nullptr) {
      // The file is ours (exclusive create): leave nothing behind.
      int err = errno;
      (void)unlink(path);
      (void)close(fd);
      errno = err;
    }
  }
  umask(saved);
  return stream;
}

void formatReceivedLine(char *buf, size_t size, const char *helo,
                        const char *fullNode, const struct tm *when) {
  const char *zone = when->tm_zone;
  if (zone == nullptr) zone = tzname[when->tm_isdst > 0 ? 1 : 0];
  formatLine(buf, size,
             "Received: from %s by %s ; %d %s %02d %02d:%02d:%02d %s\n",
             helo ? helo : "", fullNode ? fullNode : "", when->tm_mday,
             kMonths[((when->tm_mon % 12) + 12) % 12],
             ((when->tm_year % 100) + 100) % 100, when->tm_hour, when->tm_min,
             when->tm_sec, zone ? zone : "");
}

Message *messageNew(ConnData *session, const char *sender,
                    MessageDoneFunc doneFunc) {
  if (sender == nullptr || doneFunc == nullptr) {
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
  if ((message->spoolPath = spoolName(DATA_SPOOL, "D.")) == nullptr)
    return abandon(message, "No memory 4");
  if ((message->stream = spoolCreate(message->spoolPath, "w")) == nullptr) {
    logMessage(strerror(errno), LOG_BIT_ERRORS);
    logMessage(message->spoolPath, LOG_BIT_ERRORS);
    return abandon(message, nullptr);
  }
  // Delivery agents forked while this message is open must not inherit it.
  // F_SETFD on a descriptor that was just opened cannot fail.
  (void)fcntl(fileno(message->stream), F_SETFD, FD_CLOEXEC);
  message->doneFunc = doneFunc;
  message->session = session;

  time_t now = clockNow();
  struct tm local;
  char line[1024];
  if (localtime_r(&now, &local) == nullptr) return abandon(message, nullptr);
  formatReceivedLine(line, sizeof line, connDataHelo(session), fullNodeName,
                     &local);
  if (messageWrite(message, line) != 0) return abandon(message, nullptr);

  PeerInfo *peer = connDataPeer(session);
  formatBounded(line, sizeof line, "incoming message from %s via %s.", sender,
                peer && peer->machine ? peer->machine : "");
  logMessage(line, LOG_BIT_INCOMING);
  return message;
}

int messageAddRecipient(Message *message, const char *text) {
  if (message == nullptr || text == nullptr || message->recipients == nullptr)
    return 1;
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
  // A failure stays in the stream's error mark, which the end of data checks.
  if (message != nullptr && message->stream != nullptr)
    (void)fflush(message->stream);
}

char *messageSender(Message *message) {
  return message ? message->sender : nullptr;
}

List *messageRecipients(Message *message) {
  return message ? message->recipients : nullptr;
}

char *spoolPath(Message *message) {
  return message ? message->spoolPath : nullptr;
}

void setSpoolPath(Message *message, const char *text) {
  if (message == nullptr) return;
  free(message->spoolPath);
  message->spoolPath = text ? strdup(text) : nullptr;
}

void messageAccept(Message *message) {
  if (message == nullptr || message->stream == nullptr) return;
  // The group commit has synced the file already; the close cannot lose data.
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
  if (message->session != nullptr &&
      connDataMessage(message->session) == message)
    connDataMessageSet(message->session, nullptr);
  if (message->spoolPath != nullptr) {
    // With the stream open the file is still the message's own; a file that
    // is already gone leaves nothing to do.
    if (message->stream != nullptr) (void)unlink(message->spoolPath);
    free(message->spoolPath);
  }
  // The file is removed, or was never the queue's: nothing to keep.
  if (message->stream != nullptr) (void)fclose(message->stream);
  free(message);
}
