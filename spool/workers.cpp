// spool/workers.cpp — the worker pools of the spool (see spool/workers.h).
//
// Owns each pool's queue and threads. The queue is a list threaded through
// the tasks themselves, so that handing a task over allocates nothing.
#include "spool/workers.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <system_error>
#include <thread>

#include "platform/conn/conn.h"

namespace {

// Enough for the creations at MAIL of a few dozen sessions at once: the
// data directory lets only one of them change it at a time, so more threads
// would only wait there.
constexpr int kFileWorkers = 4;
// Removals mostly wait for the disk (the discard of freed blocks), outside
// the directory's lock, so more of them run side by side.
constexpr int kBackgroundWorkers = 8;
// Agents started at the same time. Each start holds its launcher until the
// agent's program has been executed (well under a millisecond), so a few
// keep up with thousands of messages a second.
constexpr int kLaunchers = 4;
// The descriptor table is grown to this many entries (or the limit, when
// lower) before the first thread starts.
constexpr rlim_t kDescriptorTable = 4096;

// Grows the process's descriptor table now, while it has one thread: once
// threads share the table, each growth waits until every processor has
// passed a quiescent point (tens of milliseconds on a busy virtual machine),
// and the main loop would wait so in the accept that needs the room. The
// probe takes the lowest free descriptor at or above the size wanted, so it
// never replaces one in use.
void growDescriptorTable() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;  // then it grows as needed
  rlim_t want = limit.rlim_cur < kDescriptorTable ? limit.rlim_cur : kDescriptorTable;
  int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) return;
  int far = want > 1 ? fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(want - 1)) : -1;
  if (far >= 0) (void)close(far);  // nothing was written through either
  (void)close(probe);
}

// Called by each spool thread as it starts: a thread woken with work does not
// take the processor from the main loop that woke it (SCHED_BATCH).
void spoolThreadYields() {
  sched_param param = {};
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

// Sleeps while *word still holds `seen`; returns at once when it no longer
// does. A wake-up without cause, or an interruption, only makes the caller
// look at the queue again.
void futexWait(std::atomic<uint32_t> *word, uint32_t seen) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  (void)syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_PRIVATE, seen,
                nullptr, nullptr, 0);
}

// Wakes one thread asleep on *word; none asleep is fine.
void futexWakeOne(std::atomic<uint32_t> *word) {
  (void)syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, 1,
                nullptr, nullptr, 0);
}

}  // namespace

void WorkerPool::finished(void *arg) {
  WorkTask *task = static_cast<WorkTask *>(arg);
  --task->pool->pending_;
  task->done(task);
}

// The oldest task, or null when none waits.
WorkTask *WorkerPool::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  WorkTask *task = head_;
  if (task != nullptr) {
    head_ = task->next;
    if (head_ == nullptr) tail_ = nullptr;
  }
  return task;
}

void WorkerPool::work() {
  spoolThreadYields();
  for (;;) {
    WorkTask *task = take();
    if (task == nullptr) {
      // Sleeps until a task has been queued since the queue was seen empty.
      // The thread counts itself a sleeper before it looks once more, so
      // that a submit either finds it counted (and wakes it) or queued its
      // task before that look (which then takes it). It sleeps in the
      // kernel at once: a spinning wait would take the processor from the
      // loop that is about to queue the next task.
      uint32_t seen = queuedCount_.load();
      sleepers_.fetch_add(1);
      task = take();
      if (task == nullptr) futexWait(&queuedCount_, seen);
      sleepers_.fetch_sub(1);
      if (task == nullptr) continue;
    }
    task->run(task);
    connPostTo(task->loop, finished, task);
  }
}

// Starts the threads with every signal blocked (they inherit the mask);
// false when not one can be had. Runs once per pool.
bool WorkerPool::start() {
  static const bool grown = (growDescriptorTable(), true);
  (void)grown;
  sigset_t all, saved;
  sigfillset(&all);
  (void)pthread_sigmask(SIG_SETMASK, &all, &saved);  // cannot fail with SIG_SETMASK
  started_ = 0;
  for (int i = 0; i < threads_; ++i) {
    try {
      std::thread([this] { work(); }).detach();
      ++started_;
    } catch (const std::system_error &) {
      break;  // as many as could be had
    }
  }
  (void)pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return started_ > 0;
}

void WorkerPool::submit(WorkTask *task, WorkFunc run, WorkFunc done, bool first) {
  task->run = run;
  task->done = done;
  task->pool = this;
  task->next = nullptr;
  task->loop = spoolCallerLoop();
  ++pending_;
  std::call_once(startOnce_, [this] { (void)start(); });
  if (started_ == 0) {
    task->run(task);
    connPostTo(task->loop, finished, task);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (first) {
      task->next = head_;
      head_ = task;
      if (tail_ == nullptr) tail_ = task;
    } else {
      if (tail_ == nullptr)
        head_ = task;
      else
        tail_->next = task;
      tail_ = task;
    }
  }
  queuedCount_.fetch_add(1);
  if (sleepers_.load() > 0) futexWakeOne(&queuedCount_);
}

int spoolCallerLoop() {
  int loop = connCurrentLoop();
  return loop < 0 ? 0 : loop;
}

WorkerPool &spoolFileWorkers() {
  static WorkerPool *pool = new WorkerPool(kFileWorkers);
  return *pool;
}

WorkerPool &spoolBackground() {
  static WorkerPool *pool = new WorkerPool(kBackgroundWorkers);
  return *pool;
}

WorkerPool &spoolLaunchers() {
  static WorkerPool *pool = new WorkerPool(kLaunchers);
  return *pool;
}

size_t spoolWorkersPending() {
  return spoolFileWorkers().pending() + spoolBackground().pending() +
         spoolLaunchers().pending();
}
