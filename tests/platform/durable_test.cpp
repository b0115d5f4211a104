// tests/platform/durable_test.cpp — the durable steps with no hook set, as
// the programs make them: an exclusive rename or a link never replaces a
// file, a sync reports the system's failure, and a hook that fails a step
// keeps it from being made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files/durable.h"
#include "platform/files/files.h"
#include "tests/fakes/temp_root.h"

namespace {

TEST(Durable, ExclusiveStepsNeverReplaceAFile) {
  TempRoot root("durable");
  root.write("from", "new");
  root.write("to", "old");
  const std::string from = root.path("from"), to = root.path("to");
  EXPECT_EQ(durableRenameExclusive(from.c_str(), to.c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(root.read("to"), "old");

  Fd fd(open(root.dir().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  ASSERT_GE(fd.get(), 0);
  EXPECT_EQ(durableLink(fd.get(), to.c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(root.read("to"), "old");
  const std::string named = root.path("named");
  EXPECT_EQ(durableLink(fd.get(), named.c_str()), 0);
  EXPECT_EQ(access(named.c_str(), F_OK), 0);

  EXPECT_EQ(durableRename(from.c_str(), to.c_str()), 0);
  EXPECT_EQ(root.read("to"), "new");
  EXPECT_EQ(durableRemove(to.c_str()), 0);
  EXPECT_EQ(access(to.c_str(), F_OK), -1);
}

TEST(Durable, SyncsReportTheSystemsFailure) {
  TempRoot root("durable");
  root.write("file", "text");
  Fd fd(open(root.path("file").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  const int none = 1 << 20;  // above any descriptor the process has
  struct Case {
    const char *step;
    int (*sync)(int, const char *);
  };
  const Case cases[] = {{"file", durableSyncFile},
                        {"data", durableSyncData},
                        {"directory", durableSyncDirectoryFd}};
  for (const Case &c : cases) {
    EXPECT_EQ(c.sync(fd.get(), nullptr), 0) << c.step;
    errno = 0;
    EXPECT_EQ(c.sync(none, nullptr), -1) << c.step;
    EXPECT_EQ(errno, EBADF) << c.step;
  }
  EXPECT_EQ(durableSyncDirectory(root.dir().c_str()), 0);
  EXPECT_EQ(syncDirectory(root.path("absent")), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(Durable, AFailedStepIsNotMade) {
  TempRoot root("durable");
  root.write("file", "text");
  durableHook = [](const DurableCall &) {
    errno = EROFS;
    return DurableAnswer::kFail;
  };
  EXPECT_EQ(durableRemove(root.path("file").c_str()), -1);
  EXPECT_EQ(errno, EROFS);
  durableHook = nullptr;
  EXPECT_EQ(root.read("file"), "text");
}

}  // namespace
