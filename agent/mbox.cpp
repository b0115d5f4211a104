// agent/mbox.cpp — appending a message to an mbox mailbox.
//
// A delivery opens the mailbox without following a symbolic link (creating
// it with the place's mode when missing), refuses one that is not a plain
// file of its owner, takes its locks, makes sure the locked file is still
// the one under the name (a mail reader may have replaced it while we
// waited), and appends the From line, the quoted text and a blank line,
// after a line end or two if an earlier append was cut off. The delivery
// counts only once the file is synced; any failure on the way cuts the file
// back to the length it had when the locks were taken.
#include "agent/mbox.h"

#include "agent/mboxlock.h"
#include "platform/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace {

const char kFromWord[] = "From ";
constexpr int kFromLength = 5;

// A mailbox's name leaves room for its dot-lock's suffix in a file name.
constexpr size_t kLongestName = 255 - (sizeof kDotLockSuffix - 1);

// How often the open-lock-check cycle is tried when the mailbox keeps being
// replaced under its name.
constexpr int kOpenAttempts = 5;

bool plainNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-' || c == '+';
}

std::string withoutBrackets(const std::string &address) {
  size_t start = !address.empty() && address.front() == '<' ? 1 : 0;
  size_t end = address.size();
  if (end > start && address[end - 1] == '>') end--;
  return address.substr(start, end - start);
}

// Whether the open mailbox fd may be written, with its status in *st; if
// not, *cause says why.
bool fitToWrite(int fd, const MboxPlace &place, struct stat *st, std::string *cause) {
  if (::fstat(fd, st) != 0) {
    *cause = pathFailure(place.path);
    return false;
  }
  std::string why;
  if (!S_ISREG(st->st_mode)) {
    why = "not a regular file";
  } else if (st->st_nlink != 1) {
    why = "more than one link";
  } else if (st->st_uid != place.owner) {
    why = "owned by another account (user id " + std::to_string(st->st_uid) + ")";
  }
  if (!why.empty()) *cause = place.path + ": " + why;
  return why.empty();
}

// Opens, checks and locks the mailbox; the descriptor, with the file's
// status under the locks in *locked, or -1 with the cause. O_NONBLOCK keeps
// a FIFO planted under the name from hanging the open. The checks are made
// again once the locks are held, on the file that is then under the name (a
// mail reader may have replaced it meanwhile).
int openMailbox(const MboxPlace &place, MboxLock *lock, struct stat *locked,
                std::string *cause) {
  const char *mailbox = place.path.c_str();
  const int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (int attempt = 0; attempt < kOpenAttempts; attempt++) {
    bool created = false;
    Fd fd(::open(mailbox, flags));
    if (fd.get() < 0 && errno == ENOENT) {
      fd.reset(::open(mailbox, flags | O_CREAT | O_EXCL, place.createMode));
      created = fd.get() >= 0;
      if (fd.get() < 0 && errno == EEXIST) continue;  // made meanwhile
    }
    if (fd.get() < 0) {
      *cause = errno == ELOOP ? place.path + ": a symbolic link" : pathFailure(place.path);
      return -1;
    }
    // The creation mode is cut by the umask; the mailbox's is not.
    if (created && ::fchmod(fd.get(), place.createMode) != 0) {
      *cause = pathFailure(place.path);
      return -1;
    }
    struct stat opened;
    if (!fitToWrite(fd.get(), place, &opened, cause)) return -1;
    if (::fcntl(fd.get(), F_SETFL, O_APPEND) != 0) {
      *cause = pathFailure(place.path);
      return -1;
    }
    if (lock->take(fd.get(), place.path, place.lockWaitSeconds, cause) != 0) {
      return -1;
    }
    struct stat named;
    if (::lstat(mailbox, &named) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino) {
      lock->release();
      continue;  // renamed or removed while we waited for the locks
    }
    if (!fitToWrite(fd.get(), place, locked, cause)) return -1;
    if (created && syncDirectory(directoryOf(mailbox)) != 0) {
      *cause = pathFailure(directoryOf(mailbox));
      return -1;
    }
    return fd.release();
  }
  *cause = place.path + ": replaced while being opened";
  return -1;
}

// What must come before a new From line so that it starts after a blank
// line, in a mailbox of `size` bytes: nothing when it is empty or ends in a
// blank line; otherwise the line ends an append cut off half way (an agent
// killed while writing) did not write. 0, or -1 with errno set.
int boundaryRepair(int fd, off_t size, std::string *out) {
  char tail[2] = {'\n', '\n'};
  size_t want = size >= 2 ? 2 : static_cast<size_t>(size);
  if (want == 0) return 0;
  ssize_t n;
  do {
    n = ::pread(fd, tail + 2 - want, want, size - static_cast<off_t>(want));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) != want) {
    errno = EIO;  // shorter than fstat said, under our lock
    return -1;
  }
  if (tail[1] != '\n') {
    out->append("\n\n");
  } else if (tail[0] != '\n') {
    out->push_back('\n');
  }
  return 0;
}

