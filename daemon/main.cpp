// daemon/main.cpp — the daemon's entry point; start-up lives in startup.cpp.
#include "daemon/startup.h"

int main(int argc, char **argv) { return berthdMain(argc, argv); }
