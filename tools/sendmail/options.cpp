// tools/sendmail/options.cpp — the command line of sendmail.
//
// Parsed by hand, not with getopt: "-oi" and "-f sender" mix options whose
// value is attached with ones whose value is the next word, and "-bX" and
// "-oX" are families of their own.
#include "tools/sendmail/options.h"

#include <cstring>

namespace {

std::string baseName(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Options that take a value (attached, or the next word) and are ignored.
bool ignoredWithValue(char letter) { return strchr("BNRVLhX", letter) != nullptr; }

// Options without a value that are ignored.
bool ignoredAlone(char letter) { return strchr("vmnUGe", letter) != nullptr; }

void addRecipients(const std::string &operand, std::vector<std::string> *out) {
  size_t at = 0;
  while (at <= operand.size()) {
    size_t comma = operand.find(',', at);
    std::string one = operand.substr(at, comma == std::string::npos ? comma : comma - at);
    size_t start = one.find_first_not_of(" \t");
    size_t end = one.find_last_not_of(" \t");
    if (start != std::string::npos) out->push_back(one.substr(start, end - start + 1));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
}

}  // namespace

int sendmailParse(int argc, char **argv, SendmailOptions *options, std::string *error) {
  const std::string name = argc > 0 ? baseName(argv[0]) : "sendmail";
  if (name == "mailq") options->mode = SendmailMode::kList;
  if (name == "newaliases") options->mode = SendmailMode::kAliases;
  int i = 1;
  for (; i < argc; i++) {
    const char *arg = argv[i];
    if (strcmp(arg, "--") == 0) {
      i++;
      break;
    }
    if (arg[0] != '-' || arg[1] == '\0') break;
    const char letter = arg[1];
    const char *attached = arg + 2;
    // The value of an option that takes one: attached, or the next word.
    auto value = [&](std::string *out) {
      if (*attached != '\0') {
        *out = attached;
        return true;
      }
      if (i + 1 >= argc) {
        *error = std::string("option ") + arg + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string text;
    switch (letter) {
      case 't':
        options->fromHeaders = true;
        break;
      case 'i':
        options->dotEnds = false;
        break;
      case 'f':
      case 'r':
        if (!value(&text)) return -1;
        options->sender = text;
        break;
      case 'F':
        if (!value(&text)) return -1;
        options->fullName = text;
        break;
      case 'o':
        // -oi is -i; every other -oX (and -o X value forms) changes nothing.
        if (strcmp(attached, "i") == 0) options->dotEnds = false;
        break;
      case 'b':
        if (strcmp(attached, "m") == 0) {
          options->mode = SendmailMode::kSend;
        } else if (strcmp(attached, "p") == 0) {
          options->mode = SendmailMode::kList;
        } else if (strcmp(attached, "i") == 0) {
          options->mode = SendmailMode::kAliases;
        } else {
          *error = std::string("mode ") + arg + " is not supported";
          return -1;
        }
        break;
      case 'q':
        break;  // the daemon runs its own queue
      default:
        if (ignoredWithValue(letter)) {
          if (!value(&text)) return -1;
        } else if (!ignoredAlone(letter)) {
          *error = std::string("unknown option ") + arg;
          return -1;
        }
    }
  }
  for (; i < argc; i++) addRecipients(argv[i], &options->recipients);
  return 0;
}
