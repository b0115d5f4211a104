// platform/files/files.h — the descriptor and file calls that the queue's
// and the mailboxes' writers share: a self-closing descriptor, a complete
// write, and syncing the directory that holds a name just created or renamed
// (through the durable seam of platform/files/durable.h).
#ifndef BERTHD_PLATFORM_FILES_H
#define BERTHD_PLATFORM_FILES_H

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/files/durable.h"

// A descriptor that closes itself; for files that live inside one call.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Writes all of text, going on after short writes and interruptions:
// 0, or -1 with errno set.
inline int writeAll(int fd, const char *text, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    text += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

// "<path>: <the text of errno>", the way a failed call on a file is told.
inline std::string pathFailure(const std::string &path) {
  return path + ": " + strerror(errno);
}

// The directory part of a path: "." for a bare name.
inline std::string directoryOf(const char *path) {
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, slash - path);
}

// Syncs a directory, so that a name created or renamed in it is on disk:
// 0, or -1 with errno set.
inline int syncDirectory(const std::string &dir) {
  return durableSyncDirectory(dir.c_str());
}

#endif
