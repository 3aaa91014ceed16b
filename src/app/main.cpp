// Process entry of zv.
#include <cstdio>
#include <cstring>

#include "app/buildinfo.h"

int main(int argc, char** argv) {
  const char* v = zv::app::LinkedVersion();
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0)) {
    std::printf("zv %s\n", *v ? v : "dev");
    return 0;
  }
  std::printf("Zolvane CLI\n");
  return 0;
}
