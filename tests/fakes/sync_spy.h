// tests/fakes/sync_spy.h — records (and steers) every durable step: the
// syncs of files and directories, renames, links and removals, through the
// seam in platform/files/durable.h.
//
// Installed as durableHook, it records each step in order with the path it
// has at that moment (a descriptor's path is looked up), counts file and
// directory syncs, and stands in for the syncs themselves (the tests need no
// real flush); renames, links and removals are made. It can hold syncs at a
// closed gate until the test opens it, fail chosen steps, and end the
// process at the n-th step (a crash, in a forked child). The commit workers
// call it from their threads, several at once; every shared field is atomic
// or guarded, and the destructor waits for the calls in flight.
#ifndef BERTHD_TESTS_SYNC_SPY_H
#define BERTHD_TESTS_SYNC_SPY_H

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/files/durable.h"
#include "tests/fakes/wait.h"

class SyncSpy {
 public:
  // One recorded step; a mark (a test's own note of where it stands, such
  // as "acknowledged") has `mark` set and no step.
  struct Step {
    DurableStep step = DurableStep::kSyncFile;
    std::string path;
    std::string to;
    std::string mark;
  };

  // The exit status of a process ended by dieAt.
  static constexpr int kDied = 86;

  SyncSpy() {
    std::unique_lock<std::shared_mutex> lock(registry());
    instance() = this;
    durableHook = hook;
  }
  ~SyncSpy() {
    open();
    std::unique_lock<std::shared_mutex> lock(registry());  // the calls in flight end
    durableHook = nullptr;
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
  // Steps of the kind whose path (or new name) contains `text` fail with
  // EIO and are not made; only the first `times` of them when that is not
  // negative.
  void failStep(DurableStep step, const std::string &text, int times = -1) {
    std::lock_guard<std::mutex> lock(mutex_);
    failSteps_.push_back({step, text, times});
  }
  // Only the syncs so chosen wait at the closed gate, and only the first
  // `times` of them when that is not negative; "" holds every sync.
  void holdWhere(const std::string &text, bool directory, int times = -1) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = {text, directory};
    holdsLeft_ = times;
  }
  // The process ends (exit status kDied) at its n-th step from now, before
  // making it; 0 never.
  void dieAt(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    dieAt_ = n;
  }
  void mark(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    Step note;
    note.mark = text;
    steps_.push_back(note);
  }
  // The syncs so far, in order: the descriptor's path then, and whether it
  // was a directory.
  std::vector<std::pair<std::string, bool>> synced() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<std::string, bool>> syncs;
    for (const Step &s : steps_)
      if (s.mark.empty() && isSync(s.step))
        syncs.emplace_back(s.path, s.step == DurableStep::kSyncDirectory);
    return syncs;
  }
  // Every step and mark so far, in order.
  std::vector<Step> steps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }
  void forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.clear();
  }

  static bool isSync(DurableStep step) {
    return step == DurableStep::kSyncFile || step == DurableStep::kSyncData ||
           step == DurableStep::kSyncDirectory;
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
  struct Failing {
    DurableStep step;
    std::string text;
    int left;
  };

  static SyncSpy *&instance() {
    static SyncSpy *spy = nullptr;
    return spy;
  }
  static std::shared_mutex &registry() {
    static std::shared_mutex lock;
    return lock;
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

  static DurableAnswer hook(const DurableCall &call) {
    std::shared_lock<std::shared_mutex> registered(registry());
    SyncSpy *spy = instance();
    if (spy == nullptr) return DurableAnswer::kGo;
    Step step;
    step.step = call.step;
    step.path = call.path != nullptr ? call.path : call.fd >= 0 ? pathOf(call.fd) : "";
    if (call.to != nullptr) step.to = call.to;
    bool sync = isSync(call.step);
    bool directory = call.step == DurableStep::kSyncDirectory;
    std::unique_lock<std::mutex> lock(spy->mutex_);
    if (spy->dieAt_ > 0 && --spy->dieAt_ == 0) _exit(kDied);
    spy->steps_.push_back(step);
    if (sync && spy->hold_.matches(step.path, directory, true) && spy->holdsLeft_ != 0) {
      if (spy->holdsLeft_ > 0) --spy->holdsLeft_;
      ++spy->held_;
      spy->gate_.wait(lock, [spy] { return spy->gateOpen_; });
      --spy->held_;
    }
    if (sync) ++(directory ? spy->directorySyncs : spy->fileSyncs);
    for (Failing &f : spy->failSteps_) {
      if (f.left != 0 && f.step == call.step &&
          (step.path.find(f.text) != std::string::npos ||
           step.to.find(f.text) != std::string::npos)) {
        if (f.left > 0) --f.left;
        errno = EIO;
        return DurableAnswer::kFail;
      }
    }
    if (sync && spy->fail_.matches(step.path, directory, false)) {
      errno = EIO;
      return DurableAnswer::kFail;
    }
    return sync ? DurableAnswer::kSkip : DurableAnswer::kGo;
  }

  std::mutex mutex_;
  std::condition_variable gate_;
  bool gateOpen_ = true;
  std::atomic<int> held_{0};
  Choice fail_;
  Choice hold_;
  int holdsLeft_ = -1;
  int dieAt_ = 0;
  std::vector<Failing> failSteps_;
  std::vector<Step> steps_;
};

#endif
