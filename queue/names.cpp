// queue/names.cpp — the rules for the names of spool files, and the drawing
// of fresh ones (see queue/names.h).
//
// Owns each thread's name generator: a xoshiro256** state seeded once from
// the kernel's random source, and seeded afresh in a forked child (which
// would otherwise draw its parent's names). A name needs to be unlikely to
// clash, not secret: the exclusive create, link or rename settles a clash.
#include "queue/names.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/paths/paths.h"

namespace {

// The characters of a unique part.
constexpr char kUniqueAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// The terminating NUL is left out, so 62 characters remain and a NUL is neither drawn nor accepted
// by uniqueChar.
constexpr size_t kUniqueAlphabetSize = sizeof kUniqueAlphabet - 1;

bool uniqueChar(char c) {
  return memchr(kUniqueAlphabet, c, kUniqueAlphabetSize) != nullptr;
}

// Counts the forks of the process; a generator seeded under an older count
// is seeded again.
std::atomic<unsigned> forkCount{0};
void countFork() { forkCount.fetch_add(1); }

struct Generator {
  uint64_t state[4] = {0, 0, 0, 0};
  bool seeded = false;
  unsigned forks = 0;
};
thread_local Generator generator;

uint64_t rotate(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Seeds the thread's generator when it has no seed (or one from before a
// fork); false when the kernel gives no random bytes now.
bool seeded(Generator &g) {
  static const int registered = pthread_atfork(nullptr, nullptr, countFork);
  (void)registered;  // without the handler a child only repeats the odds
  unsigned forks = forkCount.load();
  if (g.seeded && g.forks == forks) return true;
  uint64_t seed[4];
  if (getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) return false;
  // An all-zero state would only ever give zeros.
  if ((seed[0] | seed[1] | seed[2] | seed[3]) == 0) seed[0] = 1;
  memcpy(g.state, seed, sizeof g.state);
  g.seeded = true;
  g.forks = forks;
  return true;
}

uint64_t next(Generator &g) {
  uint64_t *s = g.state;
  uint64_t result = rotate(s[1] * 5, 7) * 9;
  uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotate(s[3], 45);
  return result;
}

}  // namespace

char *spoolName(const char *dir, const char *prefix) {
  if (dir == nullptr || prefix == nullptr) return nullptr;
  if (!seeded(generator)) return nullptr;
  // One draw gives every character: 62 to the 6th is far below 2 to the
  // 64th, so the digits of the draw in base 62 are as even as can be.
  uint64_t bits = next(generator);
  char unique[kSpoolUniqueLength + 1];
  for (size_t i = 0; i < kSpoolUniqueLength; ++i) {
    unique[i] = kUniqueAlphabet[bits % kUniqueAlphabetSize];
    bits /= kUniqueAlphabetSize;
  }
  unique[kSpoolUniqueLength] = '\0';
  size_t size = strlen(dir) + 1 + strlen(prefix) + kSpoolUniqueLength + 1;
  char *name = static_cast<char *>(malloc(size));
  if (name == nullptr) return nullptr;
  snprintf(name, size, "%s/%s%s", dir, prefix, unique);
  return name;
}

int spoolNameClaim(const char *dir, const char *prefix, int tries, SpoolClaimFunc claim,
                   void *arg, std::string *path) {
  // With `tries` at 0 or below the loop never runs, and the caller gets EEXIST with an empty path.
  path->clear();
  for (int attempt = 0; attempt < tries; ++attempt) {
    char *name = spoolName(dir, prefix);
    if (name == nullptr) {
      path->clear();
      return -1;
    }
    *path = name;
    free(name);
    if (claim(path->c_str(), arg) == 0) return 0;
    // Only a taken name is worth another draw; any other error would probably recur, so it ends
    // the loop with the claim's errno intact.
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

bool spoolNameIs(const std::string &name, const char *prefix) {
  size_t lead = strlen(prefix);
  // The length is tested first because the unsigned subtraction would wrap for a name shorter than
  // the prefix. "D." alone is refused; with it, 34 characters is the longest name.
  if (name.size() <= lead || name.size() - lead > kSpoolUniqueMax ||
      name.compare(0, lead, prefix) != 0)
    return false;
  for (size_t i = lead; i < name.size(); ++i)
    if (!uniqueChar(name[i])) return false;
  return true;
}

std::string spoolDataRefusal(const std::string &controlPath,
                             const std::string &dataPath) {
  return "refused " + controlPath +
         ": its data file is not in the data spool: " + dataPath;
}

bool spoolDataPathValid(const std::string &path) {
  const char *dir = pathDataSpool();
  size_t length = strlen(dir);
  // The slash test keeps out a sibling directory whose name merely begins with the spool's.
  if (path.compare(0, length, dir) != 0 || path.size() <= length || path[length] != '/')
    return false;
  // Neither '/' nor '.' is in the alphabet, so "D.a/../b" fails and the path cannot leave the
  // directory.
  return spoolNameIs(path.substr(length + 1), kDataPrefix);
}
