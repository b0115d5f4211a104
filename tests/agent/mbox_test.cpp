// tests/agent/mbox_test.cpp — local parts, the mbox format and the mailbox
// writer.
#include "agent/mbox.h"

#include "agent/mboxlock.h"
#include "platform/files/files.h"
#include "platform/process/process.h"
#include "tests/fakes/wait.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/time.h>
#include <unistd.h>

#include "agent_fixture.h"

namespace {

// Extraction and judgement are separate steps: localPart hands back even an unsafe name unchanged,
// and localPartDeliverable then refuses it. The local part ends at the first "@", so "<x@y@z>"
// gives "x" and a source route, where "@" comes first, gives the empty string, which is never
// deliverable.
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
      {"<erin.lock@example.test>", "erin.lock", false},  // a dot-lock's name
      {"<erin.locks@example.test>", "erin.locks", true},
  };
  for (const Case &c : cases) {
    std::string local = localPart(c.address);
    EXPECT_EQ(local, c.local) << c.address;
    EXPECT_EQ(localPartDeliverable(local), c.deliverable) << c.address;
  }
  // A local part and its dot-lock's suffix must fit in one file name.
  EXPECT_TRUE(localPartDeliverable(std::string(250, 'a')));
  // With the five bytes of ".lock", 250 makes a file name of 255 bytes, the usual limit; 251 would
  // make 256.
  EXPECT_FALSE(localPartDeliverable(std::string(251, 'a')));
}

TEST(MboxFromLine, SenderAndDate) {
  EXPECT_EQ(mboxSender("<bob@example.test>"), "bob@example.test");
  EXPECT_EQ(mboxSender("bob@example.test"), "bob@example.test");
  EXPECT_EQ(mboxSender("<>"), "MAILER-DAEMON");
  EXPECT_EQ(mboxSender(""), "MAILER-DAEMON");

  // The date is formatted in local time, so the zone has to be fixed before the first mboxDate
  // call.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(mboxDate(kWhen), kWhenText);
  // A one-digit day is padded with a space to two columns, as ctime does.
  EXPECT_EQ(mboxDate(1696500000), "Thu Oct  5 10:00:00 2023");
}

// Every case is also fed in two pieces cut at every place, so that a "From "
// split between two reads is still found.
TEST(MboxQuoter, QuotesFromAtLineStartOnly) {
  struct Case {
    const char *text;
    const char *quoted;
  };
  // Each expected text includes the blank line that closes an mbox entry: "a\n" gains one line
  // feed, "a" gains two, one to end its line and one for the blank line. Only the five bytes "From
  // " with the space are quoted, so "From\n" and "FromX\n" pass through, and a line already
  // starting with ">From " gets no second mark.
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
    // The cut runs through both ends, so one of the two feeds is empty at 0 and at text.size().
    // "From x\n" has seven bytes and is tried eight ways; at cut 3 the quoter sees "Fro" and then
    // "m x\n".
    for (size_t cut = 0; cut <= text.size(); cut++) {
      // A quoter carries its place in the line from one feed to the next, so each cut needs a new
      // one.
      MboxQuoter quoter;
      std::string out;
      quoter.feed(text.data(), cut, &out);
      quoter.feed(text.data() + cut, text.size() - cut, &out);
      // Must follow the last feed, since the ending depends on whether the text stopped in
      // mid-line.
      quoter.finish(&out);
      EXPECT_EQ(out, c.quoted) << "text \"" << c.text << "\" cut at " << cut;
    }
  }
}

// Runs mboxDeliver on a mailbox under the temporary root. A test changes owner_ or createMode_
// before calling deliver, which builds a new place from them each time.
class MboxDeliver : public AgentRoot {
 protected:
  int deliver(const std::string &local, const std::string &sender,
              const std::string &data, std::string *cause = nullptr) {
    writeFile(dataPath_, data);
    // Has to outlive the mboxDeliver call, because the message holds only the raw descriptor.
    Fd fd(open(dataPath_.c_str(), O_RDONLY));
    // EXPECT and not ASSERT, which can only be used in a function returning void.
    EXPECT_GE(fd.get(), 0);
    MboxMessage message{sender, kWhen, fd.get(), dataPath_.c_str()};
    std::string ignored;
    return mboxDeliver(place(local), message, cause ? cause : &ignored);
  }

