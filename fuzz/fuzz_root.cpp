// fuzz/fuzz_root.cpp — the scratch root of the fuzz targets (see the header).
#include "fuzz/fuzz_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/clock/clock.h"
#include "platform/paths/paths.h"
#include "platform/syslog/syslog.h"
#include "tests/fakes/temp_root.h"

namespace {

// Made once and never destroyed: the root is removed at exit, in the
// process that made it.
TempRoot *root = nullptr;

constexpr time_t kFixedNow = 1000000000;  // Sun Sep  9 01:46:40 2001 UTC

void removeRoot() {
  if (root != nullptr) root->remove();
}

std::string scratchBase() {
  const char *tmp = getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0' && access(tmp, W_OK) == 0) return tmp;
  if (access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return "/tmp";
}

void writeText(const std::string &path, const std::string &text, mode_t mode) {
  fuzzWriteFile(path, reinterpret_cast<const uint8_t *>(text.data()), text.size());
  if (chmod(path.c_str(), mode) != 0) fuzzFail("cannot chmod " + path);
}

}  // namespace

const std::string &fuzzRoot() {
  static const std::string none;
  return root != nullptr ? root->dir() : none;
}

const std::string &fuzzRootInit() {
  if (root != nullptr) return root->dir();
  root = new TempRoot("fuzz", scratchBase());
  atexit(removeRoot);

  writeText(pathOsm(), "", 0640);
  writeText(pathAliases(),
            "# fuzz aliases\nstaff: ann, bob , carol\npostmaster: root\n"
            "Empty:\nlong: " +
                std::string(600, 'x') + ", y\n",
            0644);

  sysLogSet([](const char *, int, int) {}, [](int, const char *) {});
  clockSet([]() { return kFixedNow; });
  return root->dir();
}

void fuzzExitWithoutDestructors() {
  // on_exit handlers run in the reverse order of registration, together with
  // the destructors of static objects made before: this one runs first.
  on_exit(
      [](int status, void *) {
        removeRoot();
        fflush(nullptr);
        _exit(status);
      },
      nullptr);
}

void fuzzAgentFails(bool fails) {
  static int current = -1;  // the stub's exit file is only changed when needed
  if (current == static_cast<int>(fails)) return;
  current = fails;
  root->stubExit(fails ? 1 : 0);
}

void fuzzForgetAgentRuns() { root->stubForget(); }

void fuzzWriteFile(const std::string &path, const uint8_t *data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fuzzFail("cannot write " + path);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) fuzzFail("short write to " + path);
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) fuzzFail("cannot close " + path);
}

std::vector<std::string> fuzzEmptyDir(const std::string &dir) {
  std::vector<std::string> names = TempRoot::namesIn(dir);
  for (const std::string &name : names) (void)unlink((dir + "/" + name).c_str());
  return names;
}

void fuzzTruncateFilesIn(const std::string &dir) {
  for (const std::string &name : TempRoot::namesIn(dir))
    (void)truncate((dir + "/" + name).c_str(), 0);
}

void fuzzFail(const std::string &what) {
  fprintf(stderr, "FUZZ INVARIANT BROKEN: %s\n", what.c_str());
  fflush(stderr);
  abort();
}
