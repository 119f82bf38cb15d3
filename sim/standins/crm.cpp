// crm, for "crm status": one line per node with its name and state ("Online", "standby", ...).
#include <cstdio>
#include <cstring>

#include "cluster.h"
#include "standin.h"

int main(int argc, char **argv) {
  standin::Begin("crm", argc, argv);
  if (argc != 2 || std::strcmp(argv[1], "status") != 0) standin::Die("crm", "only \"crm status\" is simulated");
  auto view = standin::ReadClusterView();
  std::printf("Node %s: %s\nNode %s: %s\n", view.localName.c_str(), view.localState.c_str(), view.remoteName.c_str(),
              view.remoteState.c_str());
  return 0;
}
