// tools/berthctl/flush.cpp — `berthctl flush [ID]`: deliver now.
//
// Starts the delivery agent, as the daemon does ("vudeZararad", "-C", the
// control file's path), for the named message or for every queued one, at
// most kAgentsAtOnce at a time, and waits for each to end. A message whose
// control file's lock is held has an agent working on it already and is
// left to it; the agent takes that lock itself once it runs, so a message is
// never delivered by two agents at once, whoever started them. The agents
// run in their own process group, so that an interrupt typed at the terminal
// ends berthctl but never cuts a delivery off.
//
// The agent runs as berthctl's user, which must be the queue's owner (the
// daemon's user): how the agent delivers depends on its user. A message
// whose files the daemon would refuse (not regular files of the queue's
// owner with one link) is refused here too, and left as it is.
//
// After an agent's exit status 0 the message's files are removed as the
// daemon removes them, under the lock (nothing is left to remove when the
// agent has done it itself).
#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <vector>

#include "log/log.h"
#include "platform/files/files.h"
#include "platform/paths/paths.h"
#include "queue/agent.h"
#include "queue/control.h"
#include "queue/names.h"
#include "queue/trust.h"
#include "tools/berthctl/commands.h"
#include "tools/berthctl/escape.h"
#include "tools/berthctl/history.h"
#include "tools/berthctl/message.h"

extern char **environ;

namespace {

constexpr size_t kAgentsAtOnce = 8;

struct Run {
  MessageRef ref;
  pid_t pid = -1;
  int status = 0;
};

// Every queued (not held) message, oldest first: false with errno set when
// the control spool directory cannot be read.
bool queuedMessages(std::vector<MessageRef> *refs) {
  struct Found {
    MessageRef ref;
    struct timespec mtime;
  };
  std::vector<Found> found;
  DIR *dir = opendir(pathControlSpool());
  if (dir == nullptr) return false;
  while (struct dirent *e = readdir(dir)) {
    std::string name = e->d_name;
    if (!spoolNameIs(name, kControlPrefix)) continue;
    MessageRef ref = {name.substr(2), name, controlPathOf(kControlPrefix, name.substr(2)),
                      false};
    struct stat st;
    if (lstat(ref.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back({ref, st.st_mtim});
  }
  closedir(dir);
  std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
    return std::tie(a.mtime.tv_sec, a.mtime.tv_nsec) <
           std::tie(b.mtime.tv_sec, b.mtime.tv_nsec);
  });
  for (const Found &f : found) refs->push_back(f.ref);
  return true;
}

// Whether the message's control file and data file are the queue owner's
// own (regular files of this user, who must be the queue's, one link each),
// as the daemon requires; if not, *why says which is not.
bool queueOwnFiles(const MessageRef &ref, std::string *why) {
  std::string cause;
  if (spoolPathDistrust(ref.path, geteuid(), &cause) != nullptr) {
    *why = "control file " + cause;
    return false;
  }
  ControlFile control;
  if (controlRead(ref.path.c_str(), &control) != 0 || !control.hasData ||
      !spoolDataPathValid(control.dataPath))
    return true;  // the agent refuses it and tells why
  if (spoolPathDistrust(control.dataPath, geteuid(), &cause) != nullptr) {
    *why = "data file " + cause;
    return false;
  }
  return true;
}

// Starts the agent for `ref` unless one works on it: its pid, or -1 (with
// *failed set when that is a failure, not an agent at work or a message
// gone meanwhile).
pid_t startAgent(const char *program, const MessageRef &ref, bool *failed) {
  // The agent decides by its user how it delivers (as root: each mailbox
  // with its account's ids); it must run as the user the daemon runs as,
  // which is the owner of the files the daemon made.
  struct stat st;
  if (lstat(ref.path.c_str(), &st) == 0 && st.st_uid != geteuid()) {
    fprintf(stderr,
            "%s: %s: the queue is user %u's; flush it as that user, as the daemon "
            "would deliver\n",
            program, ref.name.c_str(), static_cast<unsigned>(st.st_uid));
    *failed = true;
    return -1;
  }
  std::string why;
  if (!queueOwnFiles(ref, &why)) {
    printf("%s: refused: %s\n", ref.name.c_str(), why.c_str());
    *failed = true;
    return -1;
  }
  int fd = -1;
  ControlLockResult locked = controlLock(ref.path.c_str(), &fd);
  if (locked != kControlLocked) {
    printf("%s: %s\n", ref.name.c_str(),
           locked == kControlBusy ? "a delivery agent works on it already"
                                  : lockFailure(locked).c_str());
    *failed = *failed || locked == kControlFailed;
    return -1;
  }
  // Released before the start: the agent takes the lock itself.
  (void)close(fd);  // a lock only: nothing was written
  std::string path = ref.path;
  // posix_spawn reads but never writes the argument texts
  char *args[] = {const_cast<char *>(kAgentName), const_cast<char *>(kAgentControlFlag),
                  path.data(), nullptr};
  posix_spawnattr_t attr;
  pid_t pid = -1;
  int error = posix_spawnattr_init(&attr);
  if (error == 0) error = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  if (error == 0) error = posix_spawnattr_setpgroup(&attr, 0);
  if (error == 0) error = posix_spawn(&pid, pathAgent(), nullptr, &attr, args, environ);
  (void)posix_spawnattr_destroy(&attr);  // nothing it could fail at is ours
  if (error != 0) {
    fprintf(stderr, "%s: %s: cannot start %s: %s\n", program, ref.name.c_str(),
            pathAgent(), strerror(error));
    *failed = true;
    return -1;
  }
  std::string started = agentStartText(ref.path);
  logMessageFrom(pid, started.c_str(), LOG_BIT_DEBUG);
  logAction("flush", ref.name, "delivery agent " + std::to_string(pid) + " started");
  return pid;
}

// Waits for one of `runs` to end and takes it out: the run that ended.
Run waitOne(std::vector<Run> *runs) {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0 && errno == EINTR) continue;
    auto it = std::find_if(runs->begin(), runs->end(),
                           [pid](const Run &r) { return r.pid == pid; });
    if (pid < 0 || it == runs->end()) {
      Run lost = runs->back();  // no such child: counted as failed
      runs->pop_back();
      lost.status = -1;
      return lost;
    }
    Run ended = *it;
    runs->erase(it);
    ended.status = status;
    return ended;
  }
}

