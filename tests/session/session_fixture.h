// tests/session/session_fixture.h — the temporary root
// (tests/fakes/temp_root.h) with a captured activity log, the command table,
// and clients that talk to the session layer through the stand-in
// connection service.
#ifndef BERTHD_TESTS_SESSION_FIXTURE_H
#define BERTHD_TESTS_SESSION_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "containers/link_pool.h"
#include "platform/paths/paths.h"
#include "platform/syslog/syslog.h"
#include "runtime/host.h"
#include "runtime/settings.h"
#include "runtime/tick.h"
#include "session/commands.h"
#include "session/session.h"
#include "spool/commit.h"
#include "spool/delivery.h"
#include "spool/message.h"
#include "spool/transaction.h"
#include "spool/workers.h"
#include "tests/fakes/fake_conn.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/spool_idle.h"
#include "tests/fakes/temp_root.h"
#include "tests/fakes/wait.h"

// One connection: its fake handle, its peer record and its session.
class Client {
 public:
  // With `descriptorsShort` the service says it has no descriptors to spare.
  explicit Client(std::string machine = "127.0.0.1", std::string detail = "40000",
                  bool descriptorsShort = false)
      : machine_(std::move(machine)), detail_(std::move(detail)) {
    conn.descriptorsShort = descriptorsShort;
    peer_.machine = machine_.data();
    peer_.detail = detail_.data();
    session = static_cast<ConnData *>(fakeListener.newFunc(&conn, nullptr, &peer_));
  }
  ~Client() { close(); }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // One chunk from the client; what the spool's file workers and launchers
  // hand back meanwhile (a data file made at MAIL) is run, as the service's
  // loop would run it. Messages being put on disk may still be pending.
  void send(const std::string &chunk) {
    fakeDeliver(&conn, session, chunk);
    EXPECT_TRUE(settleSpoolWorkers());
  }
  // What was sent since the last call.
  std::string replies() {
    std::string out = conn.sent;
    conn.sent.clear();
    return out;
  }
  ServerState state() const { return session->state; }
  // The connection service ending the connection.
  void close() {
    if (session) fakeListener.freeFunc(session);
    session = nullptr;
  }

  FakeConn conn;
  ConnData *session = nullptr;

 private:
  std::string machine_;
  std::string detail_;
  PeerInfo peer_{};
};

// The message lines written so far on the client's open message: its data
// file without the Received line ("<no message>" when none is open). What
// the session wrote is flushed, and the file worker's results run.
inline std::string dataLines(Client &client) {
  Message *message = connDataMessage(client.session);
  if (message == nullptr) return "<no message>";
  messageFlush(message);
  EXPECT_TRUE(settleSpoolWorkers());
  std::string text = readFile(spoolPath(message));
  size_t received = text.find('\n');
  return received == std::string::npos ? "" : text.substr(received + 1);
}

class SessionTest : public ::testing::Test {
 protected:
  static constexpr time_t kTick = 1000000000;

  void SetUp() override {
    static char node[] = "berth";
    setNodeNames(node, ".example.test");
    tickTime = kTick;
    LOG_MASK = -1;
    USE_LOG_FILES = 0;
    USE_OSM = 0;
    // No limits, unless a test sets them.
    for (int32_t *limit :
         {&MAX_MESSAGE_SIZE, &MAX_RECIPIENTS, &MAX_ENVELOPE_SIZE, &MAX_CONNECTIONS,
          &MAX_CONNECTIONS_PER_CLIENT, &MAX_TRANSACTION_TIME, &MIN_DATA_RATE,
          &MAX_JUNK_COMMANDS, &MAX_SESSION_TIME, &MAX_SESSION_MEMORY})
      *limit = 0;
    TRUSTED_NETWORKS[0] = '\0';
    EXPN = 1;
    CHECK_RECIPIENTS = 0;
    LOCAL_DOMAINS[0] = '\0';
    ESMTP = extended_;
    fakeTlsAvailable = false;
    captureLoggedTexts();
    tableFree(commandTable);  // fresh when the whole binary runs in one process
    commandTable = nullptr;
    sessionSetMail(&spoolMail);
    Init(0);
    // The agents' ends come back by themselves: the stub leaves each queued
    // message in place, so that a test finds the files its session made.
    tempRoot_.stubExit(1);
  }

  void TearDown() override {
    EXPECT_TRUE(settle());
    // No agent outlives its test: their ends come back by themselves.
    EXPECT_TRUE(waitUntil([] {
      fakeRunPosted();
      int jobs = 0;
      tableDoForEachEntry(
          jobsByPid, [](void *, void *count) { return ++*static_cast<int *>(count), 0; },
          &jobs);
      return jobs == 0;
    }));
    clients_.clear();
    sysLogSet(nullptr, nullptr);
  }

  // Waits for the spool's threads and runs what they hand back, until no
  // message is being put on disk any more and no file work is outstanding:
  // the replies to "." are sent and the lines that waited behind them
  // processed.
  static bool settle() { return settleSpool(); }

  // A new connection; the fixture releases it at the end of the test.
  Client &connect(const std::string &machine = "127.0.0.1",
                  const std::string &detail = "40000") {
    clients_.push_back(std::make_unique<Client>(machine, detail));
    return *clients_.back();
  }

  // A connected client past HELO, MAIL and RCPT, its greeting and replies read.
  Client &inTransaction(const std::string &machine = "127.0.0.1") {
    Client &client = connect(machine);
    client.send(
        "HELO client\r\nMAIL FROM:<ann@example.test>\r\nRCPT TO:<bob@example.test>\r\n");
    EXPECT_EQ(client.state(), sss_rcpt);
    client.replies();
    return client;
  }

  void writeAliases(const std::string &text) {
    std::ofstream(root_ + "/etc/mail/aliases") << text;
  }

  // The configuration's ESMTP for the test: a fixture for the extended
  // dialogue sets it before SetUp.
  unsigned char extended_ = 0;
  TempRoot tempRoot_{"session"};
  const std::string root_ = tempRoot_.dir();
  std::vector<std::unique_ptr<Client>> clients_;
};

// Empties the node pool with block allocation failing, then gives `spare`
// nodes back, so that the next linkNew calls after those fail.
class PoolSqueeze {
 public:
  explicit PoolSqueeze(size_t spare) {
    linkPoolAllocate = [](size_t) -> void * { return nullptr; };
    static int marker;
    while (Link *link = linkNew(&marker)) taken_.push_back(link);
    for (; spare > 0 && !taken_.empty(); --spare) {
      linkFree(taken_.back());
      taken_.pop_back();
    }
  }
  ~PoolSqueeze() {
    linkPoolAllocate = malloc;
    for (Link *link : taken_) linkFree(link);
  }

 private:
  std::vector<Link *> taken_;
};

// The sessions in the registry, in registry order.
inline std::vector<ConnData *> registeredSessions() {
  std::vector<ConnData *> found;
  tableDoForEachEntry(
      connDataTable,
      [](void *value, void *data) {
        static_cast<std::vector<ConnData *> *>(data)->push_back(
            static_cast<ConnData *>(value));
        return 0;
      },
      &found);
  return found;
}

#endif
