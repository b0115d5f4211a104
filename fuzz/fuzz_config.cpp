// fuzz/fuzz_config.cpp — the configuration reader.
//
// One input is the whole configuration file. readConfig() applies it; the
// harness then compares the six settings and the unknown-option messages
// that reached the (captured) system logger with a small model of the
// reader: pieces of at most 255 bytes as fgets hands them over, comments,
// the head of an overlong line skipped, the key up to the first of blank,
// tab, newline or "=", the value after that one delimiter, and the parsers
// of the six keys; the keys of the limits are known and leave the six alone.
// Files holding a NUL byte are read but not compared: what
// a line with a NUL in it means is not defined. The configuration check
// then reads the same file: it must leave the same settings and log nothing.
//
// The log files and the message device under the scratch root are cut back
// to nothing after every input (the defaults write the weekday file).
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "config/check.h"
#include "config/config.h"
#include "fuzz/fuzz_root.h"
#include "platform/paths/paths.h"
#include "platform/syslog/syslog.h"
#include "runtime/settings.h"

namespace {

struct Settings {
  int mxFirst = 0;
  int useLogFiles = 1;
  int useOsm = 0;
  int32_t timeout = 3 * 86400;
  int32_t debugLevel = 0;
  int32_t logMask = 7;

  bool operator==(const Settings &) const = default;
};

std::vector<std::string> logged;

std::string describe(const Settings &s) {
  char text[160];
  snprintf(
      text, sizeof text,
      "MX_FIRST=%d USE_LOG_FILES=%d USE_OSM=%d TIMEOUT=%d DEBUG_LEVEL=%d LOG_MASK=%d",
      s.mxFirst, s.useLogFiles, s.useOsm, s.timeout, s.debugLevel, s.logMask);
  return text;
}

bool sameNoCase(const std::string &a, const char *b) {
  if (a.size() != strlen(b)) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (toupper(static_cast<unsigned char>(a[i])) !=
        toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::vector<std::string> split(const std::string &text, const char *delimiters) {
  std::vector<std::string> words;
  size_t at = text.find_first_not_of(delimiters);
  while (at != std::string::npos) {
    size_t end = text.find_first_of(delimiters, at);
    words.push_back(text.substr(at, end == std::string::npos ? end : end - at));
    at = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
  }
  return words;
}

int32_t integerOf(const std::string &text) {
  long value = strtol(text.c_str(), nullptr, 0);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

int32_t maskOf(const std::string &text) {
  static const struct {
    const char *word;
    int32_t bits;
  } words[] = {{"everything", -1}, {"nothing", 0}, {"errors", 1}, {"incoming", 2},
               {"outgoing", 4},    {"queued", 8},  {"debug", 32}, {"connection", 16}};
  int32_t mask = 0;
  for (const std::string &word : split(text, " \t,"))
    for (const auto &w : words)
      if (word == w.word) mask |= w.bits;
  return mask;
}

int32_t timeoutOf(const std::string &text) {
  static const struct {
    const char *unit;
    uint32_t seconds;
  } units[] = {{"weeks", 604800}, {"week", 604800}, {"days", 86400},  {"day", 86400},
               {"hours", 3600},   {"hour", 3600},   {"minuites", 60}, {"minuite", 60},
               {"seconds", 1},    {"second", 1}};
  uint32_t total = 0;
  for (const std::string &item : split(text, ",")) {
    std::vector<std::string> tokens = split(item, " \t");
    if (tokens.size() < 2) continue;
    uint32_t multiplier = 0;
    for (const auto &u : units)
      if (sameNoCase(tokens[1], u.unit)) {
        multiplier = u.seconds;
        break;
      }
    total += static_cast<uint32_t>(integerOf(tokens[0])) * multiplier;
  }
  return static_cast<int32_t>(total);
}

bool limitKey(const std::string &key) {
  static const char *const keys[] = {"MAX_MESSAGE_SIZE",
                                     "MAX_RECIPIENTS",
                                     "MAX_ENVELOPE_SIZE",
                                     "MAX_CONNECTIONS",
                                     "MAX_CONNECTIONS_PER_CLIENT",
                                     "TRUSTED_NETWORKS",
                                     "MAX_TRANSACTION_TIME",
                                     "MIN_DATA_RATE",
                                     "MAILBOX_FORMAT",
                                     "LMTP",
                                     "ESMTP",
                                     "TLS_CERTIFICATE",
                                     "TLS_KEY",
                                     "TLS_MIN_VERSION",
                                     "MAX_JUNK_COMMANDS",
                                     "MAX_SESSION_TIME",
                                     "MAX_AGENTS",
                                     "RETRY_SCHEDULE",
                                     "CHECK_RECIPIENTS",
                                     "LOCAL_DOMAINS",
                                     "EXPN",
                                     "LOOPS",
                                     "MAX_SESSION_MEMORY"};
  for (const char *known : keys)
    if (key == known) return true;
  return false;
}

// What readConfig should leave, and the messages it should log.
Settings model(const std::string &file, std::vector<std::string> &messages) {
  Settings s;
  int lineNumber = 1;
  for (size_t at = 0; at < file.size(); lineNumber++) {
    size_t feed = file.find('\n', at);
    size_t take = feed == std::string::npos ? file.size() - at : feed + 1 - at;
    if (take > 255) take = 255;
    std::string piece = file.substr(at, take);
    at += take;
    bool hasFeed = piece.back() == '\n';
    // fgets sets end-of-file only when it ran into the end of the file before
    // its buffer was full: 255 bytes without a newline at the very end of the
    // file still count as the head of an overlong line.
    bool atEof = !hasFeed && piece.size() < 255;
    if (piece[0] == '#') continue;
    if (!hasFeed && !atEof) continue;

    const char *keyBreaks = " \t\n=";
    size_t keyStart = piece.find_first_not_of(keyBreaks);
    if (keyStart == std::string::npos) continue;
    size_t keyEnd = piece.find_first_of(keyBreaks, keyStart);
    std::string key =
        piece.substr(keyStart, keyEnd == std::string::npos ? keyEnd : keyEnd - keyStart);
    std::optional<std::string> value;
    if (keyEnd != std::string::npos) {
      size_t valueStart = piece.find_first_not_of('\n', keyEnd + 1);
      if (valueStart != std::string::npos)
        value = piece.substr(valueStart, piece.find('\n', valueStart) == std::string::npos
                                             ? std::string::npos
                                             : piece.find('\n', valueStart) - valueStart);
    }

    if (key == "MX_FIRST" || key == "USE_LOG_FILES" || key == "USE_OSM") {
      int *flag = key == "MX_FIRST"  ? &s.mxFirst
                  : key == "USE_OSM" ? &s.useOsm
                                     : &s.useLogFiles;
      if (value) *flag = value->compare(0, 3, "yes") == 0;
    } else if (key == "TIMEOUT") {
      if (value) s.timeout = timeoutOf(*value);
    } else if (key == "DEBUG_LEVEL") {
      if (value) s.debugLevel = integerOf(*value);
    } else if (key == "LOG_MASK") {
      if (value) s.logMask = maskOf(*value);
    } else if (limitKey(key)) {
      // a setting of its own, none of the six
    } else if (s.logMask & 1) {
      messages.push_back("ERROR: unknown option in " + std::string(pathConfig()) +
                         ", line " + std::to_string(lineNumber) + ": " + key + ".");
    }
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzRootInit();
  sysLogSet([](const char *, int, int) {},
            [](int, const char *text) { logged.push_back(text); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzWriteFile(pathConfig(), data, size);
  logged.clear();
  readConfig();
  Settings got{MX_FIRST, USE_LOG_FILES, USE_OSM, TIMEOUT, DEBUG_LEVEL, LOG_MASK};
  size_t loggedByReader = logged.size();
  (void)checkConfig();
  Settings checked{MX_FIRST, USE_LOG_FILES, USE_OSM, TIMEOUT, DEBUG_LEVEL, LOG_MASK};
  if (!(checked == got))
    fuzzFail("the check left " + describe(checked) + ", the reader " + describe(got));
  if (logged.size() != loggedByReader) fuzzFail("the check logged a message");
  fuzzTruncateFilesIn(pathLogDir());
  fuzzWriteFile(pathOsm(), nullptr, 0);

  std::string file(reinterpret_cast<const char *>(data), size);
  if (file.find('\0') != std::string::npos) return 0;
  std::vector<std::string> expected;
  Settings want = model(file, expected);
  if (!(got == want))
    fuzzFail("settings " + describe(got) + ", expected " + describe(want));
  if (logged != expected)
    fuzzFail("logged " + std::to_string(logged.size()) + " messages, expected " +
             std::to_string(expected.size()) +
             (expected.empty() ? std::string() : ", first: " + expected[0]));
  return 0;
}
