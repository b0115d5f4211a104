// daemon/signals.h — signal handlers and the periodic tick.
#ifndef BERTHD_DAEMON_SIGNALS_H
#define BERTHD_DAEMON_SIGNALS_H

#include "runtime/tick.h"

extern int queueCountdown;  // ticks still to pass before the next queue run

void setSignalHandlers();
void timerTick(int signo);
// Logs "Aborting on signal N." and aborts (the process ends by SIGABRT).
[[noreturn]] void abortOnSignal(int signo);
// Logs the same line and ends the process by signo itself, with its default
// action: a stop asked for (SIGTERM, SIGHUP) is no crash and leaves no core.
[[noreturn]] void stopOnSignal(int signo);
// abortOnSignal for a fault, called inside the signal handler: the line goes
// to the open log files with async-signal-safe calls only. Its text is made
// by setSignalHandlers.
[[noreturn]] void abortOnFault(int signo);

#endif
