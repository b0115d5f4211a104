// tests/daemon/daemon_fixture.h — the temporary root of the daemon's tests
// (tests/fakes/temp_root.h) and a capture of what reaches the system logger.
//
// SysLogCapture records every (priority, text) the activity log hands to the
// system logger while it is alive.
#ifndef BERTHD_TESTS_DAEMON_FIXTURE_H
#define BERTHD_TESTS_DAEMON_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/syslog/syslog.h"
#include "tests/fakes/temp_root.h"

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
