// spool/delivery.h — delivery agent children and the queue runner.
//
// Everything here belongs to event loop 0: the job tables, the agents'
// starts and ends (collected there, spool/reaper.h) and the queue runner. Another
// loop hands a start over with startDeliveryOnLoop0.
#ifndef BERTHD_SPOOL_DELIVERY_H
#define BERTHD_SPOOL_DELIVERY_H

#include <sys/types.h>

#include "mail/table.h"
#include "platform/paths/paths.h"
#include "spool/pacing.h"

// The directory of control files; ready ones are named "C." plus a unique part.
#define CONTROL_SPOOL pathControlSpool()

struct DeliveryJob {
  pid_t pid;          // 0 while the agent's start has not been reported
  int status;         // wait status once the child's end is collected
  char *controlPath;  // owned; the key in jobsByPath
  char *dataPath;     // owned
  int ended;          // non-zero once the child's end has been collected
  // Appended: the number of the start asked for, while its pid is not known
  // (the job's key in jobsByPid is then "launch" and that number), else 0.
  unsigned long long launch;
};

extern Table *jobsByPid;   // key: the pid in "%x" ("launch %llx" before it is known)
extern Table *jobsByPath;  // key: the control path
extern int spoolDebugLevel;

// Takes over controlPathName (kept by the job or released); copies
// dataPathName, or reads the data path from the control file when it is null.
// 0 when the job is recorded in both tables and its agent's start has been
// asked of a launcher (the pid follows through the main loop), 1 otherwise.
// A new message's start: it may wait for an agent to end (spool/pacing.h).
int startDelivery(char *controlPathName, const char *dataPathName);
// startDelivery on loop 0: called there at once, posted from another loop
// (takes controlPathName over, copies dataPathName); the result is not told.
void startDeliveryOnLoop0(char *controlPathName, const char *dataPathName);
// The same, waiting in `line` when MAX_AGENTS agents run (0 then too).
int startDeliveryOn(char *controlPathName, const char *dataPathName, StartLine line);
// Whether a delivery of the control path is running or just ending.
bool deliveryRunning(const char *controlPath);
// The data path named by a control file (its last DATA line), as an owned
// text, or null when the file cannot be read, has none, or names a file that
// is not a data file of the spool (logged once per control file).
char *readControlDataPath(const char *controlPath);
// An agent's end, collected on loop 0 (spool/reaper.h).
void childExited(pid_t pid, int status);
void freeDeliveryJob(void *job);
void mailRunQueue();

#endif
