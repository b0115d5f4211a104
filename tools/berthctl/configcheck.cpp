// tools/berthctl/configcheck.cpp — `berthctl config [FILE]`: every setting
// as the daemon reads it, and the configuration check's warnings; FILE is a
// draft checked in place of the installed file.
//
// The settings go to standard output, one line each with the line of the
// file that set it; the warnings go to standard error as
// "<file>:<line>: <text>", in the file's order. Exit status 1 when there was
// a warning.
#include <algorithm>
#include <cstdio>
#include <string>

#include "config/check.h"
#include "tools/berthctl/commands.h"

int commandConfig(const char *program, int argc, char **argv) {
  if (argc > 2) {
    fprintf(stderr, "usage: %s config [FILE]\n", program);
    return 2;
  }
  ConfigReport report = checkConfig(argc == 2 ? argv[1] : nullptr);
  printf("configuration file: %s%s\n", report.path.c_str(),
         report.present ? "" : " (none: every setting has its default)");
  size_t nameWidth = 0;
  size_t valueWidth = 0;
  for (const ConfigSetting &s : report.settings) {
    nameWidth = std::max(nameWidth, s.name.size());
    valueWidth = std::max(valueWidth, s.value.size());
  }
  for (const ConfigSetting &s : report.settings) {
    std::string from = s.line > 0 ? "line " + std::to_string(s.line) : "default";
    printf("%-*s  %-*s  %s\n", static_cast<int>(nameWidth), s.name.c_str(),
           static_cast<int>(valueWidth), s.value.c_str(), from.c_str());
  }
  fflush(stdout);
  for (const ConfigWarning &w : report.warnings) {
    if (w.line > 0)
      fprintf(stderr, "%s:%d: %s\n", report.path.c_str(), w.line, w.text.c_str());
    else
      fprintf(stderr, "%s: %s\n", report.path.c_str(), w.text.c_str());
  }
  return report.warnings.empty() ? 0 : 1;
}
