// tests/daemon/daemon_fixture.h — a temporary root for the daemon's tests and
// a capture of what reaches the system logger.
//
// TempRoot makes a fresh directory with the etc/mail and spool folders of the
// system, points BERTHD_ROOT at it and removes it again at the end.
// SysLogCapture records every (priority, text) the activity log hands to the
// system logger while it is alive.
#ifndef BERTHD_TESTS_DAEMON_FIXTURE_H
#define BERTHD_TESTS_DAEMON_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/syslog/syslog.h"

class TempRoot {
 public:
  TempRoot() {
    char pattern[] = "/tmp/berthd-daemon-XXXXXX";
    const char *made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    dir_ = made ? made : "";
    for (const char *sub : {"etc/mail", "var/spool/mailq/data",
                            "var/spool/mailq/incoming", "var/spool/mailq/Logs"})
      std::filesystem::create_directories(dir_ + "/" + sub);
    setenv("BERTHD_ROOT", dir_.c_str(), 1);
    pathsReset();
  }
  ~TempRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    unsetenv("BERTHD_ROOT");
    pathsReset();
  }
  TempRoot(const TempRoot &) = delete;
  TempRoot &operator=(const TempRoot &) = delete;

  const std::string &dir() const { return dir_; }

  // Writes `text` as the file `relative` (below the root), replacing it.
  void write(const std::string &relative, const std::string &text) const {
    std::ofstream(dir_ + "/" + relative, std::ios::binary | std::ios::trunc) << text;
  }

  // The whole of the file `relative`, or "" when it cannot be read.
  std::string read(const std::string &relative) const {
    std::ifstream in(dir_ + "/" + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string dir_;
};

class SysLogCapture {
 public:
  SysLogCapture() {
    lines().clear();
    sysLogSet([](const char *, int, int) {},
              [](int priority, const char *text) {
                lines().emplace_back(priority, text);
              });
  }
  ~SysLogCapture() { sysLogSet(nullptr, nullptr); }
  SysLogCapture(const SysLogCapture &) = delete;
  SysLogCapture &operator=(const SysLogCapture &) = delete;

  static std::vector<std::pair<int, std::string>> &lines() {
    static std::vector<std::pair<int, std::string>> captured;
    return captured;
  }
};

#endif
