// Times ListAgents and ListCommands over a kits directory and a home made
// by bench/browsers.sh: prints the median milliseconds of one agents call
// plus one commands call, and the rows seen.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/browsers/browsers.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zv_browsers_bench <kits dir> <home> <runs>\n");
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[3]));
  const zv::ctx::Context bg = zv::ctx::Context::Background();
  std::vector<double> ms;
  size_t rows = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto agents = zv::browsers::ListAgents(bg, argv[1], argv[2]);
    auto commands = zv::browsers::ListCommands(bg, argv[1], argv[2]);
    auto t1 = std::chrono::steady_clock::now();
    rows = agents->size() + commands->size();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.2f %zu\n", ms[ms.size() / 2], rows);
  return 0;
}
