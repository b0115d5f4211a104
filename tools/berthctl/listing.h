// tools/berthctl/listing.h — the queue as the operator sees it: every
// control file of the control spool directory with its data file, its
// envelope, whether an agent delivers it now, and its delivery history.
#ifndef BERTHD_TOOLS_BERTHCTL_LISTING_H
#define BERTHD_TOOLS_BERTHCTL_LISTING_H

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tools/berthctl/history.h"

// One listed entry of the control spool directory.
struct QueueEntry {
  std::string name;     // "C.…", "H.…" or "T.…"
  std::string id;       // the unique part after the prefix
  std::string control;  // the full path, as the daemon names it
  struct timespec mtime = {};
  bool writing = false;                 // a "T." file
  bool held = false;                    // an "H." file
  bool readable = true;                 // the control file could be read
  std::optional<std::string> data;      // the last DATA line's path
  std::optional<off_t> dataSize;        // none: missing or not statable
  int dataErrno = 0;                    // why the data file could not be had
  std::optional<std::string> sender;    // the last SENDER line's address
  std::vector<std::string> recipients;  // every RCPT line's address, in order
  bool refused = false;                 // the daemon would not use it (`refusal`)
  std::string refusal;                  // why: a foreign DATA path, or a file
                                        // that is not the queue owner's own
  bool running = false;                 // a delivery agent works on it now
  DeliveryHistory history;
};

// Reads the control spool directory, oldest first (by modification time),
// with each entry's history from `log`: 0, or -1 with errno set when the
// directory cannot be opened. Reads only.
int loadQueue(const DeliveryLog &log, std::vector<QueueEntry> *entries);

// "queued", "delivering", "held", "being written", "no data", "refused" or
// "unreadable".
const char *stateOf(const QueueEntry &e);

#endif
