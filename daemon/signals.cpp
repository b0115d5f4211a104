// daemon/signals.cpp — the signal handlers and the periodic tick.
//
// Owns queueCountdown, and writes tickTime (runtime/tick.h). The tick
// refreshes tickTime every 60 seconds and runs the queue at start-up and then every 31st tick.
//
// Why most signal work is deferred: the queue run, the reaping of delivery
// agents and the session dump change or walk the job tables, the session
// registry and the node pool, and they log; none of these takes locks. Run
// inside a real handler they could cut into a main-loop callback halfway
// through a change of the same data. So those signals, and the asynchronous
// fatal ones (whose log line must not cut into another), are handed to the
// connection service, which calls the handler from its loop between two
// callbacks. Only the faults raised by the instruction that is running cannot
// wait for the loop; they get abortOnSignal as a real handler.
#include "daemon/signals.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "containers/text.h"
#include "log/log.h"
#include "platform/clock/clock.h"
#include "platform/conn/conn.h"
#include "session/session.h"
#include "spool/delivery.h"

int queueCountdown = 0;

namespace {

const int kLastSignal = 34;
const int kTicksBetweenRuns = 30;  // a run, then 30 ticks, then the next run

enum HandlerKind {
  kDeferred,   // called by the connection service from its loop
  kImmediate,  // a real handler: the fault cannot wait for the loop
  kLeftAlone,  // disposition left as it was
};

struct SignalHandler {
  int signo;
  HandlerKind kind;
  ConnSignalFunc handler;
};

// The signals that do not get the deferred abortOnSignal.
const SignalHandler signalHandlers[] = {
    {SIGINT, kDeferred, dumpAllConnData},
    {SIGALRM, kDeferred, timerTick},
    {SIGCHLD, kDeferred, reapChildren},
    {SIGABRT, kLeftAlone, nullptr},
    {SIGSEGV, kLeftAlone, nullptr},
    {SIGIO, kLeftAlone, nullptr},
    {SIGILL, kImmediate, abortOnSignal},
    {SIGTRAP, kImmediate, abortOnSignal},
    {SIGBUS, kImmediate, abortOnSignal},
    {SIGFPE, kImmediate, abortOnSignal},
    {SIGSYS, kImmediate, abortOnSignal},
    {SIGXCPU, kImmediate, abortOnSignal},
    {SIGXFSZ, kImmediate, abortOnSignal},
};

const SignalHandler defaultHandler = {0, kDeferred, abortOnSignal};

const SignalHandler &handlerFor(int signo) {
  for (const SignalHandler &entry : signalHandlers)
    if (entry.signo == signo) return entry;
  return defaultHandler;
}

// Installs a handler that stays in place after each delivery and holds its
// own signal (and only that one) while it runs.
void installImmediate(int signo, ConnSignalFunc handler) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  (void)sigaction(signo, &action, nullptr);  // ignored, like every installation
}

}  // namespace

void setSignalHandlers() {
  for (int signo = 1; signo <= kLastSignal; signo++) {
    const SignalHandler &entry = handlerFor(signo);
    // Results ignored: SIGKILL, SIGSTOP and the numbers the C library keeps
    // for itself are refused, and nothing else is expected to fail.
    if (entry.kind == kDeferred) (void)connOnSignal(signo, entry.handler);
    if (entry.kind == kImmediate) installImmediate(signo, entry.handler);
  }
  timerTick(0);
}

void timerTick(int) {
  tickTime = clockNow();
  // Armed before the queue run, so the next tick falls due 60 seconds after
  // this one began however long the run takes.
  (void)alarm(60);  // the time left of an earlier alarm means nothing here
  closeIdleSessions(tickTime);
  int taken = queueCountdown--;
  if (taken == 0) {
    mailRunQueue();
    queueCountdown = kTicksBetweenRuns;
  }
}

void abortOnSignal(int signo) {
  char text[64];
  formatBounded(text, sizeof text, "Aborting on signal %d.\n", signo);
  logMessage(text, LOG_BIT_ERRORS);
  abort();
}
