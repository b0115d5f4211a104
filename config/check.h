// config/check.h — the configuration check: every setting as the daemon
// reads it, and a warning for each line that does not mean what it seems to.
//
// The file is read by the daemon's own reader (readConfigWatched), so the
// values shown are the ones the daemon would use. Warnings name the file's
// line: unknown keys, values that were read as 0 or left the setting
// unchanged, numbers with text after them (which the reader ignores: "25M"
// is 25), lines whose value starts with a second blank or an "=" (which the
// reader keeps as part of the value), and lines longer than the reader takes
// in one piece.
#ifndef BERTHD_CONFIG_CHECK_H
#define BERTHD_CONFIG_CHECK_H

#include <string>
#include <vector>

struct ConfigWarning {
  int line;                  // the file's line; 0 for the file as a whole
  std::string text;          // "KEY: what is wrong", terminal-safe
  bool textIgnored = false;  // a number with text after it, which was ignored
};

struct ConfigSetting {
  std::string name;
  std::string value;  // as the daemon holds it, e.g. "259200 seconds (3 days)"
  int line;           // the line that set it; 0 when it has its default
};

struct ConfigReport {
  std::string path;
  bool present = false;                 // a configuration file exists
  std::vector<ConfigSetting> settings;  // in the option table's order
  std::vector<ConfigWarning> warnings;  // in the file's order
};

// Reads the configuration as the daemon does, leaving the settings with the
// values it would have, and reports what it found. Nothing is logged.
// `path` checks that file in place of the installed one.
ConfigReport checkConfig(const char *path = nullptr);

// Logs, with the errors flag, each number of the installed file that has
// text after it, naming its line: "WARNING: <file>, line <n>: <text>." The
// daemon calls it at start-up, just after readConfig, whose settings it
// leaves as they are.
void logConfigIgnoredText();

#endif
