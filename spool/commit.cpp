// spool/commit.cpp — the group commit (see spool/commit.h).
//
// Owns: the queue of jobs not yet taken (shared by every event loop), the
// commit workers, and the set of every loop's pending jobs (for
// commitPending and the queue runner, under namesLock). A group holds the
// jobs of any loops; when it is done, each job's completion runs on the loop
// that queued it.
//
// kCommitWorkers workers (a WorkerPool of spool/workers.h). While a task for
// the next group waits in the pool, every job queued joins that group, and
// the worker that runs the task takes it whole; so the messages that end
// while the groups in flight are synced make up the next one. A group costs
// two batches of syncs whatever its size: the data files, the control files
// and the data directory together; then, after the renames, the control
// directory. Each batch is issued at once through the kernel's asynchronous
// I/O (spool/durable.h), which runs the syncs side by side; one flush of the
// disk then serves all of them. Groups of different workers overlap, each in
// its own order.
//
// A worker touches only the jobs of its group (their descriptors, names and
// result fields) and makes system calls besides the queue's lock and the
// lock of the names given to control files; it never reaches a container, a
// table or the log.
#include "spool/commit.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "platform/files/durable.h"
#include "platform/conn/conn.h"
#include "queue/names.h"
#include "spool/durable.h"
#include "spool/workers.h"

