// platform/process/process.cpp — the probe of a recorded process id (see
// platform/process/process.h).
#include "platform/process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// The state letter of /proc/<pid>/stat ("<pid> (<name>) <state> ..."), or
// '\0' when it cannot be read. The name may hold blanks and parentheses, so
// the state follows the last ')'.
char stateLetter(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return '\0';
  char text[512];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  (void)::close(fd);  // read only: nothing to lose
  if (n <= 0) return '\0';
  text[n] = '\0';
  const char *close = strrchr(text, ')');
  if (close == nullptr || close[1] != ' ') return '\0';
  return close[2];
}

// Whether process `pid` still has a thread besides its (ended) main one.
bool otherThreads(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR *tasks = opendir(path);
  if (tasks == nullptr) return false;
  int count = 0;
  while (const dirent *entry = readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  (void)closedir(tasks);  // read only
  return count > 1;
}

}  // namespace

ProcessState processState(pid_t pid) {
  if (pid <= 0) return ProcessState::kGone;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return ProcessState::kGone;
  // It exists (or is another user's): only /proc tells a zombie apart.
  char state = stateLetter(pid);
  if (state == 'Z' || state == 'X')
    return otherThreads(pid) ? ProcessState::kEnding : ProcessState::kEnded;
  return ProcessState::kRunning;
}

pid_t processIdFromText(const char *text, size_t length) {
  size_t i = 0;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
  long long value = 0;
  size_t digits = 0;
  for (; i < length && isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) return 0;
  }
  while (i < length && isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (digits == 0 || i != length) return 0;
  return static_cast<pid_t>(value);
}
