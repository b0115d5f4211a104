// config/config.h — the configuration file: option table, defaults, parsers.
//
// One reader for every program that needs the settings: the daemon reads the
// file once at start-up, the delivery agent and the operator's tools read it
// the same way, so all of them see the same values.
#ifndef BERTHD_CONFIG_CONFIG_H
#define BERTHD_CONFIG_CONFIG_H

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

void readConfig();
void parseYesNo(ConfigOption *option, const char *text);
void parseInteger(ConfigOption *option, const char *text);
void parseLogMask(ConfigOption *option, const char *text);
void parseTimeout(ConfigOption *option, const char *text);

#endif
