// platform/files/durable.h — the one seam through which every step that
// makes something durable or visible passes: the sync of a file, the sync of
// a directory, a rename (replacing or exclusive), a new name for a file, and
// the removal of a queue file.
//
// Owns: durableHook. Each call loads the hook once (an atomic pointer, no
// lock, no allocation) and, when none is set, makes its system call. The
// spool's workers, the commit workers and the event loops call these from
// several threads at once; so may the hook be called.
#ifndef BERTHD_PLATFORM_FILES_DURABLE_H
#define BERTHD_PLATFORM_FILES_DURABLE_H

#include <atomic>

// The kinds of step, in the words a test's record uses.
enum class DurableStep : int {
  kSyncFile,         // fsync of a file: its data and its metadata
  kSyncData,         // fdatasync of a file: its data and its size
  kSyncDirectory,    // fsync of a directory: the names made or removed in it
  kRename,           // a rename that replaces what the new name holds
  kRenameExclusive,  // a rename that never replaces a file
  kLink,             // a second name for an open file, never replacing one
  kRemove,           // the removal of a name
};

// One step as the hook sees it. `fd` is the descriptor synced or linked (-1
// for a step by name); `path` its name where the caller knows it (nullptr
// otherwise); `to` the new name of a rename or a link.
struct DurableCall {
  DurableStep step;
  int fd;
  const char *path;
  const char *to;
};

// What the hook decides: make the system call; count the step as done
// without making it (a test that needs no real sync); or fail the step with
// the errno the hook set.
enum class DurableAnswer : int { kGo, kSkip, kFail };

// Test seam: when set, every step asks it first.
using DurableHook = DurableAnswer (*)(const DurableCall &call);
extern std::atomic<DurableHook> durableHook;

// Each returns 0, or -1 with errno set, as the system call it stands for.
int durableSyncFile(int fd, const char *path);
int durableSyncData(int fd, const char *path);
// Syncs the directory at `dir`, opened and closed here.
int durableSyncDirectory(const char *dir);
// Syncs the directory open at `fd` (`dir` its name, or nullptr).
int durableSyncDirectoryFd(int fd, const char *dir);
int durableRename(const char *from, const char *to);
// Fails with EEXIST when `to` exists; with EINVAL where the file system has
// no exclusive rename.
int durableRenameExclusive(const char *from, const char *to);
// Gives the open file at `fd` the name `to`, failing with EEXIST when it is
// taken: at once where the process may, else through its descriptor
// directory.
int durableLink(int fd, const char *to);
int durableRemove(const char *path);

#endif
