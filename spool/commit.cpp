// spool/commit.cpp — the group commit (see spool/commit.h).
//
// Owns: the queue of jobs not yet taken (shared by every event loop), the
// commit workers, and the set of every loop's pending jobs (for
// commitPending and the queue runner, under namesLock). A group holds the
// jobs of any loops; when it is done, the worker posts each job's completion
// straight to the loop that queued it.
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
// The removals of delivered messages go with the groups too: their control
// files are removed before the group's control directories are synced, so
// that one sync serves both; once it has, their data files are handed to a
// background thread, so that no session's reply waits for them.
//
// A worker touches only the jobs and removals of its group (their
// descriptors, names and result fields) and makes system calls besides the
// queue's lock and the lock of the names given to control files; it never
// reaches a container, a table or the log.
#include "spool/commit.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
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
  bool inBatch = false;  // its files are in the first batch
  size_t dataItem = 0;   // then: its data file's place in that batch
  size_t dirAt = 0;      // its directory's place in the batch's Directories
};

// A delivered message whose files go with a group.
struct Removal {
  std::string control;
  std::string data;
  int loop = 0;  // the loop that asked, where `done` runs
  void (*done)(const std::string &control) = nullptr;
  bool removed = false;  // its control file was removed here
  size_t dirAt = 0;      // then: its directory's place in the batch's Directories
  bool dataDue = false;  // its removal is on disk: the data file may go
};

struct Group {
  std::vector<Entry> entries;
  std::vector<Removal *> removals;
  std::vector<SyncItem> items;
};

// The directories of one batch of syncs, each once however many files of the
// group it holds.
class Directories {
 public:
  // The place of `path`, which is opened and added to `items` when new.
  size_t add(std::vector<SyncItem> *items, const std::string &path) {
    for (size_t i = 0; i < dirs_.size(); ++i)
      if (dirs_[i].path == path) return i;
    Dir dir{path, items->size(), 0};
    int fd = openDirectory(path.c_str());
    if (fd < 0)
      dir.openError = errno ? errno : EIO;
    else
      items->push_back(SyncItem{fd, true, 0});
    dirs_.push_back(dir);
    return dirs_.size() - 1;
  }
  // 0 once the batch is synced, or the errno of the open or of the sync.
  int error(const std::vector<SyncItem> &items, size_t at) const {
    const Dir &dir = dirs_[at];
    return dir.openError ? dir.openError : items[dir.item].error;
  }

 private:
  struct Dir {
    std::string path;
    size_t item;    // its place in the batch, unless it failed to open
    int openError;  // the open failed
  };
  std::vector<Dir> dirs_;
};

