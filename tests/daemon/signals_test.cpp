// tests/daemon/signals_test.cpp — which signal gets which handler, the tick's
// queue countdown, and the fatal handler.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <string>

#include "runtime/settings.h"
#include "daemon/signals.h"
#include "platform/clock/clock.h"
#include "session/session.h"
#include "spool/delivery.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/fakes/fake_conn.h"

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
  sysLogSet([](const char *, int, int) {},
            [](int priority, const char *text) {
              fprintf(stderr, "<%d>%s", priority, text);
            });
}

TEST(SetSignalHandlers, ChoosesEachHandlerByName) {
  TempRoot root;
  signal(SIGIO, SIG_IGN);  // a disposition of its own, to see it kept
  const struct sigaction abrtBefore = dispositionOf(SIGABRT);
  const struct sigaction segvBefore = dispositionOf(SIGSEGV);

  setSignalHandlers();
  alarm(0);

  std::map<int, ConnSignalFunc> deferred;
  for (const auto &[signo, handler] : fakeSignals) {
    EXPECT_EQ(deferred.count(signo), 0u) << "registered twice: " << signo;
    deferred[signo] = handler;
  }
  // Every number from 1 to 34 but the ten below went to the loop.
  EXPECT_EQ(deferred.size(), 34u - 10u);
  EXPECT_EQ(deferred[SIGINT], &dumpAllConnData);
  EXPECT_EQ(deferred[SIGALRM], &timerTick);
  EXPECT_EQ(deferred[SIGCHLD], &reapChildren);
  for (int signo : {SIGHUP, SIGQUIT, SIGPIPE, SIGTERM, SIGUSR1, SIGUSR2, SIGTSTP,
                    SIGCONT, SIGKILL, 34})
    EXPECT_EQ(deferred[signo], &abortOnSignal) << signo;

  // Faults that cannot wait for the loop get a real handler, kept installed
  // after each delivery.
  for (int signo : {SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSYS, SIGXCPU, SIGXFSZ}) {
    EXPECT_EQ(deferred.count(signo), 0u) << signo;
    const struct sigaction now = dispositionOf(signo);
    EXPECT_EQ(now.sa_handler, &abortOnSignal) << signo;
    EXPECT_EQ(now.sa_flags & (SA_RESETHAND | SA_NODEFER), 0) << signo;
  }

  for (int signo : {SIGABRT, SIGSEGV, SIGIO}) EXPECT_EQ(deferred.count(signo), 0u);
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
  EXPECT_EXIT(abortOnSignal(SIGTERM), testing::KilledBySignal(SIGABRT),
              "<3>Aborting on signal 15\\.\n");
  EXPECT_EXIT(abortOnSignal(SIGHUP), testing::KilledBySignal(SIGABRT),
              "<3>Aborting on signal 1\\.\n");
  LOG_MASK = 16;  // no errors bit: still fatal, but silent
  EXPECT_EXIT(abortOnSignal(SIGTERM), testing::KilledBySignal(SIGABRT),
              testing::Not(testing::HasSubstr("Aborting")));
  sysLogSet(nullptr, nullptr);
}

TEST(AbortOnSignalDeathTest, AFaultSignalAbortsThroughTheRealHandler) {
  TempRoot root;
  LOG_MASK = 1;
  logToStderr();
  EXPECT_EXIT(
      {
        setSignalHandlers();
        alarm(0);
        raise(SIGSYS);
      },
      testing::KilledBySignal(SIGABRT),
      "<3>Aborting on signal " + std::to_string(SIGSYS) + "\\.\n");
  sysLogSet(nullptr, nullptr);
}

}  // namespace
