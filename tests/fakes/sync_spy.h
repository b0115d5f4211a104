// tests/fakes/sync_spy.h — watches (and steers) the syncs of the group
// commit through the seam in spool/durable.h.
//
// Installed as durableSyncOverride, it counts file and directory syncs and
// records each one with the path its descriptor has at that moment, can hold
// syncs at a closed gate until the test opens it, and fails the syncs of the
// files (or the directories) whose path contains a given text. The commit
// workers call it from their threads, several at once; every shared field is
// atomic or guarded.
#ifndef BERTHD_TESTS_SYNC_SPY_H
#define BERTHD_TESTS_SYNC_SPY_H

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "spool/durable.h"
#include "tests/fakes/wait.h"

class SyncSpy {
 public:
  SyncSpy() {
    instance() = this;
    durableSyncOverride = hook;
  }
  ~SyncSpy() {
    open();
    durableSyncOverride = nullptr;
    instance() = nullptr;
  }

  // Syncs wait at the gate while it is closed.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    gateOpen_ = false;
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gateOpen_ = true;
    }
    gate_.notify_all();
  }
  // Waits until `count` syncs are held at the closed gate; false after 5
  // seconds.
  bool waitHeld(int count = 1) {
    return waitUntil([this, count] { return held_ >= count; });
  }
  // Syncs of a file (directory: of a directory) whose path contains `text`
  // fail with EIO; "" fails none.
  void failWhere(const std::string &text, bool directory) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_ = {text, directory};
  }
  // Only the syncs so chosen wait at the closed gate, and only the first
  // `times` of them when that is not negative; "" holds every sync.
  void holdWhere(const std::string &text, bool directory, int times = -1) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = {text, directory};
    holdsLeft_ = times;
  }
  // The syncs so far, in order: the descriptor's path then, and whether it
  // was a directory.
  std::vector<std::pair<std::string, bool>> synced() {
    std::lock_guard<std::mutex> lock(mutex_);
    return synced_;
  }

  std::atomic<int> directorySyncs{0};
  std::atomic<int> fileSyncs{0};

 private:
  struct Choice {
    std::string text;
    bool directory = false;
    bool matches(const std::string &path, bool isDirectory, bool emptyMatches) const {
      if (text.empty()) return emptyMatches;
      return isDirectory == directory && path.find(text) != std::string::npos;
    }
  };

  static SyncSpy *&instance() {
    static SyncSpy *spy = nullptr;
    return spy;
  }

  // The descriptor's path. A file made unnamed and named later keeps its
  // first path ("dir/#inode (deleted)"); its name is looked up in its dir.
  static std::string pathOf(int fd) {
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t got = readlink(link, target, sizeof target);
    std::string path = got > 0 ? std::string(target, got) : std::string();
    size_t hash = path.rfind("/#");
    struct stat st;
    if (hash == std::string::npos || fstat(fd, &st) != 0) return path;
    std::string dir = path.substr(0, hash);
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ignored)) {
      struct stat named;
      if (lstat(entry.path().c_str(), &named) == 0 && named.st_ino == st.st_ino)
        return entry.path().string();
    }
    return path;
  }

  static int hook(int fd, bool directory) {
    SyncSpy *spy = instance();
    std::string path = pathOf(fd);
    std::unique_lock<std::mutex> lock(spy->mutex_);
    spy->synced_.emplace_back(path, directory);
    if (spy->hold_.matches(path, directory, true) && spy->holdsLeft_ != 0) {
      if (spy->holdsLeft_ > 0) --spy->holdsLeft_;
      ++spy->held_;
      spy->gate_.wait(lock, [spy] { return spy->gateOpen_; });
      --spy->held_;
    }
    ++(directory ? spy->directorySyncs : spy->fileSyncs);
    if (spy->fail_.matches(path, directory, false)) {
      errno = EIO;
      return -1;
    }
    return 0;
  }

  std::mutex mutex_;
  std::condition_variable gate_;
  bool gateOpen_ = true;
  std::atomic<int> held_{0};
  Choice fail_;
  Choice hold_;
  int holdsLeft_ = -1;
  std::vector<std::pair<std::string, bool>> synced_;
};

#endif
