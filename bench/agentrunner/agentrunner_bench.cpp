// Drives the OMP agent runner over a stand-in program and reads its events
// to the end, as the run command would: `zv_agentrunner_bench <program>`
// prints the number of events and bytes delivered and exits with the
// run's exit code.
#include <cstdio>

#include "adapters/omp/runner.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zv_agentrunner_bench <program>\n");
    return 2;
  }
  zv::omp::Adapter runner(argv[1], {"go"});
  auto run = runner.Stream(zv::ctx::Context::Background(), {"prompt", {}, {}});
  if (!run.ok()) {
    std::fprintf(stderr, "%s\n", run.error().Message().c_str());
    return 2;
  }
  size_t events = 0, bytes = 0;
  int code = -1;
  while (auto e = run->Receive()) {
    ++events;
    bytes += e->Data.size();
    if (e->Kind == "done") code = e->ExitCode;
    if (e->Kind == "error") std::fprintf(stderr, "error: %s\n", e->Data.c_str());
  }
  std::printf("%zu events, %zu bytes\n", events, bytes);
  return code;
}
