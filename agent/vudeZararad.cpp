// agent/vudeZararad.cpp — the delivery agent's entry point:
// vudeZararad -C <control file>.
//
// Owns the command line only. Every failure to start is temporary (exit
// 75), so that the daemon keeps the message's files and tries again.
#include "agent/deliver.h"

#include <cstdio>
#include <sysexits.h>
#include <unistd.h>

int main(int argc, char **argv) {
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
    fprintf(stderr, "usage: vudeZararad -C control-file\n");
    return EX_TEMPFAIL;
  }
  return agentDeliver(controlPath);
}
