// tests/spool/spool_fixture.h — the temporary root (tests/fakes/temp_root.h,
// with the stub agent as the delivery agent) with a captured activity log
// and a session on a fake connection.
#ifndef BERTHD_TESTS_SPOOL_FIXTURE_H
#define BERTHD_TESTS_SPOOL_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mail/list.h"
#include "mail/table.h"
#include "platform/clock/clock.h"
#include "platform/files/durable.h"
#include "platform/paths/paths.h"
#include "platform/syslog/syslog.h"
#include "runtime/host.h"
#include "runtime/settings.h"
#include "runtime/tick.h"
#include "session/session.h"
#include "session/waiting.h"
#include "spool/commit.h"
#include "spool/delivery.h"
#include "spool/durable.h"
#include "spool/message.h"
#include "spool/transaction.h"
#include "spool/workers.h"
#include "tests/fakes/fake_conn.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/spool_idle.h"
#include "tests/fakes/temp_root.h"
#include "tests/fakes/wait.h"

inline bool wasLogged(const std::string &text) {
  const auto &texts = loggedTexts();
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

inline void writeFile(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline int countJobs(Table *table) {
  int count = 0;
  tableDoForEachEntry(
      table, [](void *, void *data) { return ++*static_cast<int *>(data); }, &count);
  return count;
}

// Reaps ended agents until no job is left (or a few seconds have passed),
// running what the launchers and file workers hand back meanwhile.
inline bool waitForJobs() {
  return waitUntil([] {
    fakeRunPosted();
    return countJobs(jobsByPid) == 0 && countJobs(jobsByPath) == 0 && spoolIdle();
  });
}

inline mode_t permissionsOf(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A List of owned copies of `words`, as the dispatcher hands it to a handler.
inline List *argList(std::initializer_list<const char *> words) {
  List *list = listNew();
  for (const char *word : words) listAdd(list, strdup(word));
  return list;
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static char node[] = "berth";
    setNodeNames(node, ".example.test");
    LOG_MASK = -1;
    USE_LOG_FILES = 0;
    USE_OSM = 0;
    captureLoggedTexts();
    sessionSetMail(&spoolMail);

    peer_.machine = machine_;
    peer_.detail = detail_;
    session_.conn = &conn_;
    session_.peer = &peer_;
    session_.state = sss_ready;
    session_.lines = listNew();
    connDataHeloSet(&session_, "client.example");
    // The agents' ends come back by themselves: unless a test installs
    // another, the stub leaves each queued message in place to be read.
    installAgent(1);
  }

  void TearDown() override {
    EXPECT_TRUE(settle());
    durableHook = nullptr;
    releaseAgents();
    EXPECT_TRUE(waitForJobs());
    // As the service's release does: work still out (after a failed settle)
    // finds no session to answer instead of this one, gone.
    sessionWaitForget(&session_);
    messageFree(session_.message);
    listFree(session_.lines);
    free(session_.helo);
    clockSet(nullptr);
    sysLogSet(nullptr, nullptr);
  }

  std::string dataDir() const { return pathDataSpool(); }
  std::string controlDir() const { return pathControlSpool(); }
  // The delivery agents from now on end with `code`, after waiting for
  // releaseAgents() when `hold` is set.
  void installAgent(int code, bool hold = false) {
    tempRoot_.stubExit(code);
    if (hold) tempRoot_.stubHold();
  }
  void releaseAgents() { tempRoot_.stubRelease(); }
  // The command line of every agent started so far, its words joined by
  // blanks, in the order of the pids.
  std::vector<std::string> agentCalls() const {
    std::vector<std::string> calls;
    for (const StubRun &run : tempRoot_.stubRuns()) {
      std::string call;
      for (const std::string &word : run.argv) call += (call.empty() ? "" : " ") + word;
      calls.push_back(call);
    }
    return calls;
  }

  // Waits for the spool's threads and runs what they hand back, until no
  // message is being put on disk and no file or launch is outstanding.
  static bool settle() { return settleSpool(); }

  // Begins a message on the fixture's session and waits for its data file:
  // the message, or null when it could not be made.
  Message *openMessage(const char *sender, MessageDoneFunc done) {
    static Message *opened;
    opened = nullptr;
    if (messageNew(&session_, sender, done, [](ConnData *, Message *message, int) {
          opened = message;
        }) == nullptr)
      return nullptr;
    EXPECT_TRUE(settle());
    return opened;
  }

  // What was sent to the client since the last call.
  std::string replies() {
    std::string out = conn_.sent;
    conn_.sent.clear();
    return out;
  }

  TempRoot tempRoot_{"spool"};
  const std::string root_ = tempRoot_.dir();
  FakeConn conn_;
  char machine_[16] = "127.0.0.1";
  char detail_[16] = "40000";
  PeerInfo peer_{};
  ConnData session_{};
};

#endif