namespace {

// A "C." name taken by another file between its choice and the rename is
// replaced by a fresh one this many times.
constexpr int kRenameTries = 4;

// A job as a worker sees it.
struct Entry {
  CommitJob *job;
  Entry *leader = nullptr;        // the first live entry of the group with the same dirs
  size_t dataItem = 0;            // its data file's place in the batch
  size_t dirItem = 0;             // leaders: the directory's place in the batch
  int dirError = 0;               // leaders: the directory could not be opened
  bool controlDirNeeded = false;  // leaders: a file was renamed in their dir
};

struct Group {
  std::vector<Entry> entries;
  std::vector<SyncItem> items;
};

// Guards CommitJob::controlPath while a worker gives it, and the set of
// pending jobs; the queue runner reads both from loop 0.
std::mutex &namesLock() {
  static std::mutex *lock = new std::mutex;
  return *lock;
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

// renameControl's claim of `path` (arg: the CommitJob): renames the control
// file from its "T." name, never over a file that exists. The name is the
// job's before the file has it, so that the queue runner leaves it alone.
int claimControlName(const char *path, void *arg) {
  auto *job = static_cast<CommitJob *>(arg);
  {
    std::lock_guard<std::mutex> lock(namesLock());
    job->controlPath = path;
  }
  if (durableRenameExclusive(job->tmpPath.c_str(), path) == 0 ||
      (errno == EINVAL && durableRename(job->tmpPath.c_str(), path) == 0))
    return 0;  // EINVAL: a file system without the exclusive rename
  return -1;
}

// The "C." name that carries the data file's unique part, or "" when the
// data file's name has none.
std::string controlNameOfData(const CommitJob *job) {
  size_t slash = job->dataPath.rfind('/');
  std::string name = job->dataPath.substr(slash == std::string::npos ? 0 : slash + 1);
  if (!spoolNameIs(name, kDataPrefix)) return "";
  return job->controlDir + "/" + kControlPrefix + name.substr(sizeof kDataPrefix - 1);
}

// Moves the control file from its "T." name to its "C." name, never over a
// file that exists: first the one with the data file's unique part, so that
// a message has one id (in its trace line, its final reply and the queue's
// listing), else a fresh one; true when it has its "C." name.
bool renameControl(CommitJob *job) {
  std::string same = controlNameOfData(job);
  if (!same.empty()) {
    if (claimControlName(same.c_str(), job) == 0) return true;
    if (errno != EEXIST) {
      job->error().set(kMessageNotRenamed, job->controlPath, errno);
      return false;
    }
  }
  std::string path;
  if (spoolNameClaim(job->controlDir.c_str(), kControlPrefix, kRenameTries,
                     claimControlName, job, &path) == 0)
    return true;
  if (path.empty() || errno == EEXIST)
    job->error().set(kMessageNoControlName, job->controlDir, 0);
  else
    job->error().set(kMessageNotRenamed, job->controlPath, errno);
  return false;
}

// Closes a job's files; a failed job's files are removed, the control file
// under whichever name it has, then the data file. A file already gone
// leaves nothing to do.
void closeJob(CommitJob *job) {
  job->controlFd.reset(-1);
  job->dataFd.reset(-1);
  if (!job->failed()) return;
  if (job->renamed)
    (void)durableRemove(job->controlPath.c_str());
  else if (!job->tmpPath.empty())
    (void)durableRemove(job->tmpPath.c_str());
  (void)durableRemove(job->dataPath.c_str());
}

// The leaders of the group: the first live entry of each pair of directories.
void chooseLeaders(std::vector<Entry> &entries) {
  for (Entry &entry : entries) {
    entry.leader = nullptr;
    if (entry.job->failed()) continue;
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
}

// The worker's part for one group: each job's writes; every file and each
// data directory in one batch; the renames; each control directory in a
// second batch; then the files are closed (and a failed job's removed).
void commitGroup(Group *group) {
  std::vector<Entry> &entries = group->entries;
  for (Entry &entry : entries)
    if (!entry.job->failed()) commitPrepare(entry.job);
  chooseLeaders(entries);

  group->items.clear();
  for (Entry &entry : entries) {
    if (entry.leader == nullptr) continue;
    entry.dataItem = group->items.size();
    group->items.push_back(SyncItem{entry.job->dataFd.get(), false, 0});
    group->items.push_back(SyncItem{entry.job->controlFd.get(), false, 0});
    if (entry.leader == &entry) addDirectory(group, entry, entry.job->dataDir);
  }
  syncBatch(group->items.data(), group->items.size());
  closeDirectories(group);

  for (Entry &entry : entries) {
    CommitJob *job = entry.job;
    if (entry.leader == nullptr) continue;
    if (int error = group->items[entry.dataItem].error)
      job->error().set(kMessageNotSynced, job->dataPath, error);
    if (int error = group->items[entry.dataItem + 1].error)
      job->error().set(kMessageNotSynced, job->tmpPath, error);
    if (int error = directoryError(group, *entry.leader))
      job->error().set(kMessageNotSynced, job->dataDir, error);
    if (job->failed() || !renameControl(job)) continue;
    job->renamed = true;
    entry.leader->controlDirNeeded = true;
  }

  group->items.clear();
  for (Entry &entry : entries) {
    if (entry.leader != &entry) continue;
    entry.dirError = 0;
    if (entry.controlDirNeeded) addDirectory(group, entry, entry.job->controlDir);
  }
  syncBatch(group->items.data(), group->items.size());
  closeDirectories(group);
  for (Entry &entry : entries) {
    CommitJob *job = entry.job;
    if (job->renamed)
      if (int error = directoryError(group, *entry.leader))
        job->error().set(kMessageNotSynced, job->controlDir, error);
    closeJob(job);
  }
}

// Shared between the loops (which queue) and the workers (which take).
// Made once and never destroyed, like the workers' pool.
struct Queue {
  std::mutex mutex;
  Group *queued = nullptr;   // the next group, growing until a worker takes it
  bool taskWaiting = false;  // a task that will take it is in the pool
};

Queue &queue() {
  static Queue *shared = new Queue;
  return *shared;
}

WorkerPool &commitWorkers() {
  static WorkerPool *pool = new WorkerPool(kCommitWorkers);
  return *pool;
}

// One group on its way: a worker takes whatever is queued when it starts.
struct GroupTask : WorkTask {
  Group *group = nullptr;
};

std::unordered_set<CommitJob *> pendingJobs;  // under namesLock

// On the job's loop: its completion.
void finishJob(void *arg) {
  CommitJob *job = static_cast<CommitJob *>(arg);
  {
    std::lock_guard<std::mutex> lock(namesLock());
    pendingJobs.erase(job);
  }
  commitDone(job);
  delete job;
}

// Each job's completion on its own loop: here for this loop's, in the
// group's order, posted for the others'.
void finishGroup(Group *group) {
  int here = connCurrentLoop();
  for (Entry &entry : group->entries) {
    if (entry.job->loop == here)
      finishJob(entry.job);
    else
      connPostTo(entry.job->loop, finishJob, entry.job);
  }
  delete group;
}

void groupRun(WorkTask *base) {
  auto *task = static_cast<GroupTask *>(base);
  Queue &q = queue();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    task->group = q.queued;
    q.queued = nullptr;
    q.taskWaiting = false;
  }
  commitGroup(task->group);
}

void groupDone(WorkTask *base) {
  std::unique_ptr<GroupTask> task(static_cast<GroupTask *>(base));
  finishGroup(task->group);
}

}  // namespace

void commitTake(CommitJob *job) {
  job->loop = connCurrentLoop() < 0 ? 0 : connCurrentLoop();
  std::lock_guard<std::mutex> lock(namesLock());
  pendingJobs.insert(job);
}

void commitQueue(CommitJob *job) {
  Queue &q = queue();
  bool ask = false;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.queued == nullptr) q.queued = new Group;
    q.queued->entries.push_back(Entry{job});
    ask = !q.taskWaiting;
    q.taskWaiting = true;
  }
  // Without a worker the pool runs the task at once; the reply still comes
  // from the loop, after the current callback.
  if (ask) {
    auto *task = new GroupTask;
    commitWorkers().submit(task, groupRun, groupDone);
  }
}

size_t commitPending() {
  std::lock_guard<std::mutex> lock(namesLock());
  return pendingJobs.size();
}

bool commitOwnsControlPath(const char *controlPath) {
  if (controlPath == nullptr) return false;
  std::lock_guard<std::mutex> lock(namesLock());
  for (const CommitJob *job : pendingJobs)
    if (job->controlPath == controlPath) return true;
  return false;
}
