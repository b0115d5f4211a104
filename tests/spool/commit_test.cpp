// tests/spool/commit_test.cpp — the group commit: messages that end while a
// group is being synced share the next group's directory syncs, no "250 OK"
// goes out before the syncs, a failed sync refuses only its own messages and
// leaves neither file, and the queue runner leaves a pending "C." name alone.
#include <memory>

#include "spool/transaction.h"
#include "tests/fakes/sync_spy.h"
#include "tests/spool/spool_fixture.h"

namespace {

const char kRefused[] = "451 Requested action aborted: local error in processing\r\n";

// A further session on its own fake connection, in the data phase.
struct Sender {
  FakeConn conn;
  ConnData session{};
  explicit Sender(PeerInfo *peer) {
    session.conn = &conn;
    session.peer = peer;
    session.lines = listNew();
    connDataHeloSet(&session, "other.example");
  }
  ~Sender() {
    messageFree(session.message);
    listFree(session.lines);
    free(session.helo);
  }
};

class CommitTest : public SpoolTest {
 protected:
  // MAIL, RCPT and DATA on `session`, then one line and the end of the data.
  // Returns the data file's path.
  std::string send(ConnData *session, const char *recipient = "<c@d.example>") {
    List *args = argList({"<a@b.example>"});
    session->state = mailHandler(const_cast<char *>("MAIL"), sss_ready, session, args);
    listFree(args);
    args = argList({recipient});
    session->state = rcptHandler(const_cast<char *>("RCPT"), session->state, session, args);
    listFree(args);
    args = argList({});
    session->state = dataHandler(const_cast<char *>("DATA"), session->state, session, args);
    listFree(args);
    EXPECT_EQ(session->state, sss_data);
    std::string path = spoolPath(session->message);
    static_cast<FakeConn *>(session->conn)->sent.clear();
    for (std::string line : {"text", "."}) handleDataLine(session, line.data());
    EXPECT_EQ(session->state, sss_ready);
    return path;
  }
  static std::string sentTo(ConnData &session) {
    auto *conn = static_cast<FakeConn *>(session.conn);
    std::string out = conn->sent;
    conn->sent.clear();
    return out;
  }
  static int queuedLines() {
    return static_cast<int>(std::count_if(
        loggedTexts().begin(), loggedTexts().end(),
        [](const std::string &t) { return t.rfind("queued message from", 0) == 0; }));
  }
};

// A's group is held in its syncs while B and C end; B and C then go together
// in one group: two directory syncs for them, not four. B's data file cannot
// be synced, which refuses B alone.
TEST_F(CommitTest, MessagesEndingDuringAGroupShareTheNextOne) {
  SyncSpy spy;
  spy.close();
  Sender b(&peer_), c(&peer_);

  std::string pathA = send(&session_);
  ASSERT_TRUE(spy.waitHeld());
  std::string pathB = send(&b.session);
  send(&c.session);
  EXPECT_EQ(commitPending(), 3u);

  // Nothing is acknowledged, logged as queued or named "C." before the syncs,
  // and the sessions hold their connections.
  EXPECT_EQ(replies(), "");
  EXPECT_EQ(sentTo(b.session), "");
  EXPECT_EQ(queuedLines(), 0);
  for (const std::string &name : namesIn(controlDir())) EXPECT_EQ(name.rfind("T.", 0), 0u);
  EXPECT_TRUE(conn_.held && b.conn.held && c.conn.held);
  EXPECT_TRUE(session_.commitWaiting);
  EXPECT_EQ(session_.message, nullptr);  // the job owns it now

  spy.failWhere(pathB, false);
  spy.open();
  ASSERT_TRUE(settle());
  EXPECT_EQ(replies(), "250 OK\r\n");
  EXPECT_EQ(sentTo(b.session), kRefused);
  EXPECT_EQ(sentTo(c.session), "250 OK\r\n");
  EXPECT_EQ(spy.directorySyncs, 4);
  EXPECT_EQ(spy.fileSyncs, 6);
  EXPECT_EQ(queuedLines(), 2);
  EXPECT_TRUE(wasLogged("state == sss_dataError"));
  EXPECT_FALSE(conn_.held || b.conn.held || c.conn.held);
  EXPECT_FALSE(session_.commitWaiting || b.session.commitWaiting);

  // Two messages queued; of B nothing is left.
  ASSERT_TRUE(waitForJobs());
  EXPECT_FALSE(std::filesystem::exists(pathB));
  EXPECT_TRUE(std::filesystem::exists(pathA));
  EXPECT_EQ(namesIn(controlDir()).size(), 2u);
  EXPECT_EQ(namesIn(dataDir()).size(), 2u);
}

// Whichever sync fails, the message is refused and neither of its files
// stays: before the rename the "T." file goes, after it the "C." file.
TEST_F(CommitTest, AFailedSyncRefusesAndLeavesNoFile) {
  const std::pair<const char *, bool> where[] = {
      {"/data/D.", false}, {"/incoming/T.", false}, {"/mailq/data", true}, {"/mailq/incoming", true}};
  for (auto [failing, directory] : where) {
    SyncSpy spy;
    spy.failWhere(failing, directory);
    loggedTexts().clear();
    std::string path = send(&session_);
    ASSERT_TRUE(settle());
    EXPECT_EQ(replies(), kRefused) << failing;
    EXPECT_EQ(loggedTexts().back(), "state == sss_dataError") << failing;
    EXPECT_EQ(queuedLines(), 0) << failing;
    EXPECT_TRUE(namesIn(controlDir()).empty()) << failing;
    EXPECT_TRUE(namesIn(dataDir()).empty()) << failing;
    EXPECT_EQ(countJobs(jobsByPath), 0) << failing;
    EXPECT_EQ(session_.message, nullptr);
    EXPECT_FALSE(session_.commitWaiting);
  }
}

// Between the rename and the control directory's sync the "C." name exists
// but is not on disk: a queue run then starts nothing for it; the job starts
// the one delivery once the sync is done.
TEST_F(CommitTest, QueueRunLeavesAPendingControlFileToItsJob) {
  installAgent(0, true);
  SyncSpy spy;
  spy.holdWhere("/mailq/incoming", true);
  spy.close();
  send(&session_);
  ASSERT_TRUE(spy.waitHeld());
  auto names = namesIn(controlDir());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("C.", 0), 0u);
  mailRunQueue();
  EXPECT_EQ(countJobs(jobsByPath), 0);

  spy.open();
  ASSERT_TRUE(settle());
  EXPECT_EQ(replies(), "250 OK\r\n");
  EXPECT_EQ(countJobs(jobsByPath), 1);
  mailRunQueue();  // now it is an ordinary queued file with its agent running
  EXPECT_EQ(countJobs(jobsByPath), 1);
}

}  // namespace
