// tools/berthctl/main.cpp — berthctl, the operator's command: the queue,
// the actions on its messages, and the configuration check.
//
// Reads the configuration first, as the daemon does, so that its log lines
// go where the daemon's go and pass the same mask.
#include <cstdio>
#include <cstring>

#include "config/check.h"
#include "tools/berthctl/commands.h"

namespace {

struct Subcommand {
  const char *name;
  int (*run)(const char *program, int argc, char **argv);
  const char *usage;
};

const Subcommand kSubcommands[] = {
    {"queue", commandQueue, "queue [--json]   list the queue"},
    {"show", commandShow, "show ID          envelope and message text"},
    {"flush", commandFlush, "flush [ID]       deliver now"},
    {"hold", commandHold, "hold ID          keep a message from delivery"},
    {"release", commandRelease, "release ID       give a held message back to the queue"},
    {"delete", commandDelete, "delete ID        remove a message"},
    {"config", commandConfig,
     "config [FILE]    check the configuration, or a draft FILE"},
};

int usage(FILE *out, int status) {
  fprintf(out, "usage:\n");
  for (const Subcommand &s : kSubcommands) fprintf(out, "  berthctl %s\n", s.usage);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage(stderr, 2);
  if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)
    return usage(stdout, 0);
  for (const Subcommand &s : kSubcommands) {
    if (strcmp(argv[1], s.name) != 0) continue;
    // The settings, read through the check, which logs no unknown key
    // (`berthctl config` tells them); the check reads the file itself.
    if (s.run != commandConfig) (void)checkConfig();
    return s.run("berthctl", argc - 1, argv + 1);
  }
  fprintf(stderr, "berthctl: unknown subcommand: %s\n", argv[1]);
  return usage(stderr, 2);
}
