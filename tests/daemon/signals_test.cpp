// tests/daemon/signals_test.cpp — which signal gets which handler, the tick's
// queue countdown, and the fatal handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <string>

#include "daemon/signals.h"
#include "log/log.h"
#include "platform/clock/clock.h"
#include "platform/syslog/syslog.h"
#include "runtime/settings.h"
#include "session/session.h"
#include "spool/delivery.h"
#include "tests/fakes/fake_conn.h"
#include "tests/fakes/temp_root.h"

namespace {

time_t fixedNow() { return 1700000000; }

struct sigaction dispositionOf(int signo) {
  struct sigaction current = {};
  sigaction(signo, nullptr, &current);
  return current;
}

// Sends the activity log's system-logger lines to standard error, where a
// death test can see them.
void logToStderr() {
  sysLogSet(
      [](const char *, int, int) {},
      [](int priority, const char *text) { fprintf(stderr, "<%d>%s", priority, text); });
}

TEST(SetSignalHandlers, ChoosesEachHandlerByName) {
  TempRoot root;
  signal(SIGIO, SIG_IGN);  // a disposition of its own, to see it kept
  signal(SIGCHLD, SIG_IGN);  // as a parent may leave it, to see it undone
  const struct sigaction abrtBefore = dispositionOf(SIGABRT);
  const struct sigaction segvBefore = dispositionOf(SIGSEGV);

  setSignalHandlers();
  alarm(0);

  std::map<int, ConnSignalFunc> deferred;
  for (const auto &[signo, handler] : fakeSignals) {
    EXPECT_EQ(deferred.count(signo), 0u) << "registered twice: " << signo;
    deferred[signo] = handler;
  }
  // The faults an instruction can raise: abortOnSignal from the loop when
  // they were sent, abortOnFault in the handler when they were not.
  std::map<int, FakeFault> faults;
  for (const FakeFault &fault : fakeFaults) faults[fault.signo] = fault;
  for (int signo : {SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSYS}) {
    ASSERT_EQ(faults.count(signo), 1u) << signo;
    EXPECT_EQ(faults[signo].handler, &abortOnSignal) << signo;
    EXPECT_EQ(faults[signo].onFault, &abortOnFault) << signo;
    EXPECT_EQ(deferred.count(signo), 0u) << signo;
  }
  EXPECT_EQ(faults.size(), 5u);

  // Every other number from 1 to 34 but the three left alone and SIGCHLD
  // (back to its default, so that the agents' ends are kept for the daemon)
  // went to the loop.
  EXPECT_EQ(deferred.size(), 34u - 5u - 3u - 1u);
  EXPECT_EQ(deferred.count(SIGCHLD), 0u);
  EXPECT_EQ(dispositionOf(SIGCHLD).sa_handler, SIG_DFL);
  EXPECT_EQ(deferred[SIGINT], &dumpAllConnData);
  EXPECT_EQ(deferred[SIGALRM], &timerTick);
  EXPECT_EQ(deferred[SIGTERM], &stopOnSignal);
  EXPECT_EQ(deferred[SIGHUP], &stopOnSignal);
  for (int signo : {SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGTSTP, SIGCONT, SIGKILL,
                    SIGXCPU, SIGXFSZ, 34})
    EXPECT_EQ(deferred[signo], &abortOnSignal) << signo;

  for (int signo : {SIGABRT, SIGSEGV, SIGIO})
    EXPECT_EQ(deferred.count(signo) + faults.count(signo), 0u) << signo;
  EXPECT_EQ(dispositionOf(SIGIO).sa_handler, SIG_IGN);
  EXPECT_EQ(dispositionOf(SIGABRT).sa_handler, abrtBefore.sa_handler);
  EXPECT_EQ(dispositionOf(SIGSEGV).sa_handler, segvBefore.sa_handler);

  EXPECT_EQ(queueCountdown, 30);  // the first tick ran the queue
  EXPECT_NE(tickTime, 0);
}

TEST(TimerTick, RunsTheQueueAtFirstAndThenEvery31stTick) {
  TempRoot root;
  clockSet(fixedNow);
  ASSERT_EQ(queueCountdown, 0);
  timerTick(0);
  EXPECT_EQ(tickTime, fixedNow());
  EXPECT_EQ(queueCountdown, 30);
  EXPECT_GT(alarm(0), 0u);  // the next tick is armed
  for (int tick = 2; tick <= 31; tick++) {
    timerTick(SIGALRM);
    EXPECT_EQ(queueCountdown, 31 - tick) << tick;
  }
  timerTick(SIGALRM);  // the 32nd tick: the second run
  EXPECT_EQ(queueCountdown, 30);
  alarm(0);
  clockSet(nullptr);
}

TEST(AbortOnSignalDeathTest, LogsTheSignalAndAborts) {
  TempRoot root;
  LOG_MASK = 1;
  logToStderr();
  EXPECT_EXIT(abortOnSignal(SIGQUIT), testing::KilledBySignal(SIGABRT),
              "<3>Aborting on signal 3\\.\n");
  LOG_MASK = 16;  // no errors bit: still fatal, but silent
  EXPECT_EXIT(abortOnSignal(SIGQUIT), testing::KilledBySignal(SIGABRT),
              testing::Not(testing::HasSubstr("Aborting")));
  sysLogSet(nullptr, nullptr);
}

// A stop asked for logs the same line and ends the process by its own signal.
TEST(StopOnSignalDeathTest, LogsTheSignalAndEndsByIt) {
  TempRoot root;
  LOG_MASK = 1;
  logToStderr();
  EXPECT_EXIT(stopOnSignal(SIGTERM), testing::KilledBySignal(SIGTERM),
              "<3>Aborting on signal 15\\.\n");
  EXPECT_EXIT(stopOnSignal(SIGHUP), testing::KilledBySignal(SIGHUP),
              "<3>Aborting on signal 1\\.\n");
  // Even while the handler's own signal is held.
  EXPECT_EXIT(
      {
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &held, nullptr);
        stopOnSignal(SIGTERM);
      },
      testing::KilledBySignal(SIGTERM), "");
  sysLogSet(nullptr, nullptr);
}

// The fault's line is written inside the handler, without the system
// logger, to the weekday file that an earlier line opened.
TEST(AbortOnFaultDeathTest, WritesItsLineToTheOpenFileAndAborts) {
  TempRoot root;
  LOG_MASK = 1;
  USE_LOG_FILES = 1;
  logToStderr();
  EXPECT_EXIT(
      {
        setSignalHandlers();
        alarm(0);
        logMessage("opens the file", LOG_BIT_ERRORS);
        abortOnFault(SIGBUS);
      },
      testing::KilledBySignal(SIGABRT), testing::Not(testing::HasSubstr("Aborting")));
  std::string log;
  for (const char *day :
       {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"})
    log += root.read(std::string("var/spool/mailq/Logs/") + day);
  EXPECT_THAT(log, testing::MatchesRegex("[0-9]+ .{24}: opens the file\n"
                                         "[0-9]+ .{24}: Aborting on signal " +
                                         std::to_string(SIGBUS) + "\\.\n\n"));
  sysLogSet(nullptr, nullptr);
}

}  // namespace
