// config/config.cpp — the configuration file: option table, defaults, parsers.
//
// Owns the option table and the LOG_MASK word table, both alive only while
// readConfig runs. readConfig gives every setting its default, then applies
// the file piece by piece as fgets hands it over (at most 255 characters at a
// time); the parsers are lenient: unreadable values become 0, unknown words
// count for nothing, and only an unknown key is reported. A watched reading
// (readConfigWatched) applies the file the same way and tells a watcher about
// each piece, so that a check can explain what the daemon will make of it.
#include "config/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "containers/text.h"
#include "log/log.h"
#include "mail/list.h"
#include "mail/table.h"
#include "platform/paths/paths.h"
#include "runtime/settings.h"

namespace {

ConfigOption configOptions[] = {
    {"MX_FIRST", parseYesNo, &MX_FIRST, "no"},
    {"USE_LOG_FILES", parseYesNo, &USE_LOG_FILES, "yes"},
    {"USE_OSM", parseYesNo, &USE_OSM, "no"},
    {"TIMEOUT", parseTimeout, &TIMEOUT, "3 days"},
    {"DEBUG_LEVEL", parseInteger, &DEBUG_LEVEL, "0"},
    {"LOG_MASK", parseLogMask, &LOG_MASK, "incoming, outgoing, errors"},
    {"MAX_MESSAGE_SIZE", parseInteger, &MAX_MESSAGE_SIZE, "10485760"},
    {"MAX_RECIPIENTS", parseInteger, &MAX_RECIPIENTS, "1000"},
    {"MAX_ENVELOPE_SIZE", parseInteger, &MAX_ENVELOPE_SIZE, "262144"},
    {"MAX_CONNECTIONS", parseInteger, &MAX_CONNECTIONS, "2000"},
    {"MAX_CONNECTIONS_PER_CLIENT", parseInteger, &MAX_CONNECTIONS_PER_CLIENT, "50"},
    {"TRUSTED_NETWORKS", parseText, TRUSTED_NETWORKS, ""},
    {"MAX_TRANSACTION_TIME", parseInteger, &MAX_TRANSACTION_TIME, "600"},
    {"MIN_DATA_RATE", parseInteger, &MIN_DATA_RATE, "1024"},
    {"MAILBOX_FORMAT", parseText, MAILBOX_FORMAT, "mbox"},
    {"LMTP", parseText, LMTP, ""},
    {"ESMTP", parseYesNo, &ESMTP, "no"},
    {"TLS_CERTIFICATE", parseText, TLS_CERTIFICATE, ""},
    {"TLS_KEY", parseText, TLS_KEY, ""},
    {"TLS_MIN_VERSION", parseText, TLS_MIN_VERSION, "1.2"},
    {"MAX_JUNK_COMMANDS", parseInteger, &MAX_JUNK_COMMANDS, "100"},
    {"MAX_SESSION_TIME", parseInteger, &MAX_SESSION_TIME, "3600"},
    {"MAX_AGENTS", parseInteger, &MAX_AGENTS, "-1"},
    {"RETRY_SCHEDULE", parseInteger, &RETRY_SCHEDULE, "0"},
    {"CHECK_RECIPIENTS", parseYesNo, &CHECK_RECIPIENTS, "no"},
    {"LOCAL_DOMAINS", parseText, LOCAL_DOMAINS, ""},
    {"EXPN", parseYesNo, &EXPN, "yes"},
    {"LOOPS", parseInteger, &LOOPS, "0"},
    {"MAX_SESSION_MEMORY", parseInteger, &MAX_SESSION_MEMORY, "268435456"},
    {nullptr, nullptr, nullptr, nullptr},
};

LogMaskWord logMaskWords[] = {
    {"everything", LOG_BIT_EVERYTHING},
    {"nothing", 0},
    {"errors", LOG_BIT_ERRORS},
    {"incoming", LOG_BIT_INCOMING},
    {"outgoing", LOG_BIT_OUTGOING},
    {"queued", LOG_BIT_QUEUED},
    {"debug", LOG_BIT_DEBUG},
    {"connection", LOG_BIT_CONNECTION},
    {nullptr, 0},
};

struct TimeoutUnit {
  const char *name;
  int32_t seconds;
};

// The unit words of TIMEOUT, compared ignoring case; any other word counts 0.
const TimeoutUnit timeoutUnits[] = {
    {"weeks", 604800}, {"week", 604800}, {"days", 86400}, {"day", 86400}, {"hours", 3600},
    {"hour", 3600},    {"minuites", 60}, {"minuite", 60}, {"seconds", 1}, {"second", 1},
};

// Built by the first parseLogMask, released when readConfig ends.
Table *logMaskTable = nullptr;

const char kKeyDelimiters[] = " \t\n=";

// strtol with base 0, held to the 32 bits of the settings.
int32_t readInteger(const char *text) {
  long value = strtol(text, nullptr, 0);
  return static_cast<int32_t>(std::clamp<long>(value, INT32_MIN, INT32_MAX));
}

// Seconds of one TIMEOUT item: "number unit [ignored...]"; 0 without a unit.
int32_t itemSeconds(char *item) {
  char *save = nullptr;
  char *number = strtok_r(item, " \t", &save);
  char *unit = number ? strtok_r(nullptr, " \t", &save) : nullptr;
  if (unit == nullptr) return 0;
  // Wrapping 32-bit arithmetic, as the setting is a signed 32-bit number.
  return static_cast<int32_t>(static_cast<uint32_t>(readInteger(number)) *
                              static_cast<uint32_t>(timeoutUnitSeconds(unit)));
}

void reportUnknownKey(int lineNumber, const char *key) {
  static const char kFormat[] = "ERROR: unknown option in %s, line %d: %s.";
  const char *path = pathConfig();
  std::vector<char> message(sizeof kFormat + strlen(path) + strlen(key) + 16);
  formatBounded(message.data(), message.size(), kFormat, path, lineNumber, key);
  logMessage(message.data(), LOG_BIT_ERRORS);
}

// Applies one piece of the file (a line, or the tail of an overlong one).
// `line` is the file's own line number, for the watcher.
void applyPiece(Table *options, char *piece, bool atEof, int lineNumber, int line,
                ConfigWatcher *watcher) {
  if (piece[0] == '#') return;
  // The head of a line longer than the buffer: its rest comes as the next piece.
  if (strchr(piece, '\n') == nullptr && !atEof) return;
  char *save = nullptr;
  char *key = strtok_r(piece, kKeyDelimiters, &save);
  if (key == nullptr) return;
  auto *option = static_cast<ConfigOption *>(tableGetValueByString(options, key));
  if (option == nullptr) {
    if (watcher != nullptr)
      watcher->unknownKey(line, key);
    else
      reportUnknownKey(lineNumber, key);
    return;
  }
  // Everything after the one delimiter that ended the key, to the newline.
  char *value = strtok_r(nullptr, "\n", &save);
  option->parser(option, value);
  if (watcher != nullptr) watcher->applied(line, option, value);
}

}  // namespace

