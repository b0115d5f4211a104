// spool/pacing.h — when delivery agents start: at most MAX_AGENTS at once,
// the rest waiting in order, and when a deferred message is tried again.
//
// Owns the count of agents, the two lines of messages waiting for one (new
// messages first, then the queue's retries, each in order) and the retry
// record of every deferred message. Everything here runs on the main loop,
// as the job tables' code does (spool/delivery.h).
//
// A message whose agent ended with a temporary failure is tried again
// RETRY_SCHEDULE minutes later, then after twice, four, eight and sixteen
// times that (0: only at the queue runs); after the fifth retry only the
// queue runs try it. An agent that reports a deferral for lack of space
// (kAgentExitNoSpace) marks its message: once any delivery succeeds again,
// every message so marked is tried at once.
#ifndef BERTHD_SPOOL_PACING_H
#define BERTHD_SPOOL_PACING_H

#include <ctime>
#include <string>

#include "queue/agent.h"

// How many retries the schedule makes before leaving a message to the
// queue runs.
inline constexpr int kScheduledRetries = 5;

enum class StartLine {
  kNew,    // a message just queued
  kRetry,  // a queue run's or the schedule's retry
};

// The cap in force: MAX_AGENTS, 4 per core when it is below 0; 0 no cap.
int pacingCap();

// Whether an agent may start now; if not, `controlPath` waits in its line
// (once) and starts when an agent ends.
bool pacingMayStart(const std::string &controlPath, StartLine line);

// A job was recorded / released (its agent's end collected, or the job
// given up): counts, records the outcome and asks the main loop to start
// what may start now. `exited` and `status` as the job has them.
void pacingStarted();
void pacingEnded(const std::string &controlPath, bool exited, int status, time_t now);

// Starts the waiting messages while there is room, and the retries that
// are due at `now`. Called by the tick and after every end.
void pacingRun(time_t now);

// What pacing holds, for tests and the session dump.
int pacingRunning();
size_t pacingWaiting();
// The retry record of a message: the retries scheduled so far (0: none
// recorded) and when the next is due (0: none, or at once).
struct PacingRetry {
  int attempts = 0;
  time_t due = 0;
  bool noSpace = false;
};
PacingRetry pacingRetryOf(const std::string &controlPath);

// Forgets everything (tests).
void pacingReset();

#endif
