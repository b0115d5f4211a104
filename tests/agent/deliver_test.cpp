// tests/agent/deliver_test.cpp — one run of the agent over a control file:
// resolution through aliases, undeliverable and expired recipients, the
// outcome lines of the log, temporary failures, and retries that never
// deliver twice. The runs resolve as an ordinary user's agent does, except
// where a test says otherwise.
#include "agent/deliver.h"

#include <sys/time.h>
#include <sysexits.h>
#include <algorithm>
#include <functional>

#include "agent_fixture.h"
#include "log/log.h"
#include "queue/lock.h"
#include "runtime/settings.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/sync_spy.h"

#include <sys/wait.h>

namespace {

const char kData[] = "Received: from client\nSubject: hi\n\nFrom me\n";
const char kQuoted[] = "Received: from client\nSubject: hi\n\n>From me\n";

class AgentDeliver : public AgentRun {
 protected:
  std::string undeliverable() const {
    return readFile(root_ + "/var/spool/mailq/undeliverable");
  }

  std::string recordLine(const std::string &address, const std::string &why) const {
    return std::string(kWhenText) + "\t" + controlPath_ + "\t" + address + "\t" + why +
           "\n";
  }

};

TEST_F(AgentDeliver, RecordsUndeliverableAndCountsItDone) {
  queue(kData, "<bob@example.test>",
        {"<.x@example.test>", "<alice@example.test>", "<a/b@example.test>"});
  EXPECT_EQ(deliver(), 0);
  EXPECT_EQ(readFile(mailbox("alice")), mboxEntry("bob@example.test", kQuoted));
  EXPECT_EQ(undeliverable(), recordLine("<.x@example.test>", "not a mailbox name") +
                                 recordLine("<a/b@example.test>", "not a mailbox name"));
  EXPECT_FALSE(exists(mailbox(".x")));
  EXPECT_FALSE(exists(mailbox("a")));
  // Done: the agent itself has removed the message's files.
  EXPECT_FALSE(exists(controlPath_));
  EXPECT_FALSE(exists(dataPath_));
}

// Aliases nest, members may carry a domain, names match in any case, and a
// mailbox that several recipients reach gets one copy.
TEST_F(AgentDeliver, AliasesExpandAndEachMailboxGetsOneCopy) {
  // d0 to d10 nest eleven deep, one more than an alias may.
  std::string chain;
  for (int i = 0; i <= kAliasDepth; i++) {
    chain.append("d").append(std::to_string(i)).append(": d");
    chain.append(std::to_string(i + 1)).append("\n");
  }
  writeFile(root_ + "/etc/mail/aliases",
            "staff: Ann@elsewhere.test, team\n"
            "team: <bob@x>, ann\n"
            "loop1: loop2\nloop2: loop1\n"
            "empty:\n"
            "pipe: |/bin/sh\n" +
                chain);
  queue(kData, "<s@x>",
        {"<STAFF@example.test>", "<ann@example.test>", "<bob@y>", "<loop1@x>",
         "<empty@x>", "<pipe@x>", "<d1@x>", "<d0@x>"});
  EXPECT_EQ(deliver(), 0);
  const std::string once = mboxEntry("s@x", kQuoted);
  EXPECT_EQ(readFile(mailbox("ann")), once);
  EXPECT_EQ(readFile(mailbox("bob")), once);
  // As an ordinary user every safe name is a mailbox, so the loop ends at
  // the name it came back to.
  EXPECT_EQ(readFile(mailbox("loop1")), once);
  EXPECT_FALSE(exists(mailbox("staff")));
  EXPECT_FALSE(exists(mailbox("team")));
  EXPECT_EQ(readFile(mailbox("d11")), once);  // from d1: ten deep
  EXPECT_EQ(undeliverable(), recordLine("<empty@x>", "alias without members") +
                                 recordLine("<pipe@x>", "|/bin/sh: not a mailbox name") +
                                 recordLine("<d0@x>", "d10: aliases nested too deep"));
  const std::string box = " from <s@x> to ";
  EXPECT_EQ(outcomes(),
            (std::vector<std::string>{
                "delivered C.test" + box + "<STAFF@example.test>: " + mailbox("ann"),
                "delivered C.test" + box + "<STAFF@example.test>: " + mailbox("bob"),
                "delivered C.test" + box + "<ann@example.test>: " + mailbox("ann"),
                "delivered C.test" + box + "<bob@y>: " + mailbox("bob"),
                "delivered C.test" + box + "<loop1@x>: " + mailbox("loop1"),
                "undeliverable C.test" + box + "<empty@x>: alias without members",
                "undeliverable C.test" + box + "<pipe@x>: |/bin/sh: not a mailbox name",
                "delivered C.test" + box + "<d1@x>: " + mailbox("d11"),
                "undeliverable C.test" + box + "<d0@x>: d10: aliases nested too deep",
            }));
}

// Run as root, names must be accounts: root's own mailbox is written, an
// unknown name only recorded and logged.
TEST_F(AgentDeliver, AsRootNamesMustBeAccounts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  writeFile(root_ + "/etc/mail/aliases",
            "postmaster: root\nloop1: loop2\nloop2: loop1\n");
  queue(kData, "<s@x>",
        {"<postmaster@x>", "<Root@x>", "<nosuchuser-berthd@x>", "<-rf@x>", "<loop1@x>"});
  EXPECT_EQ(deliver(ResolveMode::kAccounts), 0);
  EXPECT_EQ(readFile(mailbox("root")), mboxEntry("s@x", kQuoted));
  EXPECT_FALSE(exists(mailbox("postmaster")));
  EXPECT_FALSE(exists(mailbox("nosuchuser-berthd")));
  EXPECT_FALSE(exists(mailbox("-rf")));
  EXPECT_EQ(undeliverable(), recordLine("<nosuchuser-berthd@x>", "no such account") +
                                 recordLine("<-rf@x>", "no such account") +
                                 recordLine("<loop1@x>", "alias loop"));
}

// A directory where bob's mailbox should be: alice and carol get the
// message, the control file then names bob alone, and once bob's mailbox
// can be written a retry delivers to him only.
TEST_F(AgentDeliver, TemporaryFailureLeavesOnlyTheRestForRetry) {
  queue(kData, "<bob@example.test>",
        {"<alice@example.test>", "<bob@example.test>", "<carol@example.test>"});
  ASSERT_EQ(mkdir(mailbox("bob").c_str(), 0755), 0);

  EXPECT_EQ(deliver(), EX_TEMPFAIL);
  const std::string once = mboxEntry("bob@example.test", kQuoted);
  EXPECT_EQ(readFile(mailbox("alice")), once);
  EXPECT_EQ(readFile(mailbox("carol")), once);
  EXPECT_EQ(readFile(controlPath_),
            controlText("<bob@example.test>", {"<bob@example.test>"}));
  EXPECT_EQ(outcomes()[1],
            "deferred C.test from <bob@example.test> to "
            "<bob@example.test>: " +
                mailbox("bob") + ": Is a directory");

  // Still failing: the file stays as it is.
  EXPECT_EQ(deliver(), EX_TEMPFAIL);
  EXPECT_EQ(readFile(controlPath_),
            controlText("<bob@example.test>", {"<bob@example.test>"}));

  ASSERT_EQ(rmdir(mailbox("bob").c_str()), 0);
  EXPECT_EQ(deliver(), 0);
  EXPECT_EQ(readFile(mailbox("alice")), once);
  EXPECT_EQ(readFile(mailbox("bob")), once);
  EXPECT_EQ(readFile(mailbox("carol")), once);
}

// One member of an alias waits: the control file keeps the alias and names
// the member's mailbox that has the message, so the retry writes only the
// other one.
TEST_F(AgentDeliver, PartlyDeliveredAliasIsNotWrittenTwice) {
  writeFile(root_ + "/etc/mail/aliases", "team: ann, bob\n");
  queue(kData, "<s@x>", {"<team@x>", "<carl@x>"});
  ASSERT_EQ(mkdir(mailbox("bob").c_str(), 0755), 0);
  EXPECT_EQ(deliver(), EX_TEMPFAIL);
  EXPECT_EQ(readFile(controlPath_),
            controlText("<s@x>", {"<team@x>"}) + "DELIVERED\tann\n");

  ASSERT_EQ(rmdir(mailbox("bob").c_str()), 0);
  loggedTexts().clear();
  EXPECT_EQ(deliver(), 0);
  const std::string once = mboxEntry("s@x", kQuoted);
  EXPECT_EQ(readFile(mailbox("ann")), once);
  EXPECT_EQ(readFile(mailbox("bob")), once);
  EXPECT_EQ(readFile(mailbox("carl")), once);
  EXPECT_EQ(outcomes(),
            std::vector<std::string>{"delivered C.test from <s@x> to <team@x>: " +
                                     mailbox("bob")});
}

// The agent is killed at each durable step of a three-mailbox delivery in
// turn, and run again: every mailbox ends with one copy, but for a kill
// between a mailbox's sync and the rename that records it, which leaves
// that one mailbox (and only it) to be written twice.
TEST_F(AgentDeliver, KilledAgentsRetryWritesNoRecordedMailboxTwice) {
  const std::vector<std::string> boxes = {"ann", "bob", "cid"};
  const std::string once = mboxEntry("s@x", kQuoted);
  auto fresh = [&] {
    for (const std::string &box : boxes) (void)unlink(mailbox(box).c_str());
    queue(kData, "<s@x>", {"<ann@x>", "<bob@x>", "<cid@x>"});
  };
  std::vector<SyncSpy::Step> steps;
  {
    fresh();
    SyncSpy spy;
    ASSERT_EQ(deliver(), 0);
    steps = spy.steps();
  }

  // Two records of the first two mailboxes; the last one's is the removal.
  int records = 0;
  for (const SyncSpy::Step &step : steps)
    if (step.step == DurableStep::kRename && step.to == controlPath_) ++records;
  EXPECT_EQ(records, 2);

  for (size_t k = 1; k <= steps.size(); ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k));
    fresh();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SyncSpy spy;
      spy.dieAt(static_cast<int>(k));
      _exit(deliver());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), SyncSpy::kDied);
    // The last mailbox written before the kill (its sync is the step killed
    // at, or one before it) when no rename or removal recorded it since.
    std::string open;
    for (size_t i = 0; i < k; ++i) {
      const SyncSpy::Step &step = steps[i];
      for (const std::string &box : boxes) {
        if (step.step == DurableStep::kSyncFile && step.path == mailbox(box)) open = box;
      }
      bool recorded = (step.step == DurableStep::kRename && step.to == controlPath_) ||
                      (step.step == DurableStep::kRemove && step.path == controlPath_);
      if (recorded && i + 1 < k) open.clear();
    }
    if (exists(controlPath_)) {
      ASSERT_EQ(deliver(), 0);
    }
    EXPECT_FALSE(exists(controlPath_));
    for (const std::string &box : boxes) {
      EXPECT_EQ(readFile(mailbox(box)), box == open ? once + once : once) << box;
    }
  }
}

