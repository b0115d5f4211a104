// tests/agent/mbox_test.cpp — local parts, the mbox format and the mailbox
// writer.
#include "agent/mbox.h"

#include "platform/files/files.h"

#include <fcntl.h>
#include <unistd.h>

#include "agent_fixture.h"

namespace {

TEST(LocalPart, ExtractionAndSafety) {
  struct Case {
    const char *address;
    const char *local;
    bool deliverable;
  };
  const Case cases[] = {
      {"<alice@example.test>", "alice", true},
      {"alice@example.test", "alice", true},
      {"alice", "alice", true},
      {"<>", "", false},
      {"", "", false},
      {"<.x@example.test>", ".x", false},
      {"<..@example.test>", "..", false},
      {"<../x@example.test>", "../x", false},
      {"<a/b@example.test>", "a/b", false},
      {"<a b@example.test>", "a b", false},
      {"<a\tb@example.test>", "a\tb", false},
      {"<UPPER@example.test>", "UPPER", true},
      {"<a+b@example.test>", "a+b", true},
      {"<a_b-c.d.@example.test>", "a_b-c.d.", true},
      {"<x@y@z>", "x", true},
      {"<@relay.test:bob@example.test>", "", false},  // a source route
      {"<a<b@example.test>", "a<b", false},
      {"<caf\xc3\xa9@example.test>", "caf\xc3\xa9", false},
  };
  for (const Case &c : cases) {
    std::string local = localPart(c.address);
    EXPECT_EQ(local, c.local) << c.address;
    EXPECT_EQ(localPartDeliverable(local), c.deliverable) << c.address;
  }
  // A local part must fit in one file name.
  EXPECT_TRUE(localPartDeliverable(std::string(255, 'a')));
  EXPECT_FALSE(localPartDeliverable(std::string(256, 'a')));
}

TEST(MboxFromLine, SenderAndDate) {
  EXPECT_EQ(mboxSender("<bob@example.test>"), "bob@example.test");
  EXPECT_EQ(mboxSender("bob@example.test"), "bob@example.test");
  EXPECT_EQ(mboxSender("<>"), "MAILER-DAEMON");
  EXPECT_EQ(mboxSender(""), "MAILER-DAEMON");

  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(mboxDate(kWhen), kWhenText);
  EXPECT_EQ(mboxDate(1696500000), "Thu Oct  5 10:00:00 2023");
}

// Every case is also fed in two pieces cut at every place, so that a "From "
// split between two reads is still found.
TEST(MboxQuoter, QuotesFromAtLineStartOnly) {
  struct Case {
    const char *text;
    const char *quoted;
  };
  const Case cases[] = {
      {"", "\n"},
      {"a\n", "a\n\n"},
      {"a", "a\n\n"},
      {"From x\n", ">From x\n\n"},
      {"a\nFrom b\nFrom c\n", "a\n>From b\n>From c\n\n"},
      {"x From y\n", "x From y\n\n"},
      {">From x\n", ">From x\n\n"},
      {"from x\n", "from x\n\n"},
      {"From\n", "From\n\n"},
      {"FromX\n", "FromX\n\n"},
      {"Fro", "Fro\n\n"},
      {"a\nFrom ", "a\n>From \n\n"},
      {"\n\nFrom  \n", "\n\n>From  \n\n"},
  };
  for (const Case &c : cases) {
    std::string text = c.text;
    for (size_t cut = 0; cut <= text.size(); cut++) {
      MboxQuoter quoter;
      std::string out;
      quoter.feed(text.data(), cut, &out);
      quoter.feed(text.data() + cut, text.size() - cut, &out);
      quoter.finish(&out);
      EXPECT_EQ(out, c.quoted) << "text \"" << c.text << "\" cut at " << cut;
    }
  }
}

class MboxDeliver : public AgentRoot {
 protected:
  int deliver(const std::string &local, const std::string &sender,
              const std::string &data) {
    writeFile(dataPath_, data);
    Fd fd(open(dataPath_.c_str(), O_RDONLY));
    EXPECT_GE(fd.get(), 0);
    return mboxDeliver(mailbox(local).c_str(), sender, fd.get(),
                       dataPath_.c_str(), kWhen);
  }
};

TEST_F(MboxDeliver, AppendsMessagesInOrder) {
  const std::string first =
      "Received: from client\nSubject: one\n\nFrom here\n a From b\n>From c\n";
  const std::string second = "Subject: two\n\nbody\n";
  ASSERT_EQ(deliver("alice", "bob@example.test", first), 0);
  ASSERT_EQ(deliver("alice", "MAILER-DAEMON", second), 0);
  EXPECT_EQ(readFile(mailbox("alice")),
            "From bob@example.test Tue Nov 14 22:13:20 2023\n"
            "Received: from client\nSubject: one\n\n>From here\n a From b\n"
            ">From c\n"
            "\n"
            "From MAILER-DAEMON Tue Nov 14 22:13:20 2023\n"
            "Subject: two\n\nbody\n"
            "\n");
  struct stat st;
  ASSERT_EQ(stat(mailbox("alice").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MboxDeliver, QuotesFromAcrossReadPieces) {
  // The second line's "From " starts at the last byte of the first read.
  std::string filler(kMboxReadChunk - 2, 'a');
  std::string big = filler + "\nFrom b\n" + std::string(kMboxReadChunk, 'c') +
                    "\nFrom d\n";
  ASSERT_EQ(deliver("alice", "bob", big), 0);
  EXPECT_EQ(readFile(mailbox("alice")),
            mboxEntry("bob", filler + "\n>From b\n" +
                                 std::string(kMboxReadChunk, 'c') +
                                 "\n>From d\n"));
}

TEST_F(MboxDeliver, RefusesWhatIsNoPlainFile) {
  const std::string outside = root_ + "/outside";
  writeFile(outside, "precious\n");
  ASSERT_EQ(symlink(outside.c_str(), mailbox("link").c_str()), 0);
  ASSERT_EQ(mkdir(mailbox("dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(mailbox("fifo").c_str(), 0600), 0);  // must not hang

  for (const char *local : {"link", "dir", "fifo"}) {
    EXPECT_EQ(deliver(local, "bob", "text\n"), 1) << local;
  }
  EXPECT_EQ(readFile(outside), "precious\n");
}

}  // namespace
