// config/check.cpp — the configuration check (see config/check.h).
//
// Owns the table of parser kinds: for each parser of the option table, the
// size of its setting, how the setting is shown, and what in a value text
// that parser reads as 0 or ignores. Any option row that uses one of these
// parsers is checked without further code; a row with a parser missing here
// is read and its warnings about blanks and missing values still come, but
// its value is not shown.
#include "config/check.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "config/config.h"
#include "containers/text.h"
#include "log/log.h"
#include "platform/paths/paths.h"
#include "platform/tls/tls.h"
#include "runtime/settings.h"

namespace {

// What a value's inspection found; `textIgnored` for text after a number.
struct Problem {
  // Not explicit: an inspection pushes a plain text as a problem.
  Problem(std::string what, bool ignored = false)
      : text(std::move(what)), textIgnored(ignored) {}
  std::string text;
  bool textIgnored;
};
using Problems = std::vector<Problem>;

// A text from the file, quoted and safe for a terminal.
std::string quoted(const std::string &text) {
  // A backslash in the text is itself escaped, so a real backslash followed by t cannot be
  // mistaken for a tab. Bytes outside printable ASCII are shown one by one: the two UTF-8 bytes of
  // é come out as \xc3\xa9.
  std::string out = "\"";
  // The bytes are taken unsigned because a negative char would be widened for %02x and print as
  // ffffffe9 instead of e9.
  for (unsigned char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      formatBounded(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// The words of `text`, split at runs of any of `breaks`.
std::vector<std::string> words(const std::string &text, const char *breaks) {
  // Breaks at either end and runs of them give no empty words: ", a,, b" split at blanks and
  // commas gives "a" and "b", and a text of breaks alone gives an empty list.
  std::vector<std::string> found;
  size_t at = text.find_first_not_of(breaks);
  while (at != std::string::npos) {
    size_t end = text.find_first_of(breaks, at);
    found.push_back(text.substr(at, end == std::string::npos ? end : end - at));
    at = end == std::string::npos ? end : text.find_first_not_of(breaks, end);
  }
  return found;
}

// strtol leaves end at the start when it converts nothing. So "12abc" has a number and "abc" has
// none; base 0 also accepts 0x10 and octal 010.
bool hasNumber(const char *text) {
  char *end = nullptr;
  (void)strtol(text, &end, 0);  // only where reading stopped matters
  return end != text;
}

// What follows the number at the start of `text`, without the blanks
// around it: "" when the number is all there is.
std::string afterNumber(const char *text) {
  char *end = nullptr;
  (void)strtol(text, &end, 0);  // only where reading stopped matters
  std::string rest = end;
  rest.erase(0, rest.find_first_not_of(" \t\r\n"));
  rest.erase(rest.find_last_not_of(" \t\r\n") + 1);
  return rest;
}

Problem ignoredText(const std::string &value, const std::string &rest,
                    const char *after) {
  return Problem(quoted(value) + " has " + quoted(rest) + " after its " + after +
                     ", which is ignored",
                 true);
}

int32_t int32At(const void *variable) { return *static_cast<const int32_t *>(variable); }

std::string showYesNo(const void *variable) {
  return *static_cast<const unsigned char *>(variable) != 0 ? "yes" : "no";
}

std::string showInteger(const void *variable) {
  return std::to_string(int32At(variable));
}

std::string showTimeout(const void *variable) {
  int32_t seconds = int32At(variable);
  std::string text = std::to_string(seconds) + " seconds";
  if (seconds <= 0) return text;
  struct Unit {
    const char *name;
    int32_t seconds;
  };
  const Unit units[] = {{"day", 86400}, {"hour", 3600}, {"minute", 60}, {"second", 1}};
  std::string parts;
  for (const Unit &unit : units) {
    int32_t count = seconds / unit.seconds;
    seconds %= unit.seconds;
    if (count == 0) continue;
    if (!parts.empty()) parts += ' ';
    parts.append(std::to_string(count)).append(" ").append(unit.name);
    if (count != 1) parts += 's';
  }
  return text + " (" + parts + ")";
}

std::string showText(const void *variable) {
  return quoted(static_cast<const char *>(variable));
}

std::string showLogMask(const void *variable) {
  int32_t mask = int32At(variable);
  std::string text = std::to_string(mask);
  if (mask == -1) return text + " (everything)";
  if (mask == 0) return text + " (nothing)";
  std::string named;
  // Holds the bits no word has named yet. If the table named only bits 1 and 2, mask 5 would show
  // the word for 1 and then the number 4.
  int32_t rest = mask;
  for (const LogMaskWord *word = logMaskWordTable(); word->name != nullptr; word++) {
    // A word worth -1 would match every mask and one worth 0 names no bit; both cases are answered
    // above.
    if (word->value == -1 || word->value == 0 || (mask & word->value) == 0) continue;
    named += (named.empty() ? "" : ", ") + std::string(word->name);
    rest &= ~word->value;
  }
  if (rest != 0) named += (named.empty() ? "" : ", ") + std::to_string(rest);
  return text + " (" + named + ")";
}

void inspectYesNo(const char *text, Problems *problems) {
  // Only the first three characters count, in lower case: "yes please" passes, while "YES" is
  // reported as meaning no.
  if (strncmp(text, "yes", 3) == 0) return;
  std::string value = text;
  // Trailing blanks and a carriage return must not make "no" look like another word. If nothing
  // else is there, npos + 1 wraps to 0 and the whole text is erased.
  value.erase(value.find_last_not_of(" \t\r") + 1);
  if (value == "no") return;
  problems->push_back(quoted(text) +
                      " means no: only a value that begins with \"yes\" means yes");
}

void inspectInteger(const char *text, Problems *problems) {
  if (!hasNumber(text)) {
    problems->push_back("no number at the start of " + quoted(text));
    return;
  }
  errno = 0;
  long value = strtol(text, nullptr, 0);
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
    problems->push_back(quoted(text) + " is out of range");
  std::string rest = afterNumber(text);
  if (!rest.empty()) problems->push_back(ignoredText(text, rest, "number"));
}

void inspectTimeout(const char *text, Problems *problems) {
  for (std::string item : words(text, ",")) {
    std::vector<std::string> tokens = words(item, " \t");
    if (tokens.empty()) continue;
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (tokens.size() == 1) {
      problems->push_back(quoted(item) + " has no unit and counts 0");
    } else if (timeoutUnitSeconds(tokens[1].c_str()) == 0) {
      problems->push_back(quoted(item) + " counts 0: " + quoted(tokens[1]) +
                          " is not a unit (weeks, days, hours, minuites, seconds"
                          " and their singulars)");
    } else if (!hasNumber(tokens[0].c_str())) {
      problems->push_back(quoted(item) + " counts 0: no number before its unit");
    } else if (std::string rest = afterNumber(tokens[0].c_str()); !rest.empty()) {
      problems->push_back(ignoredText(item, rest, "number"));
    } else if (tokens.size() > 2) {
      std::string rest = item.substr(item.find(tokens[1]) + tokens[1].size());
      rest.erase(0, rest.find_first_not_of(" \t"));
      problems->push_back(ignoredText(item, rest, "unit"));
    }
  }
}

void inspectLogMask(const char *text, Problems *problems) {
  // Unknown words are gathered so that one line gives one warning, with the list of valid words
  // once. The comparison is exact, case included.
  std::string unknown;
  for (const std::string &word : words(text, " \t,")) {
    bool known = false;
    for (const LogMaskWord *w = logMaskWordTable(); w->name != nullptr; w++)
      known = known || word == w->name;
    if (!known) unknown += (unknown.empty() ? "" : ", ") + quoted(word);
  }
  if (unknown.empty()) return;
  std::string list;
  for (const LogMaskWord *w = logMaskWordTable(); w->name != nullptr; w++)
    list += (list.empty() ? "" : ", ") + std::string(w->name);
  problems->push_back("unknown words count nothing: " + unknown + " (the words are " +
                      list + ")");
}

// A text is taken as written: nothing in it counts 0.
void inspectText(const char *, Problems *) {}

// The parser's address is the key by which an option finds its kind. The size must match what that
// parser writes, because parsedAside copies and compares that many bytes.
struct ParserKind {
  ConfigParser parser;
  size_t size;                                            // of the setting
  std::string (*show)(const void *variable);              // as the daemon holds it
  void (*inspect)(const char *text, Problems *problems);  // what counts 0 or nothing
};

const ParserKind kParserKinds[] = {
    {parseYesNo, sizeof(unsigned char), showYesNo, inspectYesNo},
    {parseInteger, sizeof(int32_t), showInteger, inspectInteger},
    {parseTimeout, sizeof(int32_t), showTimeout, inspectTimeout},
    {parseLogMask, sizeof(int32_t), showLogMask, inspectLogMask},
    {parseText, kTextSettingSize, showText, inspectText},
};

const ParserKind *kindOf(const ConfigOption *option) {
  for (const ParserKind &kind : kParserKinds)
    if (kind.parser == option->parser) return &kind;
  return nullptr;
}

// Shows the setting as it stands at the moment of the call, so a warning keeps the value of its
// time even if a later line changes it.
std::string shown(const ConfigOption *option) {
  const ParserKind *kind = kindOf(option);
  return kind != nullptr ? kind->show(option->variable) : "(not shown)";
}

// The bytes of a setting parsed aside.
struct Scratch {
  // Aligned for the widest type that fits, since the show functions read these bytes back as an
  // int32_t.
  alignas(int64_t) unsigned char bytes[sizeof(int64_t)] = {};
};

// Runs the option's parser on `text` over a copy of its setting, which itself
// stays as it is: true when the copy then differs from the setting.
bool parsedAside(const ConfigOption *option, const ParserKind &kind, const char *text,
                 Scratch *aside) {
  // A setting of more than 8 bytes does not fit and counts as no difference; the caller then reads
  // nothing from aside.
  if (kind.size > sizeof aside->bytes) return false;
  // Starting from the current bytes means a parser that leaves its setting alone compares as
  // equal.
  memcpy(aside->bytes, option->variable, kind.size);
  // Only the copied row points at the scratch bytes; the option table's own row is not touched.
  ConfigOption copy = *option;
  copy.variable = aside->bytes;
  copy.parser(&copy, text);
  return memcmp(aside->bytes, option->variable, kind.size) != 0;
}

bool onlyBlanks(const char *text) {
  for (; *text != '\0'; text++)
    if (!isspace(static_cast<unsigned char>(*text))) return false;
  return true;
}

class CheckWatcher : public ConfigWatcher {
 public:
  explicit CheckWatcher(ConfigReport *report) : report_(report) {}

  std::map<const ConfigOption *, int> sources;  // the line that set each option

  void notOpened(int error) override {
    if (error == ENOENT) return;
    report_->present = true;
    warn(0, std::string("cannot be read (") + strerror(error) +
                "): the daemon uses the defaults");
  }

  void longLine(int line) override {
    warn(line,
         "longer than 255 characters: the daemon reads such a line in pieces "
         "of 255, skips every piece but the last and reads that one as a line "
         "of its own");
  }

  void unknownKey(int line, const char *key) override {
    std::string text = "unknown key " + quoted(key) + ", the line is ignored";
    std::string upper = key;
    for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (key[0] == '#') {
      text += " (a comment needs \"#\" in the first column)";
    } else {
      for (const ConfigOption *o = configOptionTable(); o->parser != nullptr; o++)
        if (upper == o->name) text += " (keys are upper case: " + upper + ")";
    }
    warn(line, text);
  }

  void applied(int line, ConfigOption *option, const char *value) override {
    std::string key = option->name;
    if (value == nullptr) {
      warn(line, key + ": no value, the setting keeps " + shown(option));
      return;
    }
    sources[option] = line;
    const char *stripped = value + strspn(value, " \t=");
    if (onlyBlanks(stripped)) {
      warn(line, key + ": only blanks after the key, read as " + shown(option));
      return;
    }
    const ParserKind *kind = kindOf(option);
    if (kind == nullptr) return;
    Scratch aside;
    if (stripped != value && parsedAside(option, *kind, stripped, &aside)) {
      warn(line, key + ": the value read is " + quoted(value) +
                     " (a second blank or \"=\" after the key belongs to it), read as " +
                     shown(option) + "; " + quoted(key + " " + stripped) + " would be " +
                     kind->show(aside.bytes));
    }
    Problems problems;
    kind->inspect(stripped, &problems);
    for (const Problem &problem : problems)
      warn(line, key + ": " + problem.text + "; read as " + shown(option),
           problem.textIgnored);
  }

 private:
  void warn(int line, std::string text, bool textIgnored = false) {
    report_->warnings.push_back({line, std::move(text), textIgnored});
  }

  ConfigReport *report_;
};

// The line that set the option named `name`, or 0.
int lineOf(const std::map<const ConfigOption *, int> &sources, const std::string &name) {
  for (const auto &[option, line] : sources)
    if (name == option->name) return line;
  return 0;
}

// The TLS files, loaded as the daemon loads them at start-up: what would
// leave it without STARTTLS, at the line of the key it names.
void checkTls(const std::map<const ConfigOption *, int> &sources, ConfigReport *report) {
  if (TLS_CERTIFICATE[0] == '\0' && TLS_KEY[0] == '\0') return;
  if (!ESMTP) {
    report->warnings.push_back({lineOf(sources, "TLS_CERTIFICATE"),
                                "TLS_CERTIFICATE: STARTTLS needs ESMTP yes; the files "
                                "are not used"});
    return;
  }
  std::string problem = tlsCheck({TLS_CERTIFICATE, TLS_KEY, TLS_MIN_VERSION});
  if (problem.empty()) return;
  for (char &c : problem)  // paths as written: nothing that steers a terminal
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  std::string key = problem.substr(0, problem.find(' '));
  report->warnings.push_back(
      {lineOf(sources, key), problem + "; the daemon runs without STARTTLS"});
}

}  // namespace

ConfigReport checkConfig(const char *path) {
  ConfigReport report;
  report.path = path != nullptr ? path : pathConfig();
  struct stat st;
  if (stat(report.path.c_str(), &st) == 0) {
    report.present = true;
    if (!S_ISREG(st.st_mode))
      report.warnings.push_back({0, "not a regular file: the daemon uses the defaults"});
  }
  CheckWatcher watcher(&report);
  readConfigWatched(&watcher, path);
  for (const ConfigOption *o = configOptionTable(); o->parser != nullptr; o++) {
    auto source = watcher.sources.find(o);
    report.settings.push_back(
        {o->name, shown(o), source == watcher.sources.end() ? 0 : source->second});
  }
  checkTls(watcher.sources, &report);
  return report;
}

void logConfigIgnoredText() {
  ConfigReport report = checkConfig();
  for (const ConfigWarning &w : report.warnings) {
    if (!w.textIgnored) continue;
    std::string line = "WARNING: " + report.path + ", line " + std::to_string(w.line) +
                       ": " + w.text + ".";
    logMessage(line.c_str(), LOG_BIT_ERRORS);
  }
}
