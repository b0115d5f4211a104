// agent/mbox.h — appending a message to an mbox mailbox.
//
// Owns the mailbox format and the rules for writing it safely: a recipient's
// local part names a file in the mail directory only when it is a plain
// name; the file is opened without following a symbolic link, locked, and
// either gets the whole message, synced to disk, or is cut back to the
// length it had before.
#ifndef BERTHD_AGENT_MBOX_H
#define BERTHD_AGENT_MBOX_H

#include <cstddef>
#include <ctime>
#include <string>

// The data file is read in pieces of this size.
constexpr size_t kMboxReadChunk = 65536;

// The address without its angle brackets, cut at its first '@'.
std::string localPart(const std::string &address);

// Whether a local part can name a mailbox: not empty, not starting with '.',
// at most 255 bytes (a file name), only letters, digits and . _ - +.
bool localPartDeliverable(const std::string &local);

// The sender as the From line shows it: without angle brackets, and
// "MAILER-DAEMON" for the empty (bounce) sender.
std::string mboxSender(const std::string &sender);

// The time as the From line shows it, in local time:
// "Thu Nov 24 18:22:48 1986".
std::string mboxDate(time_t when);

// Quotes message text for a mailbox as it streams through: "From " at the
// start of a line becomes ">From ". finish() ends an unterminated last line
// and adds the blank line that closes the message.
class MboxQuoter {
 public:
  void feed(const char *text, size_t length, std::string *out);
  void finish(std::string *out);

 private:
  int matched_ = 0;  // bytes of "From " seen at a line start; -1 mid-line
  bool empty_ = true;
  char last_ = '\n';
};

// Appends one message to the mailbox file `mailbox`: the From line for
// `sender` (already in From-line form) and `when`, then the text of the open
// file dataFd (read from its start; dataName names it in messages). 0 when
// the message is in the mailbox and synced; 1 after writing the cause on
// standard error, with the mailbox as it was before.
int mboxDeliver(const char *mailbox, const std::string &sender, int dataFd,
                const char *dataName, time_t when);

#endif
