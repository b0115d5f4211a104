// spool/delivery.cpp — the delivery agent children and the queue runner.
//
// Owns: jobsByPid and jobsByPath, and every DeliveryJob in them. A job is in
// both tables or in neither; whichever table releases it, freeDeliveryJob
// takes it out of the other one too, and the call that finds it in neither
// does the work (removes the spool files after exit code 0, kills a child
// still running) and frees it once.
//
// Concurrency: the tables need no signal masking. reapChildren (SIGCHLD) and
// mailRunQueue (through the tick, SIGALRM) are not run inside signal
// handlers: the signals module has the connection service call them from its
// main loop between two callbacks, as it does the session callbacks that
// reach startDelivery. So no two of these flows ever change the tables at the
// same time, and a child's end is never handled before startDelivery has
// recorded its job in both tables.
#include "spool/delivery.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "containers/text.h"
#include "log/log.h"
#include "queue/control.h"
#include "queue/names.h"
#include "spool/commit.h"

Table *jobsByPid = nullptr;
Table *jobsByPath = nullptr;
int spoolDebugLevel = 0;

namespace {

struct PidKey {
  char text[24];
  explicit PidKey(pid_t pid) {
    formatBounded(text, sizeof text, "%x", static_cast<unsigned>(pid));
  }
};

// Frees a job that no table has ever held (nothing forked or recorded).
void releaseUnrecorded(DeliveryJob *job) {
  free(job->controlPath);
  free(job->dataPath);
  free(job);
}

// Starts the agent for `controlPath` with vfork: the child shares the
// daemon's memory until its exec, so no page tables are copied and the
// daemon's pages are not made copy-on-write for every message. The child
// therefore does nothing but exec and, when that fails, write its error and
// end with status 1 (never flushing the daemon's streams, such as the data
// files of messages still being received). The command line is logged by
// the daemon, under the child's pid. Returns the child's pid, or -1.
pid_t spawnAgent(char *controlPath) {
  const char *agent = pathAgent();
  char name[] = "vudeZararad";
  char flag[] = "-C";
  char *argv[] = {name, flag, controlPath, nullptr};
  pid_t pid = vfork();
  if (pid == 0) {
    execv(agent, argv);
    const char *why = strerror(errno);
    const char lead[] = "EXECV RETURNED!!!!!: ";
    (void)!write(STDERR_FILENO, lead, sizeof lead - 1);  // nothing to do on failure
    (void)!write(STDERR_FILENO, why, strlen(why));
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(1);
  }
  if (pid > 0) {
    std::string text = std::string("vudeZararad -C ") + controlPath;
    logMessageFrom(pid, text.c_str(), LOG_BIT_DEBUG);
  }
  return pid;
}

// Control files already refused for the data path they name: each is
// logged once, not at every queue run.
std::unordered_set<std::string> refusedControlFiles;

// Whether the job may use `dataPath`: only a data file of the spool itself,
// so that a control file planted in the spool cannot make the agent read,
// or the daemon remove, a file of its choice.
bool dataPathAccepted(const char *controlPath, const std::string &dataPath) {
  if (spoolDataPathValid(dataPath)) return true;
  if (refusedControlFiles.insert(controlPath).second) {
    std::string text = std::string("refused ") + controlPath +
                       ": its data file is not in the data spool: " + dataPath;
    logMessage(text.c_str(), LOG_BIT_ERRORS);
  }
  return false;
}

}  // namespace

char *readControlDataPath(const char *controlPath) {
  ControlFile control;
  if (controlRead(controlPath, &control) != 0 || !control.hasData) return nullptr;
  if (!dataPathAccepted(controlPath, control.dataPath)) return nullptr;
  return strdup(control.dataPath.c_str());
}

int startDelivery(char *controlPathName, const char *dataPathName) {
  if (controlPathName == nullptr) return 1;
  if (tableGetValueByString(jobsByPath, controlPathName) != nullptr) {
    free(controlPathName);  // an agent for it is running already
    return 1;
  }
  char *dataPath = nullptr;
  if (dataPathName == nullptr)
    dataPath = readControlDataPath(controlPathName);
  else if (dataPathAccepted(controlPathName, dataPathName))
    dataPath = strdup(dataPathName);
  if (dataPath == nullptr) {
    free(controlPathName);
    return 1;
  }
  auto *job = static_cast<DeliveryJob *>(calloc(1, sizeof(DeliveryJob)));
  if (job == nullptr) {
    free(controlPathName);
    free(dataPath);
    return 1;
  }
  job->controlPath = controlPathName;
  job->dataPath = dataPath;
  if (jobsByPid == nullptr) jobsByPid = tableNew();
  if (jobsByPath == nullptr) jobsByPath = tableNew();
  if (jobsByPid == nullptr || jobsByPath == nullptr) {
    releaseUnrecorded(job);
    return 1;
  }

  pid_t pid = spawnAgent(job->controlPath);
  if (pid < 0) {
    // Both spool files stay for the next queue run.
    releaseUnrecorded(job);
    return 1;
  }

  job->pid = pid;
  // A job that cannot be recorded in both tables is released, which kills
  // its child and keeps both files for the next queue run.
  PidKey key(pid);
  if (!tableAddEntryKept(jobsByPid, key.text, job, freeDeliveryJob)) return 1;
  if (!tableAddEntryKept(jobsByPath, job->controlPath, job, freeDeliveryJob)) return 1;
  return 0;
}

void childExited(pid_t pid, int status) {
  if (jobsByPid == nullptr) return;
  PidKey key(pid);
  auto *job = static_cast<DeliveryJob *>(tableGetValueByString(jobsByPid, key.text));
  if (job == nullptr) return;  // no delivery agent, or accounted for already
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

  if (job->ended && WIFEXITED(job->status) && WEXITSTATUS(job->status) == 0) {
    // Delivered. A file that is already gone leaves nothing to do.
    (void)unlink(job->controlPath);
    (void)unlink(job->dataPath);
  }
  free(job->controlPath);
  free(job->dataPath);
  // Only a child whose end has not been collected is signalled: a collected
  // pid may belong to another process by now. The result does not matter.
  if (!job->ended && job->pid > 0) (void)kill(job->pid, SIGKILL);
  free(job);
}

void reapChildren(int) {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      childExited(pid, status);
    } else if (pid < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // none has ended, or no child is left
    }
  }
}

void mailRunQueue() {
  if (spoolDebugLevel > 4) fprintf(stderr, "mailRunQueue() Entered.\n");
  DIR *dir = opendir(CONTROL_SPOOL);
  if (dir == nullptr) {
    perror(CONTROL_SPOOL);
  } else {
    const char *spool = CONTROL_SPOOL;
    size_t spoolLen = strlen(spool);
    while (struct dirent *entry = readdir(dir)) {
      if (strncmp(entry->d_name, "C.", 2) != 0) continue;
      char path[1024];
      // A path that does not fit would name another file: leave it alone.
      if (spoolLen + 1 + strlen(entry->d_name) >= sizeof path) continue;
      formatBounded(path, sizeof path, "%s/%s", spool, entry->d_name);
      // A name that the group commit has just given is not on disk yet: its
      // job starts the delivery once it is, or removes the file.
      if (commitOwnsControlPath(path)) continue;
      // startDelivery takes the copy over (a null copy starts nothing).
      (void)startDelivery(strdup(path), nullptr);
    }
    // A directory opened for reading only; nothing to lose on close.
    (void)closedir(dir);
  }
  if (spoolDebugLevel > 4) fprintf(stderr, "mailRunQueue() Exited.\n");
}
