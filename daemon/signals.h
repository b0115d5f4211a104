// daemon/signals.h — signal handlers and the periodic tick.
#ifndef BERTHD_DAEMON_SIGNALS_H
#define BERTHD_DAEMON_SIGNALS_H

#include "runtime/tick.h"

extern int queueCountdown;   // ticks still to pass before the next queue run

void setSignalHandlers();
void timerTick(int signo);
[[noreturn]] void abortOnSignal(int signo);

#endif
