// daemon/startup.cpp — start-up: command line, detaching, host identity,
// privileges, the pid file and the hand-over to the connection service.
//
// Owns the uname record that nodeName (runtime/host.h) points into, which
// lives as long as the process; sets the host's names once in the detached
// process. With -F the daemon stays in the foreground (no fork, no new
// session) for a service manager, and tells it that it is ready once the
// listener and the pid file are in place. In either mode a daemon that
// could not make its listener logs why and ends with status 1, once the pid
// file's check has shown that no other instance runs.
#include "daemon/startup.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/check.h"
#include "config/config.h"
#include "daemon/signals.h"
#include "log/log.h"
#include "platform/conn/conn.h"
#include "platform/maillib/maillib.h"
#include "platform/notify/notify.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "runtime/host.h"
#include "runtime/settings.h"
#include "session/session.h"
#include "spool/delivery.h"
#include "spool/message.h"
#include "spool/sweep.h"
#include "spool/transaction.h"

namespace {

// The host's uname record; nodeName points at its node-name field.
struct utsname hostRecord;

// What the command line asks for.
struct StartOptions {
  int debugLevel = 0;
  int startValue = 0;
  bool foreground = false;  // -F: no fork, no new session; tell the manager
};

StartOptions readOptions(int argc, char **argv) {
  StartOptions options;
  int option;
  while ((option = getopt(argc, argv, "d:s:F")) != -1) {
    if (option == 'd') options.debugLevel = atoi(optarg);
    if (option == 's') options.startValue = atoi(optarg);
    if (option == 'F') options.foreground = true;
    // Any other result was reported by getopt itself; parsing goes on.
  }
  return options;
}

enum PidFileCheck { kNameFree, kRefused };

// How long a start waits for a daemon killed just now to finish ending, so
// that its listener is closed before ours is made.
constexpr int kEndingWaitMillis = 5000;
constexpr long kEndingPollNanos = 10 * 1000 * 1000;

// Whether the process `pid` has ended (or ends within kEndingWaitMillis,
// when its threads are ending already); false while it runs.
bool processEndedSoon(pid_t pid) {
  struct timespec pause = {0, kEndingPollNanos};
  for (long waited = 0; waited < kEndingWaitMillis; waited += kEndingPollNanos / 1000000) {
    ProcessState state = processState(pid);
    if (state == ProcessState::kRunning) return false;
    if (state != ProcessState::kEnding) return true;
    (void)nanosleep(&pause, nullptr);  // woken early: look sooner
  }
  return false;
}

// Looks at an existing pid file: free when there is none, when it holds no
// process id, or when the recorded process does not answer the probe or has
// ended and waits only to be reaped (a daemon killed just now, waited for
// while its threads end; the stale file is removed); refused when it runs
// or the file is unreadable.
PidFileCheck checkPidFile(const char *path, int probeSignal) {
  FILE *fp = fopen(path, "r");
  if (fp == nullptr) {
    if (errno == ENOENT) return kNameFree;
    logPathError(path, errno);
    return kRefused;
  }
  char line[256];
  bool haveLine = fgets(line, sizeof line, fp) != nullptr;
  fclose(fp);  // read-only stream: nothing to lose on close
  char *save = nullptr;
  char *token = haveLine ? strtok_r(line, " \t\r\n", &save) : nullptr;
  // A pid of 0 or below would probe a process group or every process, never
  // one recorded daemon: such a file is as stale as one of a dead process.
  pid_t pid = token != nullptr ? atoi(token) : 0;
  if (pid > 0 && kill(pid, probeSignal) == 0 && !processEndedSoon(pid)) return kRefused;
  unlink(path);  // result ignored: a file that stays is truncated below
  return kNameFree;
}

// Records this process's id in `path`; 0 on success, 1 when it cannot.
int writePidFile(const char *path) {
  FILE *fp = fopen(path, "w");
  if (fp == nullptr) {
    logPathError(path, errno);
    return 1;
  }
  bool written = fprintf(fp, "%d\n", static_cast<int>(getpid())) > 0;
  if (fclose(fp) != 0 || !written) {
    logPathError(path, errno);
    return 1;
  }
  return 0;
}

// What the connection service reports while the listener is made is why it
// could not be made: logged as an error too, since the daemon then ends.
int logListenerMessage(const char *text) {
  return static_cast<int>(logMessage(text, LOG_BIT_CONNECTION | LOG_BIT_ERRORS));
}

// Registers the SMTP commands and the listener: the listener, or null. The
// results of connSetLogFunc are not examined: the service only stores it.
// The event loops to run: LOOPS, or when it is 0 or below half the
// processors this process may run on (its affinity, so that a daemon
// confined to two processors runs one loop).
int loopsWanted() {
  if (LOOPS > 0) return LOOPS;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  int processors = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return processors / 2 > 1 ? processors / 2 : 1;
}

void *openListener(int debugLevel) {
  (void)connSetLogFunc(logListenerMessage);
  void *listener = Init(debugLevel);
  (void)connSetLogFunc(logConnMessage);
  return listener;
}

// Ends a daemon that has no listener: serving nothing, it would only look
// as if it ran. The pid file it has just written goes with it.
[[noreturn]] void endWithoutListener() {
  logMessage("berthd cannot listen for connections, exiting.", LOG_BIT_ERRORS);
  (void)unlink(pathPidFile());  // a file that stays is found stale
  exit(1);
}

// The TLS context for STARTTLS, when the extended dialogue is on and the
// configuration names the files; null otherwise. Files that do not load are
// told in the log and on standard error, and the daemon serves without
// STARTTLS: mail still comes in, and a sender that insists on TLS defers.
// The context lives as long as the process (the service holds it); kept
// here, where it stays reachable in the parent that exits after the fork too.
TlsContext *serverTls = nullptr;

TlsContext *loadTls() {
  if (!ESMTP || (TLS_CERTIFICATE[0] == '\0' && TLS_KEY[0] == '\0')) return nullptr;
  std::string problem;
  TlsContext *context =
      tlsContextMake({TLS_CERTIFICATE, TLS_KEY, TLS_MIN_VERSION}, &problem);
  if (context != nullptr) return context;
  std::string text = "STARTTLS is off: " + problem;
  fprintf(stderr, "berthd: %s\n", text.c_str());
  logMessage(text.c_str(), LOG_BIT_ERRORS);
  return nullptr;
}

}  // namespace

