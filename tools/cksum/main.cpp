// cksum -o 3 [file ...]: CRC-32 (as zlib computes it), length and name of each file.
#include "cksum_crc.h"

int main(int argc, char **argv) { return CksumCommand(argc, argv); }
