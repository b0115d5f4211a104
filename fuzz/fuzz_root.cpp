// fuzz/fuzz_root.cpp — the scratch root of the fuzz targets (see the header).
#include "fuzz/fuzz_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/clock/clock.h"
#include "platform/paths/paths.h"
#include "platform/syslog/syslog.h"

namespace {

std::string root;
pid_t rootOwner = 0;

constexpr time_t kFixedNow = 1000000000;  // Sun Sep  9 01:46:40 2001 UTC

void removeRoot() {
  // Only the process that made the root removes it (not a forked child).
  if (root.empty() || getpid() != rootOwner) return;
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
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

const std::string &fuzzRoot() { return root; }

const std::string &fuzzRootInit() {
  if (!root.empty()) return root;
  std::string base = scratchBase() + "/berthd-fuzz-XXXXXX";
  std::vector<char> dir(base.begin(), base.end());
  dir.push_back('\0');
  if (mkdtemp(dir.data()) == nullptr) fuzzFail("cannot make the scratch root " + base);
  root = dir.data();
  rootOwner = getpid();
  atexit(removeRoot);

  for (const char *sub : {"etc/mail", "dev", "var/spool/mailq/data", "var/spool/mailq/incoming",
                          "var/spool/mailq/Logs", "var/mail", "usr/lib/mail/surrcmd"})
    std::filesystem::create_directories(root + "/" + sub);
  setenv("BERTHD_ROOT", root.c_str(), 1);
  unsetenv("TMPDIR");
  pathsReset();

  writeText(pathAgent(), "#!/bin/sh\n[ -e \"$BERTHD_ROOT/agent-fails\" ] && exit 1\nexit 0\n",
            0755);
  writeText(pathOsm(), "", 0640);
  writeText(pathAliases(),
            "# fuzz aliases\nstaff: ann, bob , carol\npostmaster: root\n"
            "Empty:\nlong: " + std::string(600, 'x') + ", y\n",
            0644);

  sysLogSet([](const char *, int, int) {}, [](int, const char *) {});
  clockSet([]() { return kFixedNow; });
  return root;
}

void fuzzExitWithoutDestructors() {
  // on_exit handlers run in the reverse order of registration, together with
  // the destructors of static objects made before: this one runs first.
  on_exit([](int status, void *) {
    removeRoot();
    fflush(nullptr);
    _exit(status);
  }, nullptr);
}

void fuzzAgentFails(bool fails) {
  static int current = -1;  // the flag file's state is only changed when needed
  if (current == static_cast<int>(fails)) return;
  current = fails;
  std::string flag = root + "/agent-fails";
  if (fails)
    fuzzWriteFile(flag, nullptr, 0);
  else
    (void)unlink(flag.c_str());
}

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

std::vector<std::string> fuzzNamesIn(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent *entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> fuzzEmptyDir(const std::string &dir) {
  std::vector<std::string> names = fuzzNamesIn(dir);
  for (const std::string &name : names) (void)unlink((dir + "/" + name).c_str());
  return names;
}

void fuzzTruncateFilesIn(const std::string &dir) {
  for (const std::string &name : fuzzNamesIn(dir))
    (void)truncate((dir + "/" + name).c_str(), 0);
}

void fuzzFail(const std::string &what) {
  fprintf(stderr, "FUZZ INVARIANT BROKEN: %s\n", what.c_str());
  fflush(stderr);
  abort();
}
