// runtime/tick.h — the clock as read at the last periodic tick.
//
// Written only by the daemon's tick on loop 0 (every 60 seconds, and once at
// start-up before the first connection); read by the session layer of every
// event loop, which computes its timeouts from it. 0 before the first tick.
// Atomic, as loops read it while the tick writes it.
#ifndef BERTHD_RUNTIME_TICK_H
#define BERTHD_RUNTIME_TICK_H

#include <atomic>
#include <ctime>

extern std::atomic<time_t> tickTime;

#endif
