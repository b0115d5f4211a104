// agent/vudeZararad.cpp — the delivery agent's entry point:
// vudeZararad -C <control file>.
//
// Owns the command line only; the configuration is read first, so that the
// agent logs as the daemon does. Every failure to start is temporary (exit
// 75), so that the daemon keeps the message's files and tries again.
#include "agent/deliver.h"
#include "agent/report.h"
#include "config/config.h"

#include <sysexits.h>
#include <unistd.h>

int main(int argc, char **argv) {
  readConfig();
  const char *controlPath = nullptr;
  int option;
  bool bad = false;
  while ((option = getopt(argc, argv, "C:")) != -1) {
    if (option == 'C') {
      controlPath = optarg;
    } else {
      bad = true;  // getopt has named the option on standard error
    }
  }
  if (bad || controlPath == nullptr || optind != argc) {
    reportError("usage: vudeZararad -C control-file");
    return EX_TEMPFAIL;
  }
  // Only root can write each mailbox as its account; an ordinary user
  // (a local root for development) writes every mailbox as itself.
  return agentDeliver(controlPath,
                      geteuid() == 0 ? ResolveMode::kAccounts : ResolveMode::kSelf);
}
