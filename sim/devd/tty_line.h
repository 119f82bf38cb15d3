// The line settings of the power-controller port, as its records show them.
#pragma once

#include <termios.h>

#include <string>

namespace zmxsim {

// "9600 8N1 -crtscts clocal cread lflag=0": speed, data bits, parity (N, E, O), stop bits, hardware
// flow control, modem lines ignored, receiver on, and the local modes in hex.
std::string TtyLineSettings(const struct termios &tio);

// What the port is set to before any client: far from the controller's 9600 8N1, so that a record
// shows that the client set the line itself. A pseudo-terminal always keeps 8 data bits, no parity and
// the receiver on, whatever is asked.
void TtyInitialSettings(struct termios *tio);

}  // namespace zmxsim
