// agent/resolve.h — from a recipient's address to the mailboxes it reaches.
//
// Owns the resolution rules. The local part, lower-cased, goes through the
// aliases file (the one EXPN reads) recursively; every name left is a
// mailbox. Where the agent runs as root, each such name must be an account
// of the user database and the mailbox belongs to it; where it runs as an
// ordinary user, every safe name is a mailbox of that user.
#ifndef BERTHD_AGENT_RESOLVE_H
#define BERTHD_AGENT_RESOLVE_H

#include <sys/types.h>

#include <string>
#include <vector>

// How deep aliases may nest: an alias of an alias counts 2.
constexpr int kAliasDepth = 10;

enum class ResolveMode {
  kAccounts,  // names must be accounts (the agent runs as root)
  kSelf,      // every safe name is a mailbox of the agent's own user
};

// One name an address reached: a mailbox to deliver to, or why none exists.
struct Target {
  std::string name;  // the mailbox's name in the mail directory
  std::string why;   // empty for a mailbox; else why it can never be one
  uid_t uid = 0;     // kAccounts: the account's user and group ids
  gid_t gid = 0;
  std::string home;  // kAccounts: the account's home directory
};

// The name an address (or an alias member) stands for: its local part,
// lower-cased.
std::string recipientName(const std::string &address);

// The targets of one recipient address, each name once, in the order the
// aliases give them. A member that names an alias already being expanded
// above it is taken as a name without further expansion (so "bob: bob, ann"
// keeps a copy for bob's own account); if it is no account, the why is
// "alias loop".
std::vector<Target> resolveRecipient(const std::string &address, ResolveMode mode);

#endif
