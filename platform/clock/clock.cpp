// platform/clock/clock.cpp — the clock seam: time(nullptr) unless a test
// installed another function.
#include "platform/clock/clock.h"

namespace {
time_t systemNow() { return time(nullptr); }
time_t (*currentNow)() = systemNow;
}  // namespace

time_t clockNow() { return currentNow(); }

void clockSet(time_t (*now)()) { currentNow = now ? now : systemNow; }
