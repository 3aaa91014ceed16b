// The driver of bench/host-proctable.sh: one pass over the machine's
// process table with every process's I/O counters, as the top I/O ranking
// reads it, then a line with what it read (so the pass is not optimised
// away and the script can check it saw the machine).
#include <cstdio>

#include "state/hoststatus/proctable.h"

int main() {
  auto t = zv::hoststatus::ReadProcTable();
  if (!t.ok()) {
    std::fprintf(stderr, "hostproc: %s\n", t.error().Message().c_str());
    return 1;
  }
  size_t io = 0;
  for (const auto& [pid, p] : t->Procs) io += p.IOOK ? 1 : 0;
  std::printf("%zu processes, %zu with I/O counters\n", t->Procs.size(), io);
  return 0;
}