// Guards CommitJob::controlPath while a worker gives it, and the set of
// pending jobs; the queue runner reads both from loop 0.
std::mutex &namesLock() {
  static std::mutex *lock = new std::mutex;
  return *lock;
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

// The control files of the group's removals, each one's directory added
// to the batch of control directories.
void removeControlFiles(Group *group, Directories *dirs) {
  for (Removal *removal : group->removals) {
    // A file already gone (the agent removes both itself, and syncs) leaves
    // nothing to do.
    removal->removed = durableRemove(removal->control.c_str()) == 0;
    if (removal->removed)
      removal->dirAt = dirs->add(&group->items, directoryOf(removal->control.c_str()));
  }
}

// Once the control directories are synced: which removals' data files may
// go. A failed sync leaves them to the queue runner or the next start's
// sweep.
void markDataFiles(Group *group, const Directories &dirs) {
  for (Removal *removal : group->removals)
    removal->dataDue = removal->removed && dirs.error(group->items, removal->dirAt) == 0;
}

// The worker's part for one group: each job's writes; every file and each
// data directory in one batch; the renames and the removals' control files;
// each control directory in a second batch; then the files are closed (and
// a failed job's removed), and the removals whose data files may go marked.
void commitGroup(Group *group) {
  std::vector<Entry> &entries = group->entries;
  std::vector<SyncItem> &items = group->items;
  for (Entry &entry : entries)
    if (!entry.job->failed()) commitPrepare(entry.job);

  items.clear();
  Directories dataDirs;
  for (Entry &entry : entries) {
    if (entry.job->failed()) continue;
    entry.inBatch = true;
    entry.dataItem = items.size();
    items.push_back(SyncItem{entry.job->dataFd.get(), false, 0});
    items.push_back(SyncItem{entry.job->controlFd.get(), false, 0});
    entry.dirAt = dataDirs.add(&items, entry.job->dataDir);
  }
  syncBatch(items.data(), items.size());
  closeDirectories(group);

  Directories controlDirs;
  std::vector<SyncItem> synced;
  synced.swap(items);
  for (Entry &entry : entries) {
    CommitJob *job = entry.job;
    if (!entry.inBatch) continue;
    if (int error = synced[entry.dataItem].error)
      job->error().set(kMessageNotSynced, job->dataPath, error);
    if (int error = synced[entry.dataItem + 1].error)
      job->error().set(kMessageNotSynced, job->tmpPath, error);
    if (int error = dataDirs.error(synced, entry.dirAt))
      job->error().set(kMessageNotSynced, job->dataDir, error);
    if (job->failed() || !renameControl(job)) continue;
    job->renamed = true;
    entry.dirAt = controlDirs.add(&items, job->controlDir);
  }
  removeControlFiles(group, &controlDirs);
  syncBatch(items.data(), items.size());
  closeDirectories(group);
  for (Entry &entry : entries) {
    CommitJob *job = entry.job;
    if (job->renamed)
      if (int error = controlDirs.error(items, entry.dirAt))
        job->error().set(kMessageNotSynced, job->controlDir, error);
    closeJob(job);
  }
  markDataFiles(group, controlDirs);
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
  std::vector<std::string> dataFiles;  // of its removals, due to be removed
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

// Removals whose completion has not run yet, and groups with removals whose
// data files have not been handed to the background thread yet.
std::atomic<size_t> removalsPending{0};

// On the removal's loop: its completion.
void finishRemoval(void *arg) {
  std::unique_ptr<Removal> removal(static_cast<Removal *>(arg));
  removal->done(removal->control);
  removalsPending.fetch_sub(1, std::memory_order_relaxed);
}

// The data files of a group's removals go on a background thread: a removal
// may wait while the file system discards the freed blocks, and nobody waits
// for it.
struct DataFilesTask : WorkTask {
  std::vector<std::string> paths;
};

void removeDataFiles(WorkTask *base) {
  for (const std::string &path : static_cast<DataFilesTask *>(base)->paths)
    (void)durableRemove(path.c_str());
}

void dataFilesRemoved(WorkTask *base) { delete static_cast<DataFilesTask *>(base); }

void groupRun(WorkTask *base) {
  auto *task = static_cast<GroupTask *>(base);
  Queue &q = queue();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    task->group = q.queued;
    q.queued = nullptr;
    q.taskWaiting = false;
  }
  Group *group = task->group;
  commitGroup(group);
  // Each completion goes straight to its own loop, in the group's order, the
  // files of the removals noted first (a completion frees its removal).
  if (!group->removals.empty()) removalsPending.fetch_add(1, std::memory_order_relaxed);
  for (const Removal *removal : group->removals)
    if (removal->dataDue) task->dataFiles.push_back(removal->data);
  for (Entry &entry : group->entries) connPostTo(entry.job->loop, finishJob, entry.job);
  for (Removal *removal : group->removals) connPostTo(removal->loop, finishRemoval, removal);
}

// On the loop that asked for the group: what is left of it.
void groupDone(WorkTask *base) {
  std::unique_ptr<GroupTask> task(static_cast<GroupTask *>(base));
  if (!task->dataFiles.empty()) {
    auto *files = new DataFilesTask;
    files->paths.swap(task->dataFiles);
    spoolBackground().submit(files, removeDataFiles, dataFilesRemoved);
  }
  // The group's count of its removals (they are freed by now, not its list).
  if (!task->group->removals.empty())
    removalsPending.fetch_sub(1, std::memory_order_relaxed);
  delete task->group;
}

}  // namespace

void commitTake(CommitJob *job) {
  job->loop = spoolCallerLoop();
  std::lock_guard<std::mutex> lock(namesLock());
  pendingJobs.insert(job);
}

namespace {

// Adds the work `add` to the next group, asking for a task that takes the
// group when none waits for it yet.
template <typename Add>
void queueForGroup(Add add) {
  Queue &q = queue();
  bool ask = false;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.queued == nullptr) q.queued = new Group;
    add(q.queued);
    ask = !q.taskWaiting;
    q.taskWaiting = true;
  }
  // Without a worker the pool runs the task at once; the reply still comes
  // from the loop, after the current callback.
  if (ask) commitWorkers().submit(new GroupTask, groupRun, groupDone);
}

}  // namespace

void commitQueue(CommitJob *job) {
  queueForGroup([job](Group *group) { group->entries.push_back(Entry{job}); });
}

void commitRemove(const std::string &control, const std::string &data,
                  void (*done)(const std::string &control)) {
  auto *removal = new Removal{control, data, spoolCallerLoop(), done};
  removalsPending.fetch_add(1, std::memory_order_relaxed);
  queueForGroup([removal](Group *group) { group->removals.push_back(removal); });
}

size_t commitRemovalsPending() { return removalsPending.load(std::memory_order_relaxed); }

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
