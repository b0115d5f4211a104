// spool/delivery.cpp — the delivery agent children and the queue runner.
//
// Owns: jobsByPid and jobsByPath, and every DeliveryJob in them; the starts
// asked of the launchers and not reported yet; the ends of children whose
// pid was not known when they were reaped; the control files being removed
// after a delivery. A job is in both tables or in neither; whichever table
// releases it, freeDeliveryJob takes it out of the other one too, and the
// call that finds it in neither does the work (has the spool files removed
// after exit code 0, kills a child still running) and frees it once.
//
// Starting an agent. startDelivery records the job in both tables (in
// jobsByPid under "launch" and the number of its start) and asks a launcher
// thread (spool/workers.h) to start the agent with posix_spawn, so that only
// the launcher waits until the agent's program is executed. The pid comes
// back through the main loop, which moves the job to the pid's key. A
// child's end is collected on loop 0 once its pidfd tells that it ended
// (spool/reaper.h). It may end, and be collected, before its pid has come
// back: while starts are outstanding, an end that belongs to no job is kept
// with the number of the next start, and the job whose pid it is takes it
// when that pid comes back.
// Pids are handed out in turn, so a kept end can only be one of the starts
// asked for before it; it is dropped once every one of those has reported.
//
// Removing after a delivery. The control file and then the data file are
// removed with the next commit group (commitRemove, spool/commit.h); until
// that is done the control path counts as busy, so that no queue run starts
// a second delivery of it.
//
// Concurrency: the tables need no signal masking. The ends of agents come
// to loop 0 as posted work, and mailRunQueue (through the tick, SIGALRM) is
// not run inside a signal handler: the signals module has the connection
// service call it from loop 0 between two callbacks, as it does the session
// callbacks that reach startDelivery and the reports of the workers. So no
// two of these flows ever change the tables at the same time.
#include "spool/delivery.h"

#include <dirent.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "containers/text.h"
#include "log/log.h"
#include "platform/clock/clock.h"
#include "platform/files/files.h"
#include "platform/conn/conn.h"
#include "queue/agent.h"
#include "queue/control.h"
#include "queue/names.h"
#include "queue/trust.h"
#include "spool/commit.h"
#include "spool/reaper.h"
#include "spool/workers.h"

Table *jobsByPid = nullptr;
Table *jobsByPath = nullptr;
int spoolDebugLevel = 0;

