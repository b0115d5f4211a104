// tools/berthq/berthq.cpp — berthq, the queue listing under its own name:
// the same as `berthctl queue`.
#include "tools/berthctl/commands.h"

int main(int argc, char **argv) {
  char name[] = "berthq";
  argv[0] = name;  // its usage line names berthq, not the path it ran from
  return commandQueue("berthq", argc, argv);
}
