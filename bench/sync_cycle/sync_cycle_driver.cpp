// The zv side and the reference side of bench/sync_cycle.sh, in one run
// against one stand-in vault served over loopback HTTP: a home synced with
// `secrets` items runs sync cycles that find nothing changed, and curl makes
// the same GET requests to the same stand-in, one curl process per cycle
// over one connection.
//
//   zv_sync_cycle_bench <secrets> <rounds> [curl]
//
// Prints the secrets, the requests of one cycle, the best time of a cycle
// and of the curl run (seconds) and their ratio. The two sides take turns,
// so a passing load on a shared machine blurs them alike.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "secrets/secretsync/engine.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

extern char** environ;

namespace zv {
namespace {

const ctx::Context kBG = ctx::Context::Background();

using zvbench::Fail;
using zvbench::SecondsSince;

Error cycle(secretsync::Engine& e) {
  secretsync::Report r;
  return e.SyncOnce(kBG, secretsync::SyncOptions{}, r);
}

// One curl process fetching every URL of the config file.
double runCurl(const std::string& curl, const std::string& config) {
  std::vector<std::string> args = {curl, "-s", "-K", config};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, curl.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    Fail("cannot start " + curl);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail("curl failed");
  }
  return SecondsSince(t0);
}

int run(int secrets, int rounds, const std::string& curl) {
  testing::ScopedHome home;
  testing::SeededVault v(home.zolvane_home());
  v.SeedItems(secrets);
  std::unique_ptr<secretsync::Engine> e = zvbench::Must(v.Open(kBG), "open");
  // The first cycle syncs the home; the second settles what the first left
  // (the checkpoint it posted).
  for (int i = 0; i < 2; ++i) {
    zvbench::Check(cycle(*e), "sync");
  }

  // The requests of one cycle with nothing changed.
  const size_t before = v.vault->requests().size();
  zvbench::Check(cycle(*e), "cycle");
  const std::vector<testing::StandinRequest> all = v.vault->requests();
  std::vector<testing::StandinRequest> one(all.begin() + static_cast<long>(before), all.end());
  size_t gets = 0;
  const std::string config = home.zolvane_home() + "/curl.cfg";
  {
    std::ofstream cfg(config);
    for (const testing::StandinRequest& r : one) {
      if (r.method != "GET") continue;
      ++gets;
      cfg << "url = \"" << v.vault->url() << r.path << (r.query.empty() ? "" : "?") << r.query
          << "\"\noutput = \"/dev/null\"\n";
    }
  }

  double bestZv = 1e9, bestCurl = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    zvbench::Check(cycle(*e), "cycle");
    bestZv = std::min(bestZv, SecondsSince(t0));
    if (!curl.empty()) bestCurl = std::min(bestCurl, runCurl(curl, config));
  }
  zvbench::Check(e->Close(), "close");

  std::printf("secrets %d\n", secrets);
  std::printf("requests_per_cycle %zu (GET %zu)\n", one.size(), gets);
  std::printf("zv_cycle_s %.4f\n", bestZv);
  if (!curl.empty()) {
    std::printf("curl_s %.4f\n", bestCurl);
    std::printf("ratio %.2f (zv no-change cycle / curl making the same GETs; goal <= 2)\n",
                bestZv / bestCurl);
  }
  return 0;
}

}  // namespace
}  // namespace zv

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: zv_sync_cycle_bench <secrets> <rounds> [curl]\n";
    return 2;
  }
  return zv::run(std::atoi(argv[1]), std::atoi(argv[2]), argc > 3 ? argv[3] : "");
}
