// queue/trust.cpp — the rule for the spool files the daemon's programs use
// (see queue/trust.h).
#include "queue/trust.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Holds a file's status to one rule: regular, owned by `owner`, exactly one link. The first test
// that fails supplies the reason. The path variant judges what lstat reports, while spoolOpenData
// opens first and judges the descriptor, so the file checked is the file read.
const char *spoolFileDistrust(const struct stat &st, uid_t owner, std::string *why) {
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
  } else if (st.st_uid != owner) {
    *why = "owned by another user (user id " + std::to_string(st.st_uid) + ")";
  } else if (st.st_nlink != 1) {
    *why = "more than one link";
  } else {
    return nullptr;
  }
  // The result points into *why, so it lasts only while the caller keeps that string unchanged.
  return why->c_str();
}

const char *spoolPathDistrust(const std::string &path, uid_t owner, std::string *why) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return nullptr;
  return spoolFileDistrust(st, owner, why);
}

int spoolOpenData(const std::string &path, uid_t owner, std::string *why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // Other open failures leave *why as it came, so it must be empty on entry for the caller to tell
  // a refusal from an error.
  if (fd < 0 && errno == ELOOP) *why = "a symbolic link";
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || spoolFileDistrust(st, owner, why) == nullptr) return fd;
  (void)::close(fd);  // opened for reading only
  return -1;
}

std::string spoolFileRefusal(const std::string &path, const std::string &why) {
  return "refused " + path + ": " + why;
}
