// daemon/signals.h — signal handlers and the periodic tick.
#ifndef BERTHD_DAEMON_SIGNALS_H
#define BERTHD_DAEMON_SIGNALS_H

#include <ctime>

extern time_t tickTime;      // the clock at the last tick; 0 before the first
extern int queueCountdown;   // ticks still to pass before the next queue run

void setSignalHandlers();
void timerTick(int signo);
[[noreturn]] void abortOnSignal(int signo);

#endif
