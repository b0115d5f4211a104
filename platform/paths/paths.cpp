// platform/paths/paths.cpp — the fixed paths, each under the BERTHD_ROOT
// prefix read once (again after pathsReset).
#include "platform/paths/paths.h"

#include <cstdlib>
#include <string>

namespace {

// These ids index both kFixed and resolved, so the order here must match the order of the texts in
// kFixed. kPathCount stays last because it sizes both arrays.
enum PathId {
  kConfig,
  kPidFile,
  kAliases,
  kDataSpool,
  kControlSpool,
  kLogDir,
  kUndeliverable,
  kOsm,
  kAgent,
  kMailDir,
  kPathCount
};

const char *const kFixed[kPathCount] = {
    "/etc/mail/smtpcnfg",
    "/etc/mail/berthd.pid",
    "/etc/mail/aliases",
    "/var/spool/mailq/data",
    "/var/spool/mailq/incoming",
    "/var/spool/mailq/Logs",
    "/var/spool/mailq/undeliverable",
    "/dev/osm",
    "/usr/lib/mail/surrcmd/vudeZararad",
    "/var/mail",
};

bool loaded = false;
std::string resolved[kPathCount];

// The first call joins the prefix to every path, and later calls only look the text up. No
// separator is added: with BERTHD_ROOT=/tmp/t, kMailDir gives "/tmp/t/var/mail". The pointer
// refers to the stored string, so it must not be kept across pathsReset, after which the next call
// assigns the strings again.
const char *path(PathId id) {
  if (!loaded) {
    const char *root = getenv("BERTHD_ROOT");
    std::string prefix = root ? root : "";
    for (int i = 0; i < kPathCount; i++) resolved[i] = prefix + kFixed[i];
    loaded = true;
  }
  return resolved[id].c_str();
}

}  // namespace

const char *pathConfig() { return path(kConfig); }
const char *pathPidFile() { return path(kPidFile); }
const char *pathAliases() { return path(kAliases); }
const char *pathDataSpool() { return path(kDataSpool); }
const char *pathControlSpool() { return path(kControlSpool); }
const char *pathLogDir() { return path(kLogDir); }
const char *pathUndeliverable() { return path(kUndeliverable); }
const char *pathOsm() { return path(kOsm); }
const char *pathAgent() { return path(kAgent); }
const char *pathMailDir() { return path(kMailDir); }
void pathsReset() { loaded = false; }
