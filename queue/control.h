// queue/control.h — the control file: its format, its one reader and its
// one writer, for the daemon, the delivery agent and the operator's tools.
//
// A control file is text, one field per line, each line a keyword, a tab and
// the value, ended by a line feed:
//   DATA\t<the data file's full path>
//   SENDER\t<the sender text of MAIL>
//   RCPT\t<a recipient text>          (one line per recipient, in order)
//   DELIVERED\t<a mailbox name>       (written by the delivery agent: a
//                                      mailbox that has the message already)
// Reading is lenient: a line is its first word (split at blanks, tabs and
// carriage returns) and, after the blanks and tabs that follow it, the rest
// of the line without trailing blanks, tabs and carriage returns. A line
// without a value is skipped (a lone "DATA"), and so is every keyword but
// the four above, compared with case ("#DATA" and "; RCPT" are comments by
// that rule). Of several DATA or SENDER lines the last one counts. Lines
// have no length limit; a NUL byte is a byte like any other.
#ifndef BERTHD_QUEUE_CONTROL_H
#define BERTHD_QUEUE_CONTROL_H

#include <cstddef>
#include <string>
#include <vector>

struct ControlFile {
  bool hasData = false;                 // a DATA line was read
  std::string dataPath;                 // the last DATA line's value
  bool hasSender = false;               // a SENDER line was read
  std::string sender;                   // the last SENDER line's value
  std::vector<std::string> recipients;  // every RCPT line's value, in order
  std::vector<std::string> delivered;   // every DELIVERED line's value
};

// A control file larger than this is not read: no file the daemon writes
// comes near it, and a planted one must not take the reader's memory.
inline constexpr size_t kControlFileMax = 16 * 1024 * 1024;

// Parses control-file text.
ControlFile controlParse(const char *text, size_t length);

// Reads and parses the control file at `path`, opened without following a
// symbolic link: 0, or -1 with errno set (EINVAL: not a regular file,
// EFBIG: larger than kControlFileMax).
int controlRead(const char *path, ControlFile *control);

// The same for a control file already open at `fd` (read from its start),
// such as the one whose lock the agent holds.
int controlReadFd(int fd, ControlFile *control);

// The text of a control file naming `dataPath`, `sender`, `recipients` and
// the mailboxes `delivered` already.
std::string controlFormat(const std::string &dataPath, const std::string &sender,
                          const std::vector<std::string> &recipients,
                          const std::vector<std::string> &delivered = {});

// Replaces the control file at `path` by `control` without changing it in
// place: the text goes to a unique "T." name in the same directory (which
// the queue runner ignores) with mode 0660, is synced and renamed over
// `path`, and the directory is synced; a crash at any point leaves the old
// file or the new one, whole. 0, or -1 with errno set and *failed naming
// what could not be done (the old file then stands as it was, unless only
// the final directory sync failed).
//
// With `lockFd` the new file gets the agent's lock (queue/lock.h) before it
// takes the name, and *lockFd is its descriptor, so that the lock a running
// agent holds goes with every rewrite; on a failure *lockFd is -1 unless
// the rename was made.
int controlReplace(const char *path, const ControlFile &control, std::string *failed,
                   int *lockFd = nullptr);

#endif