// What the agent must leave alone: a control file another agent holds, and
// one whose DATA line names a file outside the data spool.
TEST_F(AgentDeliver, LeavesAloneWhatIsNotItsToDeliver) {
  const std::string outside = root_ + "/outside";
  writeFile(outside, "secret\n");
  queue(kData, "<s@x>", {"<ann@x>"});
  int held = -1;
  ASSERT_EQ(controlLock(controlPath_.c_str(), &held), kControlLocked);
  EXPECT_EQ(deliver(), EX_TEMPFAIL);
  close(held);
  EXPECT_EQ(loggedTexts().back(), controlPath_ + ": another agent delivers it");

  for (const std::string &data :
       {outside, root_ + "/var/spool/mailq/data/../../../outside",
        root_ + "/var/spool/mailq/data/X.test"}) {
    SCOPED_TRACE(data);
    writeFile(controlPath_, "DATA\t" + data + "\nSENDER\t<s@x>\nRCPT\t<ann@x>\n");
    EXPECT_EQ(deliver(), EX_TEMPFAIL);
    EXPECT_EQ(
        loggedTexts().back(),
        "refused " + controlPath_ + ": its data file is not in the data spool: " + data);
    EXPECT_TRUE(exists(controlPath_));
  }
  EXPECT_EQ(readFile(outside), "secret\n");
  EXPECT_FALSE(exists(mailbox("ann")));
}

