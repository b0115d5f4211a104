// spool/commit.cpp — the group commit (see spool/commit.h).
//
// Owns: the queue of jobs not yet taken, the worker thread, and the main
// loop's record of pending jobs (by session, for commitForgetSession, and as
// a set, for commitPending and the queue runner).
//
// One worker. It takes the whole queue as a group whenever it is free, so
// the messages that end while a group is synced make up the next one. A
// group costs two batches of syncs whatever its size: the data files, the
// control files and the data directory together; then, after the renames,
// the control directory. Each batch is issued at once through the kernel's
// asynchronous I/O (spool/durable.h), which runs the syncs side by side on
// the kernel's own threads; one flush of the disk then serves all of them.
// Parallel syncs from threads of our own measured worse: every fork of a
// delivery agent write-protects the process's pages, and each thread that
// then runs faults on them, interrupting the main loop's processor.
//
// The worker touches only a job's descriptors, names, directories and result
// fields, and makes only system calls (open, close, rename, the syncs) besides
// the queue's lock and connPost: a delivery agent forked by the main loop
// meanwhile never finds a lock of the C library held by it. It blocks every
// signal, so that the daemon's signals are always taken by the main loop.
#include "spool/commit.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/conn/conn.h"
#include "spool/durable.h"

namespace {

// A job as a worker sees it.
struct Entry {
  CommitJob *job;
  Entry *leader = nullptr;  // the first entry of the group with the same dirs
  size_t dataItem = 0;      // its data file's place in the batch
  size_t dirItem = 0;       // leaders: the directory's place in the batch
  int dirError = 0;         // leaders: the directory could not be opened
  bool controlDirNeeded = false;  // leaders: a file was renamed in their dir
};

struct Group {
  std::vector<Entry> entries;
  // Room for the syncs of the first batch (two files per entry and a
  // directory per leader), made by the main loop so that the worker never
  // allocates.
  std::vector<SyncItem> items;
};

void fail(CommitJob *job, const char *path, int error) {
  if (job->failedPath != nullptr) return;  // the first failure tells
  job->failedPath = path;
  job->error = error;
}

// Adds a directory of a leader to the batch, opened here.
void addDirectory(Group *group, Entry &leader, const std::string &dir) {
  int fd = openDirectory(dir.c_str());
  if (fd < 0) {
    leader.dirError = errno ? errno : EIO;
    return;
  }
  leader.dirItem = group->items.size();
  group->items.push_back(SyncItem{fd, true, 0});
}

int directoryError(const Group *group, const Entry &leader) {
  return leader.dirError ? leader.dirError : group->items[leader.dirItem].error;
}

void closeDirectories(Group *group) {
  for (const SyncItem &item : group->items)
    if (item.directory) (void)close(item.fd);  // read only: nothing to lose
}

// The worker's part for one group: every file and each data directory in
// one batch, then the renames, then each control directory in a second one.
void commitGroup(Group *group) {
  std::vector<Entry> &entries = group->entries;
  for (Entry &entry : entries) {
    entry.leader = &entry;
    for (Entry &earlier : entries) {
      if (&earlier == &entry) break;
      if (earlier.leader == &earlier && earlier.job->dataDir == entry.job->dataDir &&
          earlier.job->controlDir == entry.job->controlDir) {
        entry.leader = &earlier;
        break;
      }
    }
  }

  group->items.clear();
  for (Entry &entry : entries) {
    entry.dataItem = group->items.size();
    group->items.push_back(SyncItem{entry.job->dataFd, false, 0});
    group->items.push_back(SyncItem{entry.job->controlFd, false, 0});
    if (entry.leader == &entry) addDirectory(group, entry, entry.job->dataDir);
  }
  syncBatch(group->items.data(), group->items.size());
  closeDirectories(group);

  for (Entry &entry : entries) {
    CommitJob *job = entry.job;
    if (int error = group->items[entry.dataItem].error) fail(job, job->dataPath, error);
    if (int error = group->items[entry.dataItem + 1].error) fail(job, job->tmpPath, error);
    if (int error = directoryError(group, *entry.leader)) fail(job, job->dataDir.c_str(), error);
    if (job->failedPath != nullptr) continue;
    if (rename(job->tmpPath, job->controlPath) != 0) {
      fail(job, job->controlPath, errno);
      continue;
    }
    job->renamed = true;
    entry.leader->controlDirNeeded = true;
  }

  group->items.clear();
  for (Entry &entry : entries) {
    entry.dirError = 0;
    if (entry.leader == &entry && entry.controlDirNeeded)
      addDirectory(group, entry, entry.job->controlDir);
  }
  syncBatch(group->items.data(), group->items.size());
  closeDirectories(group);
  for (Entry &entry : entries) {
    if (!entry.job->renamed) continue;
    if (int error = directoryError(group, *entry.leader))
      fail(entry.job, entry.job->controlDir.c_str(), error);
  }
}

// Shared between the main loop (which queues) and the worker (which takes).
// Made once and never destroyed: the worker waits on it for the life of the
// process, and a condition variable destroyed at exit would wait for it.
struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  Group *queued = nullptr;
};

