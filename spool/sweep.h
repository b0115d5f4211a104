// spool/sweep.h — clears the spool, at start-up, of what an earlier run of
// the daemon left half made.
#ifndef BERTHD_SPOOL_SWEEP_H
#define BERTHD_SPOOL_SWEEP_H

// Removes, and logs, each "T." control file older than the longest a
// transaction can last, then each data file that no control file names.
// Call it once this daemon is the only one (its pid file written) and before
// anything of the spool is made or the queue runs.
void spoolSweepLeftovers();

#endif
