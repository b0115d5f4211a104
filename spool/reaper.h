// spool/reaper.h — collecting the ends of the delivery agents without a
// signal.
//
// Each agent, once started, is watched through a pidfd by one thread of its
// own, which sleeps in epoll_wait for as long as the daemon runs. When an
// agent has ended, the thread hands it to loop 0, which collects its status
// (waitpid on that pid only) and closes the pidfd. Until then the ended agent
// stays a zombie, so its pid can belong to no other process while loop 0
// may still signal it. No SIGCHLD is caught and no child of another part of
// the process is collected.
#ifndef BERTHD_SPOOL_REAPER_H
#define BERTHD_SPOOL_REAPER_H

#include <sys/types.h>

using AgentEndedFunc = void (*)(pid_t pid, int status);

// Any thread, right after the agent `pid` was started: true when its end
// will come to loop 0 as ended(pid, status); false when it cannot be watched
// (no pidfd: an old kernel, or no descriptor left), and the caller collects
// the end itself.
bool reaperWatch(pid_t pid, AgentEndedFunc ended);

#endif
