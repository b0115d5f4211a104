// spool/workers.h — threads that do the spool's waiting work off the main
// loop: making, writing and removing spool files, starting delivery agents.
//
// An event loop hands a WorkerPool a task; one of the pool's threads runs
// the task's `run`, then the loop that submitted it runs its `done`
// (through connPostTo), in the order the tasks finish. `run` sees only the
// task's own data and makes system calls on it: it never reaches a
// container, a table, the activity log or a session, all of which belong to
// a loop. Every thread of a pool blocks every signal, so that the daemon's
// signals are taken by loop 0. The pools are shared by every loop: the queue
// under the pool's mutex, the count of pending tasks atomic.
#ifndef BERTHD_SPOOL_WORKERS_H
#define BERTHD_SPOOL_WORKERS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

class WorkerPool;

struct WorkTask;
using WorkFunc = void (*)(WorkTask *task);

// Embedded at the start of a task's own record; `done` owns the record.
struct WorkTask {
  WorkFunc run = nullptr;                  // on a worker thread
  WorkFunc done = nullptr;                 // then on the loop that submitted it
  WorkTask *next = nullptr;                // the pool's queue
  WorkerPool *pool = nullptr;
  int loop = 0;                            // that loop (set by submit)
};

class WorkerPool {
 public:
  explicit WorkerPool(int threads) : threads_(threads) {}
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;

  // From a loop: the task's `run` goes to a thread, then its `done` to the
  // loop that submitted it. The threads start with the first task; without
  // any, `run` runs at once in the caller and `done` still comes from the
  // loop. A task `first` goes before those waiting.
  void submit(WorkTask *task, WorkFunc run, WorkFunc done, bool first = false);
  // Tasks submitted whose `done` has not run yet, of every loop.
  size_t pending() const { return pending_; }

 private:
  static void finished(void *task);
  WorkTask *take();
  void work();
  bool start();

  const int threads_;
  std::once_flag startOnce_;
  int started_ = 0;                  // threads running, once startOnce_ has run
  std::atomic<size_t> pending_{0};
  std::mutex mutex_;
  WorkTask *head_ = nullptr;  // the queue, oldest first
  WorkTask *tail_ = nullptr;
  // Tasks ever queued: the word an idle thread sleeps on (a futex), so that
  // a task queued after the thread saw the queue empty never goes unseen.
  std::atomic<uint32_t> queuedCount_{0};
  // Threads asleep or about to be: a submit wakes one only when there is
  // one, so that a busy pool costs the loop no system call.
  std::atomic<int> sleepers_{0};
};

// The calling thread's event loop, where work it hands on reports back; 0
// off any loop (a test's thread, or a spool thread, whose reports go to loop 0).
int spoolCallerLoop();

// The pool of the file work a session waits for: data files made at MAIL,
// message text written. Made once, never destroyed (its threads wait on it
// for the life of the process), as are the two pools below.
WorkerPool &spoolFileWorkers();
// The pool of the work nobody waits for: removing the spool files of
// delivered messages, making spare files (spool/spares.h). Either can take
// long (a removal may wait while the file system discards the freed blocks),
// so it has threads of its own and never delays a session's work.
WorkerPool &spoolBackground();
// The pool that starts delivery agents: a start waits until the agent's
// program has been executed, so only a launcher waits for it.
WorkerPool &spoolLaunchers();
// Tasks of the three pools whose `done` has not run yet.
size_t spoolWorkersPending();

#endif
