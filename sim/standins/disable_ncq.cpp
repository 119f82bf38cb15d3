// /usr/zarn/etc/rc.d/J30DisableNCQ.sh of the installation environment: only its exit status matters
// to its callers, so it records that it ran (records/disable_ncq.log) and succeeds.
#include "standin.h"

int main(int argc, char **argv) {
  standin::Begin("disable_ncq", argc, argv);
  return 0;
}
