// queue/names.h — the names and the mode of the spool's own files.
//
// A spool file's name is a prefix and a unique part of letters and digits,
// as spoolName draws them: "D." for data files (in the data spool
// directory), "C." for control files ready for delivery and "T." for control
// files being written (both in the control spool directory), and "H." for
// control files that the operator holds back (berthctl hold): the queue
// runner selects only "C." names, so a held message waits, unchanged, until
// it is released under its "C." name again. A held message's data file is
// in use like that of a "C." file. The daemon names a message's control file
// with its data file's unique part when that name is free (the message's
// id), else with a fresh one; nothing relies on the two being alike.
//
// A control file may only name a data file of the spool itself: every
// program that reads a control file checks its DATA path with
// spoolDataPathValid before it opens or removes that file, so that whoever
// can write the spool cannot make root read or remove a file of its choice.
//
// Every spool file has exactly the permission bits kSpoolFileMode, whatever
// the mask of the process that makes it.
#ifndef BERTHD_QUEUE_NAMES_H
#define BERTHD_QUEUE_NAMES_H

#include <sys/types.h>

#include <cstddef>
#include <string>

inline constexpr char kDataPrefix[] = "D.";
inline constexpr char kControlPrefix[] = "C.";
inline constexpr char kWritingPrefix[] = "T.";
inline constexpr char kHeldPrefix[] = "H.";

inline constexpr mode_t kSpoolFileMode = 0660;

// The length of the unique part that spoolName draws, and the longest one
// accepted.
inline constexpr size_t kSpoolUniqueLength = 6;
inline constexpr size_t kSpoolUniqueMax = 32;

// A fresh candidate name in `dir` for a spool file of `prefix` (an owned
// text), or null: the directory, a slash, the prefix and kSpoolUniqueLength
// letters and digits drawn at random. Nothing on disk is looked at (a lookup
// would wait whenever another thread changes the directory): the name may
// name a file that exists by the time it is used, and the exclusive
// creation, link or rename that gives it settles any clash.
char *spoolName(const char *dir, const char *prefix);

// An exclusive operation that gives a file the name `path` (a create, link
// or rename never over an existing file): 0, or -1 with errno set, EEXIST
// when the name is taken.
using SpoolClaimFunc = int (*)(const char *path, void *arg);
// Gives a file a fresh name in `dir` of `prefix`: draws a name (spoolName),
// stores it in *path and hands it to claim(path, arg), drawing another while
// the name is taken, up to `tries` names. 0 once one is claimed; else -1 with
// errno set, and *path empty when no name could be drawn, or else the last
// name tried (errno the claim's, EEXIST when every name was taken).
int spoolNameClaim(const char *dir, const char *prefix, int tries, SpoolClaimFunc claim,
                   void *arg, std::string *path);

// Whether `name` is `prefix` followed by 1 to kSpoolUniqueMax letters and
// digits, and nothing else.
bool spoolNameIs(const std::string &name, const char *prefix);

// Whether `path` is the data spool directory, a slash and a data file name.
bool spoolDataPathValid(const std::string &path);

// The text that refuses a control file whose DATA path is not valid, as the
// daemon and the agent log it.
std::string spoolDataRefusal(const std::string &controlPath, const std::string &dataPath);

#endif
