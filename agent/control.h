// agent/control.h — the control file as the delivery agent sees it.
//
// Owns reading a control file into a ControlFile and writing one back in
// place (new file beside it, synced, renamed over it), so that a retry of a
// partly done delivery names only the recipients still to be delivered.
#ifndef BERTHD_AGENT_CONTROL_H
#define BERTHD_AGENT_CONTROL_H

#include <string>
#include <vector>

struct ControlFile {
  std::string dataPath;                 // the last DATA line's value
  std::string sender;                   // the last SENDER line's value
  std::vector<std::string> recipients;  // every RCPT line's value, in order
};

// Parses control file text: lines end in a line feed (a carriage return
// before it is dropped); a line is a keyword, a tab (blanks are tolerated)
// and the value. Blank and unknown lines are ignored.
ControlFile controlParse(const std::string &text);

// Reads and parses the control file at path: 0, or 1 with errno set when it
// cannot be read.
int controlRead(const char *path, ControlFile *control);

// Replaces the control file at path by one naming control's data file and
// sender and only `recipients`: written under a unique name in the same
// directory with mode 0660, synced, renamed over path, and the directory
// synced. 0, or 1 after writing the cause on standard error; the old file
// is then left as it was.
int controlRewrite(const char *path, const ControlFile &control,
                   const std::vector<std::string> &recipients);

#endif
