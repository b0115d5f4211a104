// tests/spool/pacing_test.cpp — the cap on running agents with its lines of
// waiting messages, the retry schedule of deferred messages, and the prompt
// retry of messages deferred for lack of space once deliveries succeed.
#include <sys/wait.h>

#include "spool/pacing.h"
#include "spool/workers.h"
#include "tests/spool/spool_fixture.h"

namespace {

time_t fakeNow = 1700000000;

class PacingTest : public SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    pacingReset();
    clockSet([] { return fakeNow; });
  }
  void TearDown() override {
    SpoolTest::TearDown();
    MAX_AGENTS = 0;
    RETRY_SCHEDULE = 0;
    pacingReset();
  }
  std::string queue(const std::string &name) {
    std::string unique = name.substr(2);
    std::string data = dataDir() + "/D." + unique;
    std::string control = controlDir() + "/" + name;
    writeFile(data, "Received: x\n");
    writeFile(control, "DATA\t" + data + "\nSENDER\t<a@b>\nRCPT\t<c@d>\n");
    return control;
  }
  // Runs what the launchers and the ends hand back, and reaps, until no
  // agent runs: false if that takes too long.
  static bool waitForIdle() {
    return waitUntil([] {
      fakeRunPosted();
      return countJobs(jobsByPath) == 0 && pacingWaiting() == 0 && spoolIdle();
    });
  }
};

// Six messages under a cap of two: two agents start, the other four wait
// and start as agents end, never more than two at once; a queue run adds
// nothing to a line twice. Under a cap of one they start in their order.
TEST_F(PacingTest, AtMostTheCapRunAndTheRestWaitInOrder) {
  for (int cap : {2, 1}) {
    SCOPED_TRACE(cap);
    MAX_AGENTS = cap;
    tempRoot_.stubForget();
    installAgent(0, /*hold=*/true);
    std::vector<std::string> controls;
    for (const char *name : {"C.one", "C.two", "C.three", "C.four", "C.five", "C.six"}) {
      controls.push_back(queue(name));
      EXPECT_EQ(startDelivery(strdup(controls.back().c_str()), nullptr), 0);
    }
    mailRunQueue();
    EXPECT_EQ(countJobs(jobsByPath), cap);
    EXPECT_EQ(pacingWaiting(), 6u - cap);
    releaseAgents();
    int most = 0;
    ASSERT_TRUE(waitUntil([&] {
      fakeRunPosted();
      most = std::max(most, countJobs(jobsByPath));
      return countJobs(jobsByPath) == 0 && pacingWaiting() == 0 && spoolIdle();
    }));
    EXPECT_EQ(most, cap);
    std::vector<std::string> expected;
    for (const std::string &control : controls)
      expected.push_back("vudeZararad -C " + control);
    std::vector<std::string> calls = agentCalls();
    // Two launchers may hand out the pids of two starts in either order.
    if (cap > 1) {
      std::sort(calls.begin(), calls.end());
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(calls, expected);
    EXPECT_TRUE(TempRoot::namesIn(controlDir()).empty());
  }
}

// A deferred message is tried again 1, 2, 4, 8 and 16 minutes after each
// deferral, then left to the queue runs; a retry that falls due while its
// agent runs starts no second one.
TEST_F(PacingTest, DeferredMessagesAreRetriedOnTheSchedule) {
  RETRY_SCHEDULE = 1;
  installAgent(75);
  std::string control = queue("C.later");
  ASSERT_EQ(startDelivery(strdup(control.c_str()), nullptr), 0);
  ASSERT_TRUE(waitForIdle());
  size_t calls = 1;
  for (int minutes : {1, 2, 4, 8, 16}) {
    SCOPED_TRACE(minutes);
    PacingRetry retry = pacingRetryOf(control);
    EXPECT_EQ(retry.due, fakeNow + minutes * 60);
    pacingRun(retry.due - 1);
    ASSERT_TRUE(waitForIdle());
    EXPECT_EQ(agentCalls().size(), calls);
    fakeNow = retry.due;
    pacingRun(fakeNow);
    pacingRun(fakeNow);
    ASSERT_TRUE(waitForIdle());
    EXPECT_EQ(agentCalls().size(), ++calls);
  }
  EXPECT_EQ(pacingRetryOf(control).attempts, 0);  // the queue runs' now
  EXPECT_EQ(TempRoot::namesIn(controlDir()), std::vector<std::string>{"C.later"});

  // Due while its agent runs: the running one is all there is.
  RETRY_SCHEDULE = 1;
  installAgent(75, /*hold=*/true);
  ASSERT_EQ(startDeliveryOn(strdup(control.c_str()), nullptr, StartLine::kRetry), 0);
  releaseAgents();
  ASSERT_TRUE(waitForIdle());
  installAgent(75, /*hold=*/true);
  fakeNow = pacingRetryOf(control).due;
  pacingRun(fakeNow);
  mailRunQueue();
  pacingRun(fakeNow);
  EXPECT_EQ(countJobs(jobsByPath), 1);
  releaseAgents();
  ASSERT_TRUE(waitForIdle());
}

// Deferred for lack of space, with the schedule off: the first delivery
// that succeeds afterwards has the message tried again at once.
TEST_F(PacingTest, ASuccessRetriesWhatWaitedForSpace) {
  installAgent(kAgentExitNoSpace);
  std::string full = queue("C.full");
  ASSERT_EQ(startDelivery(strdup(full.c_str()), nullptr), 0);
  ASSERT_TRUE(waitForIdle());
  EXPECT_TRUE(pacingRetryOf(full).noSpace);
  std::string plain = queue("C.plain");
  installAgent(75);
  ASSERT_EQ(startDelivery(strdup(plain.c_str()), nullptr), 0);
  ASSERT_TRUE(waitForIdle());
  EXPECT_EQ(agentCalls().size(), 2u);  // a deferral is no success

  installAgent(0);
  std::string fresh = queue("C.fresh");
  ASSERT_EQ(startDelivery(strdup(fresh.c_str()), nullptr), 0);
  ASSERT_TRUE(waitForIdle());
  EXPECT_EQ(agentCalls(), (std::vector<std::string>{
                              "vudeZararad -C " + full, "vudeZararad -C " + plain,
                              "vudeZararad -C " + fresh, "vudeZararad -C " + full}));
  EXPECT_EQ(TempRoot::namesIn(controlDir()), std::vector<std::string>{"C.plain"});
}

TEST(PacingCap, FromTheSetting) {
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  struct Case {
    int32_t setting;
    int cap;
  };
  const Case cases[] = {{-1, 4 * static_cast<int>(cores)}, {0, 0}, {7, 7}};
  for (const Case &c : cases) {
    MAX_AGENTS = c.setting;
    EXPECT_EQ(pacingCap(), c.cap) << c.setting;
  }
  MAX_AGENTS = 0;
}

}  // namespace
