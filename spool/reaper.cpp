// spool/reaper.cpp — the watch on the delivery agents' ends (see
// spool/reaper.h).
//
// Owns the watcher's epoll instance and thread, made at the first watch and
// kept for the life of the process, and each watch record until loop 0 has
// collected its agent. A watch is armed once (EPOLLONESHOT): the pidfd turns
// readable when the agent ends, and closing it on loop 0 takes it out of the
// instance.
#include "spool/reaper.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "platform/conn/conn.h"

namespace {

struct Watch {
  pid_t pid;
  int pidfd;
  AgentEndedFunc ended;
};

// Ends handed over at a time.
constexpr int kEvents = 32;

int watcher = -1;  // the epoll instance; -1 when none could be made

// The watches not collected yet, under their lock. The lock is held while a
// watch is made and taken by the watcher before it hands an end over, so
// that the record's making is ordered before its use for every checker of
// the threads, not only through the kernel's epoll; the set keeps every
// record reachable from the process while only the kernel holds it.
struct Watches {
  std::mutex lock;
  std::unordered_set<Watch *> live;
};

Watches &watches() {
  static Watches *all = new Watches;  // the watcher uses it to the end
  return *all;
}

// On loop 0: the agent has ended; its status is collected here.
void collect(void *arg) {
  Watch *watch = static_cast<Watch *>(arg);
  int status = 0;
  pid_t got;
  do {
    got = waitpid(watch->pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  (void)close(watch->pidfd);  // read only: nothing to lose
  {
    std::lock_guard<std::mutex> hold(watches().lock);
    watches().live.erase(watch);
  }
  // Another part of the process may have collected it (a test that waits for
  // its own children): then there is no status to tell.
  if (got == watch->pid) watch->ended(watch->pid, status);
  delete watch;
}

void watch() {
  epoll_event events[kEvents];
  for (;;) {
    int n = epoll_wait(watcher, events, kEvents, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // the instance is gone: nothing more can be watched
    { std::lock_guard<std::mutex> ordered(watches().lock); }
    for (int i = 0; i < n; ++i) connPostTo(0, collect, events[i].data.ptr);
  }
}

// Makes the instance and starts the thread with every signal blocked, so
// that the daemon's signals go to its loops.
void start() {
  watcher = epoll_create1(EPOLL_CLOEXEC);
  if (watcher < 0) return;
  sigset_t all, saved;
  sigfillset(&all);
  (void)pthread_sigmask(SIG_SETMASK, &all, &saved);  // cannot fail with SIG_SETMASK
  try {
    std::thread(watch).detach();
  } catch (const std::system_error &) {
    (void)close(watcher);  // nothing was watched through it
    watcher = -1;
  }
  (void)pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace

bool reaperWatch(pid_t pid, AgentEndedFunc ended) {
  static std::once_flag started;
  std::call_once(started, start);
  if (watcher < 0) return false;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  std::lock_guard<std::mutex> hold(watches().lock);
  auto *record = new Watch{pid, pidfd, ended};
  epoll_event event = {};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.ptr = record;
  if (epoll_ctl(watcher, EPOLL_CTL_ADD, pidfd, &event) != 0) {
    (void)close(pidfd);
    delete record;
    return false;
  }
  watches().live.insert(record);
  return true;
}
