// The library logs every refused input to the system log; at fuzzing speed that would flood the
// machine's journal. These definitions take the place of the C library's for the fuzz targets only.
#include <syslog.h>

#include <cstdarg>

extern "C" {
void syslog(int, const char *, ...) {}
void vsyslog(int, const char *, va_list) {}
void openlog(const char *, int, int) {}
void closelog() {}
}
