// The partition tool's line parser, apart from the tool, so fuzzing and tests can feed it lines.
#pragma once

#include <cstdint>

// Parses one line of "sfdisk -l -uS -N<n>": device, start, size (sectors), type (hex), each field
// followed by a blank. Returns the size with *start and *type filled, or -1 (nothing filled).
int64_t KLIBIDiskPartitionParseLine(const char *line, uint64_t *start, int *type);
