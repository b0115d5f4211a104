// tests/session/commit_wait_test.cpp — a session waits while the end of its
// message is put on disk: the lines after "." are handled only after its
// reply, the connection is not read meanwhile, and a session released while
// it waits neither crashes nor loses the message.
#include "tests/fakes/sync_spy.h"
#include "tests/session/session_fixture.h"

namespace {

using CommitWait = SessionTest;

const char kQueued[] = "250 OK\r\n";

TEST_F(CommitWait, PipelinedLinesWaitForTheReply) {
  SyncSpy spy;
  spy.close();
  Client &client = inTransaction();
  // Two messages and more commands in one chunk, as a pipelining client sends.
  client.send(
      "DATA\r\nfirst\r\n.\r\nNOOP\r\nMAIL FROM:<cy@example.test>\r\n"
      "RCPT TO:<bob@example.test>\r\nDATA\r\nsecond\r\n.\r\nQUIT\r\n");
  ASSERT_TRUE(spy.waitHeld());
  EXPECT_EQ(client.replies(),
            "354 Enter mail, end with a \".\" on a line by itself.\r\n");
  EXPECT_TRUE(client.conn.held);
  EXPECT_STREQ(client.session->lastLine, ".");

  // Bytes that still arrive are only queued behind the waiting lines.
  client.send("NOOP\r\n");
  EXPECT_EQ(client.replies(), "");

  spy.open();
  ASSERT_TRUE(settle());
  EXPECT_EQ(client.replies(),
            std::string(kQueued) + "250 OK\r\n" +
                "250 <cy@example.test>...sender OK\r\n" +
                "250 <bob@example.test>...Recipient OK.\r\n" +
                "354 Enter mail, end with a \".\" on a line by itself.\r\n" + kQueued +
                "221 berth closing connection\r\n" + "503 Bad sequence of commands.\r\n");
  EXPECT_FALSE(client.conn.held);
  EXPECT_TRUE(client.conn.terminated);
  EXPECT_EQ(client.state(), sss_quit);
  EXPECT_EQ(TempRoot::namesIn(root_ + "/var/spool/mailq/incoming").size(), 2u);
}

// The connection service ends the session while its message is being synced:
// no reply, no use of the released session, and the message is queued.
TEST_F(CommitWait, SessionReleasedWhileItsMessageIsSynced) {
  SyncSpy spy;
  spy.close();
  Client &client = inTransaction();
  client.send("DATA\r\nlast words\r\n.\r\nNOOP\r\n");
  ASSERT_TRUE(spy.waitHeld());
  client.replies();
  client.close();
  EXPECT_EQ(registeredSessions().size(), 0u);

  spy.open();
  ASSERT_TRUE(settle());
  EXPECT_EQ(client.replies(), "");
  EXPECT_NE(
      std::find(loggedTexts().begin(), loggedTexts().end(),
                "queued message from <ann@example.test>, to { <bob@example.test> }"),
      loggedTexts().end());
  const std::string incoming = root_ + "/var/spool/mailq/incoming";
  auto entry = std::filesystem::directory_iterator(incoming);
  ASSERT_NE(entry, std::filesystem::directory_iterator());
  EXPECT_EQ(entry->path().filename().string().rfind("C.", 0), 0u);
  EXPECT_NE(readFile(entry->path()).find("RCPT\t<bob@example.test>\n"),
            std::string::npos);
}

// The session ends while MAIL's data file is being made, and a new session
// (whose record may take the old one's place in memory) is greeted before
// the file comes back: the file goes, and nobody is answered for it.
TEST_F(CommitWait, SessionReleasedWhileItsDataFileIsMade) {
  Client &first = connect();
  first.send("HELO client\r\nMAIL FROM:<ann@example.test>\r\n");
  first.replies();
  first.close();
  Client &next = connect();
  next.send("HELO other\r\n");
  next.replies();

  ASSERT_TRUE(settle());
  EXPECT_EQ(first.replies(), "");
  EXPECT_EQ(next.replies(), "");
  EXPECT_EQ(next.state(), sss_ready);
  EXPECT_TRUE(TempRoot::namesIn(root_ + "/var/spool/mailq/data").empty());
  next.send("NOOP\r\n");
  EXPECT_EQ(next.replies(), "250 OK\r\n");
}

}  // namespace
