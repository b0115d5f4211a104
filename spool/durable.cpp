// spool/durable.cpp — flushing spool streams and syncing spool files and
// spool directories (see spool/durable.h).
//
// A batch is synced through the kernel's asynchronous I/O interface: all its
// syncs are submitted at once and run side by side in the kernel, so that
// one flush of the disk serves many of them, while the calling thread only
// waits. Where that interface is missing or refuses a descriptor, the rest of
// the batch is synced one item after the other.
#include "spool/durable.h"

#include "platform/files/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if defined(__linux__)
#include <linux/aio_abi.h>
#include <sys/syscall.h>
#define BERTHD_HAVE_KERNEL_AIO 1
#endif

namespace {

int errorOf(int result) { return result == 0 ? 0 : (errno != 0 ? errno : EIO); }

// A file needs its data and its size to be read back; a directory's entries
// count as its metadata on some file systems, so it gets a full sync.
int syncOne(const SyncItem &item) {
  errno = 0;
  return errorOf(item.directory ? durableSyncDirectoryFd(item.fd, nullptr)
                                : durableSyncData(item.fd, nullptr));
}

#if BERTHD_HAVE_KERNEL_AIO

// Syncs submitted to the kernel at a time; also the size of the context.
constexpr size_t kChunk = 64;

// Each thread has its own context, set up on first use; 0 when the kernel
// refuses one (the thread then syncs one item after the other).
thread_local aio_context_t threadContext = 0;
thread_local bool contextTried = false;

aio_context_t context() {
  if (!contextTried) {
    contextTried = true;
    aio_context_t made = 0;
    if (syscall(SYS_io_setup, kChunk, &made) == 0) threadContext = made;
  }
  return threadContext;
}

// A context that failed while syncs were in flight cannot be trusted for the
// next batch: destroying it waits for them. The thread then goes on without.
void abandonContext() {
  (void)syscall(SYS_io_destroy, threadContext);  // nothing better to do if it fails
  threadContext = 0;
}

// Submits the syncs of up to kChunk items together and waits for them.
// Returns how many were submitted (their errors are filled in); the items
// after those are left to the caller.
size_t syncTogether(SyncItem *items, size_t count) {
  aio_context_t ctx = context();
  if (ctx == 0) return 0;
  struct iocb blocks[kChunk];
  struct iocb *pointers[kChunk];
  for (size_t i = 0; i < count; ++i) {
    memset(&blocks[i], 0, sizeof blocks[i]);
    blocks[i].aio_fildes = static_cast<__u32>(items[i].fd);
    blocks[i].aio_lio_opcode = items[i].directory ? IOCB_CMD_FSYNC : IOCB_CMD_FDSYNC;
    blocks[i].aio_data = i;
    pointers[i] = &blocks[i];
  }
  size_t submitted = 0;
  while (submitted < count) {
    long taken = syscall(SYS_io_submit, ctx, static_cast<long>(count - submitted),
                         pointers + submitted);
    if (taken < 0 && errno == EINTR) continue;
    if (taken <= 0) break;  // refused (an fs without asynchronous sync): the rest by hand
    submitted += static_cast<size_t>(taken);
  }
  struct io_event events[kChunk];
  size_t reaped = 0;
  while (reaped < submitted) {
    long got = syscall(SYS_io_getevents, ctx, 1L, static_cast<long>(submitted - reaped),
                       events, nullptr);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Results lost: whatever has not been heard of counts as failed.
      int error = got < 0 ? errno : EIO;
      for (size_t i = 0; i < submitted; ++i)
        if (items[i].error == -1) items[i].error = error;
      abandonContext();
      return submitted;
    }
    for (long e = 0; e < got; ++e) {
      size_t index = static_cast<size_t>(events[e].data);
      if (index < submitted)
        items[index].error = events[e].res == 0 ? 0 : static_cast<int>(-events[e].res);
    }
    reaped += static_cast<size_t>(got);
  }
  return submitted;
}

#endif

}  // namespace

int flushStream(FILE *stream) {
  if (stream == nullptr) return -1;
  if (fflush(stream) != 0 || ferror(stream)) return -1;
  return 0;
}

int writeAt(int fd, const char *text, size_t length, off_t offset) {
  while (length > 0) {
    ssize_t n = pwrite(fd, text, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {  // no room and no error: say so rather than spin
      errno = ENOSPC;
      return -1;
    }
    text += n;
    length -= static_cast<size_t>(n);
    offset += n;
  }
  return 0;
}

int openDirectory(const char *path) {
  return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void syncBatch(SyncItem *items, size_t count) {
  for (size_t i = 0; i < count; ++i) items[i].error = -1;  // not heard of yet
  if (durableHook.load(std::memory_order_acquire) != nullptr) {
    for (size_t i = 0; i < count; ++i) items[i].error = syncOne(items[i]);
    return;
  }
  for (size_t done = 0; done < count;) {
    size_t chunk = count - done;
    size_t together = 0;
#if BERTHD_HAVE_KERNEL_AIO
    if (chunk > kChunk) chunk = kChunk;
    together = syncTogether(items + done, chunk);
#endif
    for (size_t i = together; i < chunk; ++i)
      items[done + i].error = syncOne(items[done + i]);
    done += chunk;
  }
}