// Only the daemon's own files are used: a control file or data file that is
// no regular file of the agent's user with one link is refused, told, and
// left as it is; a FIFO as the data file does not hang the agent.
TEST_F(AgentDeliver, RefusesSpoolFilesThatAreNotItsOwn) {
  const std::string outside = root_ + "/outside";
  const std::string spare = root_ + "/var/spool/mailq/incoming/C.spare";
  struct Case {
    const char *name;
    std::function<void()> plant;
    std::string refused;  // the file named in the refusal
    const char *why;
  };
  const Case cases[] = {
      {"data FIFO",
       [&] {
         ASSERT_EQ(unlink(dataPath_.c_str()), 0);
         ASSERT_EQ(mkfifo(dataPath_.c_str(), 0660), 0);
       },
       dataPath_, "not a regular file"},
      {"data hard link",
       [&] {
         ASSERT_EQ(unlink(dataPath_.c_str()), 0);
         ASSERT_EQ(link(outside.c_str(), dataPath_.c_str()), 0);
       },
       dataPath_, "more than one link"},
      {"control hard link", [&] { ASSERT_EQ(link(controlPath_.c_str(), spare.c_str()), 0); },
       controlPath_, "more than one link"},
      {"control of another user",
       [&] { ASSERT_EQ(chown(controlPath_.c_str(), 1, 1), 0); }, controlPath_,
       "owned by another user (user id 1)"},
  };
  for (const Case &c : cases) {
    if (geteuid() != 0 && std::string(c.name) == "control of another user") continue;
    SCOPED_TRACE(c.name);
    writeFile(outside, "secret\n");
    queue(kData, "<s@x>", {"<ann@x>"});
    c.plant();
    loggedTexts().clear();
    EXPECT_EQ(deliver(), EX_TEMPFAIL);
    EXPECT_EQ(loggedTexts().back(), "refused " + c.refused + ": " + c.why);
    EXPECT_TRUE(exists(controlPath_));
    EXPECT_TRUE(exists(dataPath_));
    EXPECT_FALSE(exists(mailbox("ann")));
    EXPECT_EQ(readFile(outside), "secret\n");
    (void)unlink(spare.c_str());
    (void)unlink(dataPath_.c_str());
    (void)unlink(controlPath_.c_str());
  }
}

