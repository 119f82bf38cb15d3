#include <cstdio>
#include <cstring>

// Replaced by the command line of the updater as it lands.
int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "-h") == 0) {
    std::printf("Usage: updater [-h]\n");
    return 0;
  }
  return 255;
}
