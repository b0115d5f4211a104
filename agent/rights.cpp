// agent/rights.cpp — doing a mailbox's work with its account's rights.
//
// Only the effective ids change (seteuid, setegid, setgroups): the real and
// saved user ids stay root, so the account can neither signal nor trace the
// agent meanwhile, and the agent can become root again for the next
// mailbox, the log and the spool.
#include "agent/rights.h"

#include <grp.h>
#include <unistd.h>

#include <sysexits.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

gid_t mailGroup() {
  struct group *mail = getgrnam("mail");
  return mail != nullptr ? mail->gr_gid : static_cast<gid_t>(-1);
}

AccountRights::AccountRights(uid_t uid, gid_t gid) {
  if (geteuid() != 0) return;
  savedGid_ = getegid();
  int count = getgroups(0, nullptr);
  if (count >= 0) {
    savedGroups_.resize(static_cast<size_t>(count));
    count = getgroups(count, savedGroups_.data());
  }
  if (count < 0) {
    cause_ = std::string("getgroups: ") + strerror(errno);
    return;
  }
  savedGroups_.resize(static_cast<size_t>(count));
  const char *step = nullptr;
  if (setgroups(1, &gid) != 0) {
    step = "setgroups";
  } else if (setegid(gid) != 0) {
    step = "setegid";
  } else if (seteuid(uid) != 0) {
    step = "seteuid";
  }
  switched_ = true;  // whatever took is undone by the destructor
  if (step != nullptr) {
    cause_ = std::string(step) + ": " + strerror(errno);
  }
}

AccountRights::~AccountRights() {
  if (!switched_) return;
  if (seteuid(0) != 0 || setegid(savedGid_) != 0 ||
      setgroups(savedGroups_.size(), savedGroups_.data()) != 0) {
    perror("vudeZararad: cannot become root again");
    _exit(EX_TEMPFAIL);
  }
}