namespace {

// The queue runner forms each control path here.
constexpr size_t kPathSize = 1024;
// A job's key in jobsByPid.
constexpr size_t kKeySize = 24;

struct PidKey {
  char text[kKeySize];
  explicit PidKey(pid_t pid) {
    formatBounded(text, sizeof text, "%x", static_cast<unsigned>(pid));
  }
};

// The key of a job whose pid is not known yet; never the "%x" of a pid.
struct LaunchKey {
  char text[kKeySize];
  explicit LaunchKey(unsigned long long launch) {
    formatBounded(text, sizeof text, "launch %llx", launch);
  }
};

struct FreeText {
  void operator()(char *text) const { free(text); }
};
using OwnedText = std::unique_ptr<char, FreeText>;

// Starts asked for and not reported, by number; null once the job has been
// released meanwhile.
std::map<unsigned long long, DeliveryJob *> launching;
unsigned long long nextLaunch = 1;

// Ends reaped while no job had their pid: the status and the number of the
// next start at that moment.
struct EarlyEnd {
  int status;
  unsigned long long before;
};
std::unordered_map<pid_t, EarlyEnd> earlyEnds;

// Control paths whose files are being removed after a delivery.
std::unordered_set<std::string> removing;

// Control files already refused for the data path they name: each is
// logged once, not at every queue run.
std::unordered_set<std::string> refusedControlFiles;

// ------------------------------------------------- starting an agent

struct LaunchTask : WorkTask {
  unsigned long long launch = 0;
  std::string agent;
  std::string control;
  const posix_spawnattr_t *attributes = nullptr;
  pid_t pid = -1;
  int error = 0;
  // The agent could not be watched (spool/reaper.h): the launcher waited for
  // its end, and this is its status.
  bool collected = false;
  int status = 0;
};

// How every agent is started: with the main loop's signal mask and the
// normal scheduling policy, as the loop itself would start it (the
// launchers block every signal and run as SCHED_BATCH). Made on the main
// loop at the first start.
const posix_spawnattr_t *spawnAttributes() {
  static posix_spawnattr_t attributes;
  static bool made = false;
  if (!made) {
    sigset_t mask;
    (void)pthread_sigmask(SIG_SETMASK, nullptr, &mask);  // only reads the mask
    // None of these can fail with valid arguments.
    sched_param param = {};
    (void)posix_spawnattr_init(&attributes);
    (void)posix_spawnattr_setsigmask(&attributes, &mask);
    (void)posix_spawnattr_setschedpolicy(&attributes, SCHED_OTHER);
    (void)posix_spawnattr_setschedparam(&attributes, &param);
    (void)posix_spawnattr_setflags(&attributes,
                                   POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSCHEDULER);
    made = true;
  }
  return &attributes;
}

// On a launcher. posix_spawn shares the daemon's memory with the child until
// its exec, so no page tables are copied and the daemon's pages are not
// made copy-on-write for every message; it sets every signal the daemon
// handles back to its default in the child, so that no handler of the
// daemon runs there; and it reports a failed exec itself, reaping that
// child.
void launchRun(WorkTask *base) {
  auto *task = static_cast<LaunchTask *>(base);
  // posix_spawn reads but never writes the argument texts
  char *argv[] = {const_cast<char *>(kAgentName), const_cast<char *>(kAgentControlFlag),
                  task->control.data(), nullptr};
  int result = posix_spawn(&task->pid, task->agent.c_str(), nullptr, task->attributes,
                           argv, environ);
  if (result != 0) {
    task->error = result;
    task->pid = -1;
    return;
  }
  if (reaperWatch(task->pid, childExited)) return;
  // Without a watch the launcher waits for its own child: slower, as
  // complete.
  pid_t got;
  do {
    got = waitpid(task->pid, &task->status, 0);
  } while (got < 0 && errno == EINTR);
  task->collected = got == task->pid;
}

// How many of the two tables hold the job under its keys: a job is in both
// or in neither, which the sanitizer build checks at every change.
[[maybe_unused]] int tablesHolding(DeliveryJob *job) {
  void *byPid = nullptr;
  if (job->launch != 0) {
    LaunchKey key(job->launch);
    byPid = tableGetValueByString(jobsByPid, key.text);
  } else {
    PidKey key(job->pid);
    byPid = tableGetValueByString(jobsByPid, key.text);
  }
  return (byPid == job ? 1 : 0) +
         (tableGetValueByString(jobsByPath, job->controlPath) == job ? 1 : 0);
}

// Drops the kept ends that no outstanding start can claim.
void pruneEarlyEnds() {
  unsigned long long oldest = launching.empty() ? UINT64_MAX : launching.begin()->first;
  for (auto it = earlyEnds.begin(); it != earlyEnds.end();)
    it = it->second.before <= oldest ? earlyEnds.erase(it) : std::next(it);
}

// Moves a job from its start's key to its pid's; a job that cannot be
// recorded under it is released (which kills its child). False then.
bool recordPid(DeliveryJob *job, pid_t pid) {
  job->pid = pid;
  job->launch = 0;
  PidKey key(pid);
  if (tableSetKeyByValue(jobsByPid, job, key.text)) {
    assert(tablesHolding(job) == 2 && "a delivery job is in both tables or neither");
    return true;
  }
  freeDeliveryJob(job);
  return false;
}

// On the main loop: a start's outcome.
void launchDone(WorkTask *base) {
  std::unique_ptr<LaunchTask> task(static_cast<LaunchTask *>(base));
  auto found = launching.find(task->launch);
  DeliveryJob *job = found == launching.end() ? nullptr : found->second;
  if (found != launching.end()) launching.erase(found);
  pid_t pid = task->pid;
  std::string text = agentStartText(task->control);
  // An end the launcher collected comes like one that came before its pid.
  if (pid > 0 && task->collected) earlyEnds[pid] = EarlyEnd{task->status, nextLaunch};
  if (pid < 0) {
    // No agent runs (no process was left: the line goes under the daemon's
    // own pid); both spool files stay for the next queue run.
    logMessage(text.c_str(), LOG_BIT_DEBUG);
    fprintf(stderr, "EXECV RETURNED!!!!!: %s\n", strerror(task->error));
    freeDeliveryJob(job);
  } else if (job == nullptr) {
    // Released while it was started: its child must not go on unrecorded.
    // One that has been reaped already is never signalled.
    if (earlyEnds.erase(pid) == 0) (void)kill(pid, SIGKILL);
  } else if (recordPid(job, pid)) {
    logMessageFrom(pid, text.c_str(), LOG_BIT_DEBUG);
    auto early = earlyEnds.find(pid);
    if (early != earlyEnds.end()) {
      int status = early->second.status;
      earlyEnds.erase(early);
      childExited(pid, status);
    }
  }
  pruneEarlyEnds();
}

// ------------------------------------------ removing after a delivery

void removalDone(const std::string &control) { removing.erase(control); }

void removeDelivered(const char *control, const char *data) {
  removing.insert(control);
  commitRemove(control, data, removalDone);
}

// ------------------------------------------------------ recording jobs


// Whether the job may use `dataPath`: only a data file of the spool itself,
// so that a control file planted in the spool cannot make the agent read,
// or the daemon remove, a file of its choice.
bool dataPathAccepted(const char *controlPath, const std::string &dataPath) {
  if (spoolDataPathValid(dataPath)) return true;
  if (refusedControlFiles.insert(controlPath).second) {
    logMessage(spoolDataRefusal(controlPath, dataPath).c_str(), LOG_BIT_ERRORS);
  }
  return false;
}

// Whether the spool file at `path` (the control file's or its data file's)
// is the daemon's own: a regular file of its user with one link. A refusal
// is logged once per control file.
bool fileTrusted(const char *controlPath, const char *path) {
  std::string why;
  if (spoolPathDistrust(path, geteuid(), &why) == nullptr) return true;
  if (refusedControlFiles.insert(controlPath).second)
    logMessage(spoolFileRefusal(path, why).c_str(), LOG_BIT_ERRORS);
  return false;
}

// The job's data path: a copy of the one given, or the control file's.
char *dataPathFor(const char *controlPath, const char *given) {
  if (given == nullptr) return readControlDataPath(controlPath);
  return dataPathAccepted(controlPath, given) ? strdup(given) : nullptr;
}

// Records a job for the two paths in both tables, under its start's key;
// null when it cannot be had (nothing is left then).
DeliveryJob *recordStarting(OwnedText control, OwnedText data) {
  if (jobsByPid == nullptr) jobsByPid = tableNew();
  if (jobsByPath == nullptr) jobsByPath = tableNew();
  auto *job = static_cast<DeliveryJob *>(calloc(1, sizeof(DeliveryJob)));
  if (job == nullptr || jobsByPid == nullptr || jobsByPath == nullptr) {
    free(job);
    return nullptr;
  }
  job->controlPath = control.release();
  job->dataPath = data.release();
  job->launch = nextLaunch++;
  pacingStarted();  // a job from here on is released through freeDeliveryJob
  // A job that cannot be recorded in both tables is released by them.
  LaunchKey key(job->launch);
  if (!tableAddEntryKept(jobsByPid, key.text, job, freeDeliveryJob) ||
      !tableAddEntryKept(jobsByPath, job->controlPath, job, freeDeliveryJob))
    return nullptr;
  assert(tablesHolding(job) == 2 && "a delivery job is in both tables or neither");
  launching[job->launch] = job;
  return job;
}

void askLaunch(const DeliveryJob *job) {
  auto *task = new LaunchTask;
  task->launch = job->launch;
  task->agent = pathAgent();
  task->control = job->controlPath;
  task->attributes = spawnAttributes();
  spoolLaunchers().submit(task, launchRun, launchDone);
}

}  // namespace

