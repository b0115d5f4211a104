// tests/agent/maildir_test.cpp — Maildir delivery: what lands in new/, the
// refusals of a Maildir that is not the mailbox owner's plain directory, and
// runs ended between their steps, which a retry must neither repeat nor
// leave half done.
#include "agent/maildir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sysexits.h>

#include "agent/deliver.h"
#include "agent_fixture.h"
#include "log/log.h"
#include "platform/files/files.h"
#include "runtime/settings.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/sync_spy.h"

namespace {

const char kData[] = "Received: from client\nSubject: hi\n\nFrom me\n.\n";
const char kStored[] =
    "Return-Path: <s@x>\nReceived: from client\nSubject: hi\n\nFrom me\n.\n";

class Maildir : public AgentRun {
 protected:
  void SetUp() override {
    AgentRun::SetUp();
    snprintf(MAILBOX_FORMAT, sizeof MAILBOX_FORMAT, "%s", " Maildir ");
  }
  void TearDown() override {
    snprintf(MAILBOX_FORMAT, sizeof MAILBOX_FORMAT, "%s", "mbox");
    AgentRun::TearDown();
  }

  std::string box(const std::string &name) const { return mailbox(name); }

  static std::vector<std::string> names(const std::string &dir) {
    std::vector<std::string> found;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return found;
    while (struct dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') found.push_back(e->d_name);
    }
    closedir(d);
    return found;
  }

  // The texts of the messages in new/.
  std::vector<std::string> fresh(const std::string &name) const {
    std::vector<std::string> texts;
    for (const std::string &n : names(box(name) + "/new")) {
      texts.push_back(readFile(box(name) + "/new/" + n));
    }
    return texts;
  }

