// platform/paths/paths.h — every fixed path of the system, under BERTHD_ROOT.
//
// Owns the root prefix: each path is the text written in the daemon's design
// (for example "/var/spool/mailq/data") with the value of BERTHD_ROOT put in
// front of it, or the text alone when BERTHD_ROOT is unset or empty. The
// prefix is read at the first call; pathsReset() makes the next call read it
// again (tests change the root between cases). No other code spells a path.
#ifndef BERTHD_PLATFORM_PATHS_H
#define BERTHD_PLATFORM_PATHS_H

const char *pathConfig();         // /etc/mail/smtpcnfg
const char *pathPidFile();        // /etc/mail/berthd.pid
const char *pathAliases();        // /etc/mail/aliases
const char *pathDataSpool();      // /var/spool/mailq/data
const char *pathControlSpool();   // /var/spool/mailq/incoming
const char *pathLogDir();         // /var/spool/mailq/Logs
const char *pathUndeliverable();  // /var/spool/mailq/undeliverable
const char *pathOsm();            // /dev/osm
const char *pathAgent();          // /usr/lib/mail/surrcmd/vudeZararad
const char *pathMailDir();        // /var/mail
void pathsReset();

#endif
