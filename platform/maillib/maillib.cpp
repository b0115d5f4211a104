// platform/maillib/maillib.cpp — the mail library: the host's mail domain and
// the aliases file.
//
// Owns the static text that maildomain() returns. maildir_alias() reads the
// aliases file afresh at each call and hands its ring, links and texts, to
// the caller; it keeps nothing.
#include "platform/maillib/maillib.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

}  // namespace

extern "C" char *maildomain(void) {
  static std::string domain;
  const char *configured = getenv("BERTHD_MAILDOMAIN");
  domain = configured != nullptr && *configured != '\0' ? configured : hostDomain();
  return domain.data();
}

extern "C" Link *maildir_alias(const char *name, int) {
  if (name == nullptr) return nullptr;
  FILE *fp = fopen(pathAliases(), "r");
  if (fp == nullptr) return nullptr;
  char *line = nullptr;
  size_t room = 0;
  Link *ring = nullptr;
  while (getline(&line, &room, fp) != -1) {
    const char *members = membersFor(line, name);
    if (members != nullptr) {
      ring = aliasRing(members);
      break;
    }
  }
  free(line);
  fclose(fp);  // read-only stream: nothing to lose on close
  return ring;
}
