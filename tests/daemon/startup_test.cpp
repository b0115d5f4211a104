// tests/daemon/startup_test.cpp — the pid file, the host names, the log
// callback of the connection service, and the start-up sequence as a whole.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <syslog.h>

#include "daemon/startup.h"
#include "platform/process/process.h"
#include "log/log.h"
#include "runtime/host.h"
#include "runtime/settings.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/temp_root.h"
#include "tests/fakes/wait.h"

namespace {

// The id of a process that has ended and been reaped.
pid_t deadPid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

std::string pidLine(pid_t pid) { return std::to_string(pid) + "\n"; }

TEST(SetPidFile, DecidesByWhatTheFileHolds) {
  const std::string own = pidLine(getpid());
  // A daemon killed just now that its parent has not reaped yet.
  pid_t zombie = fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) _exit(0);
  ASSERT_TRUE(waitUntil([&] { return processState(zombie) == ProcessState::kEnded; }));
  struct Case {
    const char *name;
    bool exists;
    std::string content;
    int result;
    std::string after;  // the file's content afterwards
  };
  const Case cases[] = {
      {"missing", false, "", 0, own},
      {"empty", true, "", 0, own},
      {"blank first line", true, " \t\n" + std::to_string(getppid()) + "\n", 0, own},
      {"stale", true, pidLine(deadPid()), 0, own},
      {"ended, not reaped", true, pidLine(zombie), 0, own},
      {"own pid", true, own, 1, own},
      {"parent's pid", true, pidLine(getppid()), 1, pidLine(getppid())},
      {"pid with more text", true, std::to_string(getppid()) + "\tx\r\n", 1,
       std::to_string(getppid()) + "\tx\r\n"},
      // Neither names one process: 0 would probe the group, -1 everyone.
      {"zero", true, "0\n", 0, own},
      {"minus one", true, "-1\n", 0, own},
      {"no digits", true, "berthd\n", 0, own},
  };
  for (const Case &c : cases) {
    TempRoot root;
    if (c.exists) root.write("etc/mail/berthd.pid", c.content);
    EXPECT_EQ(setPidFile(pathPidFile(), 0), c.result) << c.name;
    EXPECT_EQ(root.read("etc/mail/berthd.pid"), c.after) << c.name;
  }
  ASSERT_EQ(waitpid(zombie, nullptr, 0), zombie);
}

// The cause reaches standard error and, as a line of its own, the log.
TEST(SetPidFile, RefusesWhatItCannotReadOrWrite) {
  TempRoot root;
  SysLogCapture log;
  const int32_t saved = LOG_MASK;
  LOG_MASK = LOG_BIT_ERRORS;
  const std::string inMissingDir = root.dir() + "/nowhere/berthd.pid";
  const std::string directory = root.dir() + "/etc/mail";
  testing::internal::CaptureStderr();
  EXPECT_EQ(setPidFile(inMissingDir.c_str(), 0), 1);
  EXPECT_EQ(setPidFile(directory.c_str(), 0), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  LOG_MASK = saved;
  const std::string causes[] = {inMissingDir + ": No such file or directory",
                                directory + ": Is a directory"};
  ASSERT_EQ(SysLogCapture::lines().size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_NE(err.find(causes[i] + "\n"), std::string::npos) << err;
    EXPECT_EQ(SysLogCapture::lines()[i], std::make_pair(LOG_ERR, causes[i]));
  }
}

TEST(SetPidFile, TracesAboveDebugLevelFour) {
  TempRoot root;
  const int32_t saved = DEBUG_LEVEL;
  for (int32_t level : {4, 5}) {
    DEBUG_LEVEL = level;
    testing::internal::CaptureStderr();
    EXPECT_EQ(setPidFile(pathPidFile(), 0), 0);
    const std::string expected = level > 4 ? "setPidFile(" + std::string(pathPidFile()) +
                                                 ") Entered.\nsetPidFile() = 0 Exited.\n"
                                           : "";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected) << level;
    unlink(pathPidFile());
  }
  DEBUG_LEVEL = saved;
}

TEST(SetNodeNames, JoinsNodeAndDomainWithinTheBuffer) {
  char node[] = "berth";
  setNodeNames(node, ".example.test");
  EXPECT_EQ(nodeName, node);
  EXPECT_STREQ(fullNodeName, "berth.example.test");

  std::string longNode(200, 'n');
  const std::string longDomain = "." + std::string(99, 'd');
  setNodeNames(longNode.data(), longDomain.c_str());
  EXPECT_EQ(nodeName, longNode.data());
  EXPECT_EQ(std::string(fullNodeName), (longNode + longDomain).substr(0, 255));
}

TEST(LogConnMessage, LogsWithTheConnectionBit) {
  TempRoot root;
  SysLogCapture log;
  const int32_t saved = LOG_MASK;
  LOG_MASK = 7;
  logConnMessage("hidden");
  LOG_MASK = 16;
  logConnMessage("accepted 127.0.0.1");
  LOG_MASK = saved;
  ASSERT_EQ(SysLogCapture::lines().size(), 1u);
  EXPECT_EQ(SysLogCapture::lines()[0].second, "accepted 127.0.0.1");
}

// Runs the start-up sequence in a child; returns the child's exit status. The
// daemon itself is the child's child, which carries on after the child ended.
int runBerthd() {
  fflush(nullptr);  // nothing buffered may be written twice by the children
  pid_t child = fork();
  if (child == 0) {
    char name[] = "berthd";
    char *argv[] = {name, nullptr};
    _exit(berthdMain(1, argv));
  }
  int status = -1;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits up to ten seconds for `text` to appear in the log directory's files;
// what they hold then.
std::string waitForLog(const TempRoot &root, const std::string &text) {
  std::string all;
  waitUntil(
      [&] {
        all.clear();
        for (const auto &entry :
             std::filesystem::directory_iterator(root.dir() + "/var/spool/mailq/Logs"))
          all += root.read("var/spool/mailq/Logs/" + entry.path().filename().string());
        return all.find(text) != std::string::npos;
      },
      std::chrono::seconds(10));
  return all;
}

TEST(BerthdMain, ASecondInstanceIsRefusedAfterItsStartLine) {
  TempRoot root;
  setenv("BERTHD_MAILDOMAIN", ".example.test", 1);
  root.write("etc/mail/berthd.pid", pidLine(getpid()));
  EXPECT_EQ(runBerthd(), 0);  // the parent always ends with 0
  const std::string log = waitForLog(root, "another berthd is running, exiting.");
  const size_t started = log.find(": berthd started\n");
  const size_t refused = log.find(": another berthd is running, exiting.\n");
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_NE(refused, std::string::npos) << log;
  EXPECT_LT(started, refused);
  EXPECT_EQ(root.read("etc/mail/berthd.pid"), pidLine(getpid()));
}

TEST(BerthdMain, TheDetachedDaemonRecordsItsPid) {
  TempRoot root;
  setenv("BERTHD_MAILDOMAIN", ".example.test", 1);
  EXPECT_EQ(runBerthd(), 0);
  std::string recorded;
  waitUntil(
      [&] {
        recorded = root.read("etc/mail/berthd.pid");
        return !recorded.empty();
      },
      std::chrono::seconds(10));
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded.back(), '\n');
  EXPECT_GT(atoi(recorded.c_str()), 0);
  EXPECT_NE(recorded, pidLine(getpid()));
  EXPECT_NE(waitForLog(root, "berthd started").find("berthd started"), std::string::npos);
}

}  // namespace
