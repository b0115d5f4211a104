// platform/syslog/syslog.h — the system logger, behind a seam.
//
// The activity log reaches the system logger only through sysLogOpen,
// sysLogWrite and sysLogReachable. By default they call openlog(3),
// syslog(priority, "%s", text) and a probe of the logger's socket. A test
// installs its own functions with sysLogSet to see the identity, options,
// facility and priority of every call; sysLogSet(nullptr, nullptr) restores
// the system's.
#ifndef BERTHD_PLATFORM_SYSLOG_H
#define BERTHD_PLATFORM_SYSLOG_H

using SysLogOpenFunc = void (*)(const char *ident, int options, int facility);
using SysLogWriteFunc = void (*)(int priority, const char *text);
using SysLogProbeFunc = bool (*)();

void sysLogOpen(const char *ident, int options, int facility);
// The text is always passed as the argument of a "%s" format.
void sysLogWrite(int priority, const char *text);
// True when a line given to sysLogWrite now can reach a logger. The system's
// probe connects a datagram socket to the logger's socket and closes it: a
// socket that is missing, or that nobody listens on, is unreachable. It is
// one system call's worth of work, so the caller decides how often to ask.
bool sysLogReachable();
// Installs the three functions. Open and write without a probe are taken as
// always reachable; all null restores the system's functions.
void sysLogSet(SysLogOpenFunc open, SysLogWriteFunc write,
               SysLogProbeFunc probe = nullptr);

#endif
