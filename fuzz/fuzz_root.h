// fuzz/fuzz_root.h — the scratch root that every fuzz target runs under.
//
// fuzzRootInit() makes a private BERTHD_ROOT (under $TMPDIR when set, else
// /dev/shm, else /tmp) with the spool tree, the message device as a plain
// file, an aliases file and a delivery agent that exits 0, points the paths
// module at it, silences the system logger, fixes the clock and removes the
// root again at exit. TMPDIR is unset afterwards: the spool names are made
// with tempnam, which would otherwise prefer it to the spool directories.
#ifndef BERTHD_FUZZ_FUZZ_ROOT_H
#define BERTHD_FUZZ_FUZZ_ROOT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The root, without a trailing slash.
//
// The delivery agent there exits 0, or 1 while fuzzAgentFails(true) is in
// force (it looks for a flag file under the root).
const std::string &fuzzRootInit();
const std::string &fuzzRoot();

void fuzzAgentFails(bool fails);

// Makes the process end at exit() without running the destructors of static
// objects, after removing the root and flushing the streams, with the status
// given to exit(). For code that leaves threads waiting on a static
// condition variable, whose destructor would otherwise block for ever. Call
// it after static initialisation (from LLVMFuzzerInitialize).
void fuzzExitWithoutDestructors();

// Writes `size` bytes to `path`, replacing it. Aborts when it cannot.
void fuzzWriteFile(const std::string &path, const uint8_t *data, size_t size);
// The names in `dir` (without "." and ".."), sorted.
std::vector<std::string> fuzzNamesIn(const std::string &dir);
// Removes every file in `dir`; returns the names it found there.
std::vector<std::string> fuzzEmptyDir(const std::string &dir);
// Cuts every file in `dir` to length 0 (append-mode writers that hold a
// descriptor then start from the beginning again), keeping disk use bounded.
void fuzzTruncateFilesIn(const std::string &dir);
// Prints `what` and the names, then aborts: an invariant of the target broke.
[[noreturn]] void fuzzFail(const std::string &what);

#endif