// A record that is not a plain file of the agent's own user is not written:
// the refusal is logged and the recipient still counts as done.
TEST_F(AgentDeliver, RefusedRecordIsNotWritten) {
  const std::string record = root_ + "/var/spool/mailq/undeliverable";
  const std::string outside = root_ + "/outside";
  struct Case {
    const char *name;
    std::function<void()> plant;
    const char *why;
  };
  const Case cases[] = {
      {"symlink", [&] { ASSERT_EQ(symlink(outside.c_str(), record.c_str()), 0); },
       "a symbolic link"},
      {"directory", [&] { ASSERT_EQ(mkdir(record.c_str(), 0755), 0); },
       "not a regular file"},
      {"other owner",
       [&] {
         writeFile(record, "");
         if (geteuid() == 0) {
           ASSERT_EQ(chown(record.c_str(), 1, 1), 0);
         }
       },
       "owned by another user"},
      {"hard link",
       [&] { ASSERT_EQ(link(outside.c_str(), record.c_str()), 0); },
       "more than one link"},
  };
  for (const Case &c : cases) {
    if (geteuid() != 0 && std::string(c.name) == "other owner") continue;
    SCOPED_TRACE(c.name);
    writeFile(outside, "precious\n");
    c.plant();
    queue(kData, "<bob@x>", {"<.x@example.test>", "<alice@example.test>"});
    loggedTexts().clear();
    EXPECT_EQ(deliver(), 0);
    EXPECT_EQ(readFile(outside), "precious\n");
    EXPECT_NE(std::find(loggedTexts().begin(), loggedTexts().end(),
                        record + ": " + c.why + ", not written"),
              loggedTexts().end());
    EXPECT_EQ(outcomes().front(),
              "undeliverable C.test from <bob@x> to <.x@example.test>: "
              "not a mailbox name");
    (void)(remove(record.c_str()));
  }
}

// A message older than TIMEOUT (its data file's time) expires; 0 is no limit.
TEST_F(AgentDeliver, OldMessageExpires) {
  struct Case {
    int32_t timeout;
    time_t age;
    bool expires;
  };
  const Case cases[] = {
      {3600, 3601, true},
      {3600, 3500, false},
      {0, 1000000, false},
      {-5, 1000000, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.timeout) + " " + std::to_string(c.age));
    (void)remove(mailbox("alice").c_str());
    (void)remove((root_ + "/var/spool/mailq/undeliverable").c_str());
    loggedTexts().clear();
    TIMEOUT = c.timeout;
    queue(kData, "<bob@x>", {"<alice@x>"});
    struct timeval old[2] = {{kWhen - c.age, 0}, {kWhen - c.age, 0}};
    ASSERT_EQ(utimes(dataPath_.c_str(), old), 0);
    ASSERT_EQ(utimes(controlPath_.c_str(), old), 0);
    EXPECT_EQ(deliver(), 0);
    EXPECT_EQ(exists(mailbox("alice")), !c.expires);
    if (c.expires) {
      const std::string why = "in the queue for more than 3600 seconds";
      EXPECT_EQ(undeliverable(), recordLine("<alice@x>", "expired: " + why));
      EXPECT_EQ(outcomes(), std::vector<std::string>{
                                "expired C.test from <bob@x> to <alice@x>: " + why});
    }
  }
}

TEST_F(AgentDeliver, MissingFilesAreTemporaryAndChangeNothing) {
  EXPECT_EQ(deliver(), EX_TEMPFAIL);  // no control
  EXPECT_EQ(loggedTexts().back(), controlPath_ + ": No such file or directory");

  writeFile(controlPath_, "SENDER\t<bob@x>\nRCPT\t<alice@x>\n");  // no DATA
  EXPECT_EQ(deliver(), EX_TEMPFAIL);

  const std::string control = controlText("<bob@x>", {"<alice@x>", "<.x@x>"});
  writeFile(controlPath_, control);  // the data file is missing
  EXPECT_EQ(deliver(), EX_TEMPFAIL);
  EXPECT_EQ(readFile(controlPath_), control);
  EXPECT_FALSE(exists(mailbox("alice")));
  EXPECT_FALSE(exists(root_ + "/var/spool/mailq/undeliverable"));
}

}  // namespace
