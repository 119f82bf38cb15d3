// Owners for ICU handles and the malloc'd UTF-16 buffers the Unicode helpers pass around.
#pragma once

#include <unicode/ucol.h>

#include <cstdlib>
#include <memory>

struct CollatorCloser {
  void operator()(UCollator *collator) const { ucol_close(collator); }
};
using UniqueCollator = std::unique_ptr<UCollator, CollatorCloser>;

// The UTF-16 upper-casing reallocates its buffer with realloc, so these buffers come from malloc.
struct MallocFreer {
  void operator()(void *p) const { std::free(p); }
};
using UniqueUTF16 = std::unique_ptr<char16_t, MallocFreer>;
