// Unicode helpers on ICU: root-locale upper-casing and case-insensitive collation.
#pragma once

struct UCollator;

// Compares two UTF-8 strings ignoring case (both upper-cased, then collated with the root
// locale). -1, 0 or 1; -2 on failure.
int KLIBCUnicodeUTF8StrCaseCmp(const char *a, const char *b);

// The process-wide root-locale collator, opened on first use and never closed; null on failure
// (the next call tries again).
UCollator *KLIBCUnicodeOpenCollator();

// Upper-cases the zero-terminated UTF-16 src into *pbuf of cap units. When the result does not
// fit, *pbuf is reallocated (realloc) to the result's length + 1. Length in units, or -1.
int KLIBCUnicodeUTF16StrUpper(const char16_t *src, char16_t **pbuf, int cap);

// Upper-cases UTF-8 src into dst of cb bytes. Returns the length in bytes of the upper-cased
// text even when it did not fit (dst then holds an empty string), or -1.
int KLIBCUnicodeUTF8StrUpper(const char *src, char *dst, int cb);
