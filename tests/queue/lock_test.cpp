// tests/queue/lock_test.cpp — an agent's lock on its control file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "queue/lock.h"
#include "tests/fakes/temp_root.h"

namespace {

class ControlLocks : public ::testing::Test {
 protected:
  void SetUp() override { root_.write("var/spool/mailq/incoming/C.abc", "DATA\t/x\n"); }
  std::string path(const char *name) {
    return root_.dir() + "/var/spool/mailq/incoming/" + name;
  }
  TempRoot root_;
};

TEST_F(ControlLocks, OneHolderAtATime) {
  int first = -1, second = -1;
  ASSERT_EQ(controlLock(path("C.abc").c_str(), &first), kControlLocked);
  // A second open file (another agent) finds it busy, also after a wait.
  EXPECT_EQ(controlLock(path("C.abc").c_str(), &second), kControlBusy);
  EXPECT_EQ(controlLockWait(path("C.abc").c_str(), &second, 60), kControlBusy);
  close(first);
  ASSERT_EQ(controlLock(path("C.abc").c_str(), &second), kControlLocked);
  close(second);
}

TEST_F(ControlLocks, GoneRenamedAndReplaced) {
  int fd = -1;
  EXPECT_EQ(controlLock(path("C.none").c_str(), &fd), kControlGone);

  // The holder replaces the file by a rename, as a rewrite does: the next
  // agent locks the new file, not the one it may have opened before.
  int holder = -1;
  ASSERT_EQ(controlLock(path("C.abc").c_str(), &holder), kControlLocked);
  root_.write("var/spool/mailq/incoming/T.new", "DATA\t/y\n");
  ASSERT_EQ(rename(path("T.new").c_str(), path("C.abc").c_str()), 0);
  ASSERT_EQ(controlLock(path("C.abc").c_str(), &fd), kControlLocked);
  close(fd);
  close(holder);

  // Held away under another name (the operator's hold): the old name is gone.
  ASSERT_EQ(rename(path("C.abc").c_str(), path("H.abc").c_str()), 0);
  EXPECT_EQ(controlLock(path("C.abc").c_str(), &fd), kControlGone);
}

}  // namespace
