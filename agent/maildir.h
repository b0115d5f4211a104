// agent/maildir.h — delivering a message into a Maildir directory.
//
// Owns the Maildir rules: a directory with tmp/, new/ and cur/, each a
// plain directory of the mailbox's owner (never a symbolic link); the
// message is written whole under tmp/, synced, and only then linked into
// new/ under a name no other delivery uses, and new/ is synced. The name in
// tmp/ is the same on every run for one message, and it stays (a second
// link to the delivered file) until the caller has recorded the delivery:
// a run that finds it with two links knows that an earlier run, ended
// before it could record anything, delivered the message already.
#ifndef BERTHD_AGENT_MAILDIR_H
#define BERTHD_AGENT_MAILDIR_H

#include <sys/types.h>

#include <string>

#include "agent/mbox.h"

// Where a Maildir delivery goes: the Maildir directory itself, the user
// that must own it, and whether it is made (with its tmp/, new/ and cur/)
// when missing.
struct MaildirPlace {
  std::string path;
  uid_t owner = 0;
  bool create = false;
};

enum class MaildirResult {
  kDelivered,  // linked into new/ by this call
  kHadIt,      // an earlier run linked it and did not live to record that
  kFailed,     // not delivered; *cause says why, new/ is as it was
};

// Delivers the message (a Return-Path line with returnPath, the sender
// without angle brackets, then the data file's text as it is) into the
// Maildir. On kDelivered and kHadIt,
// *journal is the path of the name kept in tmp/, which the caller removes
// (maildirForget) once the delivery is recorded.
MaildirResult maildirDeliver(const MaildirPlace &place, const MboxMessage &message,
                             const std::string &returnPath, std::string *journal,
                             std::string *cause);

// Removes a name kept in tmp/ by maildirDeliver; a failure only leaves a
// second link to a delivered message, which mail readers clean from tmp/.
void maildirForget(const std::string &journal);

// The host's name as a Maildir file name may hold it: '/' and ':' written
// as \057 and \072.
std::string maildirHostName(const char *node);

#endif
