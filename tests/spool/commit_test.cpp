// tests/spool/commit_test.cpp — the group commit: messages that end while
// the groups in flight are synced share the next group's directory syncs,
// groups in flight keep each their own order, no "250 OK" goes out before
// the syncs, a failed sync refuses only its own messages and leaves neither
// file, the agent is started after the reply, and the queue runner leaves a
// pending "C." name alone.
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
  // As the service's release does: work that comes back later finds nothing.
  ~Sender() {
    sessionWaitForget(&session);
    messageFree(session.message);
    listFree(session.lines);
    free(session.helo);
  }
};

class CommitTest : public SpoolTest {
 protected:
  // MAIL (answered once its data file exists), RCPT and DATA on `session`,
  // then one line and the end of the data. Returns the data file's path.
  std::string send(ConnData *session, const char *recipient = "<c@d.example>") {
    List *args = argList({"<a@b.example>"});
    session->state = mailHandler(const_cast<char *>("MAIL"), sss_ready, session, args);
    listFree(args);
    EXPECT_TRUE(settleSpoolWorkers());
    args = argList({recipient});
    session->state =
        rcptHandler(const_cast<char *>("RCPT"), session->state, session, args);
    listFree(args);
    args = argList({});
    session->state =
        dataHandler(const_cast<char *>("DATA"), session->state, session, args);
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

// Every worker is held in the syncs of a group of its own while B and C end;
// B and C then go together in one group: two directory syncs for them, not
// four. B's data file cannot be synced, which refuses B alone.
TEST_F(CommitTest, MessagesEndingDuringTheGroupsShareTheNextOne) {
  installAgent(1);  // the queued messages stay to be counted
  SyncSpy spy;
  spy.close();
  std::vector<std::unique_ptr<Sender>> first;
  for (int i = 0; i < kCommitWorkers; ++i) {
    first.push_back(std::make_unique<Sender>(&peer_));
    send(&first.back()->session);
    ASSERT_TRUE(spy.waitHeld(i + 1));
  }
  std::string pathB = send(&session_);
  Sender c(&peer_);
  send(&c.session);
  EXPECT_EQ(commitPending(), static_cast<size_t>(kCommitWorkers) + 2);

  // Nothing is acknowledged, logged as queued or named "C." before the syncs,
  // and the sessions hold their connections.
  EXPECT_EQ(replies(), "");
  EXPECT_EQ(sentTo(c.session), "");
  EXPECT_EQ(queuedLines(), 0);
  for (const std::string &name : TempRoot::namesIn(controlDir()))
    EXPECT_EQ(name.rfind("T.", 0), 0u);
  EXPECT_TRUE(conn_.held && c.conn.held);
  EXPECT_TRUE(sessionWaits(&session_));
  EXPECT_EQ(session_.message, nullptr);  // the job owns it now

  spy.failWhere(pathB, false);
  spy.open();
  ASSERT_TRUE(settle());
  EXPECT_EQ(replies(), kRefused);
  EXPECT_EQ(sentTo(c.session), "250 OK\r\n");
  for (auto &sender : first) EXPECT_EQ(sentTo(sender->session), "250 OK\r\n");
  EXPECT_EQ(spy.directorySyncs, 2 * kCommitWorkers + 2);
  EXPECT_EQ(spy.fileSyncs, 2 * (kCommitWorkers + 2));
  EXPECT_EQ(queuedLines(), kCommitWorkers + 1);
  EXPECT_TRUE(wasLogged("state == sss_dataError"));
  EXPECT_TRUE(wasLogged(pathB + ": Input/output error"));
  EXPECT_FALSE(conn_.held || c.conn.held);
  EXPECT_FALSE(sessionWaits(&session_) || sessionWaits(&c.session));

  // The others are queued; of B nothing is left.
  ASSERT_TRUE(waitForJobs());
  EXPECT_FALSE(std::filesystem::exists(pathB));
  EXPECT_EQ(TempRoot::namesIn(controlDir()).size(),
            static_cast<size_t>(kCommitWorkers) + 1);
  EXPECT_EQ(TempRoot::namesIn(dataDir()).size(), static_cast<size_t>(kCommitWorkers) + 1);
}

// A's group waits in its last step, the sync of the control directory,
// while B's group goes through all of its steps and is answered: two groups
// in flight. Each keeps its order: its files (the control file still under
// its "T." name) and the data directory, then the rename, then the control
// directory.
TEST_F(CommitTest, GroupsInFlightKeepTheirOwnOrder) {
  installAgent(1);  // no delivery's removal adds syncs of its own
  SyncSpy spy;
  spy.holdWhere("/mailq/incoming", true, 1);
  spy.close();
  Sender a(&peer_);
  std::string pathA = send(&a.session);
  ASSERT_TRUE(spy.waitHeld());
  std::vector<std::string> renamed = TempRoot::namesIn(controlDir());
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].rfind("C.", 0), 0u);  // renamed before the directory's sync

