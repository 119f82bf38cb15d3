// The replaced reboot's power cycle: let envmond finish, then ask the hardware to switch the machine on
// again a minute or two after it goes off.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "corelib/external.h"
#include "corelib/facts.h"
#include "corelib/log.h"
#include "corelib/proc.h"
#include "corelib/raii.h"
#include "reboot_internal.h"
#include "run_modes.h"
#include "updater.h"

static constexpr const char kLogUnit[] = "updater_reboot";

namespace {

constexpr int kEnvmondWaits = 5;
constexpr int kEnvmondWaitMs = 1000;
constexpr int kAfterKillMs = 3000;

void Pause(int ms) {
  struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// A process that can be waited for and killed without the risk that its id was reused meanwhile: a
// pidfd where the kernel has them, else the id itself.
class WatchedProcess {
 public:
  explicit WatchedProcess(pid_t pid) : pid_(pid) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
      pidfd_.reset(fd);
    } else if (errno == ESRCH) {
      gone_ = true;
    }
  }

  bool Alive() const { return !gone_ && (pidfd_ ? !Ended(0) : KLIBCProcAlive(pid_) == 1); }

  // Waits up to ms for the end (with a pidfd; else simply sleeps).
  void Wait(int ms) const {
    if (gone_) return;
    if (pidfd_) {
      Ended(ms);
    } else {
      Pause(ms);
    }
  }

  void Kill() const {
    if (gone_) return;
    if (pidfd_) {
      syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    } else {
      kill(pid_, SIGKILL);
    }
  }

 private:
  // True once the process has ended, waiting up to ms for it.
  bool Ended(int ms) const {
    struct pollfd p{pidfd_.get(), POLLIN, 0};
    int rc;
    while ((rc = poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    return rc > 0;
  }

  pid_t pid_;
  UniqueFd pidfd_;
  bool gone_ = false;
};

void WaitForEnvmond() {
  pid_t pid = KLIBCProcPidFileGet(SZF_ENVMOND_PID_FILE);
  if (pid <= 0) return;
  WatchedProcess envmond(pid);
  for (int counter = kEnvmondWaits; counter > 0;) {
    if (!envmond.Alive()) return;
    ZLOG(LOG_ERR, "Waiting for envmond terminatation --- %d", counter);
    --counter;
    envmond.Wait(kEnvmondWaitMs);
  }
  ZLOG(LOG_ERR, "Send SIGKILL to Envmond");
  envmond.Kill();
  // The whole pause, even when envmond is gone at once: what it drove (fans, the power controller) is
  // left to settle before the power-off.
  Pause(kAfterKillMs);
}

// The installation environment's next power-on from the hardware clock. -1 when it cannot be read.
int NextPowerOnFromHardwareClock(AUTO_POWERON_ENTRY *entry) {
  UniqueFd bios(KLIBCBiosOpen());
  if (!bios) {
    ZLOG(LOG_ERR, "Failed to get device.");
    return -1;
  }
  ZARN_BIOS_CLOCK clock{};
  if (ioctl(bios.get(), ZARN_BIOS_IOCTL_GET_CLOCK, &clock) != 0) {
    ZLOG(LOG_ERR, "Failed to get current time.");
    return -1;
  }
  *entry = UPDTNextPowerOnEntry(clock.hours, clock.minutes, clock.seconds, UPDT_POWER_ON_LEAD_HW_CLOCK);
  return 0;
}

}  // namespace

AUTO_POWERON_ENTRY UPDTNextPowerOnEntry(int hour, int minute, int second, int leadMinutes) {
  minute += leadMinutes;
  if (second > 29) ++minute;
  if (minute > 59) {
    minute -= 60;
    if (++hour > 23) hour -= 24;
  }
  return {static_cast<std::uint8_t>(minute), static_cast<std::uint8_t>(hour), AUTO_POWERON_EVERY_DAY};
}

AUTO_POWERON_ENTRY UPDTNextPowerOnFromSystemClock(std::time_t now) {
  struct tm local {};
  localtime_r(&now, &local);
  return UPDTNextPowerOnEntry(local.tm_hour, local.tm_min, local.tm_sec, UPDT_POWER_ON_LEAD_SYSTEM_CLOCK);
}

int UPDTSetNextPowerOn() {
  WaitForEnvmond();
  AUTO_POWERON_SCHEDULE schedule{};
  schedule.count = 1;
  schedule.enabled = 1;
  if (access(SZF_INITRD, F_OK) == 0) {
    schedule.entries[0] = UPDTNextPowerOnFromSystemClock(std::time(nullptr));
  } else if (NextPowerOnFromHardwareClock(&schedule.entries[0]) != 0) {
    return -1;
  }
  if (KLIBAutoPowerOnHWSet(&schedule) != 0) {
    ZLOG(LOG_ERR, "Failed to set next power-on. please do it manually.");
    return -1;
  }
  return 0;
}
