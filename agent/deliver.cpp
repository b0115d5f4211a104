// agent/deliver.cpp — one run of the delivery agent over one control file.
//
// Every recipient is tried, even after another one failed, so that one
// broken mailbox does not hold back the rest; what is left is written back
// into the control file before the run ends with a temporary failure.
#include "agent/deliver.h"

#include "platform/files/files.h"
#include "agent/mbox.h"
#include "platform/clock/clock.h"
#include "platform/paths/paths.h"
#include "queue/control.h"

#include <cstdio>
#include <fcntl.h>
#include <sysexits.h>
#include <unistd.h>
#include <vector>

namespace {

// Delivers to one recipient: 0 when done (delivered or recorded), 1 when it
// is left for a retry.
int deliverOne(const ControlFile &control, const char *controlPath,
               const std::string &recipient, int dataFd, time_t when) {
  std::string local = localPart(recipient);
  if (!localPartDeliverable(local)) {
    return recordUndeliverable(pathUndeliverable(), when, controlPath,
                               recipient);
  }
  std::string mailbox = std::string(pathMailDir()) + "/" + local;
  return mboxDeliver(mailbox.c_str(), mboxSender(control.sender), dataFd,
                     control.dataPath.c_str(), when);
}

}  // namespace

int recordUndeliverable(const char *path, time_t when, const char *controlPath,
                        const std::string &address) {
  std::string line =
      mboxDate(when) + "\t" + controlPath + "\t" + address + "\n";
  Fd fd(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
               0660));
  if (fd.get() < 0 || writeAll(fd.get(), line.data(), line.size()) != 0 ||
      ::fsync(fd.get()) != 0) {
    perror(path);
    return 1;
  }
  return 0;
}

int agentDeliver(const char *controlPath) {
  ControlFile control;
  if (controlRead(controlPath, &control) != 0) {
    perror(controlPath);
    return EX_TEMPFAIL;
  }
  if (control.dataPath.empty()) {
    fprintf(stderr, "%s: no DATA line\n", controlPath);
    return EX_TEMPFAIL;
  }
  Fd data(::open(control.dataPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (data.get() < 0) {
    perror(control.dataPath.c_str());
    return EX_TEMPFAIL;
  }
  time_t when = clockNow();
  std::vector<std::string> left;
  for (const std::string &recipient : control.recipients) {
    if (deliverOne(control, controlPath, recipient, data.get(), when) != 0) {
      left.push_back(recipient);
    }
  }
  if (left.empty()) return 0;
  // Unchanged when nothing was done: the file already names exactly these.
  if (left.size() != control.recipients.size()) {
    ControlFile rest = control;
    rest.recipients = left;
    std::string failed;
    if (controlReplace(controlPath, rest, &failed) != 0) perror(failed.c_str());
  }
  return EX_TEMPFAIL;
}
