// spool/pacing.cpp — the cap on running agents, the lines of messages that
// wait for one, and the retry schedule of deferred messages (see
// spool/pacing.h).
//
// The lines hold control paths, each once; a path leaves its line when its
// start is asked for, which may still find the message busy (an agent of
// the operator's, a removal) or gone, and then simply drops it: the next
// queue run finds whatever is left. The retry records are keyed by control
// path and dropped when the message is delivered, when its start finds it
// gone, or after the last scheduled retry.
#include "spool/pacing.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/conn/conn.h"
#include "runtime/settings.h"
#include "spool/delivery.h"

namespace {

constexpr int kAgentsPerCore = 4;

int running = 0;

// The waiting control paths, each in one line at most.
std::unordered_set<std::string> waiting;

// One line of waiting control paths, in order.
struct Line {
  std::deque<std::string> order;
  void add(const std::string &path) {
    if (waiting.insert(path).second) order.push_back(path);
  }
  bool take(std::string *path) {
    if (order.empty()) return false;
    *path = std::move(order.front());
    order.pop_front();
    waiting.erase(*path);
    return true;
  }
};
Line newLine, retryLine;

std::unordered_map<std::string, PacingRetry> retries;

bool runPosted = false;

bool room() {
  int cap = pacingCap();
  return cap == 0 || running < cap;
}

void postedRun(void *) {
  runPosted = false;
  pacingRun(clockNow());
}

// The main loop runs pacingRun after the current callback: an end is
// collected inside the job tables' release, where no job may be added.
void postRun() {
  if (runPosted) return;
  runPosted = true;
  connPost(postedRun, nullptr);
}

// Asks for the start of `path` as a retry; a message that cannot be
// started and has no agent is gone or unreadable, and is forgotten.
void startRetry(const std::string &path) {
  if (startDeliveryOn(strdup(path.c_str()), nullptr, StartLine::kRetry) != 0 &&
      !deliveryRunning(path.c_str()))
    retries.erase(path);
}

}  // namespace

int pacingCap() {
  if (MAX_AGENTS >= 0) return MAX_AGENTS;
  // Read once: each agent's start asks, and the count costs a file's read.
  static const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return kAgentsPerCore * static_cast<int>(cores > 0 ? cores : 1);
}

bool pacingMayStart(const std::string &controlPath, StartLine line) {
  if (room()) return true;
  (line == StartLine::kNew ? newLine : retryLine).add(controlPath);
  return false;
}

void pacingStarted() { ++running; }

void pacingEnded(const std::string &controlPath, bool exited, int status, time_t now) {
  if (running > 0) --running;
  if (exited && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    retries.erase(controlPath);
    // Deliveries succeed again: what waited for space goes now.
    for (auto &[path, retry] : retries)
      if (retry.noSpace) retry.due = now;
  } else if (exited) {
    PacingRetry &retry = retries[controlPath];
    retry.noSpace = WIFEXITED(status) && WEXITSTATUS(status) == kAgentExitNoSpace;
    if (RETRY_SCHEDULE > 0 && retry.attempts < kScheduledRetries) {
      retry.due = now + static_cast<time_t>(RETRY_SCHEDULE) * 60 * (1 << retry.attempts);
      ++retry.attempts;
    } else if (!retry.noSpace) {
      retries.erase(controlPath);  // the queue runs take it from here
    } else {
      retry.due = 0;  // only a success, or a queue run, starts it again
    }
  }
  postRun();
}

void pacingRun(time_t now) {
  std::string path;
  while (room() && (newLine.take(&path) || retryLine.take(&path))) startRetry(path);
  std::vector<std::string> due;
  for (auto &[name, retry] : retries) {
    if (retry.due != 0 && retry.due <= now) {
      retry.due = 0;
      due.push_back(name);
    }
  }
  for (const std::string &name : due) startRetry(name);
}

int pacingRunning() { return running; }

size_t pacingWaiting() { return newLine.order.size() + retryLine.order.size(); }

PacingRetry pacingRetryOf(const std::string &controlPath) {
  auto found = retries.find(controlPath);
  return found == retries.end() ? PacingRetry{} : found->second;
}

void pacingReset() {
  running = 0;
  waiting.clear();
  newLine = Line();
  retryLine = Line();
  retries.clear();
  runPosted = false;
}
