// platform/process/process.h — whether a process recorded by its id still
// runs: the probe behind stale pid files and stale dot-locks.
//
// A process that has ended but is not reaped yet (a zombie: state Z in
// /proc/<pid>/stat) still answers kill(pid, 0), though it holds no
// descriptor, no lock and no socket any more; the probe counts it as gone.
// Until its last thread has ended too (more than one entry left in
// /proc/<pid>/task) its descriptors may still be open: it is ending.
#ifndef BERTHD_PLATFORM_PROCESS_H
#define BERTHD_PLATFORM_PROCESS_H

#include <sys/types.h>

enum class ProcessState {
  kRunning,  // it runs (or may: it exists and cannot be looked at)
  kEnding,   // its main thread has ended, other threads are still ending
  kEnded,    // a zombie, waiting to be reaped: it holds nothing any more
  kGone,     // no process has the id
};

// The state of process `pid` (above 0).
ProcessState processState(pid_t pid);

// Whether process `pid` runs: not ending, ended or gone.
inline bool processRunning(pid_t pid) {
  return processState(pid) == ProcessState::kRunning;
}

// The process id that `text` holds as the usual lock and pid files write it:
// decimal digits, with blanks and a line feed around them. 0 when it holds
// none, or a number that is no process id.
pid_t processIdFromText(const char *text, size_t length);

#endif
