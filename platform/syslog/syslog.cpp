// platform/syslog/syslog.cpp — the system-logger seam: openlog(3), syslog(3)
// and a probe of the logger's socket, unless a test installed its own.
#include "platform/syslog/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Where the C library's syslog(3) sends its lines.
const char kLoggerSocket[] = _PATH_LOG;

void systemOpen(const char *ident, int options, int facility) {
  openlog(ident, options, facility);
}

void systemWrite(int priority, const char *text) { syslog(priority, "%s", text); }

bool systemReachable() {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: leave it to syslog(3)
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  static_assert(sizeof kLoggerSocket <= sizeof address.sun_path);
  memcpy(address.sun_path, kLoggerSocket, sizeof kLoggerSocket);
  bool reached = connect(fd, reinterpret_cast<struct sockaddr *>(&address),
                         sizeof address) == 0 ||
                 errno == EPROTOTYPE;  // a stream socket: syslog(3) connects to it
  (void)close(fd);                     // a probe's socket: nothing was sent through it
  return reached;
}

bool alwaysReachable() { return true; }

SysLogOpenFunc currentOpen = systemOpen;
SysLogWriteFunc currentWrite = systemWrite;
SysLogProbeFunc currentProbe = systemReachable;

}  // namespace

void sysLogOpen(const char *ident, int options, int facility) {
  currentOpen(ident, options, facility);
}

void sysLogWrite(int priority, const char *text) { currentWrite(priority, text); }

bool sysLogReachable() { return currentProbe(); }

void sysLogSet(SysLogOpenFunc open, SysLogWriteFunc write, SysLogProbeFunc probe) {
  bool system = open == nullptr && write == nullptr && probe == nullptr;
  currentOpen = open ? open : systemOpen;
  currentWrite = write ? write : systemWrite;
  currentProbe = probe ? probe : system ? systemReachable : alwaysReachable;
}
