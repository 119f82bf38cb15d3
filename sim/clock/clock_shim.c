/* libzmxsim-clock.so: the appliance's wall clock for `zmxsim run --clock`.
 *
 * The launcher preloads this library into COMMAND with ZMXSIM_CLOCK_OFFSET_NS, the distance from the
 * host's wall clock to the one the run asked for. The wall clocks (clock_gettime of the real-time
 * clocks, gettimeofday, time, timespec_get) read that much later or earlier and go on ticking; the
 * monotonic clocks and the host's own clock are untouched. A time namespace cannot do this (it moves
 * only the monotonic and boot clocks), and a system-call filter never sees these calls, which the
 * kernel's vDSO answers in the process itself. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#define NS_PER_SEC 1000000000LL

static int64_t offset_ns;
static int (*real_clock_gettime)(clockid_t, struct timespec *);

__attribute__((constructor)) static void zmxsim_clock_init(void) {
  const char *text = getenv("ZMXSIM_CLOCK_OFFSET_NS");
  if (text != NULL) offset_ns = strtoll(text, NULL, 10);
  real_clock_gettime = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
}

static int is_wall_clock(clockid_t id) {
  return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI || id == CLOCK_REALTIME_ALARM;
}

int clock_gettime(clockid_t id, struct timespec *ts) {
  if (real_clock_gettime == NULL) zmxsim_clock_init();
  int rc = real_clock_gettime(id, ts);
  if (rc != 0 || !is_wall_clock(id)) return rc;
  int64_t ns = (int64_t)ts->tv_sec * NS_PER_SEC + ts->tv_nsec + offset_ns;
  ts->tv_sec = (time_t)(ns / NS_PER_SEC);
  ts->tv_nsec = (long)(ns % NS_PER_SEC);
  if (ts->tv_nsec < 0) {
    ts->tv_nsec += NS_PER_SEC;
    ts->tv_sec -= 1;
  }
  return 0;
}

int gettimeofday(struct timeval *restrict tv, void *restrict tz) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  if (tz != NULL) {
    struct timezone *zone = tz;
    zone->tz_minuteswest = 0;
    zone->tz_dsttime = 0;
  }
  return 0;
}

time_t time(time_t *out) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
  if (out != NULL) *out = ts.tv_sec;
  return ts.tv_sec;
}

int timespec_get(struct timespec *ts, int base) {
  return base == TIME_UTC && clock_gettime(CLOCK_REALTIME, ts) == 0 ? base : 0;
}
