// zmxsim: creates and runs simulated appliances. Other subcommands NAME run the sibling program zmxsim-NAME.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "subcommands.h"
#include "util.h"

int main(int argc, char **argv) {
  using namespace zmxsim;
  // With no subcommand, the program prints only an error and exits with the usage code.
  if (argc < 2) {
    Error("missing subcommand (see zmxsim --help)");
    return kExitUsage;
  }
  // Help is recognized only as the first argument. It goes to stdout and exits 0, unlike the usage
  // errors, which exit with kExitUsage.
  if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
    fprintf(stdout,
            "usage: zmxsim create DIR --model x86|emmc|flash [options]\n"
            "       zmxsim run DIR [--keep-tmp] [--fast-time] [--bind HOSTPATH]... [--cwd PATH] [--clock UTC_TIME]\n"
            "                      [--count-actions | --cut-at N] [--fail-at N[:ERRNO[:K|:short]]]\n"
            "                      [--count-calls KIND[,KIND...] | --fail-call KIND[,KIND...]:N[:ERRNO[:K]]]\n"
            "                      [--cache-disks [--settle-actions]]\n"
            "                      -- COMMAND [ARG...]\n"
            "       zmxsim boot-check DIR --reference REFDIR --patch PATCH [--patch-before COPY] [--no-staging] [--replay]\n"
            "       zmxsim cut-states RUNDIR --reference REFDIR --patch PATCH --mode kill|cache [--subsets K] [--seed S]\n"
            "                         [--only ID --out STATEDIR]\n"
            "       zmxsim try PATCH [--model x86|emmc|flash]... [--timeout SECONDS] [--keep] [-- CREATE_OPTION...]\n"
            "       zmxsim fixture list | make NAME --model M --out DIR [--patch PATCH] [--seed N] [--updater FILE]\n"
            "       zmxsim check-patch PATCH [--flash-size SIZE] [--erase-size SIZE] [--flash-part NAME=SIZE[@START]]...\n"
            "       zmxsim NAME [ARG...]   (runs zmxsim-NAME beside this program, e.g. mkpatch)\n"
            "create options:\n"
            "  --install-env               no /initrd: the installation environment (default: installed system)\n"
            "  --raid                      system partition on /dev/md0 (supportraid=yes)\n"
            "  --ali-zmx                   system partition sda5, next partition sda7 (ali_zmx=yes)\n"
            "  --dual-head                 support_dual_head=yes\n"
            "  --set KEY=VALUE             key of /etc.defaults/zarninfo.conf and /etc/zarninfo.conf;  --unset KEY\n"
            "  --version KEY=VALUE         key of /etc.defaults/VERSION;  --version-unset KEY;  --build N  --unique TEXT\n"
            "  --disk-version KEY=VALUE    key of VERSION on the disk's system partition;  --disk-version-unset KEY\n"
            "  --disk-set KEY=VALUE        key of the disk's /etc.defaults/zarninfo.conf;  --disk-unset KEY;  --disk-empty\n"
            "  --sys-sectors N             system partition size (default 262144)\n"
            "  --next-start SECTOR         start of the partition after the system partition\n"
            "  --volume SIZE               internal volume (repeat for /volume2...; default one of 64M)\n"
            "  --no-volume                 no internal volume\n"
            "  --usb SIZE                  USB volume /volumeUSBn/usbshare (repeat)\n"
            "  --kernel NAME=VALUE         file /proc/sys/kernel/NAME (\\n for a line break);  --no-kernel NAME\n"
            "  --boot-image NAME=HOSTFILE  file on the boot partition (empty HOSTFILE: leave it out)\n"
            "  --flash-size SIZE           flash of the flash and emmc models (default 16M)\n"
            "  --erase-size SIZE           its erase block (default 128K)\n"
            "  --flash-part NAME=SIZE[@START]  size (and address) of a flash partition\n"
            "  --flash-image NAME=HOSTFILE initial content of a flash partition;  --lock-at-boot\n"
            "  --bios-clock HH:MM:SS       the BIOS device's clock (default: the host's UTC time)\n"
            "  --syscall405 ok|kernel|ERRNO  answer of system call 405 (default: the kernel's)\n"
            "run options:\n"
            "  --clock YYYY-MM-DDTHH:MM:SS the appliance's wall clock (UTC) when COMMAND starts; TZ in the\n"
            "                              environment or the appliance's /etc/localtime choose its zone\n");
    return 0;
  }
  // Each built-in handler receives the arguments after the subcommand, so argv + 2 is its first
  // option and argc - 2 is their count.
  std::string cmd = argv[1];
  if (cmd == "create") return CmdCreate(argc - 2, argv + 2);
  if (cmd == "run") return CmdRun(argc - 2, argv + 2);
  if (cmd == "check-patch") return CmdCheckPatch(argc - 2, argv + 2);
  if (cmd == "try") return CmdTry(argc - 2, argv + 2);
  if (cmd == "boot-check") return CmdBootCheck(argc - 2, argv + 2);
  if (cmd == "cut-states") return CmdCutStates(argc - 2, argv + 2);
  if (cmd == "fixture") return CmdFixture(argc - 2, argv + 2);
  // Empty names, names that start with '-' (such as an unknown option) and names with a '/' are
  // refused before any lookup, so the sibling name can only be a single file beside this program.
  if (cmd.empty() || cmd[0] == '-' || cmd.find('/') != std::string::npos) {
    Error("unknown subcommand '%s'", cmd.c_str());
    return kExitUsage;
  }
  // The sibling must exist and be executable. Otherwise the subcommand counts as unknown, and the
  // message names the path that was tried.
  std::string path = SelfDir() + "/zmxsim-" + cmd;
  if (access(path.c_str(), X_OK) != 0) {
    Error("unknown subcommand '%s' (no %s)", cmd.c_str(), path.c_str());
    return kExitUsage;
  }
  // The sibling's argv[0] is its own name, and the remaining arguments follow unchanged. execv
  // needs the array to end with a null pointer.
  std::vector<char *> args;
  std::string name = "zmxsim-" + cmd;
  args.push_back(name.data());
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  // On success execv replaces this process, and the environment carries over. Control reaches the
  // next line only if the exec failed.
  execv(path.c_str(), args.data());
  Error("cannot run %s: %s", path.c_str(), strerror(errno));
  return kExitUsage;
}
