// agent/control.cpp — reading the control file, and rewriting it so that it
// names only the recipients still to be delivered.
//
// The rewrite never changes the file in place: the new text goes to a
// unique "T." name in the same directory (which the queue runner ignores),
// is synced, and is renamed over the old name, so that a crash at any point
// leaves either the old file or the new one, complete.
#include "agent/control.h"

#include "agent/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One line: the keyword, tabs or blanks, the value; unknown keywords are
// ignored, and a second DATA or SENDER line replaces the first.
void parseLine(std::string line, ControlFile *control) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  size_t end = line.find_first_of("\t ");
  std::string word = line.substr(0, end);
  std::string value;
  if (end != std::string::npos) {
    size_t start = line.find_first_not_of("\t ", end);
    if (start != std::string::npos) value = line.substr(start);
  }
  if (word == "DATA") {
    control->dataPath = value;
  } else if (word == "SENDER") {
    control->sender = value;
  } else if (word == "RCPT") {
    control->recipients.push_back(value);
  }
}

}  // namespace

ControlFile controlParse(const std::string &text) {
  ControlFile control;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    parseLine(text.substr(start, end - start), &control);
    start = end + 1;
  }
  return control;
}

int controlRead(const char *path, ControlFile *control) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return 1;
  std::string text;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  *control = controlParse(text);
  return 0;
}

int controlRewrite(const char *path, const ControlFile &control,
                   const std::vector<std::string> &recipients) {
  std::string text = "DATA\t" + control.dataPath + "\n";
  text += "SENDER\t" + control.sender + "\n";
  for (const std::string &r : recipients) text += "RCPT\t" + r + "\n";

  std::string dir = directoryOf(path);
  std::string temp = dir + "/T.agentXXXXXX";
  Fd fd(::mkstemp(temp.data()));
  if (fd.get() < 0) {
    perror(temp.c_str());
    return 1;
  }
  const char *failed = nullptr;
  if (::fchmod(fd.get(), 0660) != 0 ||
      writeAll(fd.get(), text.data(), text.size()) != 0 ||
      ::fsync(fd.get()) != 0) {
    failed = temp.c_str();
  } else if (::close(fd.release()) != 0) {
    failed = temp.c_str();
  } else if (::rename(temp.c_str(), path) != 0) {
    failed = path;
  }
  if (failed != nullptr) {
    perror(failed);
    ::unlink(temp.c_str());  // best effort: the old control file still stands
    return 1;
  }
  if (syncDirectory(dir) != 0) perror(dir.c_str());  // the rename is done
  return 0;
}
