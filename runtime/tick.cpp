// runtime/tick.cpp — storage of the tick time.
#include "runtime/tick.h"

time_t tickTime = 0;