char *readControlDataPath(const char *controlPath) {
  if (!fileTrusted(controlPath, controlPath)) return nullptr;
  ControlFile control;
  if (controlRead(controlPath, &control) != 0 || !control.hasData) return nullptr;
  if (!dataPathAccepted(controlPath, control.dataPath)) return nullptr;
  if (!fileTrusted(controlPath, control.dataPath.c_str())) return nullptr;
  return strdup(control.dataPath.c_str());
}

bool deliveryRunning(const char *controlPath) {
  return tableGetValueByString(jobsByPath, controlPath) != nullptr ||
         removing.count(controlPath) != 0;
}

int startDelivery(char *controlPathName, const char *dataPathName) {
  return startDeliveryOn(controlPathName, dataPathName, StartLine::kNew);
}

int startDeliveryOn(char *controlPathName, const char *dataPathName, StartLine line) {
  OwnedText control(controlPathName);
  OwnedText data;
  if (control && !deliveryRunning(control.get())) {
    if (!pacingMayStart(control.get(), line)) return 0;  // starts when an agent ends
    data.reset(dataPathFor(control.get(), dataPathName));
  }
  DeliveryJob *job = data ? recordStarting(std::move(control), std::move(data)) : nullptr;
  if (job != nullptr) askLaunch(job);
  return job != nullptr ? 0 : 1;
}

