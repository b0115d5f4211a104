// queue/names.cpp — the rules for the names of spool files (see queue/names.h).
#include "queue/names.h"

#include <cstring>

#include "platform/paths/paths.h"

namespace {

bool uniqueChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool spoolNameIs(const std::string &name, const char *prefix) {
  size_t lead = strlen(prefix);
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
  if (path.compare(0, length, dir) != 0 || path.size() <= length || path[length] != '/')
    return false;
  return spoolNameIs(path.substr(length + 1), "D.");
}
