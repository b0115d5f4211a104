// runtime/tick.cpp — storage of the tick time.
#include "runtime/tick.h"

std::atomic<time_t> tickTime{0};
