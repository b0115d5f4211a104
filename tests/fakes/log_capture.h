// tests/fakes/log_capture.h — what the activity log hands to the system
// logger, kept for the tests: its texts (captureLoggedTexts), or its
// priorities and texts while a SysLogCapture lives; and a file reader.
#ifndef BERTHD_TESTS_LOG_CAPTURE_H
#define BERTHD_TESTS_LOG_CAPTURE_H

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/syslog/syslog.h"

// Every text that reached the system logger, in order.
inline std::vector<std::string> &loggedTexts() {
  static std::vector<std::string> texts;
  return texts;
}

// From now on every text for the system logger goes to loggedTexts(), which
// starts empty. sysLogSet(nullptr, nullptr) ends it.
inline void captureLoggedTexts() {
  loggedTexts().clear();
  sysLogSet([](const char *, int, int) {},
            [](int, const char *text) { loggedTexts().push_back(text); });
}

// While it lives, every (priority, text) for the system logger goes to
// lines(), which starts empty.
class SysLogCapture {
 public:
  SysLogCapture() {
    lines().clear();
    sysLogSet(
        [](const char *, int, int) {},
        [](int priority, const char *text) { lines().emplace_back(priority, text); });
  }
  ~SysLogCapture() { sysLogSet(nullptr, nullptr); }
  SysLogCapture(const SysLogCapture &) = delete;
  SysLogCapture &operator=(const SysLogCapture &) = delete;

  static std::vector<std::pair<int, std::string>> &lines() {
    static std::vector<std::pair<int, std::string>> captured;
    return captured;
  }
};

// The whole of the file, or "" when it cannot be read.
inline std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

#endif