  std::string pathB = send(&session_);
  ASSERT_TRUE(fakeRunPostedUntil([] { return commitPending() == 1; }));
  EXPECT_EQ(replies(), "250 OK\r\n");
  EXPECT_EQ(sentTo(a.session), "");
  spy.open();
  ASSERT_TRUE(settle());
  EXPECT_EQ(sentTo(a.session), "250 OK\r\n");

  // Per group, in the order synced: its data file, its "T." file, the data
  // directory, then the control directory.
  auto synced = spy.synced();
  for (const std::string &data : {pathA, pathB}) {
    auto at = [&](auto match) {
      return std::find_if(synced.begin(), synced.end(), match) - synced.begin();
    };
    auto file = at([&](auto &s) { return s.first == data; });
    ASSERT_LT(file, static_cast<long>(synced.size())) << data;
    EXPECT_EQ(synced[file + 1].first.rfind(controlDir() + "/T.", 0), 0u) << data;
    EXPECT_EQ(synced[file + 2], std::make_pair(dataDir(), true)) << data;
    auto dirs = std::count(synced.begin() + file, synced.end(),
                           std::make_pair(controlDir(), true));
    EXPECT_GE(dirs, 1) << data;
  }
  EXPECT_EQ(std::count(synced.begin(), synced.end(), std::make_pair(controlDir(), true)),
            2);
}

// Whichever sync fails, the message is refused and neither of its files
// stays: before the rename the "T." file goes, after it the "C." file. The
// cause comes before the fixed text.
TEST_F(CommitTest, AFailedSyncRefusesAndLeavesNoFile) {
  const std::pair<const char *, bool> where[] = {{"/data/D.", false},
                                                 {"/incoming/T.", false},
                                                 {"/mailq/data", true},
                                                 {"/mailq/incoming", true}};
  for (auto [failing, directory] : where) {
    SyncSpy spy;
    spy.failWhere(failing, directory);
    loggedTexts().clear();
    send(&session_);
    ASSERT_TRUE(settle());
    EXPECT_EQ(replies(), kRefused) << failing;
    const auto &logged = loggedTexts();
    ASSERT_GE(logged.size(), 2u);
    EXPECT_EQ(logged.back(), "state == sss_dataError") << failing;
    const std::string &cause = logged[logged.size() - 2];
    EXPECT_NE(cause.find(failing), std::string::npos) << cause;
    EXPECT_NE(cause.find(": Input/output error"), std::string::npos) << cause;
    EXPECT_EQ(queuedLines(), 0) << failing;
    EXPECT_TRUE(TempRoot::namesIn(controlDir()).empty()) << failing;
    EXPECT_TRUE(TempRoot::namesIn(dataDir()).empty()) << failing;
    EXPECT_EQ(countJobs(jobsByPath), 0) << failing;
    EXPECT_EQ(session_.message, nullptr);
    EXPECT_FALSE(sessionWaits(&session_));
  }
}

// The reply goes out when the message is durable, and only then is the
// agent's start asked for: the job is in both tables before its pid is
// known, under its start's key; when the pid comes back the job moves to it
// and the agent's command line is logged under it.
TEST_F(CommitTest, TheReplyComesBeforeTheAgentsStart) {
  installAgent(0, true);
  send(&session_);
  ASSERT_TRUE(fakeRunPostedUntil([] { return commitPending() == 0; }));
  EXPECT_EQ(replies(), "250 OK\r\n");
  std::string control = controlDir() + "/" + TempRoot::namesIn(controlDir()).at(0);
  auto *job =
      static_cast<DeliveryJob *>(tableGetValueByString(jobsByPath, control.c_str()));
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->pid, 0);
  char key[32];
  snprintf(key, sizeof key, "launch %llx", job->launch);
  EXPECT_EQ(tableGetValueByString(jobsByPid, key), job);
  EXPECT_FALSE(wasLogged("vudeZararad -C " + control));

  ASSERT_TRUE(fakeRunPostedUntil([] { return spoolLaunchers().pending() == 0; }));
  ASSERT_GT(job->pid, 0);
  snprintf(key, sizeof key, "%x", static_cast<unsigned>(job->pid));
  EXPECT_EQ(tableGetValueByString(jobsByPid, key), job);
  EXPECT_EQ(countJobs(jobsByPid), 1);
  EXPECT_TRUE(wasLogged("vudeZararad -C " + control));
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
  auto names = TempRoot::namesIn(controlDir());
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
