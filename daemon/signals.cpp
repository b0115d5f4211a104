// daemon/signals.cpp — the signal handlers and the periodic tick.
//
// Owns queueCountdown and the table of which signal gets what, and writes
// tickTime (runtime/tick.h). The tick refreshes tickTime every 60 seconds and
// runs the queue at start-up and then every 31st tick.
//
// Every handler's work runs in the connection service's loop 0, between two
// callbacks: the queue run, the reaping of delivery agents and the session
// dump change or walk the job tables, the session registries and the node
// pool, and everything logs; the containers take no locks and the log does,
// so run inside a real handler they could cut into a callback halfway
// through a change of the same data, or wait for ever on a lock the
// interrupted code holds. The tick has every loop check its own sessions'
// limits of time, and the dump has every loop report its own sessions.
// Only a fault that the running instruction raised (an illegal instruction,
// a bus error, ...) cannot wait for the loop: the instruction would run
// again. The signals that can be such faults are the table's kFault rows;
// when one of them was sent with kill it goes to the loop like any other,
// and when an instruction raised it abortOnFault writes the line with
// async-signal-safe calls and aborts. SIGSEGV and SIGABRT keep the
// disposition they had.
//
// A stop (SIGTERM, SIGHUP) logs the same line as an abort but then ends the
// process by that signal with its default action: no core is written, and
// the process is gone at once, so a start right after a stop works.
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
#include "spool/pacing.h"

int queueCountdown = 0;

namespace {

const int kLastSignal = 34;
const int kTicksBetweenRuns = 30;  // a run, then 30 ticks, then the next run
constexpr size_t kAbortTextSize = 64;

enum HandlerKind {
  kLoop,       // called by the connection service from its loop
  kFault,      // from the loop when sent; abortOnFault when an instruction raised it
  kLeftAlone,  // disposition left as it was
  kDefault,    // the system's default disposition, whatever was inherited
};

struct SignalHandler {
  int signo;
  HandlerKind kind;
  ConnSignalFunc handler;
};

// The signals that do not get the default row's abortOnSignal from the loop.
const SignalHandler signalHandlers[] = {
    {SIGINT, kLoop, dumpAllConnData}, {SIGALRM, kLoop, timerTick},
    // The agents' ends are collected without the signal (spool/reaper.h);
    // an ignored SIGCHLD, inherited, would let the kernel discard them.
    {SIGCHLD, kDefault, nullptr},     {SIGTERM, kLoop, stopOnSignal},
    {SIGHUP, kLoop, stopOnSignal},    {SIGABRT, kLeftAlone, nullptr},
    {SIGSEGV, kLeftAlone, nullptr},   {SIGIO, kLeftAlone, nullptr},
    {SIGILL, kFault, abortOnSignal},  {SIGTRAP, kFault, abortOnSignal},
    {SIGBUS, kFault, abortOnSignal},  {SIGFPE, kFault, abortOnSignal},
    {SIGSYS, kFault, abortOnSignal},
};

const SignalHandler defaultHandler = {0, kLoop, abortOnSignal};

const SignalHandler &handlerFor(int signo) {
  for (const SignalHandler &entry : signalHandlers)
    if (entry.signo == signo) return entry;
  return defaultHandler;
}

void formatAbortText(char (&text)[kAbortTextSize], int signo) {
  formatBounded(text, sizeof text, "Aborting on signal %d.\n", signo);
}

// abortOnFault's texts, made before its handlers are installed: formatting
// is not async-signal-safe.
char faultTexts[kLastSignal + 1][kAbortTextSize];

void logAbort(int signo) {
  char text[kAbortTextSize];
  formatAbortText(text, signo);
  logMessage(text, LOG_BIT_ERRORS);
}

}  // namespace

void setSignalHandlers() {
  for (int signo = 1; signo <= kLastSignal; signo++) {
    const SignalHandler &entry = handlerFor(signo);
    // Results ignored: SIGKILL, SIGSTOP and the numbers the C library keeps
    // for itself are refused, and nothing else is expected to fail.
    if (entry.kind == kLoop) (void)connOnSignal(signo, entry.handler);
    if (entry.kind == kDefault) (void)signal(signo, SIG_DFL);  // cannot fail here
    if (entry.kind == kFault) {
      formatAbortText(faultTexts[signo], signo);
      (void)connOnFault(signo, entry.handler, abortOnFault);
    }
  }
  timerTick(0);
}

void timerTick(int) {
  tickTime = clockNow();
  // Armed before the queue run, so the next tick falls due 60 seconds after
  // this one began however long the run takes.
  (void)alarm(60);  // the time left of an earlier alarm means nothing here
  closeIdleSessionsOnEachLoop();
  pacingRun(tickTime);  // the retries due, and what waits for an agent
  int taken = queueCountdown--;
  if (taken == 0) {
    mailRunQueue();
    queueCountdown = kTicksBetweenRuns;
  }
}

void abortOnSignal(int signo) {
  logAbort(signo);
  abort();
}

void stopOnSignal(int signo) {
  logAbort(signo);
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  // Neither can fail for SIGTERM or SIGHUP; should the signal still come
  // back, the exit below ends the process as its default action would.
  (void)sigaction(signo, &action, nullptr);
  (void)pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  (void)raise(signo);  // ends the process; a failure falls through to the exit
  _exit(128 + signo);
}

void abortOnFault(int signo) {
  if (signo > 0 && signo <= kLastSignal) {
    logMessageInHandler(faultTexts[signo], LOG_BIT_ERRORS);
  }
  abort();
}
