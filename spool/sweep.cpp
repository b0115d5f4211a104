// spool/sweep.cpp — the start-up sweep of left-over spool files (see
// spool/sweep.h).
//
// Owns nothing past the call. What an earlier run leaves when it ends in the
// middle of its work: the data file of a message whose transaction never
// ended, and a "T." control file whose message was never acknowledged (its
// rename to the "C." name is what queues it). Neither is ever delivered, and
// the operator's tools would show them for ever. A "T." file younger than
// the longest a transaction can last is left alone, with the data file it
// names: a delivery agent of the earlier run may still be rewriting its
// control file under that name. Data files are only removed when every
// control file could be read, so that a file that is only unreadable for
// now never costs a queued message its text; a file that is not a control
// file the daemon could have written (not a regular file, or too large)
// names nothing.
#include "spool/sweep.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

#include "containers/text.h"
#include "log/log.h"
#include "platform/clock/clock.h"
#include "platform/files/durable.h"
#include "platform/paths/paths.h"
#include "queue/control.h"
#include "queue/names.h"
#include "runtime/settings.h"
#include "session/session.h"

namespace {

// The idle limit of a session, the least a transaction can be given.
constexpr time_t kShortestTransaction = kIdleLimit;

// The names in `dir`; false when it cannot be read.
bool namesIn(const std::string &dir, std::vector<std::string> *names) {
  DIR *stream = opendir(dir.c_str());
  if (stream == nullptr) return false;
  while (const dirent *entry = readdir(stream)) names->emplace_back(entry->d_name);
  (void)closedir(stream);  // read only: nothing to lose
  return true;
}

void removeLeftover(const std::string &path) {
  char text[1024];
  if (durableRemove(path.c_str()) == 0) {
    formatBounded(text, sizeof text, "removed left-over file %s.", path.c_str());
  } else {
    if (errno == ENOENT) return;  // gone meanwhile
    formatBounded(text, sizeof text, "cannot remove left-over file %s: %s", path.c_str(),
                  strerror(errno));
  }
  logMessage(text, LOG_BIT_ERRORS);
}

// Adds the data file that the control file at `path` names; false when the
// file could not be read for a reason that may pass.
bool noteNamed(const std::string &path, std::unordered_set<std::string> &named) {
  ControlFile control;
  if (controlRead(path.c_str(), &control) != 0)
    return errno == ENOENT || errno == EINVAL || errno == EFBIG;
  if (control.hasData && spoolDataPathValid(control.dataPath))
    named.insert(control.dataPath.substr(control.dataPath.rfind('/') + 1));
  return true;
}

}  // namespace

void spoolSweepLeftovers() {
  const std::string controlDir = pathControlSpool();
  const std::string dataDir = pathDataSpool();
  const time_t oldest =
      clockNow() - (MAX_TRANSACTION_TIME > kShortestTransaction ? MAX_TRANSACTION_TIME
                                                                : kShortestTransaction);
  std::unordered_set<std::string> named;
  std::vector<std::string> controls, data;
  bool allRead = namesIn(controlDir, &controls);
  for (const std::string &name : controls) {
    std::string path = controlDir + "/" + name;
    if (spoolNameIs(name, kWritingPrefix)) {
      struct stat st;
      if (lstat(path.c_str(), &st) == 0 && st.st_mtime < oldest) {
        removeLeftover(path);
        continue;
      }
    } else if (name == "." || name == "..") {
      continue;
    }
    // Every other file counts: "C." files, messages the operator holds
    // ("H."), and whatever else names a data file, so that no queued text is
    // lost to a name the sweep does not know.
    if (!noteNamed(path, named)) allRead = false;
  }
  if (!allRead || !namesIn(dataDir, &data)) return;
  for (const std::string &name : data)
    if (spoolNameIs(name, kDataPrefix) && named.count(name) == 0)
      removeLeftover(dataDir + "/" + name);
}