void parseYesNo(ConfigOption *option, const char *text) {
  if (text == nullptr) return;
  *static_cast<unsigned char *>(option->variable) = strncmp(text, "yes", 3) == 0;
}

void parseInteger(ConfigOption *option, const char *text) {
  if (text == nullptr) return;
  *static_cast<int32_t *>(option->variable) = readInteger(text);
}

// The value as written, cut to the setting's kTextSettingSize bytes.
void parseText(ConfigOption *option, const char *text) {
  if (text == nullptr) return;
  formatBounded(static_cast<char *>(option->variable), kTextSettingSize, "%s", text);
}

void parseLogMask(ConfigOption *option, const char *text) {
  if (logMaskTable == nullptr) {
    logMaskTable = tableNew();
    if (logMaskTable != nullptr)
      for (LogMaskWord *word = logMaskWords; word->name != nullptr; word++)
        tableAddEntry(logMaskTable, word->name, word, nullptr);
  }
  if (text == nullptr || logMaskTable == nullptr) return;
  char *copy = strdup(text);
  if (copy == nullptr) return;
  int32_t mask = 0;
  char *save = nullptr;
  for (char *word = strtok_r(copy, " \t,", &save); word != nullptr;
       word = strtok_r(nullptr, " \t,", &save)) {
    auto *found = static_cast<LogMaskWord *>(tableGetValueByString(logMaskTable, word));
    if (found != nullptr) mask |= found->value;
  }
  free(copy);
  *static_cast<int32_t *>(option->variable) = mask;
}

void parseTimeout(ConfigOption *option, const char *text) {
  if (text == nullptr) return;
  List *items = listNew();
  char *copy = strdup(text);
  if (items == nullptr || copy == nullptr) {
    listFree(items);
    free(copy);
    return;
  }
  bool complete = true;
  char *save = nullptr;
  for (char *item = strtok_r(copy, ",", &save); item != nullptr;
       item = strtok_r(nullptr, ",", &save)) {
    char *itemCopy = strdup(item);
    if (itemCopy == nullptr) {
      complete = false;
      break;
    }
    listAddWithFree(items, itemCopy, free);
  }
  free(copy);
  if (!complete) {
    listFree(items);
    return;
  }
  int32_t total = 0;
  void *item = nullptr;
  while (listGetNext(items, &item) == 0) {
    total = static_cast<int32_t>(
        static_cast<uint32_t>(total) +
        static_cast<uint32_t>(itemSeconds(static_cast<char *>(item))));
    free(item);
  }
  listFree(items);
  *static_cast<int32_t *>(option->variable) = total;
}

int32_t timeoutUnitSeconds(const char *unit) {
  for (const TimeoutUnit &u : timeoutUnits)
    if (compareNoCase(unit, u.name) == 0) return u.seconds;
  return 0;
}

const LogMaskWord *logMaskWordTable() { return logMaskWords; }

const ConfigOption *configOptionTable() { return configOptions; }

void readConfig() { readConfigWatched(nullptr); }

void readConfigWatched(ConfigWatcher *watcher, const char *path) {
  Table *options = tableNew();
  if (options == nullptr) return;  // no memory: the settings stay 0
  for (ConfigOption *option = configOptions; option->parser != nullptr; option++) {
    tableAddEntry(options, option->name, option, nullptr);
    option->parser(option, option->defaultText);
  }
  FILE *fp = fopen(path != nullptr ? path : pathConfig(), "r");
  if (fp == nullptr && watcher != nullptr) watcher->notOpened(errno);
  if (fp != nullptr) {
    char piece[256];
    int lineNumber = 1;  // counts pieces, as the unknown-key message numbers them
    int line = 1;        // counts the file's lines
    bool lineStart = true;
    while (fgets(piece, sizeof piece, fp) != nullptr) {
      bool lineEnd = strchr(piece, '\n') != nullptr;
      if (!lineEnd && lineStart && feof(fp) == 0 && watcher != nullptr)
        watcher->longLine(line);
      applyPiece(options, piece, feof(fp) != 0, lineNumber, line, watcher);
      lineNumber++;
      lineStart = lineEnd;
      if (lineEnd) line++;
    }
    fclose(fp);  // read-only stream: nothing to lose on close
  }
  if (logMaskTable != nullptr) {
    tableFree(logMaskTable);
    logMaskTable = nullptr;
  }
  tableFree(options);
}
