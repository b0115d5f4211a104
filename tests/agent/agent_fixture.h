// tests/agent/agent_fixture.h — the delivery agent's tests under the
// temporary root (tests/fakes/temp_root.h).
//
// Each test gets a fresh root, the clock fixed at kWhen and local time in
// UTC, plus helpers to write a data file and a control file and to read
// files back.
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

#include "platform/clock/clock.h"
#include "platform/paths/paths.h"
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

#endif
