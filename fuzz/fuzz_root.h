// fuzz/fuzz_root.h — the scratch root that every fuzz target runs under.
//
// fuzzRootInit() makes a private BERTHD_ROOT (under $TMPDIR when set, else
// /dev/shm, else /tmp): the temporary root of the tests
// (tests/fakes/temp_root.h, with the stub agent as the delivery agent), plus
// the message device as a plain file and an aliases file. It silences the
// system logger, fixes the clock and removes the root again at exit. TMPDIR
// is unset afterwards.
#ifndef BERTHD_FUZZ_FUZZ_ROOT_H
#define BERTHD_FUZZ_FUZZ_ROOT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The root, without a trailing slash.
//
// The delivery agent there exits 0, or 1 while fuzzAgentFails(true) is in
// force. Every start of it leaves a record under the root until
// fuzzForgetAgentRuns().
const std::string &fuzzRootInit();
const std::string &fuzzRoot();

void fuzzAgentFails(bool fails);
void fuzzForgetAgentRuns();

// Makes the process end at exit() without running the destructors of static
// objects, after removing the root and flushing the streams, with the status
// given to exit(). For code that leaves threads waiting on a static
// condition variable, whose destructor would otherwise block for ever. Call
// it after static initialisation (from LLVMFuzzerInitialize).
void fuzzExitWithoutDestructors();

// Writes `size` bytes to `path`, replacing it. Aborts when it cannot.
void fuzzWriteFile(const std::string &path, const uint8_t *data, size_t size);
// Removes every file in `dir`; returns the names it found there.
std::vector<std::string> fuzzEmptyDir(const std::string &dir);
// Cuts every file in `dir` to length 0 (append-mode writers that hold a
// descriptor then start from the beginning again), keeping disk use bounded.
void fuzzTruncateFilesIn(const std::string &dir);
// Prints `what` and the names, then aborts: an invariant of the target broke.
[[noreturn]] void fuzzFail(const std::string &what);

#endif
