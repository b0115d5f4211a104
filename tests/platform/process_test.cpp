// tests/platform/process_test.cpp — the probe of a recorded process id and
// the reading of a pid as lock and pid files hold it.
#include "platform/process/process.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "tests/fakes/wait.h"

namespace {

TEST(ProcessState, TellsRunningEndedAndGone) {
  EXPECT_EQ(processState(getpid()), ProcessState::kRunning);
  EXPECT_EQ(processState(0), ProcessState::kGone);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  // Ended and not reaped: a zombie, which kill(pid, 0) still reaches.
  ASSERT_TRUE(waitUntil([&] { return processState(child) == ProcessState::kEnded; }));
  EXPECT_EQ(kill(child, 0), 0);
  EXPECT_FALSE(processRunning(child));
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(processState(child), ProcessState::kGone);
}

// A process whose main thread has ended while another still runs is ending
// (it may hold its descriptors yet), then ended once that thread ends too.
TEST(ProcessState, TellsAProcessWhoseThreadsAreStillEnding) {
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::thread([fd = release[0]] {
      char byte;
      (void)read(fd, &byte, 1);  // until the test lets go
      _exit(0);
    }).detach();
    syscall(SYS_exit, 0);  // the main thread alone
  }
  ASSERT_TRUE(waitUntil([&] { return processState(child) == ProcessState::kEnding; }));
  EXPECT_FALSE(processRunning(child));
  ASSERT_EQ(write(release[1], "x", 1), 1);
  ASSERT_TRUE(waitUntil([&] { return processState(child) == ProcessState::kEnded; }));
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  close(release[0]);
  close(release[1]);
}

TEST(ProcessIdFromText, ReadsTheUsualForms) {
  struct Case {
    const char *text;
    pid_t pid;
  };
  const Case cases[] = {
      {"4242\n", 4242},   {"4242", 4242}, {"  17 \n", 17}, {"", 0},
      {"\n", 0},          {"12x\n", 0},   {"-5\n", 0},     {"0\n", 0},
      {"99999999999", 0}, {"1 2\n", 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(processIdFromText(c.text, strlen(c.text)), c.pid) << '"' << c.text << '"';
  }
}

}  // namespace
