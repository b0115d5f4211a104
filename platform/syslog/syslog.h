// platform/syslog/syslog.h — the system logger, behind a seam.
//
// The activity log reaches the system logger only through sysLogOpen and
// sysLogWrite. By default they call openlog(3) and syslog(priority, "%s",
// text). A test installs its own pair with sysLogSet to see the identity,
// options, facility and priority of every call; sysLogSet(nullptr, nullptr)
// restores the system's.
#ifndef BERTHD_PLATFORM_SYSLOG_H
#define BERTHD_PLATFORM_SYSLOG_H

using SysLogOpenFunc = void (*)(const char *ident, int options, int facility);
using SysLogWriteFunc = void (*)(int priority, const char *text);

void sysLogOpen(const char *ident, int options, int facility);
// The text is always passed as the argument of a "%s" format.
void sysLogWrite(int priority, const char *text);
void sysLogSet(SysLogOpenFunc open, SysLogWriteFunc write);

#endif
