// agent/rights.h — doing a mailbox's work with its account's rights.
//
// Owns the switch of the effective ids: while an AccountRights lives, the
// process acts as the account (its user id, the given group as its only
// group), so every file is opened, created and written as that account
// would; when it ends the process is root again. Only an agent running as
// root switches; for an ordinary user the object does nothing.
#ifndef BERTHD_AGENT_RIGHTS_H
#define BERTHD_AGENT_RIGHTS_H

#include <sys/types.h>

#include <string>
#include <vector>

// The group the mailboxes belong to: "mail"'s id, or -1 when the system has
// no such group.
gid_t mailGroup();

class AccountRights {
 public:
  // Becomes uid with gid as the effective and only group. ok() tells
  // whether that took; if not, cause() says why and nothing changed.
  AccountRights(uid_t uid, gid_t gid);
  // Back to the ids the process had; a process that cannot become root
  // again must not go on, so that failure ends it (exit 75).
  ~AccountRights();
  AccountRights(const AccountRights &) = delete;
  AccountRights &operator=(const AccountRights &) = delete;

  bool ok() const { return cause_.empty(); }
  const std::string &cause() const { return cause_; }

 private:
  bool switched_ = false;
  gid_t savedGid_ = 0;
  std::vector<gid_t> savedGroups_;
  std::string cause_;
};

#endif
