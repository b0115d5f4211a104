// queue/names.cpp — the rules for the names of spool files, and the drawing
// of fresh ones (see queue/names.h).
#include "queue/names.h"

#include <sys/random.h>

#include <cerrno>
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

}  // namespace

char *spoolName(const char *dir, const char *prefix) {
  if (dir == nullptr || prefix == nullptr) return nullptr;
  unsigned char bits[kSpoolUniqueLength];
  // A short or interrupted read counts as failure, so no name is built from unset bytes.
  if (getrandom(bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits))
    return nullptr;
  char unique[kSpoolUniqueLength + 1];
  // The remainder picks the character: byte 65 gives 65 % 62 = 3, a 'D'. As 256 is 4 * 62 + 8, the
  // first eight letters come up slightly more often.
  for (size_t i = 0; i < kSpoolUniqueLength; ++i)
    unique[i] = kUniqueAlphabet[bits[i] % kUniqueAlphabetSize];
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
