// tests/spool/durable_order_test.cpp — the daemon's durable steps in order:
// the intake (data file, control file and data directory on disk before the
// exclusive rename that queues the message; the control directory before
// "250 OK"), the removal after a delivery (the control file's removal on
// disk before the data file goes), the start-up sweep, and the batch sync
// itself.
#include <sys/time.h>

#include "spool/sweep.h"
#include "tests/fakes/durable_order.h"
#include "tests/spool/spool_fixture.h"

namespace {

class DurableOrderTest : public SpoolTest {
 protected:
  // One message from MAIL to the end of its data on the fixture's session.
  void send() {
    List *args = argList({"<a@b.example>"});
    session_.state = mailHandler(const_cast<char *>("MAIL"), sss_ready, &session_, args);
    listFree(args);
    ASSERT_TRUE(settleSpoolWorkers());
    args = argList({"<c@d.example>"});
    session_.state =
        rcptHandler(const_cast<char *>("RCPT"), session_.state, &session_, args);
    listFree(args);
    args = argList({});
    session_.state =
        dataHandler(const_cast<char *>("DATA"), session_.state, &session_, args);
    listFree(args);
    ASSERT_EQ(session_.state, sss_data);
    (void)replies();
    for (std::string line : {"text", "."}) handleDataLine(&session_, line.data());
  }
};

TEST_F(DurableOrderTest, TheIntakeQueuesOnlyWhatIsOnDisk) {
  installAgent(1);  // the message stays queued
  SyncSpy spy;
  send();
  ASSERT_TRUE(settle());
  ASSERT_EQ(replies(), "250 OK\r\n");
  spy.mark("acknowledged");
  const std::string queued = "mailq/incoming/C.";
  EXPECT_EQ(
      orderBroken(spy.steps(), {{syncData("mailq/data/D."), renamedExclusive(queued)},
                                {syncData("mailq/incoming/T."), renamedExclusive(queued)},
                                {syncDir("mailq/data"), renamedExclusive(queued)},
                                {renamedExclusive(queued), syncDir("mailq/incoming")},
                                {syncDir("mailq/incoming"), marked("acknowledged")}}),
      "");
}

// The stub agent leaves the files; the daemon removes them after its exit 0.
// Removals that come together may share one sync of the control directory,
// but every data file goes only after a sync that follows the removal of its
// own control file.
TEST_F(DurableOrderTest, TheRemovalAfterADeliverySyncsTheControlFilesFirst) {
  installAgent(0);
  const char *const names[] = {"done", "also"};
  for (const char *name : names) {
    writeFile(dataDir() + "/D." + name, "Received: x\n");
    writeFile(controlDir() + "/C." + name, "DATA\t" + dataDir() + "/D." + name +
                                                "\nSENDER\t<a@b>\nRCPT\t<c@d>\n");
  }
  SyncSpy spy;
  for (const char *name : names) {
    std::string control = controlDir() + "/C." + name;
    ASSERT_EQ(startDelivery(strdup(control.c_str()), nullptr), 0);
  }
  ASSERT_TRUE(waitForJobs());
  ASSERT_TRUE(settle());
  const std::vector<SyncSpy::Step> steps = spy.steps();
  auto first = [&steps](const StepIs &what, size_t from) {
    for (size_t i = from; i < steps.size(); i++)
      if (what.matches(steps[i])) return i;
    return steps.size();
  };
  for (const char *name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(std::filesystem::exists(dataDir() + "/D." + name));
    size_t control = first(removed(std::string("/C.") + name), 0);
    size_t sync = first(syncDir("mailq/incoming"), control);
    size_t data = first(removed(std::string("/D.") + name), 0);
    ASSERT_LT(control, steps.size());
    ASSERT_LT(data, steps.size());
    EXPECT_LT(sync, data) << "no sync of the control directory between the removals";
  }
}

// What an earlier run left: an old "T." file and the data file only it
// names go, the control file's first; a young "T." file (an agent may still
// be writing it), a queued message and a held one keep their files.
TEST_F(DurableOrderTest, TheSweepRemovesOnlyLeftovers) {
  struct File {
    const char *name;   // under the control directory, or "D." names under data
    const char *names;  // the data file a control file names, or null
    bool old;
    bool removed;
  };
  const File files[] = {
      {"T.old", "D.old", true, true},        {"D.old", nullptr, false, true},
      {"T.young", "D.young", false, false},  {"D.young", nullptr, false, false},
      {"C.queued", "D.queued", true, false}, {"D.queued", nullptr, true, false},
      {"H.held", "D.held", true, false},     {"D.held", nullptr, true, false},
      {"D.orphan", nullptr, true, true},
  };
  auto pathOf = [&](const File &f) {
    return (f.names != nullptr ? controlDir() : dataDir()) + "/" + f.name;
  };
  for (const File &f : files) {
    std::string path = pathOf(f);
    writeFile(path, f.names == nullptr ? "Received: x\n"
                                       : "DATA\t" + dataDir() + "/" + f.names +
                                             "\nSENDER\t<a@b>\nRCPT\t<c@d>\n");
    if (f.old) {
      struct timeval long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(utimes(path.c_str(), long_ago), 0);
    }
  }
  SyncSpy spy;
  spoolSweepLeftovers();
  for (const File &f : files)
    EXPECT_EQ(std::filesystem::exists(pathOf(f)), !f.removed) << f.name;
  EXPECT_EQ(orderBroken(spy.steps(), {{removed("/T.old"), removed("/D.old")}}), "");
}

// The batch sync without the hook: each item's own result, a descriptor
// that cannot be synced failing alone.
TEST(SyncBatch, EachItemGetsItsOwnResult) {
  TempRoot root("batch");
  root.write("file", "text");
  int file = open(root.path("file").c_str(), O_RDWR | O_CLOEXEC);
  int dir = openDirectory(root.dir().c_str());
  const int none = 1 << 20;  // above any descriptor the process has
  ASSERT_TRUE(file >= 0 && dir >= 0);
  SyncItem items[] = {{file, false, -1}, {none, false, -1}, {dir, true, -1}};
  syncBatch(items, 3);
  EXPECT_EQ(items[0].error, 0);
  EXPECT_EQ(items[1].error, EBADF);
  EXPECT_EQ(items[2].error, 0);
  (void)close(file);
  (void)close(dir);
}

}  // namespace
