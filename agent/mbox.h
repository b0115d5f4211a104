// agent/mbox.h — appending a message to an mbox mailbox.
//
// Owns the mailbox format and the rules for writing it safely: a recipient's
// local part names a file in the mail directory only when it is a plain
// name; the file is opened without following a symbolic link, checked,
// locked, and either gets the whole message, synced to disk, or is cut back
// to the length it had before.
#ifndef BERTHD_AGENT_MBOX_H
#define BERTHD_AGENT_MBOX_H

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>

// The data file is read in pieces of this size.
constexpr size_t kMboxReadChunk = 65536;

// The address without its angle brackets, cut at its first '@'.
std::string localPart(const std::string &address);

// Whether a local part can name a mailbox: not empty, not starting with '.',
// not ending in ".lock" (the name of a mailbox's dot-lock), at most 250
// bytes (so that its dot-lock's name fits in a file name), only letters,
// digits and . _ - +.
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

// The message to append: the sender in From-line form, the delivery time,
// and the open data file (read from its start; dataName names it in causes).
struct MboxMessage {
  std::string sender;
  time_t when = 0;
  int dataFd = -1;
  const char *dataName = "";
};

// How the text changes on its way out: appends the changed form of
// text[0..length) to *out.
using TextShaper = std::function<void(const char *text, size_t length, std::string *out)>;
// Where the text goes (a mailbox file, a service): 0, or -1 with the cause.
using TextSink = std::function<int(const std::string &text, std::string *cause)>;

// Reads the message's data file from its start and hands its text, changed
// by `shape`, to `sink` in pieces of about kMboxReadChunk bytes, after what
// `out` already holds; `finish` (may be empty) adds what ends the text to
// the last piece, which goes to the sink even when empty. 0, or -1 with the
// cause: the data file's, or the sink's.
int streamMessage(const MboxMessage &message, std::string out, const TextShaper &shape,
                  const std::function<void(std::string *out)> &finish, const TextSink &sink,
                  std::string *cause);

// Where it goes: the mailbox file, the user that must own it, the mode a
// missing one is created with, and how long to wait for its locks.
struct MboxPlace {
  std::string path;
  uid_t owner = 0;
  mode_t createMode = 0600;
  int lockWaitSeconds = 0;
};

// Appends the message to the mailbox under its locks: the From line, the
// quoted text, a blank line, preceded by what repairs the end of a message
// cut off earlier. 0 once the message is in the mailbox and synced;
// otherwise 1 with the cause in *cause and the mailbox as it was. A mailbox
// that is a symbolic link, not a regular file, has more than one link or
// another owner is refused.
int mboxDeliver(const MboxPlace &place, const MboxMessage &message, std::string *cause);

#endif
