// tests/spool/delivery_test.cpp — the control-file reader, the delivery
// agent children and the queue runner.
#include <sys/wait.h>

#include "spool/workers.h"

#include "tests/spool/spool_fixture.h"

class DeliveryTest : public SpoolTest {
 protected:
  // A data file name for a control file name: "D." and its letters and digits.
  static std::string dataName(const std::string &name) {
    std::string unique;
    for (char c : name)
      if (isalnum(static_cast<unsigned char>(c))) unique.push_back(c);
    return "D." + unique;
  }
  // A control file and its data file in the spool; returns the control path.
  std::string queue(const std::string &name) {
    std::string data = dataDir() + "/" + dataName(name);
    std::string control = controlDir() + "/" + name;
    writeFile(data, "Received: x\n");
    writeFile(control, "DATA\t" + data + "\nSENDER\t<a@b>\nRCPT\t<c@d>\n");
    return control;
  }
  DeliveryJob *jobFor(const std::string &control) {
    return static_cast<DeliveryJob *>(tableGetValueByString(jobsByPath, control.c_str()));
  }
  // The job of the control path once the launchers have reported its start
  // (so that its pid is known); null when it has none.
  DeliveryJob *started(const std::string &control) {
    EXPECT_TRUE(fakeRunPostedUntil([] { return spoolLaunchers().pending() == 0; }));
    DeliveryJob *job = jobFor(control);
    if (job != nullptr) {
      EXPECT_GT(job->pid, 0);
    }
    return job != nullptr && job->pid > 0 ? job : nullptr;
  }
};

// The data path comes from the queue's control-file reader, and only a data
// file of the spool itself is taken: a planted control file naming another
// file is refused (and logged once), so the agent never reads it and the
// daemon never removes it.
TEST_F(DeliveryTest, ControlFileNamesOnlyTheSpoolsOwnData) {
  std::string data = dataDir() + "/D.abc123";
  struct Case {
    std::string content;
    const char *dataPath;  // null: none
  };
  const Case cases[] = {
      {"DATA\t" + data + "\nSENDER\t<a@b>\nRCPT\t<c@d>\n", data.c_str()},
      {"DATA\t/d/D.1\nDATA\t" + data + "\n", data.c_str()},
      {"SENDER\t<a@b>\n", nullptr},
      {"DATA\t" + dataDir() + "/../../../../etc/passwd\n", nullptr},
      {"DATA\t/etc/passwd\n", nullptr},
  };
  std::string path = controlDir() + "/C.reader";
  for (const Case &c : cases) {
    writeFile(path, c.content);
    char *got = readControlDataPath(path.c_str());
    if (c.dataPath == nullptr) {
      EXPECT_EQ(got, nullptr) << c.content;
    } else {
      EXPECT_STREQ(got, c.dataPath) << c.content;
    }
    free(got);
  }
  EXPECT_EQ(readControlDataPath((controlDir() + "/C.missing").c_str()), nullptr);

  installAgent(0);
  writeFile(controlDir() + "/C.planted", "DATA\t/etc/passwd\nRCPT\t<c@d>\n");
  loggedTexts().clear();
  mailRunQueue();
  mailRunQueue();
  EXPECT_EQ(countJobs(jobsByPath), 0);
  std::string refused = "refused " + controlDir() +
                        "/C.planted: its data file is not in the data spool: /etc/passwd";
  EXPECT_EQ(std::count(loggedTexts().begin(), loggedTexts().end(), refused), 1);
  EXPECT_TRUE(std::filesystem::exists(controlDir() + "/C.planted"));
}

