// spool/durable.cpp — flush-and-sync of spool streams and of spool
// directories (see spool/durable.h).
#include "spool/durable.h"

#include <fcntl.h>
#include <unistd.h>

int syncStream(FILE *stream) {
  if (stream == nullptr) return -1;
  if (fflush(stream) != 0 || ferror(stream)) return -1;
  if (fsync(fileno(stream)) != 0) return -1;
  return 0;
}

int syncAndClose(FILE *stream) {
  if (stream == nullptr) return -1;
  int result = syncStream(stream);
  if (fclose(stream) != 0) result = -1;
  return result;
}

int syncDirectory(const char *path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = fsync(fd) == 0 ? 0 : -1;
  // Nothing was written through this descriptor; its close cannot lose data.
  (void)close(fd);
  return result;
}
