// session/recipients.cpp — the recipient checks of RCPT (see
// session/recipients.h).
//
// Owns nothing that lasts: LOCAL_DOMAINS is read afresh at each check (it is
// short and fixed once the configuration is read), and the aliases file and
// the user database are asked at each RCPT, as the delivery agent will ask
// them, so that what RCPT takes is what the agent can deliver.
#include "session/recipients.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <vector>

#include "containers/text.h"
#include "mail/link.h"
#include "platform/maillib/maillib.h"
#include "runtime/host.h"
#include "runtime/settings.h"

namespace {

const char kDomainDelimiters[] = " \t,";

std::string lowered(std::string text) {
  for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// A domain as it is compared: lower case, without a leading or final dot.
std::string comparable(std::string domain) {
  if (!domain.empty() && domain.back() == '.') domain.pop_back();
  if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
  return lowered(domain);
}

std::vector<std::string> localDomains() {
  std::vector<std::string> domains;
  std::string text = LOCAL_DOMAINS;
  for (size_t at = text.find_first_not_of(kDomainDelimiters); at != std::string::npos;) {
    size_t end = text.find_first_of(kDomainDelimiters, at);
    domains.push_back(comparable(text.substr(at, end - at)));
    at = end == std::string::npos ? end : text.find_first_not_of(kDomainDelimiters, end);
  }
  if (!domains.empty()) return domains;
  // The full name is the node name followed at once by the mail domain.
  std::string full = fullNodeName;
  std::string node = nodeName ? nodeName : "";
  if (full.compare(0, node.size(), node) == 0 && full.size() > node.size())
    domains.push_back(comparable(full.substr(node.size())));
  domains.push_back(comparable(full));
  domains.push_back(comparable(node));
  return domains;
}

// The address without its angle brackets and a source route before a colon.
std::string bareAddress(const char *address) {
  std::string bare = address;
  if (!bare.empty() && bare.front() == '<') bare.erase(0, 1);
  if (!bare.empty() && bare.back() == '>') bare.pop_back();
  if (!bare.empty() && bare.front() == '@') {
    size_t colon = bare.find(':');
    bare = colon == std::string::npos ? "" : bare.substr(colon + 1);
  }
  return bare;
}

bool hasAlias(const std::string &name) {
  Link *ring = maildir_alias(name.c_str(), 1);
  if (ring == nullptr) return false;
  linkFreeTextRing(ring);
  return true;
}

bool isAccount(const std::string &name) {
  struct passwd entry;
  struct passwd *found = nullptr;
  char buffer[4096];
  return getpwnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) == 0 &&
         found != nullptr;
}

bool knownName(const std::string &name) {
  if (name.empty()) return false;
  if (hasAlias(name)) return true;
  return geteuid() != 0 || isAccount(name);
}

}  // namespace

bool recipientDomainLocal(const std::string &domain) {
  std::string wanted = comparable(domain);
  if (wanted.empty()) return false;
  for (const std::string &local : localDomains())
    if (local == wanted) return true;
  return false;
}

const char *recipientRefusal(const char *address, char *reply, size_t size) {
  if (!CHECK_RECIPIENTS || address == nullptr) return nullptr;
  std::string bare = bareAddress(address);
  size_t at = bare.rfind('@');
  if (at != std::string::npos && !recipientDomainLocal(bare.substr(at + 1))) {
    formatBounded(reply, size, "550 %s...Relaying denied.", address);
    return reply;
  }
  if (!knownName(lowered(bare.substr(0, bare.find('@'))))) {
    formatBounded(reply, size, "550 %s...User unknown.", address);
    return reply;
  }
  return nullptr;
}
