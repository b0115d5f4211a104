// spool/workers.cpp — the worker pools of the spool (see spool/workers.h).
//
// Owns each pool's queue and threads. The queue is a list threaded through
// the tasks themselves, so that handing a task over allocates nothing.
#include "spool/workers.h"

#include <pthread.h>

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

}  // namespace

void WorkerPool::finished(void *arg) {
  WorkTask *task = static_cast<WorkTask *>(arg);
  --task->pool->pending_;
  task->done(task);
}

void WorkerPool::work() {
  for (;;) {
    WorkTask *task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return head_ != nullptr; });
      task = head_;
      head_ = task->next;
      if (head_ == nullptr) tail_ = nullptr;
    }
    task->run(task);
    connPost(finished, task);
  }
}

// Starts the threads with every signal blocked (they inherit the mask);
// false when not one can be had.
bool WorkerPool::start() {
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

void WorkerPool::submit(WorkTask *task, bool first) {
  task->pool = this;
  task->next = nullptr;
  ++pending_;
  if (started_ < 0) start();
  if (started_ == 0) {
    task->run(task);
    connPost(finished, task);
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
  ready_.notify_one();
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
