// runtime/host.cpp — storage of the host's names.
#include "runtime/host.h"

#include "containers/text.h"

char *nodeName = nullptr;
char fullNodeName[256];

void setNodeNames(char *node, const char *domain) {
  nodeName = node;
  formatBounded(fullNodeName, sizeof fullNodeName, "%s%s", node, domain);
}
