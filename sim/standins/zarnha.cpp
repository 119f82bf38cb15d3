// zarnha, the cluster command, for the queries the update relies on: --status (one word,
// "healthy" when sound), --remote-name, --remote-drbdip and --local-name. Answers come from
// faults/zarnha (see cluster.h).
#include <cstdio>
#include <string>

#include "cluster.h"
#include "standin.h"

int main(int argc, char **argv) {
  standin::Begin("zarnha", argc, argv);
  if (argc != 2) standin::Die("zarnha", "expected one of --status, --remote-name, --remote-drbdip, --local-name");
  auto view = standin::ReadClusterView();
  std::string arg = argv[1];
  const std::string *value = arg == "--status"          ? &view.status
                             : arg == "--remote-name"   ? &view.remoteName
                             : arg == "--remote-drbdip" ? &view.remoteDrbdIp
                             : arg == "--local-name"    ? &view.localName
                                                        : nullptr;
  if (!value) standin::Die("zarnha", "unknown query " + arg);
  if (!value->empty()) std::printf("%s\n", value->c_str());
  return 0;
}