  // One delivery straight through the module, as a run that ends before it
  // records anything leaves it: the journal path.
  std::string deliverOnly(const std::string &name) {
    Fd data(::open(dataPath_.c_str(), O_RDONLY));
    MboxMessage message;
    message.dataFd = data.get();
    message.dataName = dataPath_.c_str();
    MaildirPlace place{box(name), geteuid(), true};
    std::string journal, cause;
    EXPECT_EQ(maildirDeliver(place, message, "s@x", &journal, &cause),
              MaildirResult::kDelivered)
        << cause;
    return journal;
  }

};

TEST_F(Maildir, DeliversWholeIntoNewAndKeepsNothingInTmp) {
  queue(kData, "<s@x>", {"<bob@x>", "<Bob@y>", "<ann@x>"});
  EXPECT_EQ(deliver(), 0);
  EXPECT_EQ(fresh("bob"), std::vector<std::string>{kStored});
  EXPECT_EQ(fresh("ann"), std::vector<std::string>{kStored});
  for (const char *sub : {"/tmp", "/cur"}) {
    EXPECT_TRUE(exists(box("bob") + sub)) << sub;
  }
  EXPECT_TRUE(names(box("bob") + "/tmp").empty());
  std::string name = names(box("bob") + "/new")[0];
  // time.M<usec>P<pid>R<random>.<host>,S=<size>
  EXPECT_TRUE(name.ends_with(",S=" + std::to_string(strlen(kStored)))) << name;
  EXPECT_NE(name.find(".M"), std::string::npos) << name;
  EXPECT_NE(name.find('R'), std::string::npos) << name;
  EXPECT_EQ(loggedTexts().back(),
            "delivered C.test from <s@x> to <ann@x>: " + box("ann") + "/");
  EXPECT_FALSE(exists(controlPath_));
}

TEST_F(Maildir, BounceSenderGetsAnEmptyReturnPath) {
  queue("Subject: bounce\n", "<>", {"<bob@x>"});
  EXPECT_EQ(deliver(), 0);
  EXPECT_EQ(fresh("bob"), std::vector<std::string>{"Return-Path: <>\nSubject: bounce\n"});
}

// The message is synced before its link into new/, new/ is synced before
// the delivery is recorded, and the name kept in tmp/ goes only after the
// record.
TEST_F(Maildir, StepsComeInTheOrderThatKeepsTheMessageOnce) {
  queue(kData, "<s@x>", {"<bob@x>"});
  std::vector<SyncSpy::Step> steps;
  {
    SyncSpy spy;
    ASSERT_EQ(deliver(), 0);
    steps = spy.steps();
  }
  const std::string tmp = box("bob") + "/tmp/", fresh = box("bob") + "/new";
  auto at = [&](DurableStep kind, const std::string &prefix, bool to = false) {
    for (size_t i = 0; i < steps.size(); i++) {
      const std::string &path = to ? steps[i].to : steps[i].path;
      if (steps[i].step == kind && path.rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  };
  int synced = at(DurableStep::kSyncFile, tmp);
  int linked = at(DurableStep::kLink, fresh + "/", true);
  int dirSynced = at(DurableStep::kSyncDirectory, fresh);
  int removed = at(DurableStep::kRemove, controlPath_);
  int forgotten = at(DurableStep::kRemove, tmp);
  ASSERT_GE(synced, 0);
  EXPECT_LT(synced, linked);
  EXPECT_LT(linked, dirSynced);
  EXPECT_LT(dirSynced, removed);
  EXPECT_LT(removed, forgotten);
}

// A run killed after its link into new/ (before it recorded the delivery)
// leaves the name in tmp/ with two links: the retry takes that as done.
TEST_F(Maildir, RetryAfterLinkDoesNotDeliverAgain) {
  queue(kData, "<s@x>", {"<bob@x>"});
  std::string journal = deliverOnly("bob");
  // The reader has seen it and moved it to cur/ meanwhile.
  std::string seen = names(box("bob") + "/new")[0];
  ASSERT_EQ(rename((box("bob") + "/new/" + seen).c_str(),
                   (box("bob") + "/cur/" + seen + ":2,S").c_str()),
            0);
  EXPECT_EQ(deliver(), 0);
  EXPECT_TRUE(fresh("bob").empty());
  EXPECT_EQ(names(box("bob") + "/cur").size(), 1u);
  EXPECT_FALSE(exists(journal));
  EXPECT_EQ(loggedTexts().back(),
            "delivered C.test from <s@x> to <bob@x>: " + box("bob") + "/");
}

// A run killed while writing tmp/ leaves a part of the message there and
// nothing in new/: the retry writes it again, whole.
TEST_F(Maildir, RetryAfterPartialWriteDeliversWholeOnce) {
  queue(kData, "<s@x>", {"<bob@x>"});
  std::string journal = deliverOnly("bob");
  ASSERT_EQ(unlink((box("bob") + "/new/" + names(box("bob") + "/new")[0]).c_str()), 0);
  ASSERT_EQ(truncate(journal.c_str(), 10), 0);
  EXPECT_EQ(deliver(), 0);
  EXPECT_EQ(fresh("bob"), std::vector<std::string>{kStored});
  EXPECT_TRUE(names(box("bob") + "/tmp").empty());
}

// A recipient left for a retry keeps the journal of the others only until
// the control file says who is left.
TEST_F(Maildir, PartialRunRecordsWhatIsDone) {
  writeFile(box("carol"), "");  // a file where carol's Maildir should be
  queue(kData, "<s@x>", {"<bob@x>", "<carol@x>"});
  EXPECT_EQ(deliver(), EX_TEMPFAIL);
  EXPECT_EQ(fresh("bob").size(), 1u);
  EXPECT_TRUE(names(box("bob") + "/tmp").empty());
  EXPECT_EQ(readFile(controlPath_), controlText("<s@x>", {"<carol@x>"}));
  ASSERT_EQ(unlink(box("carol").c_str()), 0);
  EXPECT_EQ(deliver(), 0);
  EXPECT_EQ(fresh("bob").size(), 1u);
  EXPECT_EQ(fresh("carol").size(), 1u);
}

TEST_F(Maildir, RefusesWhatIsNotThePlainDirectoryOfItsOwner) {
  struct Case {
    const char *what;
    std::function<void(const std::string &box, const std::string &root)> make;
    const char *cause;  // after the path that is refused
  };
  const Case cases[] = {
      {"Maildir a link",
       [](const std::string &b, const std::string &r) {
         ASSERT_EQ(mkdir((r + "/elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(symlink((r + "/elsewhere").c_str(), b.c_str()), 0);
       },
       ": a symbolic link"},
      {"new a link",
       [](const std::string &b, const std::string &r) {
         ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
         ASSERT_EQ(mkdir((r + "/elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(symlink((r + "/elsewhere").c_str(), (b + "/new").c_str()), 0);
       },
       "/new: a symbolic link"},
      {"tmp a file",
       [](const std::string &b, const std::string &) {
         ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
         writeFile(b + "/tmp", "");
       },
       "/tmp: not a directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot again{"maildir"};
    std::string b = again.dir() + "/var/mail/bob";
    c.make(b, again.dir());
    dataPath_ = again.dir() + "/var/spool/mailq/data/D.test";
    controlPath_ = again.dir() + "/var/spool/mailq/incoming/C.test";
    queue(kData, "<s@x>", {"<bob@x>"});
    EXPECT_EQ(deliver(), EX_TEMPFAIL);
    EXPECT_EQ(loggedTexts().back(),
              "deferred C.test from <s@x> to <bob@x>: " + b + c.cause);
    EXPECT_TRUE(names(again.dir() + "/elsewhere").empty());
  }
}

TEST_F(Maildir, RefusesAnotherOwnersMaildir) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the Maildir away";
  ASSERT_EQ(mkdir(box("bob").c_str(), 0700), 0);
  ASSERT_EQ(chown(box("bob").c_str(), 12345, 12345), 0);
  queue(kData, "<s@x>", {"<bob@x>"});
  EXPECT_EQ(deliver(), EX_TEMPFAIL);
  EXPECT_EQ(loggedTexts().back(), "deferred C.test from <s@x> to <bob@x>: " + box("bob") +
                                      ": owned by another account (user id 12345)");
  EXPECT_FALSE(exists(box("bob") + "/new"));
}

TEST(MaildirHostName, SlashAndColonAreWrittenOctal) {
  EXPECT_EQ(maildirHostName("a/b:c.example"), "a\\057b\\072c.example");
}

}  // namespace
