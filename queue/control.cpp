// queue/control.cpp — reading, formatting and replacing control files (see
// queue/control.h).
#include "queue/control.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/files/files.h"
#include "queue/names.h"

namespace {

// Turns control-file text into a ControlFile and back, and swaps a rewritten file in under its old
// name. Reading goes from path to descriptor to a size-limited buffer, then line by line into the
// struct; a failed read leaves the caller's struct untouched. Rewriting formats the whole text
// first, completes a temporary file, and only then renames it.
const char kWordBreaks[] = " \t\r";
const char kTrailing[] = " \t\r";

// One line: the keyword and, when there is one, its value.
void parseLine(std::string_view line, ControlFile *control) {
  size_t start = line.find_first_not_of(kWordBreaks);
  if (start == std::string_view::npos) return;
  size_t end = line.find_first_of(kWordBreaks, start);
  if (end == std::string_view::npos) return;  // a keyword without a value
  std::string_view word = line.substr(start, end - start);
  // Blanks inside a value survive: in "DATA\tx y \r" the value runs from index 5 to 7, giving "x
  // y".
  size_t valueStart = line.find_first_not_of(" \t", end);
  size_t valueEnd = line.find_last_not_of(kTrailing);
  // A carriage return can start a value but not end one, so "DATA \r" gives start 5 and end 3 and
  // is skipped; without this test the length below would wrap around.
  if (valueStart == std::string_view::npos || valueEnd < valueStart) return;
  std::string value(line.substr(valueStart, valueEnd + 1 - valueStart));
  if (word == "DATA") {
    control->hasData = true;
    control->dataPath = std::move(value);
  } else if (word == "SENDER") {
    control->hasSender = true;
    control->sender = std::move(value);
  } else if (word == "RCPT") {
    control->recipients.push_back(std::move(value));
  } else if (word == "DELIVERED") {
    control->delivered.push_back(std::move(value));
  }
}

}  // namespace

ControlFile controlParse(const char *text, size_t length) {
  ControlFile control;
  std::string_view all(text, length);
  for (size_t at = 0; at < all.size();) {
    size_t feed = all.find('\n', at);
    // A last line without a line feed is still parsed; `at` then becomes size + 1, which ends the
    // loop.
    if (feed == std::string_view::npos) feed = all.size();
    parseLine(all.substr(at, feed - at), &control);
    at = feed + 1;
  }
  return control;
}

int controlRead(const char *path, ControlFile *control) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which controlReadFd then turns away by its
  // file type.
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return -1;
  return controlReadFd(fd.get(), control);
}

int controlReadFd(int fd, ControlFile *control) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  if (static_cast<unsigned long long>(st.st_size) > kControlFileMax) {
    errno = EFBIG;
    return -1;
  }
  std::string text;
  char chunk[8192];
  for (;;) {
    // The offset is the amount gathered so far, so reading starts at byte 0 wherever the
    // descriptor stands, and its position is not moved.
    ssize_t n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
    if (text.size() > kControlFileMax) {  // grew while we read it
      errno = EFBIG;
      return -1;
    }
  }
  *control = controlParse(text.data(), text.size());
  return 0;
}

std::string controlFormat(const std::string &dataPath, const std::string &sender,
                          const std::vector<std::string> &recipients,
                          const std::vector<std::string> &delivered) {
  std::string text = "DATA\t" + dataPath + "\nSENDER\t" + sender + "\n";
  for (const std::string &recipient : recipients) text += "RCPT\t" + recipient + "\n";
  for (const std::string &mailbox : delivered) text += "DELIVERED\t" + mailbox + "\n";
  return text;
}

int controlReplace(const char *path, const ControlFile &control, std::string *failed,
                   int *lockFd) {
  if (lockFd != nullptr) *lockFd = -1;
  std::string text = controlFormat(control.dataPath, control.sender, control.recipients,
                                   control.delivered);
  // The temporary file shares the target's directory because a rename cannot cross file systems.
  std::string dir = directoryOf(path);
  std::string temp = dir + "/" + kWritingPrefix + "XXXXXX";  // mkostemp fills in the X
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    *failed = temp;
    return -1;
  }
  // The steps run in order and stop at the first failure, whose errno is kept. Mode, text, sync
  // and lock all come before the rename, so the name never shows a partial or unlocked file.
  // Without `lockFd` the file is closed here, and release() keeps Fd from closing it twice.
  const char *what = nullptr;
  // Nobody else knows the new name yet, so its lock is free.
  if (::fchmod(fd.get(), kSpoolFileMode) != 0 ||
      writeAll(fd.get(), text.data(), text.size()) != 0 ||
      durableSyncFile(fd.get(), temp.c_str()) != 0 ||
      (lockFd != nullptr && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) ||
      (lockFd == nullptr && ::close(fd.release()) != 0)) {
    what = temp.c_str();
  } else if (durableRename(temp.c_str(), path) != 0) {
    what = path;
  }
  if (what != nullptr) {
    // Saved because the removal below may overwrite errno.
    int error = errno;
    *failed = what;
    (void)durableRemove(temp.c_str());  // the old control file still stands
    errno = error;
    return -1;
  }
  // Handed over before the directory sync: the rename is done, so even if that sync fails the
  // caller owns this descriptor and must close it.
  if (lockFd != nullptr) *lockFd = fd.release();
  if (syncDirectory(dir) != 0) {
    *failed = dir;
    return -1;
  }
  return 0;
}