// What an agent's end means, for the operator; true when delivered.
bool reportEnd(const char *program, const Run &run) {
  int status = run.status;
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    int fd = -1;
    if (controlLock(run.ref.path.c_str(), &fd) == kControlLocked) {
      Fd lock(fd);
      std::string removed, why;
      if (removeMessage(run.ref.path, &removed, &why) != 0)
        fprintf(stderr, "%s: %s: %s\n", program, run.ref.name.c_str(), why.c_str());
    }
    printf("%s: delivered\n", run.ref.name.c_str());
    return true;
  }
  if (status != -1 && WIFEXITED(status)) {
    printf("%s: not delivered (agent exit status %d)\n", run.ref.name.c_str(),
           WEXITSTATUS(status));
  } else if (status != -1 && WIFSIGNALED(status)) {
    printf("%s: not delivered (agent ended by signal %d)\n", run.ref.name.c_str(),
           WTERMSIG(status));
  } else {
    printf("%s: not delivered (the agent's end was lost)\n", run.ref.name.c_str());
  }
  return false;
}

// The last cause the log gives for each message not delivered.
void reportCauses(const std::vector<MessageRef> &undelivered) {
  if (undelivered.empty()) return;
  DeliveryLog log = DeliveryLog::read();
  for (const MessageRef &ref : undelivered) {
    ControlFile control;
    if (controlRead(ref.path.c_str(), &control) != 0) continue;
    DeliveryHistory history = log.historyOf(ref.id, control.sender, control.recipients);
    if (history.lastCause)
      printf("%s: last cause: %s\n", ref.name.c_str(),
             printable(*history.lastCause).c_str());
  }
}

}  // namespace

int commandFlush(const char *program, int argc, char **argv) {
  std::vector<MessageRef> targets;
  if (argc == 2) {
    MessageRef ref;
    std::string why;
    if (!findMessage(argv[1], &ref, &why)) {
      fprintf(stderr, "%s: %s: %s\n", program, argv[1], why.c_str());
      return 1;
    }
    if (ref.held) {
      fprintf(stderr, "%s: %s: held; release it first\n", program, ref.name.c_str());
      return 1;
    }
    targets.push_back(ref);
  } else if (argc == 1) {
    if (!queuedMessages(&targets)) {
      fprintf(stderr, "%s: %s: %s\n", program, pathControlSpool(), strerror(errno));
      return 1;
    }
  } else {
    fprintf(stderr, "usage: %s flush [ID]\n", program);
    return 2;
  }
  if (targets.empty()) printf("nothing to deliver\n");
  fflush(stdout);  // before the agents write to the same output
  bool failed = false;
  std::vector<Run> runs;
  std::vector<MessageRef> undelivered;
  auto collect = [&] {
    Run ended = waitOne(&runs);
    if (!reportEnd(program, ended)) {
      failed = true;
      undelivered.push_back(ended.ref);
    }
    fflush(stdout);
  };
  for (const MessageRef &ref : targets) {
    while (runs.size() >= kAgentsAtOnce) collect();
    pid_t pid = startAgent(program, ref, &failed);
    if (pid > 0) runs.push_back({ref, pid, 0});
  }
  while (!runs.empty()) collect();
  reportCauses(undelivered);
  return failed ? 1 : 0;
}
