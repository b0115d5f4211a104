// agent/mbox.cpp — appending a message to an mbox mailbox.
//
// A delivery opens the mailbox without following a symbolic link (creating
// it with mode 0600 when missing), takes a write lock on the whole file with
// fcntl and flock, makes sure the locked file is still the one under the
// name (a mail reader may have replaced it while we waited), and appends the
// From line, the quoted text and a blank line. The delivery counts only once
// the file is synced; any failure on the way cuts the file back to the
// length it had when the lock was taken.
#include "agent/mbox.h"

#include "platform/files/files.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kFromWord[] = "From ";
constexpr int kFromLength = 5;

// How often the open-lock-check cycle is tried when the mailbox keeps being
// replaced under its name.
constexpr int kOpenAttempts = 5;

bool plainNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' ||
         c == '+';
}

std::string withoutBrackets(const std::string &address) {
  size_t start = !address.empty() && address.front() == '<' ? 1 : 0;
  size_t end = address.size();
  if (end > start && address[end - 1] == '>') end--;
  return address.substr(start, end - start);
}

int lockWhole(int fd) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
  while (::fcntl(fd, F_SETLKW, &lock) != 0) {
    if (errno != EINTR) return -1;
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

// Opens, locks and checks the mailbox; the descriptor, or -1 after writing
// the cause on standard error. O_NONBLOCK keeps a FIFO planted under the
// name from hanging the open; anything but a regular file is refused.
int openMailbox(const char *mailbox) {
  const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (int attempt = 0; attempt < kOpenAttempts; attempt++) {
    bool created = false;
    Fd fd(::open(mailbox, flags));
    if (fd.get() < 0 && errno == ENOENT) {
      fd.reset(::open(mailbox, flags | O_CREAT | O_EXCL, 0600));
      created = fd.get() >= 0;
      if (fd.get() < 0 && errno == EEXIST) continue;  // made meanwhile
    }
    if (fd.get() < 0) {
      perror(mailbox);
      return -1;
    }
    struct stat opened;
    if (::fstat(fd.get(), &opened) != 0) {
      perror(mailbox);
      return -1;
    }
    if (!S_ISREG(opened.st_mode)) {
      fprintf(stderr, "%s: not a regular file\n", mailbox);
      return -1;
    }
    if (::fcntl(fd.get(), F_SETFL, O_APPEND) != 0 || lockWhole(fd.get()) != 0) {
      perror(mailbox);
      return -1;
    }
    struct stat named;
    if (::lstat(mailbox, &named) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino) {
      continue;  // renamed or removed while we waited for the lock
    }
    if (created && syncDirectory(directoryOf(mailbox)) != 0) {
      perror(mailbox);
      return -1;
    }
    return fd.release();
  }
  fprintf(stderr, "%s: replaced while being opened\n", mailbox);
  return -1;
}

// Writes the message itself; 0, or -1 after writing the cause.
int appendMessage(int fd, const char *mailbox, const std::string &sender,
                  int dataFd, const char *dataName, time_t when) {
  std::string out = "From " + sender + " " + mboxDate(when) + "\n";
  if (::lseek(dataFd, 0, SEEK_SET) != 0) {
    perror(dataName);
    return -1;
  }
  MboxQuoter quoter;
  std::string chunk(kMboxReadChunk, '\0');
  for (;;) {
    ssize_t n = ::read(dataFd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      perror(dataName);
      return -1;
    }
    if (n == 0) break;
    quoter.feed(chunk.data(), static_cast<size_t>(n), &out);
    if (out.size() >= kMboxReadChunk) {
      if (writeAll(fd, out.data(), out.size()) != 0) {
        perror(mailbox);
        return -1;
      }
      out.clear();
    }
  }
  quoter.finish(&out);
  if (writeAll(fd, out.data(), out.size()) != 0 || ::fsync(fd) != 0) {
    perror(mailbox);
    return -1;
  }
  return 0;
}

}  // namespace

std::string localPart(const std::string &address) {
  std::string local = withoutBrackets(address);
  return local.substr(0, local.find('@'));
}

bool localPartDeliverable(const std::string &local) {
  if (local.empty() || local.front() == '.' || local.size() > 255) {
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

int mboxDeliver(const char *mailbox, const std::string &sender, int dataFd,
                const char *dataName, time_t when) {
  Fd fd(openMailbox(mailbox));
  if (fd.get() < 0) return 1;
  struct stat before;
  if (::fstat(fd.get(), &before) != 0) {
    perror(mailbox);
    return 1;
  }
  if (appendMessage(fd.get(), mailbox, sender, dataFd, dataName, when) == 0) {
    return 0;
  }
  // Take back what part of the message got in; still under the lock.
  if (::ftruncate(fd.get(), before.st_size) != 0 || ::fsync(fd.get()) != 0) {
    perror(mailbox);
  }
  return 1;
}
