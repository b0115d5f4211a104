// tests/spool/spool_fixture.h — a temporary root with the spool tree, a
// captured activity log, a session on a fake connection, and the test binary
// itself as the delivery agent (see agent_stub.cpp).
#ifndef BERTHD_TESTS_SPOOL_FIXTURE_H
#define BERTHD_TESTS_SPOOL_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/settings.h"
#include "runtime/tick.h"
#include "runtime/host.h"
#include "mail/list.h"
#include "mail/table.h"
#include "platform/clock/clock.h"
#include "platform/paths/paths.h"
#include "platform/syslog/syslog.h"
#include "session/session.h"
#include "spool/commit.h"
#include "spool/delivery.h"
#include "spool/durable.h"
#include "spool/message.h"
#include "spool/transaction.h"
#include "spool/workers.h"
#include "tests/fakes/fake_conn.h"
#include "tests/fakes/log_capture.h"

// Environment that the stand-in agent reads (agent_stub.cpp).
inline constexpr const char *kAgentExitVar = "SPOOL_TEST_AGENT_EXIT";
inline constexpr const char *kAgentHoldVar = "SPOOL_TEST_AGENT_HOLD";

inline bool wasLogged(const std::string &text) {
  const auto &texts = loggedTexts();
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

inline void writeFile(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The names in a directory, sorted.
inline std::vector<std::string> namesIn(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline int countJobs(Table *table) {
  int count = 0;
  tableDoForEachEntry(
      table, [](void *, void *data) { return ++*static_cast<int *>(data); },
      &count);
  return count;
}

// True when no work of the spool is outstanding: no message being put on
// disk, no task of a worker or a launcher whose result has not been run.
inline bool spoolIdle() { return commitPending() == 0 && spoolWorkersPending() == 0; }

// Runs what the spool's threads hand back until it is idle.
inline bool settleSpool() { return fakeRunPostedUntil(spoolIdle); }

// Reaps ended agents until no job is left (or a few seconds have passed),
// running what the launchers and file workers hand back meanwhile.
inline bool waitForJobs() {
  for (int i = 0; i < 1000; ++i) {
    fakeRunPosted();
    reapChildren(0);
    if (countJobs(jobsByPid) == 0 && countJobs(jobsByPath) == 0 && spoolIdle()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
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
    char dir[] = "/tmp/berthd-spool-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    for (const char *sub : {"var/spool/mailq/data", "var/spool/mailq/incoming",
                            "var/spool/mailq/Logs", "usr/lib/mail/surrcmd"})
      std::filesystem::create_directories(root_ + "/" + sub);
    setenv("BERTHD_ROOT", root_.c_str(), 1);
    unsetenv("TMPDIR");
    unsetenv(kAgentExitVar);
    unsetenv(kAgentHoldVar);
    pathsReset();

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
  }

  void TearDown() override {
    EXPECT_TRUE(settle());
    durableSyncOverride = nullptr;
    releaseAgents();
    EXPECT_TRUE(waitForJobs());
    messageFree(session_.message);
    listFree(session_.lines);
    free(session_.helo);
    clockSet(nullptr);
    sysLogSet(nullptr, nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::string dataDir() const { return pathDataSpool(); }
  std::string controlDir() const { return pathControlSpool(); }
  std::string agentLog() const { return root_ + "/agent.log"; }

  // Installs the test binary as the delivery agent; it exits with `code`,
  // after waiting for releaseAgents() when `hold` is set.
  void installAgent(int code, bool hold = false) {
    std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"),
                                    pathAgent());
    setenv(kAgentExitVar, std::to_string(code).c_str(), 1);
    if (hold) setenv(kAgentHoldVar, (root_ + "/agent.release").c_str(), 1);
  }
  void releaseAgents() { writeFile(root_ + "/agent.release", ""); }

  // Waits for the spool's threads and runs what they hand back, until no
  // message is being put on disk and no file or launch is outstanding.
  static bool settle() { return settleSpool(); }

  // Begins a message on the fixture's session and waits for its data file:
  // the message, or null when it could not be made.
  Message *openMessage(const char *sender, MessageDoneFunc done) {
    static Message *opened;
    opened = nullptr;
    if (messageNew(&session_, sender, done,
                   [](ConnData *, Message *message) { opened = message; }) == nullptr)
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

  std::string root_;
  FakeConn conn_;
  char machine_[16] = "127.0.0.1";
  char detail_[16] = "40000";
  PeerInfo peer_{};
  ConnData session_{};
};

#endif
