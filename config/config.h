// config/config.h — the configuration file: option table, defaults, parsers.
//
// One reader for every program that needs the settings: the daemon reads the
// file once at start-up, the delivery agent and the operator's tools read it
// the same way, so all of them see the same values.
#ifndef BERTHD_CONFIG_CONFIG_H
#define BERTHD_CONFIG_CONFIG_H

#include <cstdint>

struct ConfigOption;
using ConfigParser = void (*)(ConfigOption *option, const char *text);

struct ConfigOption {
  const char *name;
  ConfigParser parser;
  void *variable;
  const char *defaultText;
};

struct LogMaskWord {
  const char *name;
  int value;
};

// Gives every setting its default, then applies the configuration file; an
// unknown key is reported in the activity log.
void readConfig();

// Told by a watched reading about the file, piece by piece. `line` is the
// file's own line number (as an editor counts), which a line longer than a
// piece does not shift.
class ConfigWatcher {
 public:
  virtual ~ConfigWatcher() = default;
  // The file could not be opened; ENOENT when there is none.
  virtual void notOpened(int error) = 0;
  // A line longer than the reader's 255-character pieces begins here: its
  // pieces without a line end are skipped, the rest is read as a line.
  virtual void longLine(int line) = 0;
  // A key the option table does not hold; nothing is logged for it.
  virtual void unknownKey(int line, const char *key) = 0;
  // A known key was applied: its parser has just run with `value` (null when
  // there is none, and the setting is unchanged).
  virtual void applied(int line, ConfigOption *option, const char *value) = 0;
};

// As readConfig, the settings left exactly as it leaves them, with `watcher`
// told about each piece in place of the log's unknown-key report; a null
// watcher makes it readConfig. `path` reads that file in place of the
// installed one (a draft checked before it is installed).
void readConfigWatched(ConfigWatcher *watcher, const char *path = nullptr);

// The option table, ended by a row whose parser is null.
const ConfigOption *configOptionTable();
// The LOG_MASK words, ended by a row whose name is null.
const LogMaskWord *logMaskWordTable();
// The seconds of a TIMEOUT unit word (compared ignoring case), 0 for a word
// that is not one.
int32_t timeoutUnitSeconds(const char *unit);
void parseYesNo(ConfigOption *option, const char *text);
void parseInteger(ConfigOption *option, const char *text);
void parseLogMask(ConfigOption *option, const char *text);
void parseTimeout(ConfigOption *option, const char *text);
// A text setting: a char array of kTextSettingSize bytes (runtime/settings.h).
void parseText(ConfigOption *option, const char *text);

#endif