// A queue run starts no agent for a control file, or on a data file, that
// is not the daemon's own (a regular file of its user with one link); each
// refusal is logged once and the files stay.
TEST_F(DeliveryTest, QueueRunnerUsesOnlyTheDaemonsOwnFiles) {
  installAgent(0);
  const std::string outside = root_ + "/outside";
  writeFile(outside, "secret\n");
  std::string linked = queue("C.linked");
  ASSERT_EQ(link(linked.c_str(), (root_ + "/elsewhere").c_str()), 0);
  std::string data = queue("C.data");
  std::string dataFile = dataDir() + "/D.Cdata";
  ASSERT_EQ(unlink(dataFile.c_str()), 0);
  ASSERT_EQ(link(outside.c_str(), dataFile.c_str()), 0);
  std::string fifo = queue("C.fifo");
  ASSERT_EQ(unlink((dataDir() + "/D.Cfifo").c_str()), 0);
  ASSERT_EQ(mkfifo((dataDir() + "/D.Cfifo").c_str(), 0660), 0);
  std::string theirs = queue("C.theirs");
  if (geteuid() == 0) {
    ASSERT_EQ(chown(theirs.c_str(), 1, 1), 0);
  } else {
    ASSERT_EQ(unlink(theirs.c_str()), 0);
  }
  loggedTexts().clear();
  mailRunQueue();
  mailRunQueue();
  EXPECT_EQ(countJobs(jobsByPath), 0);
  std::vector<std::string> refusals = {
      "refused " + linked + ": more than one link",
      "refused " + dataFile + ": more than one link",
      "refused " + dataDir() + "/D.Cfifo: not a regular file",
  };
  if (geteuid() == 0) refusals.push_back("refused " + theirs + ": owned by another user (user id 1)");
  for (const std::string &refusal : refusals)
    EXPECT_EQ(std::count(loggedTexts().begin(), loggedTexts().end(), refusal), 1) << refusal;
  EXPECT_EQ(TempRoot::namesIn(controlDir()).size(), geteuid() == 0 ? 4u : 3u);
  EXPECT_EQ(readFile(outside), "secret\n");
}

TEST_F(DeliveryTest, ExitZeroRemovesBothFilesAfterTheAgentRan) {
  installAgent(0, /*hold=*/true);  // running while its job is looked at
  std::string control = queue("C.ok");
  EXPECT_EQ(startDelivery(strdup(control.c_str()), nullptr), 0);
  DeliveryJob *job = started(control);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->dataPath, dataDir() + "/D.Cok");
  char key[24];
  snprintf(key, sizeof key, "%x", static_cast<unsigned>(job->pid));
  EXPECT_EQ(tableGetValueByString(jobsByPid, key), job);

  releaseAgents();
  ASSERT_TRUE(waitForJobs());
  EXPECT_EQ(agentCalls(), std::vector<std::string>{"vudeZararad -C " + control});
  EXPECT_TRUE(TempRoot::namesIn(controlDir()).empty());
  EXPECT_TRUE(TempRoot::namesIn(dataDir()).empty());
}

TEST_F(DeliveryTest, FailedDeliveriesKeepBothFiles) {
  std::string control = queue("C.kept");
  // No agent at its path: its start fails.
  const std::string agent = pathAgent();
  ASSERT_EQ(rename(agent.c_str(), (agent + ".away").c_str()), 0);
  EXPECT_EQ(startDelivery(strdup(control.c_str()), (dataDir() + "/D.Ckept").c_str()), 0);
  ASSERT_TRUE(waitForJobs());
  ASSERT_EQ(rename((agent + ".away").c_str(), agent.c_str()), 0);
  installAgent(1);
  EXPECT_EQ(startDelivery(strdup(control.c_str()), nullptr), 0);
  ASSERT_TRUE(waitForJobs());
  EXPECT_EQ(agentCalls().size(), 1u);
  EXPECT_EQ(TempRoot::namesIn(controlDir()), std::vector<std::string>{"C.kept"});
  EXPECT_EQ(TempRoot::namesIn(dataDir()), std::vector<std::string>{"D.Ckept"});
}

TEST_F(DeliveryTest, OneAgentAtATimePerControlFile) {
  installAgent(0, /*hold=*/true);
  std::string control = queue("C.busy");
  EXPECT_EQ(startDelivery(strdup(control.c_str()), nullptr), 0);
  EXPECT_EQ(startDelivery(strdup(control.c_str()), nullptr), 1);
  mailRunQueue();
  EXPECT_EQ(countJobs(jobsByPath), 1);
  EXPECT_EQ(startDelivery(nullptr, nullptr), 1);
  // A control file without a data path starts nothing.
  writeFile(controlDir() + "/C.empty", "SENDER\t<a@b>\n");
  EXPECT_EQ(startDelivery(strdup((controlDir() + "/C.empty").c_str()), nullptr), 1);
  EXPECT_EQ(countJobs(jobsByPid), 1);
}

TEST_F(DeliveryTest, QueueRunnerStartsOnlyCDotNames) {
  installAgent(0, /*hold=*/true);
  for (const char *name : {"C.one", "C.two", "T.three", "C", "Cx", "c.four", "D.five"})
    queue(name);
  mailRunQueue();
  EXPECT_EQ(countJobs(jobsByPath), 2);
  EXPECT_NE(jobFor(controlDir() + "/C.one"), nullptr);
  EXPECT_NE(jobFor(controlDir() + "/C.two"), nullptr);
  releaseAgents();
  ASSERT_TRUE(waitForJobs());
  EXPECT_EQ(TempRoot::namesIn(controlDir()),
            (std::vector<std::string>{"C", "Cx", "D.five", "T.three", "c.four"}));
}

