// platform/clock/clock.h — the wall clock, behind a seam.
//
// Every reading of the current time in the program goes through clockNow().
// By default it is time(nullptr); a test replaces the function pointer with
// clockSet() and restores it with clockSet(nullptr).
#ifndef BERTHD_PLATFORM_CLOCK_H
#define BERTHD_PLATFORM_CLOCK_H

#include <ctime>

time_t clockNow();
void clockSet(time_t (*now)());

#endif