int setPidFile(const char *path, int probeSignal) {
  if (DEBUG_LEVEL > 4) fprintf(stderr, "setPidFile(%s) Entered.\n", path);
  int result = 1;
  if (checkPidFile(path, probeSignal) == kNameFree) result = writePidFile(path);
  if (DEBUG_LEVEL > 4) fprintf(stderr, "setPidFile() = %d Exited.\n", result);
  return result;
}

int logConnMessage(const char *text) {
  return static_cast<int>(logMessage(text, LOG_BIT_CONNECTION));
}

int berthdMain(int argc, char **argv) {
  StartOptions options = readOptions(argc, argv);
  int debugLevel = options.debugLevel;
  int startValue = options.startValue;

  readConfig();
  logConfigIgnoredText();
  tlsContextFree(serverTls);  // a second start (tests) loads the files again
  serverTls = loadTls();
  // Without -d or -s nothing may reach the terminal; a failed reopen only
  // leaves standard error closed, which is as quiet.
  if (debugLevel == 0 && startValue == 0) (void)freopen("/dev/null", "w", stderr);
  (void)chdir(pathLogDir());  // ignored: the log names its files in full

  // A start that fails before the fork: the classic start's process has
  // always ended with 0 then; the foreground daemon reports the failure.
  int failed = options.foreground ? 1 : 0;
  char *domain = maildomain();
  if (domain == nullptr) return failed;
  if (uname(&hostRecord) < 0) return failed;
  if (setuid(geteuid()) != 0) {
    logMessage("could not set uid.", LOG_BIT_ERRORS);
    return failed;
  }
  if (setgid(getegid()) != 0) {
    logMessage("could not set gid.", LOG_BIT_ERRORS);
    return failed;
  }
  // The parent (and a process whose fork failed) ends here with status 0.
  if (!options.foreground) {
    if (fork() != 0) return 0;
    (void)setsid();  // ignored: a fork's child is never a group leader
  }

  setNodeNames(hostRecord.nodename, domain);
  connSetOutOfMemory(logOutOfMemory);
  (void)connSetLogFunc(logConnMessage);  // results not examined: the service
  (void)connInit(startValue);            // reports its own failures
  connSetTls(serverTls);
  (void)connSetLoops(loopsWanted());     // held to what the service runs
  spoolDebugLevel = debugLevel;
  sessionSetMail(&spoolMail);
  void *listener = openListener(debugLevel);
  logMessage("berthd started", LOG_BIT_EVERYTHING);
  if (setPidFile(pathPidFile(), 0) != 0) {
    logMessage("another berthd is running, exiting.", LOG_BIT_ERRORS);
    exit(1);
  }
  if (listener == nullptr) endWithoutListener();
  // After the pid file, which keeps the mode the mask gives it.
  spoolMaskNarrow();
  spoolSweepLeftovers();
  setSignalHandlers();
  if (options.foreground) notifyServiceReady();
  (void)connMainLoop();  // returns only when the service stops
  return 0;
}
