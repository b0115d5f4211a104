// tools/berthctl/commands.h — the subcommands of berthctl.
//
// Each takes the program's name (for its messages), and its own argument
// vector, argv[0] being the subcommand; it returns the exit status: 0 done,
// 1 failed or (config) warned, 2 a wrong argument.
#ifndef BERTHD_TOOLS_BERTHCTL_COMMANDS_H
#define BERTHD_TOOLS_BERTHCTL_COMMANDS_H

int commandQueue(const char *program, int argc, char **argv);
int commandShow(const char *program, int argc, char **argv);
int commandFlush(const char *program, int argc, char **argv);
int commandHold(const char *program, int argc, char **argv);
int commandRelease(const char *program, int argc, char **argv);
int commandDelete(const char *program, int argc, char **argv);
int commandConfig(const char *program, int argc, char **argv);

#endif
