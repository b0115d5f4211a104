// spool/delivery.h — delivery agent children and the queue runner.
#ifndef BERTHD_SPOOL_DELIVERY_H
#define BERTHD_SPOOL_DELIVERY_H

#include <sys/types.h>

#include "mail/table.h"

struct DeliveryJob {
  pid_t pid;
  int status;        // wait status once the child's end is collected
  char *controlPath; // owned; the key in jobsByPath
  char *dataPath;    // owned
  int ended;         // non-zero once the child's end has been collected
};

extern Table *jobsByPid;   // key: the pid in "%x"
extern Table *jobsByPath;  // key: the control path
extern int spoolDebugLevel;

int startDelivery(char *controlPathName, const char *dataPathName);
void childExited(pid_t pid, int status);
void freeDeliveryJob(void *job);
void reapChildren(int signo);
void mailRunQueue();

#endif
