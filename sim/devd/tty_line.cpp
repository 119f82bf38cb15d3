/*
 * Turns a termios into the one-line summary that the port's records show, and sets the port's
 * starting line settings. TtyLineSettings reads data bits, parity, stop bits and the flow, modem
 * and receiver flags from c_cflag, and takes the output speed through Baud. TtyInitialSettings
 * starts from raw mode and then sets speed, framing and local modes on top of it.
 */
#include "tty_line.h"

#include <cstdio>

namespace zmxsim {
namespace {

// Maps a speed_t code to its rate by a linear search of the table; any code not listed gives -1,
// which the summary then prints as "-1".
long Baud(speed_t speed) {
  struct Known {
    speed_t code;
    long baud;
  };
  static constexpr Known kSpeeds[] = {{B0, 0},         {B50, 50},         {B75, 75},         {B110, 110},
                                      {B134, 134},     {B150, 150},       {B200, 200},       {B300, 300},
                                      {B600, 600},     {B1200, 1200},     {B1800, 1800},     {B2400, 2400},
                                      {B4800, 4800},   {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
                                      {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}};
  for (const Known &k : kSpeeds) {
    if (k.code == speed) return k.baud;
  }
  return -1;
}

}  // namespace

std::string TtyLineSettings(const struct termios &tio) {
  // Any CSIZE value other than CS6, CS7 or CS8, CS5 included, falls to the default of 5.
  int bits = 5;
  switch (tio.c_cflag & CSIZE) {
    case CS6: bits = 6; break;
    case CS7: bits = 7; break;
    case CS8: bits = 8; break;
    default: break;
  }
  // PARODD counts only when PARENB is set: PARENB|PARODD gives 'O', PARENB alone 'E', no PARENB
  // 'N'.
  char parity = !(tio.c_cflag & PARENB) ? 'N' : (tio.c_cflag & PARODD) ? 'O' : 'E';
  char text[128];
  std::snprintf(text, sizeof text, "%ld %d%c%d %scrtscts %sclocal %scread lflag=%x", Baud(cfgetospeed(&tio)), bits,
                parity, (tio.c_cflag & CSTOPB) ? 2 : 1, (tio.c_cflag & CRTSCTS) ? "" : "-",
                (tio.c_cflag & CLOCAL) ? "" : "-", (tio.c_cflag & CREAD) ? "" : "-", static_cast<unsigned>(tio.c_lflag));
  return text;
}

void TtyInitialSettings(struct termios *tio) {
  cfmakeraw(tio);
  cfsetispeed(tio, B115200);
  cfsetospeed(tio, B115200);
  // Clearing CLOCAL makes the modem lines count; with CS7, PARENB and CSTOPB the summary starts
  // "115200 7E2 crtscts -clocal".
  tio->c_cflag = (tio->c_cflag & ~(CSIZE | CLOCAL)) | CS7 | PARENB | CSTOPB | CRTSCTS | HUPCL;
  // Replaces the local modes wholesale, turning canonical input and signals back on after
  // cfmakeraw cleared them.
  tio->c_lflag = ICANON | ISIG | IEXTEN;
}

}  // namespace zmxsim
