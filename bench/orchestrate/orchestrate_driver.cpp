// Hashes one owned tree as the plan engine's fingerprint does, for
// bench/orchestrate.sh.
//   zv_orchestrate_bench warm RUN_DIR CWD OWNED   hash through the run directory's cache
//   zv_orchestrate_bench cold CWD OWNED           hash every file (no cache file)
// Prints the tree digest and how many files were read.
#include <cstdio>
#include <string>

#include "core/orchestrateplan/fingerprint.h"

int main(int argc, char** argv) {
  using zv::orchestrateplan::Engine;
  std::string mode = argc > 1 ? argv[1] : "";
  Engine engine;
  std::string cwd;
  std::string owned;
  if (mode == "warm" && argc == 5) {
    engine.RunDir = argv[2];
    cwd = argv[3];
    owned = argv[4];
  } else if (mode == "cold" && argc == 4) {
    cwd = argv[2];
    owned = argv[3];
  } else {
    std::fprintf(stderr, "usage: zv_orchestrate_bench warm RUN_DIR CWD OWNED | cold CWD OWNED\n");
    return 2;
  }
  auto r = zv::orchestrateplan::TreeHash(engine, cwd, owned);
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  std::printf("%s %zu files %zu hashed\n", r->Digest.c_str(), r->Files, r->Hashed);
  return 0;
}