Queue &queue() {
  static Queue *shared = new Queue;
  return *shared;
}

// Main loop only.
std::unordered_map<ConnData *, CommitJob *> waitingSessions;
std::unordered_set<CommitJob *> pendingJobs;

// Main loop: each job's completion, then its session goes on with its lines.
void finishGroup(void *arg) {
  Group *group = static_cast<Group *>(arg);
  for (Entry &entry : group->entries) {
    CommitJob *job = entry.job;
    pendingJobs.erase(job);
    ConnData *session = job->session;
    if (session != nullptr) waitingSessions.erase(session);
    job->done(job, job->failedPath == nullptr);
    delete job;
    if (session != nullptr) connDataResume(session);
  }
  delete group;
}

[[noreturn]] void work() {
  for (;;) {
    Group *group;
    {
      Queue &q = queue();
      std::unique_lock<std::mutex> lock(q.mutex);
      q.ready.wait(lock, [&q] { return q.queued != nullptr; });
      group = q.queued;
      q.queued = nullptr;
    }
    commitGroup(group);
    connPost(finishGroup, group);
  }
}

// Starts the worker with every signal blocked (it inherits the mask); false
// when no thread can be had.
bool startWorker() {
  sigset_t all, saved;
  sigfillset(&all);
  (void)pthread_sigmask(SIG_SETMASK, &all, &saved);  // cannot fail with SIG_SETMASK
  bool running = true;
  try {
    std::thread(work).detach();
  } catch (const std::system_error &) {
    running = false;
  }
  (void)pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return running;
}

}  // namespace

void commitQueue(CommitJob *job) {
  // Without a worker the main loop syncs the job itself; the reply still
  // comes from the loop, after the current callback.
  static const bool haveWorker = startWorker();
  pendingJobs.insert(job);
  if (job->session != nullptr) waitingSessions[job->session] = job;
  if (!haveWorker) {
    Group *group = new Group;
    group->entries.push_back(Entry{job});
    group->items.reserve(3);
    commitGroup(group);
    connPost(finishGroup, group);
    return;
  }
  Queue &q = queue();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.queued == nullptr) q.queued = new Group;
    q.queued->entries.push_back(Entry{job});
    q.queued->items.reserve(3 * q.queued->entries.size());
  }
  q.ready.notify_one();
}

void commitForgetSession(ConnData *session) {
  auto found = waitingSessions.find(session);
  if (found == waitingSessions.end()) return;
  found->second->session = nullptr;
  waitingSessions.erase(found);
}

size_t commitPending() { return pendingJobs.size(); }

bool commitOwnsControlPath(const char *controlPath) {
  if (controlPath == nullptr) return false;
  for (const CommitJob *job : pendingJobs)
    if (job->controlPath != nullptr && strcmp(job->controlPath, controlPath) == 0)
      return true;
  return false;
}