namespace {

// A start handed over from another loop.
struct StartOrder {
  char *control;
  std::string data;
  bool hasData;  // false: the data path comes from the control file
};

void startOrdered(void *arg) {
  std::unique_ptr<StartOrder> order(static_cast<StartOrder *>(arg));
  // Result not told: the start is the job's own from here.
  (void)startDelivery(order->control, order->hasData ? order->data.c_str() : nullptr);
}

}  // namespace

void startDeliveryOnLoop0(char *controlPathName, const char *dataPathName) {
  if (connCurrentLoop() <= 0) {
    (void)startDelivery(controlPathName, dataPathName);  // result not told
    return;
  }
  if (controlPathName == nullptr) return;  // starts nothing, as startDelivery
  connPost(startOrdered, new StartOrder{controlPathName, dataPathName ? dataPathName : "",
                                        dataPathName != nullptr});
}

void childExited(pid_t pid, int status) {
  PidKey key(pid);
  auto *job = static_cast<DeliveryJob *>(tableGetValueByString(jobsByPid, key.text));
  if (job == nullptr) {
    // No delivery agent, one accounted for already, or one whose start has
    // not been reported yet.
    if (!launching.empty()) earlyEnds[pid] = EarlyEnd{status, nextLaunch};
    return;
  }
  job->status = status;
  job->ended = 1;
  freeDeliveryJob(job);
}

void freeDeliveryJob(void *value) {
  auto *job = static_cast<DeliveryJob *>(value);
  if (job == nullptr) return;
  // Removing an entry calls this function again for the same job; that inner
  // call finishes the work.
  if (tableDeleteEntryByValue(jobsByPid, job)) return;
  if (tableDeleteEntryByValue(jobsByPath, job)) return;
  assert(tablesHolding(job) == 0 && "a delivery job is in both tables or neither");

  // A start still outstanding finds its job gone and kills the child.
  auto starting = launching.find(job->launch);
  if (job->launch != 0 && starting != launching.end()) starting->second = nullptr;
  if (job->ended && WIFEXITED(job->status) && WEXITSTATUS(job->status) == 0)
    removeDelivered(job->controlPath, job->dataPath);
  pacingEnded(job->controlPath, job->ended != 0, job->status, clockNow());
  free(job->controlPath);
  free(job->dataPath);
  // Only a child whose end has not been collected is signalled: a collected
  // pid may belong to another process by now. The result does not matter.
  if (!job->ended && job->pid > 0) (void)kill(job->pid, SIGKILL);
  free(job);
}

void mailRunQueue() {
  if (spoolDebugLevel > 4) fprintf(stderr, "mailRunQueue() Entered.\n");
  const char *spool = CONTROL_SPOOL;
  DIR *dir = opendir(spool);
  if (dir == nullptr) {
    logPathError(spool, errno);
  } else {
    size_t spoolLen = strlen(spool);
    while (struct dirent *entry = readdir(dir)) {
      if (strncmp(entry->d_name, kControlPrefix, sizeof kControlPrefix - 1) != 0)
        continue;
      char path[kPathSize];
      // A path that does not fit would name another file: leave it alone.
      if (spoolLen + 1 + strlen(entry->d_name) >= sizeof path) continue;
      formatBounded(path, sizeof path, "%s/%s", spool, entry->d_name);
      // A name that the group commit has just given is not on disk yet: its
      // job starts the delivery once it is, or removes the file.
      if (commitOwnsControlPath(path)) continue;
      // startDelivery takes the copy over (a null copy starts nothing).
      (void)startDeliveryOn(strdup(path), nullptr, StartLine::kRetry);
    }
    // A directory opened for reading only; nothing to lose on close.
    (void)closedir(dir);
  }
  if (spoolDebugLevel > 4) fprintf(stderr, "mailRunQueue() Exited.\n");
}
