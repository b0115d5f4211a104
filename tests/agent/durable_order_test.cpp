// tests/agent/durable_order_test.cpp — the agent's durable steps in order:
// what must be on disk before the next visible step (a mailbox's text
// before the control file says it is there or goes; the control file's
// removal before the data file's), and runs ended at each of their steps,
// then retried: no message is lost and no mailbox is written twice once the
// control file has recorded the delivery.
#include <sys/wait.h>
#include <sysexits.h>

#include <filesystem>
#include <functional>

#include "agent/deliver.h"
#include "agent_fixture.h"
#include "log/log.h"
#include "runtime/settings.h"
#include "tests/fakes/durable_order.h"
#include "tests/fakes/log_capture.h"

namespace {

const char kData[] = "Subject: hi\n\ntext\n";

class AgentOrder : public AgentRoot {
 protected:
  void SetUp() override {
    AgentRoot::SetUp();
    captureLoggedTexts();
    savedTimeout_ = TIMEOUT;
    TIMEOUT = 0;
  }
  void TearDown() override {
    TIMEOUT = savedTimeout_;
    sysLogSet(nullptr, nullptr);
    AgentRoot::TearDown();
  }
  int deliver() { return agentDeliver(controlPath_.c_str(), ResolveMode::kSelf); }
  int copies(const std::string &local) const {
    std::string text = readFile(mailbox(local));
    int found = 0;
    for (size_t at = text.find("Subject: hi"); at != std::string::npos;
         at = text.find("Subject: hi", at + 1))
      ++found;
    return found;
  }
  int32_t savedTimeout_ = 0;
};

struct OrderCase {
  const char *name;
  std::vector<std::string> recipients;
  std::function<void(const std::string &mailDir, SyncSpy &)> prepare;
  int status;
  std::vector<OrderRule> rules;
};

TEST_F(AgentOrder, EachRunSyncsBeforeItsNextVisibleStep) {
  const std::string control = "mailq/incoming/C.";
  const std::string exited = "exited";
  const OrderCase cases[] = {
      {"delivered: an old and a new mailbox, then the files removed",
       {"<alice@example.test>", "<bob@example.test>"},
       [](const std::string &mail, SyncSpy &) { writeFile(mail + "/alice", ""); },
       0,
       {{syncFile("/var/mail/alice"), removed(control)},
        {syncFile("/var/mail/bob"), removed(control)},
        {syncDir("/var/mail$"), removed(control)},  // bob's new name
        {syncDir("mailq/incoming"), removed("mailq/data/D.")},
        {removed("mailq/data/D."), marked(exited)}}},
      {"one left: alice recorded, then the control file rewritten to name what is "
       "left",
       {"<alice@example.test>", "<bob@example.test>"},
       [](const std::string &mail, SyncSpy &) {
         ASSERT_EQ(mkdir((mail + "/bob").c_str(), 0700), 0);
       },
       EX_TEMPFAIL,
       {{renamed(control), marked(exited), 2},
        {syncFile("mailq/incoming/T."), renamed(control)},
        {renamed(control), syncDir("mailq/incoming")},
        {syncDir("mailq/incoming"), marked(exited)}}},
      {"an append that fails is cut back on disk before the run ends",
       {"<alice@example.test>"},
       [](const std::string &, SyncSpy &spy) {
         spy.failStep(DurableStep::kSyncFile, "/var/mail/alice", 1);
       },
       EX_TEMPFAIL,
       {{syncFile("/var/mail/alice"), marked(exited), 2}}},
      {"Maildir: made, written in tmp/, linked into new/, then the files removed",
       {"<alice@example.test>"},
       [](const std::string &, SyncSpy &) {
         snprintf(MAILBOX_FORMAT, sizeof MAILBOX_FORMAT, "%s", "Maildir");
       },
       0,
       {{syncDir("/var/mail$"), removed(control)},
        {syncDir("/var/mail/alice$"), removed(control)},
        {syncFile("/var/mail/alice/tmp/"), linked("/var/mail/alice/new/")},
        {linked("/var/mail/alice/new/"), syncDir("/var/mail/alice/new$")},
        {syncDir("/var/mail/alice/new$"), removed(control)}}},
      {"undeliverable: recorded on disk before the files go",
       {"<.x@example.test>"},
       nullptr,
       0,
       {{syncFile("mailq/undeliverable"), removed(control)},
        {syncDir("mailq/incoming"), removed("mailq/data/D.")}}},
  };
  for (const OrderCase &c : cases) {
    SCOPED_TRACE(c.name);
    for (const char *local : {"alice", "bob"})
      std::filesystem::remove_all(mailbox(local));
    queue(kData, "<sender@example.test>", c.recipients);
    SyncSpy spy;
    if (c.prepare) c.prepare(root_ + "/var/mail", spy);
    EXPECT_EQ(deliver(), c.status);
    spy.mark(exited);
    EXPECT_EQ(orderBroken(spy.steps(), c.rules), "");
    snprintf(MAILBOX_FORMAT, sizeof MAILBOX_FORMAT, "%s", "mbox");
  }
}

// The index (from 1) of the first recorded step after the `after`-th that
// matches one of `steps`, or 0.
int indexOf(const std::vector<SyncSpy::Step> &recorded, std::vector<StepIs> steps,
            int after = 0) {
  for (size_t i = static_cast<size_t>(after); i < recorded.size(); ++i)
    for (const StepIs &step : steps)
      if (step.matches(recorded[i])) return static_cast<int>(i) + 1;
  return 0;
}

// A run ended at each of its durable steps in turn (before making it, in a
// forked child), then retried as the queue runner would. Whatever the step,
// every mailbox ends with the message and the spool empty, and a control
// file never outlives its data file. A Maildir is never written twice (its
// name in tmp/ tells a retry what was linked); an mbox is written a second
// time only by a run that ended between its append and the control file's
// next change (its rewrite naming the mailbox, or its removal), which is
// the only record an mbox delivery has.
TEST_F(AgentOrder, ARunEndedAtAnyStepIsFinishedByTheRetry) {
  const std::vector<std::string> recipients = {"<alice@example.test>",
                                               "<bob@example.test>", "<.x@example.test>"};
  for (const char *format : {"mbox", "Maildir"}) {
    SCOPED_TRACE(format);
    const bool maildir = strcmp(format, "Maildir") == 0;
    snprintf(MAILBOX_FORMAT, sizeof MAILBOX_FORMAT, "%s", format);
    auto reset = [&] {
      for (const char *local : {"alice", "bob"})
        std::filesystem::remove_all(mailbox(local));
      if (!maildir) writeFile(mailbox("alice"), "");  // one mailbox there, one made
      tempRoot_.removeFile("var/spool/mailq/undeliverable");
      queue(kData, "<sender@example.test>", recipients);
    };
    auto copiesIn = [&](const std::string &local) {
      if (!maildir) return copies(local);
      int found = 0;
      std::error_code none;
      for (const auto &entry :
           std::filesystem::directory_iterator(mailbox(local) + "/new", none))
        found += readFile(entry.path()).find("Subject: hi") != std::string::npos;
      return found;
    };
    reset();
    std::vector<SyncSpy::Step> clean;
    {
      SyncSpy spy;
      ASSERT_EQ(deliver(), 0);
      clean = spy.steps();
    }
    // Each mailbox: the step that syncs its text, and the control file's
    // next change after it.
    struct Box {
      std::string local;
      int synced;
      int recorded;
    };
    std::vector<Box> boxes;
    for (const char *local : {"alice", "bob"}) {
      std::string text = std::string("/var/mail/") + local + (maildir ? "/tmp/" : "$");
      int synced = indexOf(clean, {syncFile(text)});
      int recorded = indexOf(
          clean, {renamed("mailq/incoming/C."), removed("mailq/incoming/C.")}, synced);
      ASSERT_TRUE(synced > 0 && recorded > synced) << local;
      boxes.push_back({local, synced, recorded});
    }

    for (int step = 1; step <= static_cast<int>(clean.size()); ++step) {
      SCOPED_TRACE("ended before step " + std::to_string(step) + ":" +
                   describe(clean[step - 1]));
      reset();
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        SyncSpy spy;
        spy.dieAt(step);
        (void)deliver();
        _exit(0);
      }
      int status = -1;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == SyncSpy::kDied) << status;
      // The dot-locks of the run that ended go stale and are taken over by
      // a later run; here they go at once.
      for (const char *local : {"alice", "bob"})
        tempRoot_.removeFile(std::string("var/mail/") + local + ".lock");
      if (exists(controlPath_)) {
        EXPECT_TRUE(exists(dataPath_)) << "a control file whose data is gone";
        EXPECT_EQ(deliver(), 0);
      }
      EXPECT_FALSE(exists(controlPath_));
      for (const Box &box : boxes) {
        int most = !maildir && step >= box.synced && step <= box.recorded ? 2 : 1;
        EXPECT_GE(copiesIn(box.local), 1) << box.local;
        EXPECT_LE(copiesIn(box.local), most) << box.local;
      }
      EXPECT_NE(
          readFile(root_ + "/var/spool/mailq/undeliverable").find(".x@example.test"),
          std::string::npos);
    }
  }
  snprintf(MAILBOX_FORMAT, sizeof MAILBOX_FORMAT, "%s", "mbox");
}

}  // namespace