TEST_F(DeliveryTest, QueueRunnerWithoutItsDirectoryStartsNothing) {
  std::filesystem::remove_all(controlDir());
  mailRunQueue();
  EXPECT_EQ(countJobs(jobsByPath), 0);
}

// Releasing a job through either table takes it out of both; a child still
// running is killed and its files stay.
TEST_F(DeliveryTest, ReleasingARunningJobKillsItsChild) {
  installAgent(0, /*hold=*/true);
  std::string control = queue("C.kill");
  ASSERT_EQ(startDelivery(strdup(control.c_str()), nullptr), 0);
  DeliveryJob *job = started(control);
  ASSERT_NE(job, nullptr);
  pid_t pid = job->pid;
  EXPECT_EQ(tableDeleteEntryByValue(jobsByPath, job), 1);
  EXPECT_EQ(countJobs(jobsByPid), 0);
  EXPECT_EQ(countJobs(jobsByPath), 0);

  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // An end without a job (this one, accounted for already) changes nothing.
  childExited(pid, 0);
  EXPECT_EQ(TempRoot::namesIn(controlDir()), std::vector<std::string>{"C.kill"});
  EXPECT_EQ(TempRoot::namesIn(dataDir()), std::vector<std::string>{"D.Ckill"});
}

TEST_F(DeliveryTest, AnAgentEndedBySignalKeepsItsFiles) {
  installAgent(0, /*hold=*/true);
  std::string control = queue("C.sig");
  ASSERT_EQ(startDelivery(strdup(control.c_str()), nullptr), 0);
  DeliveryJob *job = started(control);
  ASSERT_NE(job, nullptr);
  ASSERT_EQ(kill(job->pid, SIGTERM), 0);
  ASSERT_TRUE(waitForJobs());
  EXPECT_EQ(TempRoot::namesIn(controlDir()), std::vector<std::string>{"C.sig"});
  EXPECT_EQ(TempRoot::namesIn(dataDir()), std::vector<std::string>{"D.Csig"});
}

// A child whose end comes to the loop before the launcher's report of its
// start: its end is kept, and the job takes it when its pid does, so the
// delivery is accounted for (both files removed) and no job stays behind.
TEST_F(DeliveryTest, AChildReapedBeforeItsPidIsKnownIsAccountedFor) {
  installAgent(0);
  std::string control = queue("C.early");
  ASSERT_EQ(startDelivery(strdup(control.c_str()), nullptr), 0);
  ASSERT_TRUE(fakeWaitPosted(5000));  // started; the report waits to be run
  siginfo_t info{};
  ASSERT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
  childExited(info.si_pid, 0);  // as its watch reports it
  DeliveryJob *job = jobFor(control);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->pid, 0);  // its start is not reported yet
  ASSERT_TRUE(waitForJobs());
  EXPECT_EQ(countJobs(jobsByPid), 0);
  EXPECT_TRUE(TempRoot::namesIn(controlDir()).empty());
  EXPECT_TRUE(TempRoot::namesIn(dataDir()).empty());
}

// A job released while its start is still outstanding (here through the
// key of its start): when the pid comes back, the child is killed and both
// files stay.
TEST_F(DeliveryTest, AJobReleasedBeforeItsStartIsReportedKillsItsChild) {
  installAgent(0, /*hold=*/true);
  std::string control = queue("C.gone");
  ASSERT_EQ(startDelivery(strdup(control.c_str()), nullptr), 0);
  DeliveryJob *job = jobFor(control);
  ASSERT_NE(job, nullptr);
  ASSERT_EQ(job->pid, 0);
  EXPECT_EQ(tableDeleteEntryByValue(jobsByPid, job), 1);
  EXPECT_EQ(countJobs(jobsByPath), 0);
  ASSERT_TRUE(fakeRunPostedUntil([] { return spoolLaunchers().pending() == 0; }));
  int status = 0;
  ASSERT_GT(waitpid(-1, &status, 0), 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(TempRoot::namesIn(controlDir()), std::vector<std::string>{"C.gone"});
  EXPECT_EQ(TempRoot::namesIn(dataDir()), std::vector<std::string>{"D.Cgone"});
}
