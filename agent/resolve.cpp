// agent/resolve.cpp — from a recipient's address to the mailboxes it reaches.
//
// A depth-first walk of the aliases: each name is looked up in the aliases
// file afresh (the file is small and read once per name, as EXPN reads it);
// a name with an alias line is replaced by its members, a name without one
// is a mailbox name. The walk keeps the chain of aliases above the current
// name, which is what finds a loop, and stops at kAliasDepth.
#include "agent/resolve.h"

#include <pwd.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "agent/mbox.h"
#include "mail/link.h"
#include "platform/maillib/maillib.h"

namespace {

// The members of name's alias, the ring released; nullopt when the name has
// no alias line.
std::optional<std::vector<std::string>> aliasMembers(const std::string &name) {
  Link *ring = maildir_alias(name.c_str(), 1);
  if (ring == nullptr) return std::nullopt;
  std::vector<std::string> members;
  for (Link *member = linkNext(ring); member != ring; member = linkNext(member)) {
    members.push_back(static_cast<const char *>(linkOwner(member)));
  }
  linkFreeTextRing(ring);
  return members;
}

class Walk {
 public:
  explicit Walk(ResolveMode mode) : mode_(mode) {}

  // Expands `name` (already a lower-cased local part) found below the
  // aliases in chain_.
  void expand(const std::string &name) {
    if (!localPartDeliverable(name)) return add(name, "not a mailbox name");
    bool looped = std::find(chain_.begin(), chain_.end(), name) != chain_.end();
    if (!looped) {
      std::optional<std::vector<std::string>> members = aliasMembers(name);
      if (members) return expandAlias(name, *members);
    }
    mailbox(name, looped);
  }

  std::vector<Target> targets;

 private:
  void expandAlias(const std::string &name, const std::vector<std::string> &members) {
    if (members.empty()) return add(name, "alias without members");
    if (static_cast<int>(chain_.size()) == kAliasDepth) {
      return add(name, "aliases nested too deep");
    }
    chain_.push_back(name);
    for (const std::string &member : members) {
      expand(recipientName(member));
    }
    chain_.pop_back();
  }

  // A name that no alias replaces.
  void mailbox(const std::string &name, bool looped) {
    if (mode_ == ResolveMode::kSelf) return add(name, "");
    struct passwd *account = getpwnam(name.c_str());
    if (account == nullptr) {
      return add(name, looped ? "alias loop" : "no such account");
    }
    std::string accountName = account->pw_name;
    if (!localPartDeliverable(accountName)) {
      return add(accountName, "not a mailbox name");
    }
    add(accountName, "", account->pw_uid, account->pw_gid, account->pw_dir);
  }

  void add(const std::string &name, const char *why, uid_t uid = 0, gid_t gid = 0,
           const char *home = "") {
    for (const Target &t : targets) {
      if (t.name == name && t.why == why) return;
    }
    targets.push_back(Target{name, why, uid, gid, home != nullptr ? home : ""});
  }

  ResolveMode mode_;
  std::vector<std::string> chain_;
};

}  // namespace

std::string recipientName(const std::string &address) {
  std::string name = localPart(address);
  for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return name;
}

std::vector<Target> resolveRecipient(const std::string &address, ResolveMode mode) {
  Walk walk(mode);
  walk.expand(recipientName(address));
  return walk.targets;
}
