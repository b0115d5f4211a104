// platform/maillib/maillib.cpp — the mail library: the host's mail domain and
// the aliases file.
//
// Owns the static text that maildomain() returns and, per thread, the lines
// of the aliases file as last read (AliasesFile). maildir_alias() hands its
// ring, links and texts, to the caller. Each call looks at the file: it is
// read again whenever it is not the file last read, unchanged.
#include "platform/maillib/maillib.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "containers/text.h"
#include "platform/paths/paths.h"

namespace {

const char kBlanks[] = " \t\r\n";

// The domain part of the host's canonical name, with its leading dot, or ""
// when the name cannot be found or has no domain part.
std::string hostDomain() {
  char host[256];
  if (gethostname(host, sizeof host) != 0) return "";
  host[sizeof host - 1] = '\0';
  struct addrinfo hints = {};
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo *found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0) return "";
  std::string domain;
  if (found != nullptr && found->ai_canonname != nullptr) {
    const char *dot = strchr(found->ai_canonname, '.');
    if (dot != nullptr) domain = dot;
  }
  freeaddrinfo(found);
  return domain;
}

// Cuts the blanks from both ends of [begin, end).
void trim(const char *&begin, const char *&end) {
  while (begin < end && strchr(kBlanks, *begin) != nullptr) begin++;
  while (end > begin && strchr(kBlanks, end[-1]) != nullptr) end--;
}

// A ring of the non-empty, trimmed members of the comma list `members`; null
// when memory runs out.
Link *aliasRing(const char *members) {
  Link *head = linkNew(nullptr);
  if (head == nullptr) return nullptr;
  const char *cursor = members;
  for (;;) {
    const char *comma = strchr(cursor, ',');
    const char *begin = cursor;
    const char *end = comma != nullptr ? comma : cursor + strlen(cursor);
    trim(begin, end);
    if (begin < end) {
      char *text = strndup(begin, static_cast<size_t>(end - begin));
      Link *link = text != nullptr ? linkNew(text) : nullptr;
      if (link == nullptr) {
        free(text);
        linkFreeTextRing(head);
        return nullptr;
      }
      linkAppend(head, link);
    }
    if (comma == nullptr) return head;
    cursor = comma + 1;
  }
}

// The members of `line` when it is the alias line of `name`, or null.
const char *membersFor(const char *line, const char *name) {
  const char *begin = line + strspn(line, kBlanks);
  if (*begin == '#' || *begin == '\0') return nullptr;
  const char *colon = strchr(begin, ':');
  if (colon == nullptr) return nullptr;
  const char *end = colon;
  trim(begin, end);
  std::string alias(begin, static_cast<size_t>(end - begin));
  if (alias.empty() || compareNoCase(alias.c_str(), name) != 0) return nullptr;
  return colon + 1;
}

// The aliases file as this thread last read it. A lookup costs one stat
// while the file stays the same: same file, size and times. A file changed
// in the last two seconds is read again at each lookup, for a write in the
// same tick of the file system's clock as the read would leave its size and
// times as they were.
struct AliasesFile {
  bool kept = false;
  struct stat identity = {};
  std::vector<std::string> lines;
};

thread_local AliasesFile aliasesFile;

bool sameTime(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool sameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         sameTime(a.st_mtim, b.st_mtim) && sameTime(a.st_ctim, b.st_ctim);
}

// Changed at most two seconds before `now`.
bool changedLately(const struct stat &st, time_t now) {
  time_t changed = st.st_mtim.tv_sec > st.st_ctim.tv_sec ? st.st_mtim.tv_sec : st.st_ctim.tv_sec;
  return now - changed <= 2;
}

// The lines of the aliases file, read again unless kept and unchanged; null
// when the file cannot be read.
const std::vector<std::string> *aliasesLines() {
  AliasesFile &file = aliasesFile;
  struct stat now;
  if (file.kept && stat(pathAliases(), &now) == 0 && sameFile(now, file.identity))
    return &file.lines;
  file.kept = false;
  file.lines.clear();
  FILE *fp = fopen(pathAliases(), "r");
  if (fp == nullptr) return nullptr;
  // What was read is identified by the open file, whatever the name gives now.
  bool known = fstat(fileno(fp), &file.identity) == 0;
  char *line = nullptr;
  size_t room = 0;
  ssize_t length;
  while ((length = getline(&line, &room, fp)) != -1)
    file.lines.emplace_back(line, strnlen(line, static_cast<size_t>(length)));
  bool complete = !ferror(fp);
  free(line);
  fclose(fp);  // read-only stream: nothing to lose on close
  file.kept = known && complete && !changedLately(file.identity, time(nullptr));
  return &file.lines;
}

}  // namespace

extern "C" char *maildomain(void) {
  static std::string domain;
  const char *configured = getenv("BERTHD_MAILDOMAIN");
  domain = configured != nullptr && *configured != '\0' ? configured : hostDomain();
  return domain.data();
}

extern "C" Link *maildir_alias(const char *name, int) {
  if (name == nullptr) return nullptr;
  const std::vector<std::string> *lines = aliasesLines();
  if (lines == nullptr) return nullptr;
  for (const std::string &line : *lines) {
    const char *members = membersFor(line.c_str(), name);
    if (members != nullptr) return aliasRing(members);
  }
  return nullptr;
}
