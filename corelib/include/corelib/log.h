// The one logging helper: every diagnostic goes to syslog through these macros.
//
// Each source file that logs defines its unit name once, before using the macros:
//   static constexpr const char kLogUnit[] = "updater";
// ZLOG          "<unit>:<line> <text>"
// ZLOG_LIBERR   "<unit>:<line> <text> [0x%04X file:line]"  (tail from the last error)
// ZLOG_LIBERR_JOINED  "<unit>:<line> <text>[0x%04X file:line]"  for the fixed lines that have no blank
// ZLOG_OP       "<function>(<line>)<text>": the text brings its own separator (": ", " " or none)
// ZLOG_OP_LIBERR  the same with the last-error tail
// ZLOG_PLAIN    "<text>" alone, for the few messages without a source prefix
#pragma once

#include <syslog.h>

enum class KLIBCLogShape { kUnitLine, kOperationLine, kPlain };

void KLIBCLogLine(int priority, KLIBCLogShape shape, const char *who, int line, bool withLastError,
                  const char *fmt, ...) __attribute__((format(printf, 6, 7)));

// Formats the "[0x%04X %s:%d]" tail of the current last error into buf (always terminated).
void KLIBCErrorTail(char *buf, unsigned long cb);

#define ZLOG(prio, fmt, ...) \
  KLIBCLogLine((prio), KLIBCLogShape::kUnitLine, kLogUnit, __LINE__, false, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ZLOG_LIBERR(prio, fmt, ...) \
  KLIBCLogLine((prio), KLIBCLogShape::kUnitLine, kLogUnit, __LINE__, true, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ZLOG_LIBERR_JOINED(prio, fmt, ...)                              \
  do {                                                                  \
    char zlogTail_[320];                                                \
    KLIBCErrorTail(zlogTail_, sizeof zlogTail_);                        \
    ZLOG((prio), fmt "%s" __VA_OPT__(, ) __VA_ARGS__, zlogTail_);       \
  } while (0)
#define ZLOG_OP(prio, fmt, ...) \
  KLIBCLogLine((prio), KLIBCLogShape::kOperationLine, __func__, __LINE__, false, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ZLOG_OP_LIBERR(prio, fmt, ...) \
  KLIBCLogLine((prio), KLIBCLogShape::kOperationLine, __func__, __LINE__, true, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ZLOG_PLAIN(prio, fmt, ...) \
  KLIBCLogLine((prio), KLIBCLogShape::kPlain, nullptr, 0, false, fmt __VA_OPT__(, ) __VA_ARGS__)
