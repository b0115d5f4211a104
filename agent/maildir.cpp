// agent/maildir.cpp — delivering a message into a Maildir directory.
//
// Every directory is opened relative to the one above it without following
// a symbolic link, and checked to be a directory of the mailbox's owner, so
// a link planted anywhere inside the Maildir cannot send the message
// elsewhere. The file in tmp/ is named from the data file's identity (its
// time, inode and device), which a retry of the same message sees again; the
// name in new/ is the time, a random part, the process id and the host's
// name, with the size for readers that use it.
#include "agent/maildir.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "containers/text.h"
#include "platform/files/durable.h"
#include "platform/files/files.h"

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
// Tries for a name in new/ that is not taken.
constexpr int kLinkAttempts = 5;

const char *const kSubdirs[] = {"tmp", "new", "cur"};

// Opens the directory `name` below `parent` (the path `path` names it),
// making it when `create` says so and it is missing: the descriptor, or -1
// with the cause. *made tells whether it was made here.
int openDirectory(int parent, const char *name, const std::string &path, uid_t owner,
                  bool create, bool *made, std::string *cause) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  *made = false;
  Fd fd(::openat(parent, name, flags));
  if (fd.get() < 0 && errno == ENOENT && create) {
    if (::mkdirat(parent, name, kDirMode) != 0 && errno != EEXIST) {
      *cause = pathFailure(path);
      return -1;
    }
    *made = true;
    fd.reset(::openat(parent, name, flags));
  }
  if (fd.get() < 0) {
    // A link gives ELOOP or ENOTDIR (O_DIRECTORY is judged first), so the
    // name itself tells which it is.
    struct stat named;
    if ((errno == ELOOP || errno == ENOTDIR) &&
        ::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) == 0) {
      *cause =
          path + (S_ISLNK(named.st_mode) ? ": a symbolic link" : ": not a directory");
    } else {
      *cause = pathFailure(path);
    }
    return -1;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    *cause = pathFailure(path);
    return -1;
  }
  if (st.st_uid != owner) {
    *cause =
        path + ": owned by another account (user id " + std::to_string(st.st_uid) + ")";
    return -1;
  }
  return fd.release();
}

// The open Maildir: its tmp/ and new/ (cur/ is made when missing, never
// written).
struct OpenMaildir {
  Fd tmp{-1};
  Fd fresh{-1};
};

int openMaildir(const MaildirPlace &place, OpenMaildir *open, std::string *cause) {
  const std::string parentPath = directoryOf(place.path.c_str());
  const std::string leaf = place.path.substr(place.path.rfind('/') + 1);
  Fd parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) {
    *cause = pathFailure(parentPath);
    return -1;
  }
  bool made = false;
  Fd top(openDirectory(parent.get(), leaf.c_str(), place.path, place.owner, place.create,
                       &made, cause));
  if (top.get() < 0) return -1;
  if (made && durableSyncDirectoryFd(parent.get(), parentPath.c_str()) != 0) {
    *cause = pathFailure(parentPath);
    return -1;
  }
  bool madeSub = false;
  for (const char *sub : kSubdirs) {
    bool subMade = false;
    Fd fd(openDirectory(top.get(), sub, place.path + "/" + sub, place.owner, true,
                        &subMade, cause));
    if (fd.get() < 0) return -1;
    madeSub = madeSub || subMade;
    if (strcmp(sub, "tmp") == 0) open->tmp.reset(fd.release());
    if (strcmp(sub, "new") == 0) open->fresh.reset(fd.release());
  }
  if (madeSub && durableSyncDirectoryFd(top.get(), place.path.c_str()) != 0) {
    *cause = pathFailure(place.path);
    return -1;
  }
  return 0;
}

std::string nodeName() {
  struct utsname host;
  if (::uname(&host) != 0) return "localhost";  // a name is needed for the form
  return maildirHostName(host.nodename);
}

// The name in tmp/: the same for every run over this data file.
int journalName(int dataFd, std::string *name) {
  struct stat st;
  if (::fstat(dataFd, &st) != 0) return -1;
  char text[128];
  formatBounded(text, sizeof text, "%lld.M%ldI%" PRIxMAX "V%" PRIxMAX ".",
                static_cast<long long>(st.st_mtim.tv_sec),
                static_cast<long>(st.st_mtim.tv_nsec / 1000),
                static_cast<uintmax_t>(st.st_ino), static_cast<uintmax_t>(st.st_dev));
  *name = text + nodeName();
  return 0;
}

