// /sbin/reboot, /sbin/halt and /sbin/poweroff: one program that acts by the name it was started
// under. In the simulator "acting" means recording the request in records/power.log, so tests can
// tell which of the three was asked for and with what arguments; the appliance keeps running.
#include "standin.h"

int main(int argc, char **argv) {
  standin::Begin("power", argc, argv);
  return 0;
}