  MboxPlace place(const std::string &local) const {
    MboxPlace p;
    p.path = mailbox(local);
    p.owner = owner_;
    p.createMode = createMode_;
    // No waiting: a lock held by another fails the delivery at once instead of slowing the test.
    p.lockWaitSeconds = 0;
    return p;
  }

  uid_t owner_ = geteuid();
  mode_t createMode_ = 0600;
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
  EXPECT_FALSE(exists(mailbox("alice") + ".lock"));  // removed after the append
}

// The mode of a new mailbox is the place's, whatever the umask.
TEST_F(MboxDeliver, CreatesWithThePlacesMode) {
  // Under umask 077 a plain open with 0660 would give 0600, so the expected mode shows that the
  // umask is overcome.
  createMode_ = 0660;
  mode_t old = umask(077);
  EXPECT_EQ(deliver("alice", "bob", "text\n"), 0);
  // The umask belongs to the whole process, so it is restored before an ASSERT can leave the test
  // early.
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(mailbox("alice").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// An append cut off half way (an agent killed while writing) leaves the
// mailbox without its closing blank line, or in mid-line: the next message
// starts after a blank line all the same.
TEST_F(MboxDeliver, RepairsTheBoundaryOfACutOffAppend) {
  const std::string entry = mboxEntry("bob", "text\n");
  struct Case {
    const char *before;
    const char *between;
  };
  // The text between is whatever completes a blank line. A body ending in one line feed needs one
  // more, a cut-off line needs two, and an empty mailbox or one holding a single line feed needs
  // none.
  const Case cases[] = {
      {"", ""},
      {"\n", ""},
      {"From a x\nbody\n\n", ""},
      {"From a x\nbody\n", "\n"},
      {"From a x\nbo", "\n\n"},
      {"x", "\n\n"},
  };
  for (const Case &c : cases) {
    writeFile(mailbox("alice"), c.before);
    EXPECT_EQ(deliver("alice", "bob", "text\n"), 0);
    EXPECT_EQ(readFile(mailbox("alice")), std::string(c.before) + c.between + entry)
        << "before: \"" << c.before << "\"";
  }
}

TEST_F(MboxDeliver, QuotesFromAcrossReadPieces) {
  // The second line's "From " starts at the last byte of the first read.
  std::string filler(kMboxReadChunk - 2, 'a');
  // The filler fills bytes 0 to kMboxReadChunk - 3, its line feed is byte kMboxReadChunk - 2, and
  // "F" is the last byte of the first read, with "rom " arriving in the second.
  std::string big =
      filler + "\nFrom b\n" + std::string(kMboxReadChunk, 'c') + "\nFrom d\n";
  ASSERT_EQ(deliver("alice", "bob", big), 0);
  EXPECT_EQ(readFile(mailbox("alice")),
            mboxEntry("bob", filler + "\n>From b\n" + std::string(kMboxReadChunk, 'c') +
                                 "\n>From d\n"));
}

// Each refused mailbox keeps what it had and names why.
TEST_F(MboxDeliver, RefusesWhatIsNoPlainFileOfItsOwner) {
  const std::string outside = root_ + "/outside";
  writeFile(outside, "precious\n");
  ASSERT_EQ(symlink(outside.c_str(), mailbox("link").c_str()), 0);
  // A hard link looks like a regular file of the right owner; only its link count of two gives it
  // away.
  ASSERT_EQ(link(outside.c_str(), mailbox("hard").c_str()), 0);
  ASSERT_EQ(mkdir(mailbox("dir").c_str(), 0755), 0);
  // Opening a FIFO for writing normally blocks until a reader comes, and here none ever does.
  ASSERT_EQ(mkfifo(mailbox("fifo").c_str(), 0600), 0);  // must not hang
  struct Case {
    const char *local;
    const char *cause;
  };
  const Case cases[] = {
      {"link", "a symbolic link"},
      {"hard", "more than one link"},
      {"dir", "Is a directory"},
      {"fifo", "not a regular file"},
  };
  for (const Case &c : cases) {
    std::string cause;
    EXPECT_EQ(deliver(c.local, "bob", "text\n", &cause), 1) << c.local;
    EXPECT_EQ(cause, mailbox(c.local) + ": " + c.cause);
  }
  // Both links lead to this file, so it would show a write through either of them.
  EXPECT_EQ(readFile(outside), "precious\n");

  writeFile(mailbox("alice"), "old\n\n");
  // Changes the expected owner rather than the file's, which needs no root; the cause then names
  // the user id that really owns the file.
  owner_ = geteuid() + 1;
  std::string cause;
  EXPECT_EQ(deliver("alice", "bob", "text\n", &cause), 1);
  EXPECT_EQ(cause, mailbox("alice") + ": owned by another account (user id " +
                       std::to_string(geteuid()) + ")");
  EXPECT_EQ(readFile(mailbox("alice")), "old\n\n");
}

// A dot-lock whose holder runs makes a temporary failure when the wait is
// over; one whose holder has ended (gone, or a zombie not reaped yet) is
// taken over at once, and one without a pid once it is minutes old. A name
// that is no lock file fails at once with what it is.
TEST_F(MboxDeliver, DotLockHeldStaleOrOdd) {
  const std::string lock = mailbox("alice") + ".lock";
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  pid_t zombie = fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) _exit(0);
  ASSERT_TRUE(waitUntil([&] { return processState(zombie) == ProcessState::kEnded; }));

  struct Case {
    std::string text;  // the lock's text
    time_t age;        // seconds since it was last changed
    bool taken;
  };
  const std::string self = std::to_string(getpid());
  const Case cases[] = {
      {self + "\n", 10, false},
      {"", 10, false},  // being made: no pid yet
      {std::to_string(gone) + "\n", 10, true},
      {std::to_string(zombie), 10, true},
      {"", kStaleDotLockSeconds, true},
      {self + "\n", kStaleDotLockSeconds, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("lock \"" + c.text + "\" aged " + std::to_string(c.age));
    (void)unlink(mailbox("alice").c_str());
    writeFile(lock, c.text);
    struct timeval when[2] = {{kWhen - c.age, 0}, {kWhen - c.age, 0}};
    ASSERT_EQ(utimes(lock.c_str(), when), 0);
    std::string cause;
    EXPECT_EQ(deliver("alice", "bob", "text\n", &cause), c.taken ? 0 : 1);
    if (c.taken) {
      EXPECT_EQ(readFile(mailbox("alice")), mboxEntry("bob", "text\n"));
      EXPECT_FALSE(exists(lock));
    } else {
      EXPECT_EQ(cause, lock + ": still locked after 0 seconds");
      EXPECT_EQ(readFile(lock), c.text);
      EXPECT_EQ(readFile(mailbox("alice")), "");
    }
  }
  ASSERT_EQ(waitpid(zombie, nullptr, 0), zombie);

  (void)unlink(lock.c_str());
  ASSERT_EQ(mkdir(lock.c_str(), 0755), 0);
  std::string cause;
  EXPECT_EQ(deliver("alice", "bob", "text\n", &cause), 1);
  EXPECT_EQ(cause, lock + ": a directory, not a lock file");
  ASSERT_EQ(rmdir(lock.c_str()), 0);
  ASSERT_EQ(symlink("/nowhere", lock.c_str()), 0);
  EXPECT_EQ(deliver("alice", "bob", "text\n", &cause), 1);
  EXPECT_EQ(cause, lock + ": a symbolic link, not a lock file");
}

TEST(MboxLockWait, FromTheEnvironment) {
  struct Case {
    const char *value;  // null: unset
    int seconds;
  };
  // The whole value must be a number from 0 up that fits an int. A sign, a trailing letter or
  // eleven digits falls back to the default, and is not clamped or cut short.
  const Case cases[] = {
      {nullptr, kDefaultLockWaitSeconds},
      {"", kDefaultLockWaitSeconds},
      {"0", 0},
      {"7", 7},
      {"-1", kDefaultLockWaitSeconds},
      {"2s", kDefaultLockWaitSeconds},
      {"99999999999", kDefaultLockWaitSeconds},
  };
  for (const Case &c : cases) {
    if (c.value != nullptr) {
      setenv("BERTHD_LOCK_WAIT", c.value, 1);
    } else {
      unsetenv("BERTHD_LOCK_WAIT");
    }
    EXPECT_EQ(mboxLockWait(), c.seconds) << (c.value ? c.value : "unset");
  }
  // The environment outlives the test, so a leftover value would reach later tests in the same
  // process.
  unsetenv("BERTHD_LOCK_WAIT");
}

}  // namespace