// A fresh name for new/: time, a random part, the process id, the host.
std::string freshName(off_t size) {
  struct timeval now;
  (void)gettimeofday(&now, nullptr);  // cannot fail with a valid pointer
  uint64_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    random ^= static_cast<uint64_t>(now.tv_usec) << 20 ^ static_cast<uint64_t>(getpid());
  }
  char text[128];
  formatBounded(text, sizeof text, "%lld.M%ldP%ldR%016" PRIx64 ".",
                static_cast<long long>(now.tv_sec), static_cast<long>(now.tv_usec),
                static_cast<long>(getpid()), random);
  return text + nodeName() + ",S=" + std::to_string(size);
}

// Writes the message into the file open at fd and syncs it: its size, or
// -1 with the cause.
off_t writeMessage(int fd, const std::string &path, const MboxMessage &message,
                   const std::string &returnPath, std::string *cause) {
  off_t size = 0;
  auto shape = [](const char *text, size_t length, std::string *into) {
    into->append(text, length);
  };
  auto sink = [fd, &path, &size](const std::string &text, std::string *why) {
    if (writeAll(fd, text.data(), text.size()) != 0) {
      *why = pathFailure(path);
      return -1;
    }
    size += static_cast<off_t>(text.size());
    return 0;
  };
  if (streamMessage(message, "Return-Path: <" + returnPath + ">\n", shape, nullptr, sink,
                    cause) != 0) {
    return -1;
  }
  if (durableSyncFile(fd, path.c_str()) != 0) {
    *cause = pathFailure(path);
    return -1;
  }
  return size;
}

}  // namespace

std::string maildirHostName(const char *node) {
  std::string name;
  for (const char *c = node; *c != '\0'; c++) {
    if (*c == '/') {
      name += "\\057";
    } else if (*c == ':') {
      name += "\\072";
    } else {
      name.push_back(*c);
    }
  }
  return name;
}

MaildirResult maildirDeliver(const MaildirPlace &place, const MboxMessage &message,
                             const std::string &returnPath, std::string *journal,
                             std::string *cause) {
  OpenMaildir dirs;
  if (openMaildir(place, &dirs, cause) != 0) return MaildirResult::kFailed;
  std::string name;
  if (journalName(message.dataFd, &name) != 0) {
    *cause = pathFailure(message.dataName);
    return MaildirResult::kFailed;
  }
  const std::string tmpPath = place.path + "/tmp/" + name;
  struct stat left;
  if (::fstatat(dirs.tmp.get(), name.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(left.st_mode) && left.st_nlink >= 2) {
      *journal = tmpPath;  // linked by a run that ended before it could record it
      return MaildirResult::kHadIt;
    }
    // Written, perhaps in part, by a run that ended before its link.
    if (::unlinkat(dirs.tmp.get(), name.c_str(), 0) != 0) {
      *cause = pathFailure(tmpPath);
      return MaildirResult::kFailed;
    }
  } else if (errno != ENOENT) {
    *cause = pathFailure(tmpPath);
    return MaildirResult::kFailed;
  }
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  Fd file(::openat(dirs.tmp.get(), name.c_str(), flags, kFileMode));
  if (file.get() < 0) {
    *cause = pathFailure(tmpPath);
    return MaildirResult::kFailed;
  }
  off_t size = writeMessage(file.get(), tmpPath, message, returnPath, cause);
  if (size < 0) {
    (void)::unlinkat(dirs.tmp.get(), name.c_str(), 0);  // a retry writes it anew
    return MaildirResult::kFailed;
  }
  const std::string freshDir = place.path + "/new";
  for (int attempt = 0;; attempt++) {
    // The path goes through new/ again: only its owner, whose rights the
    // agent has now, could have changed it since it was checked.
    std::string fresh = freshDir + "/" + freshName(size);
    if (durableLink(file.get(), fresh.c_str()) == 0) break;
    if (errno != EEXIST || attempt + 1 == kLinkAttempts) {
      *cause = pathFailure(fresh);
      (void)::unlinkat(dirs.tmp.get(), name.c_str(), 0);  // not in new/: never seen
      return MaildirResult::kFailed;
    }
  }
  if (durableSyncDirectoryFd(dirs.fresh.get(), freshDir.c_str()) != 0) {
    // In new/ but perhaps not on disk: the name in tmp/ stays, so that a
    // retry finds it linked and does not deliver it a second time.
    *cause = pathFailure(freshDir);
    return MaildirResult::kFailed;
  }
  *journal = tmpPath;
  return MaildirResult::kDelivered;
}

void maildirForget(const std::string &journal) {
  (void)durableRemove(journal.c_str());  // see the header: a leftover is harmless
}
