// queue/trust.h — which spool files the daemon's programs may use.
//
// The spool directories are writable by group mail, so anyone of that group
// can put a file there, or a second name (a hard link) of someone else's
// file, or a FIFO. A control file is used (by the queue run, the agent,
// berthctl flush) and a data file read only when it is a regular file owned
// by the daemon's user with exactly one link; the weekday log and the record
// of undeliverable recipients are held to the same rule. A refused file is
// never removed: it is told, and left to the operator.
#ifndef BERTHD_QUEUE_TRUST_H
#define BERTHD_QUEUE_TRUST_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// Why a file with status `st` must not be used by a program of user
// `owner`, or null when it may: "not a regular file", "owned by another
// user (user id N)", "more than one link".
const char *spoolFileDistrust(const struct stat &st, uid_t owner, std::string *why);

// The same for the file named `path` itself (a symbolic link is not
// followed, and is no regular file); null also when it does not exist, so
// that the caller's own open tells.
const char *spoolPathDistrust(const std::string &path, uid_t owner, std::string *why);

// Opens the data file at `path` for reading without following a link and
// without waiting on a FIFO or device, then holds it to the rule: the
// descriptor, or -1 with *why saying why it is refused, or with *why empty
// and errno set when it could not be opened.
int spoolOpenData(const std::string &path, uid_t owner, std::string *why);

// The text that refuses a spool file: "refused <path>: <why>".
std::string spoolFileRefusal(const std::string &path, const std::string &why);

#endif
