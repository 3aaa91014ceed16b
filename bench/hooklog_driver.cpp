// Times the hook log reader on two logs in one process: each round reads
// both, alternating, and the medians are compared. Built by bench/hooklog.sh.
// Usage: hooklog_driver SMALL_LOG BIG_LOG [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "install/hookdiagnostics/hooklog.h"

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Microseconds of one read; exits on failure.
double TimeRead(const std::string& path, int64_t* total) {
  zv::hookdiagnostics::HookLogOptions o;
  o.LogPath = path;
  auto start = std::chrono::steady_clock::now();
  auto r = zv::hookdiagnostics::Read(zv::ctx::Context::Background(), o);
  auto end = std::chrono::steady_clock::now();
  if (!r.ok() || !r->Exists) {
    std::fprintf(stderr, "hooklog: read %s failed: %s\n", path.c_str(),
                 r.ok() ? "missing" : r.error().Message().c_str());
    std::exit(1);
  }
  *total = r->Summary.Total;
  return std::chrono::duration<double, std::micro>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: hooklog_driver SMALL_LOG BIG_LOG [ROUNDS]\n");
    return 2;
  }
  int rounds = argc > 3 ? std::atoi(argv[3]) : 200;
  std::vector<double> small, big;
  int64_t small_total = 0, big_total = 0;
  for (int i = 0; i < std::min(rounds, 5); i++) {  // warm-up
    TimeRead(argv[1], &small_total);
    TimeRead(argv[2], &big_total);
  }
  for (int i = 0; i < rounds; i++) {
    small.push_back(TimeRead(argv[1], &small_total));
    big.push_back(TimeRead(argv[2], &big_total));
  }
  double s = Median(small), b = Median(big);
  std::printf("small log: median %.1f us per read (%lld entries in the tail)\n", s,
              static_cast<long long>(small_total));
  std::printf("big log:   median %.1f us per read (%lld entries in the tail)\n", b,
              static_cast<long long>(big_total));
  std::printf("ratio big/small: %.2f (target <= 2.00)\n", b / s);
  // A smoke run (bench/smoke.sh) only shows that the reads work.
  const char* smoke = std::getenv("ZV_BENCH_SMOKE");
  if (smoke != nullptr && std::string(smoke) == "1") return 0;
  return b / s <= 2.0 ? 0 : 1;
}