// Writes the message after what `out` already holds; 0, or -1 with the
// cause.
int appendMessage(int fd, const std::string &mailbox, const MboxMessage &message,
                  std::string out, std::string *cause) {
  out += "From " + message.sender + " " + mboxDate(message.when) + "\n";
  MboxQuoter quoter;
  auto shape = [&quoter](const char *text, size_t length, std::string *into) {
    quoter.feed(text, length, into);
  };
  auto finish = [&quoter](std::string *into) { quoter.finish(into); };
  auto sink = [fd, &mailbox](const std::string &text, std::string *why) {
    if (writeAll(fd, text.data(), text.size()) == 0) return 0;
    *why = pathFailure(mailbox);
    return -1;
  };
  if (streamMessage(message, std::move(out), shape, finish, sink, cause) != 0) return -1;
  if (durableSyncFile(fd, mailbox.c_str()) != 0) {
    *cause = pathFailure(mailbox);
    return -1;
  }
  return 0;
}

}  // namespace

int streamMessage(const MboxMessage &message, std::string out, const TextShaper &shape,
                  const std::function<void(std::string *out)> &finish, const TextSink &sink,
                  std::string *cause) {
  if (::lseek(message.dataFd, 0, SEEK_SET) != 0) {
    *cause = pathFailure(message.dataName);
    return -1;
  }
  std::string chunk(kMboxReadChunk, '\0');
  for (;;) {
    ssize_t n = ::read(message.dataFd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *cause = pathFailure(message.dataName);
      return -1;
    }
    if (n == 0) break;
    shape(chunk.data(), static_cast<size_t>(n), &out);
    if (out.size() >= kMboxReadChunk) {
      if (sink(out, cause) != 0) return -1;
      out.clear();
    }
  }
  if (finish) finish(&out);
  return sink(out, cause);
}

std::string localPart(const std::string &address) {
  std::string local = withoutBrackets(address);
  return local.substr(0, local.find('@'));
}

bool localPartDeliverable(const std::string &local) {
  if (local.empty() || local.front() == '.' || local.size() > kLongestName ||
      local.ends_with(kDotLockSuffix)) {
    return false;
  }
  for (char c : local) {
    if (!plainNameChar(c)) return false;
  }
  return true;
}

std::string mboxSender(const std::string &sender) {
  std::string bare = withoutBrackets(sender);
  return bare.empty() ? "MAILER-DAEMON" : bare;
}

std::string mboxDate(time_t when) {
  struct tm local;
  char text[64];
  if (localtime_r(&when, &local) == nullptr ||
      strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local) == 0) {
    return "Thu Jan  1 00:00:00 1970";  // a date is needed for the line's form
  }
  return text;
}

void MboxQuoter::feed(const char *text, size_t length, std::string *out) {
  if (length > 0) empty_ = false;
  for (size_t i = 0; i < length; i++) {
    char c = text[i];
    if (matched_ >= 0) {
      if (c == kFromWord[matched_]) {
        if (++matched_ == kFromLength) {
          out->append(">From ");
          matched_ = -1;
        }
        last_ = c;
        continue;
      }
      out->append(kFromWord, static_cast<size_t>(matched_));
      matched_ = -1;
    }
    out->push_back(c);
    last_ = c;
    if (c == '\n') matched_ = 0;
  }
}

void MboxQuoter::finish(std::string *out) {
  if (matched_ > 0) out->append(kFromWord, static_cast<size_t>(matched_));
  if (!empty_ && last_ != '\n') out->push_back('\n');
  out->push_back('\n');
  matched_ = 0;
  empty_ = true;
  last_ = '\n';
}

int mboxDeliver(const MboxPlace &place, const MboxMessage &message, std::string *cause) {
  MboxLock lock;  // declared first: the dot-lock goes after the descriptor
  struct stat before;
  Fd fd(openMailbox(place, &lock, &before, cause));
  if (fd.get() < 0) return 1;
  std::string repair;
  if (boundaryRepair(fd.get(), before.st_size, &repair) != 0) {
    *cause = pathFailure(place.path);
    return 1;
  }
  if (appendMessage(fd.get(), place.path, message, repair, cause) == 0) {
    return 0;
  }
  // Take back what part of the message got in; still under the locks.
  if (::ftruncate(fd.get(), before.st_size) != 0 ||
      durableSyncFile(fd.get(), place.path.c_str()) != 0) {
    *cause += "; " + pathFailure(place.path);
  }
  return 1;
}
