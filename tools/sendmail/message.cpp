// tools/sendmail/message.cpp — the message that sendmail reads and sends.
//
// The header block is cut into fields (a field's continuation lines are
// part of it), which are kept, dropped (Bcc) or read for addresses one by
// one. Addresses are read with the quoting rules that matter for finding
// them: quoted strings, comments in parentheses, angle brackets and groups.
#include "tools/sendmail/message.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>

namespace {

bool fieldNameChar(char c) { return c > ' ' && c < 127 && c != ':'; }

// The length of the field name that begins `line`, or 0 when the line is
// no header field.
size_t fieldName(const std::string &line) {
  size_t n = 0;
  while (n < line.size() && fieldNameChar(line[n])) n++;
  return n > 0 && n < line.size() && line[n] == ':' ? n : 0;
}

std::string trim(const std::string &text) {
  size_t start = text.find_first_not_of(" \t\n");
  if (start == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\n");
  return text.substr(start, end - start + 1);
}

struct Field {
  std::string name;
  std::string text;  // the whole field, its line ends included
};

}  // namespace

int sendmailRead(int fd, bool dotEnds, std::string *text) {
  std::string raw;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    raw.append(chunk, static_cast<size_t>(n));
  }
  text->clear();
  size_t at = 0;
  while (at < raw.size()) {
    size_t end = raw.find('\n', at);
    std::string line = raw.substr(at, end == std::string::npos ? end : end - at);
    if (!line.empty() && line.back() == '\r' && end != std::string::npos) line.pop_back();
    if (dotEnds && line == ".") break;
    *text += line;
    if (end == std::string::npos) break;
    *text += '\n';
    at = end + 1;
  }
  return 0;
}

std::vector<std::string> headerAddresses(const std::string &value) {
  std::vector<std::string> found;
  std::string current;  // the address text outside comments and brackets
  std::string bracketed;
  bool inBrackets = false, hadBrackets = false, quoted = false;
  int comment = 0;
  auto flush = [&] {
    std::string address = trim(hadBrackets ? bracketed : current);
    if (!address.empty()) found.push_back(address);
    current.clear();
    bracketed.clear();
    hadBrackets = false;
  };
  for (size_t i = 0; i < value.size(); i++) {
    char c = value[i];
    if (quoted) {
      if (c == '\\' && i + 1 < value.size()) {
        (inBrackets ? bracketed : current) += value[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        (inBrackets ? bracketed : current) += c;
      }
      continue;
    }
    if (comment > 0) {
      if (c == '\\') i++;
      if (c == '(') comment++;
      if (c == ')') comment--;
      continue;
    }
    switch (c) {
      case '"':
        quoted = true;
        break;
      case '(':
        comment = 1;
        break;
      case '<':
        inBrackets = true;
        hadBrackets = true;
        bracketed.clear();
        break;
      case '>':
        inBrackets = false;
        break;
      case ':':
        if (inBrackets) {
          bracketed += c;
        } else {
          current.clear();  // a group's name
        }
        break;
      case ',':
      case ';':
        if (inBrackets) {
          bracketed += c;
        } else {
          flush();
        }
        break;
      case ' ':
      case '\t':
      case '\n':
        break;  // a display name's words are no address; folds are blanks
      default:
        (inBrackets ? bracketed : current) += c;
    }
  }
  flush();
  return found;
}

std::string headerDate(time_t when) {
  struct tm local;
  char text[64];
  if (localtime_r(&when, &local) == nullptr ||
      strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %z", &local) == 0) {
    return "Thu, 01 Jan 1970 00:00:00 +0000";
  }
  return text;
}

Prepared sendmailPrepare(const std::string &text, const HeaderDefaults &defaults) {
  Prepared out;
  std::vector<Field> fields;
  size_t at = 0;
  // The header block: fields up to the first empty line (or a line that is
  // neither a field nor a continuation, which begins the body).
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? end : end - at);
    bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    size_t next = end == std::string::npos ? text.size() : end + 1;
    if (continuation && !fields.empty()) {
      fields.back().text += text.substr(at, next - at);
    } else if (size_t n = fieldName(line); n > 0) {
      fields.push_back({line.substr(0, n), text.substr(at, next - at)});
    } else {
      break;
    }
    at = next;
  }
  std::string body = text.substr(at);
  auto has = [&](const char *name) {
    for (const Field &f : fields) {
      if (strcasecmp(f.name.c_str(), name) == 0) return true;
    }
    return false;
  };
  std::string head;
  if (defaults.warning) head += "X-Authentication-Warning: " + *defaults.warning + "\n";
  if (!has("From")) head += "From: " + defaults.from + "\n";
  if (!has("Date")) head += "Date: " + defaults.date + "\n";
  if (!has("Message-ID")) head += "Message-ID: " + defaults.messageId + "\n";
  for (const Field &f : fields) {
    bool bcc = strcasecmp(f.name.c_str(), "Bcc") == 0;
    if (bcc || strcasecmp(f.name.c_str(), "To") == 0 ||
        strcasecmp(f.name.c_str(), "Cc") == 0) {
      for (const std::string &a : headerAddresses(f.text.substr(f.name.size() + 1))) {
        out.recipients.push_back(a);
      }
    }
    if (bcc) continue;
    head += f.text;
    if (head.back() != '\n') head += '\n';
  }
  // The header block ends with an empty line: the body's own, or one added.
  if (body.empty() || body[0] != '\n') head += '\n';
  out.text = head + body;
  return out;
}
