// The zv side of bench/migrate.sh: writes the source tree, and runs the
// migration's reconcile (every source file hashed) or its whole apply
// (reconcile, then execute: the pre-image journal, every source hashed again,
// copied through a flushed temporary file, the checkpoint) into a fresh
// target.
// Usage: migrate_driver gen DIR FILES BYTES
//        migrate_driver reconcile SRC DST
//        migrate_driver apply SRC DST
// gen writes FILES files of pseudo-random bytes (a fixed seed) totalling
// about BYTES, 100 to a folder, their sizes spread around the mean.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "state/migrate/discover.h"
#include "state/migrate/execute.h"
#include "state/migrate/reconcile.h"

namespace {

namespace migrate = zv::migrate;

int Gen(const std::string& dir, long files, long long bytes) {
  std::mt19937_64 rng(165);
  const long long mean = bytes / files;
  std::string buf;
  for (long i = 0; i < files; ++i) {
    const std::string sub = dir + "/d" + std::to_string(i / 100);
    std::filesystem::create_directories(sub);
    const long long size = mean / 2 + static_cast<long long>(rng() % static_cast<uint64_t>(mean + 1));
    buf.resize(static_cast<size_t>(size));
    for (size_t j = 0; j + 8 <= buf.size(); j += 8) {
      const uint64_t r = rng();
      std::memcpy(buf.data() + j, &r, 8);
    }
    std::ofstream(sub + "/f" + std::to_string(i) + ".md", std::ios::binary) << buf;
  }
  return 0;
}

zv::Result<migrate::Plan> Reconcile(const std::string& src, const std::string& dst) {
  migrate::Discovery d;
  d.Host.DefaultProjectDir = dst;
  d.Candidates.push_back(migrate::ProbeCandidate("src", migrate::kKindProject, src));
  migrate::ReconcileRequest req;
  req.CandidateID = "src";
  req.TargetDir = dst;
  return migrate::ReconcilePlan(zv::ctx::Context::Background(), d, req);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 5) return Gen(argv[2], std::atol(argv[3]), std::atoll(argv[4]));
  if ((mode == "reconcile" || mode == "apply") && argc == 4) {
    auto plan = Reconcile(argv[2], argv[3]);
    if (!plan.ok()) {
      std::fprintf(stderr, "reconcile: %s\n", plan.error().Message().c_str());
      return 1;
    }
    if (plan->Summary.Install == 0) {
      std::fprintf(stderr, "reconcile: nothing to install\n");
      return 1;
    }
    if (mode == "reconcile") return 0;
    zv::Error err = migrate::Execute(zv::ctx::Context::Background(), argv[3],
                                     [](const migrate::Progress&) {}, *plan, {});
    if (err) {
      std::fprintf(stderr, "apply: %s\n", err.Message().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: migrate_driver gen DIR FILES BYTES | reconcile SRC DST | apply SRC DST\n");
  return 2;
}
