/*
 * Formats a message into a bounded buffer and sends it to syslog, optionally followed by the last
 * recorded error's code, file and line, and prefixed by a caller name and line unless the shape is
 * plain.
 */
#include "corelib/log.h"

#include <cstdarg>
#include <cstdio>

#include "corelib/error.h"

void KLIBCErrorTail(char *buf, unsigned long cb) {
  if (buf == nullptr || cb == 0) return;
  const char *file = KLIBCErrorGetFile();
  std::snprintf(buf, cb, "[0x%04X %s:%d]", static_cast<unsigned>(KLIBCErrGet()), file ? file : "(null)",
                KLIBCErrorGetLine());
}

void KLIBCLogLine(int priority, KLIBCLogShape shape, const char *who, int line, bool withLastError, const char *fmt,
                  ...) {
  char text[2048];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);

  // Stays empty when the error is not wanted, so nothing is appended.
  char tail[320] = "";
  if (withLastError) {
    tail[0] = ' ';
    KLIBCErrorTail(tail + 1, sizeof tail - 1);
  }
  if (shape == KLIBCLogShape::kPlain) {
    syslog(priority, "%s%s", text, tail);
    return;
  }
  const char *shapeFormat = shape == KLIBCLogShape::kUnitLine ? "%s:%d %s%s" : "%s(%d)%s%s";
  syslog(priority, shapeFormat, who, line, text, tail);
}
