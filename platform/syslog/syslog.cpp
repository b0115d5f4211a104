// platform/syslog/syslog.cpp — the system-logger seam: openlog(3) and
// syslog(3) unless a test installed its own pair.
#include "platform/syslog/syslog.h"

#include <syslog.h>

namespace {
void systemOpen(const char *ident, int options, int facility) {
  openlog(ident, options, facility);
}
void systemWrite(int priority, const char *text) {
  syslog(priority, "%s", text);
}
SysLogOpenFunc currentOpen = systemOpen;
SysLogWriteFunc currentWrite = systemWrite;
}  // namespace

void sysLogOpen(const char *ident, int options, int facility) {
  currentOpen(ident, options, facility);
}

void sysLogWrite(int priority, const char *text) { currentWrite(priority, text); }

void sysLogSet(SysLogOpenFunc open, SysLogWriteFunc write) {
  currentOpen = open ? open : systemOpen;
  currentWrite = write ? write : systemWrite;
}
