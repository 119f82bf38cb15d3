// Commands to the power controller: a byte on the second serial port on models that have the serial
// controller, else the BIOS device's hardware-control request.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "corelib/external.h"
#include "corelib/facts.h"
#include "corelib/log.h"
#include "corelib/raii.h"

namespace {

// The serial controller's one-byte commands.
constexpr char kUartScheduleOn = 's';
constexpr char kUartScheduleOff = 'r';

bool HasSerialController() {
  static KLIBIFactCache cache;
  return cache.Get([] { return KLIBCConfDefaultIsYes(SZK_SUPPORT_UART2); }) != 0;
}

// 9600 baud, 8 data bits, no parity, one stop bit, no hardware flow control, receiver on, modem lines
// ignored, no local modes; input and output modes stay as the port had them.
void SetControllerLine(int fd) {
  struct termios tio {};
  if (tcgetattr(fd, &tio) != 0) std::memset(&tio, 0, sizeof tio);
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_lflag = 0;
  tcsetattr(fd, TCSANOW, &tio);
}

int SendToSerialController(int code, int length) {
  if (length < 0) return 0;
  char command;
  if (code == ZARN_HW_CONTROL_SCHEDULE_ON) {
    command = kUartScheduleOn;
  } else if (code == ZARN_HW_CONTROL_SCHEDULE_OFF) {
    command = kUartScheduleOff;
  } else {
    return -1;  // the serial controller knows no other command
  }
  // A port that does not ignore the modem lines yet would make a blocking open wait for carrier, which
  // the controller never raises: open without waiting, ignore the modem lines, then let the write block.
  UniqueFd port(open(SZF_POWER_UART, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!port) {
    int err = errno;
    ZLOG_PLAIN(LOG_ERR, "open uart2 error, error=(%d)%s", err, std::strerror(err));
    return -1;
  }
  SetControllerLine(port.get());
  int flags = fcntl(port.get(), F_GETFL);
  if (flags < 0 || fcntl(port.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int err = errno;
    ZLOG_PLAIN(LOG_ERR, "open uart2 error, error=(%d)%s", err, std::strerror(err));
    return -1;
  }
  ssize_t written;
  do {
    written = write(port.get(), &command, 1);
  } while (written < 0 && errno == EINTR);
  if (written <= 0) {
    int err = errno;
    ZLOG_PLAIN(LOG_ERR, "write to uart2 error, error=(%d)%s", err, std::strerror(err));
    return -1;
  }
  return 0;
}

int SendToBios(int code, int length, const void *data) {
  if (length < 0) return 0;
  UniqueFd bios(KLIBCBiosOpen());
  if (!bios) return -1;
  ZARN_HW_CONTROL request {};
  request.code = code;
  request.length = length;
  if (length > 0) std::memcpy(request.data, data, std::min(length, ZARN_HW_CONTROL_DATA_MAX - 1));
  return ioctl(bios.get(), ZARN_BIOS_IOCTL_HW_CONTROL, &request);
}

}  // namespace

int KLIBHWControlSend(int code, int length, const void *data) {
  if (length != 0 && data == nullptr) return -1;
  return HasSerialController() ? SendToSerialController(code, length) : SendToBios(code, length, data);
}
