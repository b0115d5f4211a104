// runtime/tick.h — the clock as read at the last periodic tick.
//
// Written only by the daemon's tick (every 60 seconds, and once at start-up
// before the first connection); read by the session layer, which computes
// its timeouts from it. 0 before the first tick. A single word written whole.
#ifndef BERTHD_RUNTIME_TICK_H
#define BERTHD_RUNTIME_TICK_H

#include <ctime>

extern time_t tickTime;

#endif
