// tests/fakes/temp_root.h — the temporary root that the unit tests and the
// fuzz targets run under, laid out as the end-to-end tests lay out theirs.
//
// A TempRoot makes a fresh directory (berthd-<tag>-XXXXXX under $TMPDIR, or
// /tmp, or the base it is given) and has scripts/mkroot.sh lay it out: the
// spool tree, the mailboxes directory, a configuration that logs
// everything, an empty aliases file, and the stub agent
// (tests/fakes/stub_agent.cpp) as the delivery agent. It points BERTHD_ROOT
// at the root (the paths module follows) and unsets TMPDIR, as the daemon
// runs in the end-to-end tests. The root goes when the TempRoot goes, and
// only in the process that made it: a forked child that ends takes nothing
// away. A root that cannot be made ends the process with the reason.
//
// The stub's controls and records (see stub_agent.cpp) are its methods:
// stubExit, stubHold/stubRelease, stubRuns, stubForget.
//
// The build tells where the sources and the stub are (BERTHD_SOURCE_DIR,
// BERTHD_STUB_AGENT). Nothing here depends on GoogleTest: the fuzz targets
// use it too.
#ifndef BERTHD_TESTS_TEMP_ROOT_H
#define BERTHD_TESTS_TEMP_ROOT_H

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "platform/paths/paths.h"

#if !defined(BERTHD_SOURCE_DIR) || !defined(BERTHD_STUB_AGENT)
#error "the build defines BERTHD_SOURCE_DIR and BERTHD_STUB_AGENT for the tests"
#endif

extern char **environ;

// One start of the stub agent: its pid, its argument vector and its open
// descriptors as it started ("<number> <target>").
struct StubRun {
  pid_t pid = 0;
  long long started = 0;  // monotonic nanoseconds; 0 when not recorded
  std::vector<std::string> argv;
  std::vector<std::string> fds;
};

class TempRoot {
 public:
  // $TMPDIR when it is set, else /tmp.
  static std::string defaultBase() {
    const char *tmp = getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }

  explicit TempRoot(const std::string &tag = "test",
                    const std::string &base = defaultBase()) {
    std::string pattern = base + "/berthd-" + tag + "-XXXXXX";
    std::vector<char> made(pattern.begin(), pattern.end());
    made.push_back('\0');
    if (mkdtemp(made.data()) == nullptr) fail("cannot make a directory like " + pattern);
    dir_ = made.data();
    owner_ = getpid();
    layOut();
    setenv("BERTHD_ROOT", dir_.c_str(), 1);
    unsetenv("TMPDIR");
    pathsReset();
  }
  ~TempRoot() { remove(); }
  TempRoot(const TempRoot &) = delete;
  TempRoot &operator=(const TempRoot &) = delete;

  // Removes the root now (once; only in the process that made it). A stub
  // agent still running may write in it meanwhile: the removal is tried
  // again then.
  void remove() {
    stubRelease();
    if (dir_.empty() || getpid() != owner_) return;
    std::error_code failed;
    for (int attempt = 0; attempt < 3; attempt++) {
      std::filesystem::remove_all(dir_, failed);
      if (!failed) break;
    }
    dir_.clear();
    unsetenv("BERTHD_ROOT");
    pathsReset();
  }

  // The root, without a trailing slash.
  const std::string &dir() const { return dir_; }
  std::string path(const std::string &relative) const { return dir_ + "/" + relative; }

  // Writes `text` as the file `relative` (below the root), replacing it.
  void write(const std::string &relative, const std::string &text) const {
    std::ofstream(path(relative), std::ios::binary | std::ios::trunc) << text;
  }
  // Removes the file `relative`; false when there was none.
  bool removeFile(const std::string &relative) const {
    return ::unlink(path(relative).c_str()) == 0;
  }
  // The whole of the file `relative`, or "" when it cannot be read.
  std::string read(const std::string &relative) const {
    std::ifstream in(path(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The names in `dir` (without "." and ".."), sorted.
  static std::vector<std::string> namesIn(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (struct dirent *entry = readdir(d)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    (void)closedir(d);  // read only
    std::sort(names.begin(), names.end());
    return names;
  }

  // The code the stub agents started from now on end with.
  void stubExit(int code) const {
    makeStubDir();
    if (code == 0) {
      (void)removeFile("stub/exit");  // none means 0; gone already is as good
    } else {
      write("stub/exit", std::to_string(code) + "\n");
    }
  }
  // Stub agents wait from now on, until stubRelease().
  void stubHold() {
    if (holdFd_ >= 0) return;
    makeStubDir();
    holdFd_ = open(path("stub/hold").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (holdFd_ < 0 || flock(holdFd_, LOCK_EX) != 0) fail("cannot hold the stub agents");
  }
  // The waiting stub agents go on, and later ones do not wait.
  void stubRelease() {
    if (holdFd_ < 0) return;
    (void)close(holdFd_);  // the lock goes with the descriptor
    holdFd_ = -1;
  }

  // Every start of the stub agent recorded so far, in the order of the pids.
  std::vector<StubRun> stubRuns() const {
    std::vector<StubRun> runs;
    for (const std::string &name : namesIn(path("stub"))) {
      if (name.rfind("argv.", 0) != 0) continue;
      StubRun run;
      run.pid = static_cast<pid_t>(atol(name.c_str() + 5));
      run.started = atoll(read("stub/start." + std::to_string(run.pid)).c_str());
      run.argv = split(read("stub/" + name), '\0');
      run.fds = split(read("stub/fds." + std::to_string(run.pid)), '\n');
      runs.push_back(run);
    }
    // In the order they started: pids wrap round while the suite runs.
    std::sort(runs.begin(), runs.end(), [](const StubRun &a, const StubRun &b) {
      return a.started != b.started ? a.started < b.started : a.pid < b.pid;
    });
    return runs;
  }
  // Removes the records of the stub agents started so far.
  void stubForget() const {
    for (const std::string &name : namesIn(path("stub"))) {
      if (name.rfind("argv.", 0) == 0 || name.rfind("fds.", 0) == 0 ||
          name.rfind("start.", 0) == 0)
        (void)removeFile("stub/" + name);  // gone already is as good
    }
  }

 private:
  [[noreturn]] static void fail(const std::string &why) {
    fprintf(stderr, "TempRoot: %s\n", why.c_str());
    abort();
  }

  void layOut() const {
    const std::string script = std::string(BERTHD_SOURCE_DIR) + "/scripts/mkroot.sh";
    std::vector<std::string> words = {"bash", script, dir_, BERTHD_STUB_AGENT};
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "bash", nullptr, nullptr, argv.data(), environ) != 0)
      fail("cannot run " + script);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) fail("cannot wait for " + script);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      fail(script + " failed for " + dir_);
  }

  void makeStubDir() const {
    std::error_code ignored;  // a directory that cannot be made fails the write after it
    std::filesystem::create_directories(path("stub"), ignored);
  }

  // The pieces of `text` that each end with `end`.
  static std::vector<std::string> split(const std::string &text, char end) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t at; (at = text.find(end, start)) != std::string::npos; start = at + 1)
      pieces.push_back(text.substr(start, at - start));
    return pieces;
  }

  std::string dir_;
  pid_t owner_ = 0;
  int holdFd_ = -1;
};

#endif
