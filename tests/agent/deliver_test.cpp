// tests/agent/deliver_test.cpp — one run of the agent over a control file:
// undeliverable recipients, temporary failures, and retries that never
// deliver twice.
#include "agent/deliver.h"

#include <sysexits.h>

#include "agent_fixture.h"

namespace {

const char kData[] = "Received: from client\nSubject: hi\n\nFrom me\n";
const char kQuoted[] = "Received: from client\nSubject: hi\n\n>From me\n";

using AgentDeliver = AgentRoot;

TEST_F(AgentDeliver, RecordsUndeliverableAndCountsItDone) {
  queue(kData, "<bob@example.test>",
        {"<.x@example.test>", "<alice@example.test>", "<a/b@example.test>"});
  EXPECT_EQ(agentDeliver(controlPath_.c_str()), 0);
  EXPECT_EQ(readFile(mailbox("alice")), mboxEntry("bob@example.test", kQuoted));
  EXPECT_EQ(readFile(root_ + "/var/spool/mailq/undeliverable"),
            std::string(kWhenText) + "\t" + controlPath_ +
                "\t<.x@example.test>\n" + kWhenText + "\t" + controlPath_ +
                "\t<a/b@example.test>\n");
  EXPECT_FALSE(exists(mailbox(".x")));
  EXPECT_FALSE(exists(mailbox("a")));
}

TEST_F(AgentDeliver, SameLocalPartTwiceDeliversTwice) {
  queue(kData, "<>", {"<a@one.test>", "<a@two.test>"});
  EXPECT_EQ(agentDeliver(controlPath_.c_str()), 0);
  EXPECT_EQ(readFile(mailbox("a")),
            mboxEntry("MAILER-DAEMON", kQuoted) +
                mboxEntry("MAILER-DAEMON", kQuoted));
}

// A directory where bob's mailbox should be: alice and carol get the
// message, the control file then names bob alone, and once bob's mailbox
// can be written a retry delivers to him only.
TEST_F(AgentDeliver, TemporaryFailureLeavesOnlyTheRestForRetry) {
  queue(kData, "<bob@example.test>",
        {"<alice@example.test>", "<bob@example.test>", "<carol@example.test>"});
  ASSERT_EQ(mkdir(mailbox("bob").c_str(), 0755), 0);

  EXPECT_EQ(agentDeliver(controlPath_.c_str()), EX_TEMPFAIL);
  const std::string once = mboxEntry("bob@example.test", kQuoted);
  EXPECT_EQ(readFile(mailbox("alice")), once);
  EXPECT_EQ(readFile(mailbox("carol")), once);
  EXPECT_EQ(readFile(controlPath_),
            controlText("<bob@example.test>", {"<bob@example.test>"}));

  // Still failing: the file stays as it is.
  EXPECT_EQ(agentDeliver(controlPath_.c_str()), EX_TEMPFAIL);
  EXPECT_EQ(readFile(controlPath_),
            controlText("<bob@example.test>", {"<bob@example.test>"}));

  ASSERT_EQ(rmdir(mailbox("bob").c_str()), 0);
  EXPECT_EQ(agentDeliver(controlPath_.c_str()), 0);
  EXPECT_EQ(readFile(mailbox("alice")), once);
  EXPECT_EQ(readFile(mailbox("bob")), once);
  EXPECT_EQ(readFile(mailbox("carol")), once);
}

TEST_F(AgentDeliver, UnrecordableUndeliverableIsLeftForRetry) {
  queue(kData, "<bob@x>", {"<.x@example.test>", "<alice@example.test>"});
  ASSERT_EQ(mkdir((root_ + "/var/spool/mailq/undeliverable").c_str(), 0755),
            0);
  EXPECT_EQ(agentDeliver(controlPath_.c_str()), EX_TEMPFAIL);
  EXPECT_EQ(readFile(controlPath_),
            controlText("<bob@x>", {"<.x@example.test>"}));
  EXPECT_EQ(readFile(mailbox("alice")), mboxEntry("bob@x", kQuoted));
}

TEST_F(AgentDeliver, MissingFilesAreTemporaryAndChangeNothing) {
  EXPECT_EQ(agentDeliver(controlPath_.c_str()), EX_TEMPFAIL);  // no control

  writeFile(controlPath_, "SENDER\t<bob@x>\nRCPT\t<alice@x>\n");  // no DATA
  EXPECT_EQ(agentDeliver(controlPath_.c_str()), EX_TEMPFAIL);

  const std::string control = controlText("<bob@x>", {"<alice@x>", "<.x@x>"});
  writeFile(controlPath_, control);  // the data file is missing
  EXPECT_EQ(agentDeliver(controlPath_.c_str()), EX_TEMPFAIL);
  EXPECT_EQ(readFile(controlPath_), control);
  EXPECT_FALSE(exists(mailbox("alice")));
  EXPECT_FALSE(exists(root_ + "/var/spool/mailq/undeliverable"));
}

}  // namespace
