// platform/files/durable.cpp — the steps that make something durable or
// visible, each asking the test hook first (see platform/files/durable.h).
#include "platform/files/durable.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

// Runs each durability step as one system call, unless the installed hook answers for it. The
// public functions share one shape: proceed() either lets the call through or supplies the result
// to return in its place. The directory sync by name opens a descriptor and hands over to the one
// by descriptor, so the hook is asked once.
std::atomic<DurableHook> durableHook{nullptr};

namespace {

// Asks the hook, if one is set: true when the system call is to be made;
// otherwise *result holds the step's result.
bool proceed(DurableStep step, int fd, const char *path, const char *to, int *result) {
  // Loaded once into a local, so the null test and the call below use the same pointer even if
  // another thread changes the hook between them.
  DurableHook hook = durableHook.load(std::memory_order_acquire);
  if (hook == nullptr) return true;
  switch (hook(DurableCall{step, fd, path, to})) {
    case DurableAnswer::kGo:
      return true;
    case DurableAnswer::kSkip:
      *result = 0;
      return false;
    case DurableAnswer::kFail:
      if (errno == 0) errno = EIO;
      *result = -1;
      return false;
  }
  return true;
}

}  // namespace

int durableSyncFile(int fd, const char *path) {
  int result = 0;
  if (!proceed(DurableStep::kSyncFile, fd, path, nullptr, &result)) return result;
  return ::fsync(fd);
}

int durableSyncData(int fd, const char *path) {
  int result = 0;
  if (!proceed(DurableStep::kSyncData, fd, path, nullptr, &result)) return result;
  return ::fdatasync(fd);
}

int durableSyncDirectoryFd(int fd, const char *dir) {
  int result = 0;
  if (!proceed(DurableStep::kSyncDirectory, fd, dir, nullptr, &result)) return result;
  return ::fsync(fd);
}

int durableSyncDirectory(const char *dir) {
  // Opened before the hook is asked, so a missing directory fails even when the hook would skip
  // the sync.
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = durableSyncDirectoryFd(fd, dir);
  // close() may overwrite errno, which must still tell why the sync failed.
  int error = errno;
  (void)::close(fd);  // read only: nothing to lose
  errno = error;
  return result;
}

int durableRename(const char *from, const char *to) {
  int result = 0;
  if (!proceed(DurableStep::kRename, -1, from, to, &result)) return result;
  return ::rename(from, to);
}

int durableRenameExclusive(const char *from, const char *to) {
  int result = 0;
  if (!proceed(DurableStep::kRenameExclusive, -1, from, to, &result)) return result;
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int durableLink(int fd, const char *to) {
  int result = 0;
  if (!proceed(DurableStep::kLink, fd, nullptr, to, &result)) return result;
  if (::linkat(fd, "", AT_FDCWD, to, AT_EMPTY_PATH) == 0) return 0;
  // A taken name is final; any other failure gets a second try through /proc.
  if (errno == EEXIST) return -1;
  // The prefix takes 14 characters, an int at most 11 and the terminator 1: 26 of 32.
  char proc[32];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  // Without AT_SYMLINK_FOLLOW the link would be made to the /proc symlink itself, not to the open
  // file.
  return ::linkat(AT_FDCWD, proc, AT_FDCWD, to, AT_SYMLINK_FOLLOW);
}

int durableRemove(const char *path) {
  int result = 0;
  if (!proceed(DurableStep::kRemove, -1, path, nullptr, &result)) return result;
  return ::unlink(path);
}
