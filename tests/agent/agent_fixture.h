// tests/agent/agent_fixture.h — the delivery agent's tests under the
// temporary root (tests/fakes/temp_root.h).
//
// Each test gets a fresh root, the clock fixed at kWhen and local time in
// UTC, plus helpers to write a data file and a control file and to read
// files back. AgentRun adds a run of the agent itself, its log captured.
#ifndef BERTHD_TESTS_AGENT_FIXTURE_H
#define BERTHD_TESTS_AGENT_FIXTURE_H

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/deliver.h"
#include "log/log.h"
#include "platform/clock/clock.h"
#include "platform/paths/paths.h"
#include "runtime/settings.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/temp_root.h"

// Tue Nov 14 22:13:20 2023 UTC.
constexpr time_t kWhen = 1700000000;
inline const char kWhenText[] = "Tue Nov 14 22:13:20 2023";

class AgentRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    clockSet([]() { return kWhen; });
    dataPath_ = root_ + "/var/spool/mailq/data/D.test";
    controlPath_ = root_ + "/var/spool/mailq/incoming/C.test";
  }

  void TearDown() override { clockSet(nullptr); }

  static void writeFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
  }

  static std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }

  // The control file text the daemon writes for this message.
  std::string controlText(const std::string &sender,
                          const std::vector<std::string> &recipients) const {
    std::string text = "DATA\t" + dataPath_ + "\nSENDER\t" + sender + "\n";
    for (const std::string &r : recipients) text += "RCPT\t" + r + "\n";
    return text;
  }

  // Writes the data file and a control file naming it.
  void queue(const std::string &data, const std::string &sender,
             const std::vector<std::string> &recipients) {
    writeFile(dataPath_, data);
    writeFile(controlPath_, controlText(sender, recipients));
  }

  std::string mailbox(const std::string &local) const {
    return root_ + "/var/mail/" + local;
  }

  // What one delivery of `data` from `fromLine` adds to a mailbox.
  static std::string mboxEntry(const std::string &fromLine, const std::string &text) {
    return "From " + fromLine + " " + kWhenText + "\n" + text + "\n";
  }

  TempRoot tempRoot_{"agent"};
  const std::string root_ = tempRoot_.dir();
  std::string dataPath_;
  std::string controlPath_;
};

// Runs of the agent on the root: everything it logs is captured, and no
// message expires.
class AgentRun : public AgentRoot {
 protected:
  void SetUp() override {
    AgentRoot::SetUp();
    captureLoggedTexts();
    savedMask_ = LOG_MASK;
    savedTimeout_ = TIMEOUT;
    LOG_MASK = LOG_BIT_EVERYTHING;
    TIMEOUT = 0;
  }
  void TearDown() override {
    LOG_MASK = savedMask_;
    TIMEOUT = savedTimeout_;
    sysLogSet(nullptr, nullptr);
    AgentRoot::TearDown();
  }

  int deliver(ResolveMode mode = ResolveMode::kSelf) {
    return agentDeliver(controlPath_.c_str(), mode);
  }

  // The outcome lines logged, in order.
  static std::vector<std::string> outcomes() {
    std::vector<std::string> lines;
    for (const std::string &text : loggedTexts()) {
      for (const char *word : {"delivered ", "deferred ", "undeliverable ", "expired "}) {
        if (text.rfind(word, 0) == 0) lines.push_back(text);
      }
    }
    return lines;
  }

 private:
  int32_t savedMask_ = 0;
  int32_t savedTimeout_ = 0;
};

#endif
