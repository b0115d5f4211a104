// tests/fakes/stub_agent.cpp — the stand-in delivery agent of the tests.
//
// The unit tests, the fuzz targets and the end-to-end tests install this one
// program (the CMake target stub_agent) as the root's delivery agent, in
// place of the real one. All it reads and writes lies in $BERTHD_ROOT/stub,
// which it makes when it is missing. In order, it:
//
//   records  start.<pid>: when it started, the monotonic clock in
//            nanoseconds (pids wrap, so they do not tell the order of
//            starts); fds.<pid>: its open descriptors as it starts, one line
//            each, "<number> <target>" (the target as readlink gives it); then
//            argv.<pid>: its argument vector, every word followed by a NUL.
//            The argv record is written under another name and renamed, so
//            a record that can be seen is whole, its fds record too;
//   locks    when started as the daemon starts an agent ("-C <control
//            file>"), the control file, as the real agent does: an exclusive
//            flock, without waiting. When another process holds it, the stub
//            ends at once with 75 (a temporary failure);
//   holds    when stub/hold exists: waits for a shared flock on it. A test
//            that holds an exclusive flock on that file keeps every stub
//            from going on, and releases them all by letting go of it. No
//            hold lasts more than kHoldLimitSeconds, so that a test that
//            never lets go does not leave stubs behind;
//   exits    with the number in stub/exit, or 0 when there is no such file.
//
// It links nothing of the program and is built without the sanitizers, so
// that a test that starts many agents does not pay for them.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr unsigned kHoldLimitSeconds = 30;
constexpr int kBusyExit = 75;

std::string stubDir() {
  const char *root = getenv("BERTHD_ROOT");
  return std::string(root != nullptr ? root : ".") + "/stub";
}

// Writes the whole text to a new file at `path`; false when it could not.
bool writeNew(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0 && done == text.size();
}

// One line per descriptor open now, read before the record files are made.
std::string openDescriptors() {
  std::string lines;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return lines;
  const int own = dirfd(dir);
  while (struct dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || atoi(entry->d_name) == own) continue;
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) continue;  // closed meanwhile
    target[n] = '\0';
    lines += std::string(entry->d_name) + " " + target + "\n";
  }
  (void)closedir(dir);  // a directory read only; nothing to lose
  return lines;
}

void record(const std::string &dir, int argc, char **argv) {
  const std::string pid = std::to_string(getpid());
  struct timespec now = {};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
  const long long nanos = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  (void)writeNew(dir + "/start." + pid, std::to_string(nanos));  // missing: ordered by pid
  const std::string fds = openDescriptors();
  (void)writeNew(dir + "/fds." + pid,
                 fds);  // a missing record fails the test that reads it
  std::string words;
  for (int i = 0; i < argc; i++) words.append(argv[i], strlen(argv[i]) + 1);
  const std::string partial = dir + "/partial." + pid;
  if (writeNew(partial, words))
    (void)rename(partial.c_str(), (dir + "/argv." + pid).c_str());
}

// False when another process holds the control file's lock. The descriptor
// stays open, and the lock with it, until the stub ends.
bool lockControlFile(int argc, char **argv) {
  if (argc != 3 || strcmp(argv[1], "-C") != 0) return true;
  int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // a missing file is the daemon's business, not the stub's
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno != EWOULDBLOCK;
  }
  return true;
}

void onAlarm(int) {}

void waitWhileHeld(const std::string &dir) {
  int fd = open((dir + "/hold").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // no hold asked for
  struct sigaction action = {};
  action.sa_handler = onAlarm;  // no SA_RESTART: the alarm ends the wait
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGALRM, &action, nullptr);  // cannot fail for SIGALRM
  (void)alarm(kHoldLimitSeconds);
  (void)flock(fd, LOCK_SH);  // taken, or interrupted at the limit: either way on
  (void)alarm(0);
  (void)close(fd);  // the shared lock goes with it; nothing to lose
}

int exitCode(const std::string &dir) {
  FILE *file = fopen((dir + "/exit").c_str(), "re");
  if (file == nullptr) return 0;
  int code = 0;
  if (fscanf(file, "%d", &code) != 1) code = 0;
  (void)fclose(file);  // read only
  return code;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string dir = stubDir();
  // A stub whose root is gone (its test has ended) records nothing.
  (void)mkdir(dir.c_str(), 0755);
  record(dir, argc, argv);
  if (!lockControlFile(argc, argv)) return kBusyExit;
  waitWhileHeld(dir);
  return exitCode(dir);
}
