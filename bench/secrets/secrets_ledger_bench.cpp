// The driver of bench/secrets-ledger.sh: one secrets ledger write (the
// store opened under its lease, the chain checked, the row written and
// chained, the head recorded beside the seal key, as every release or
// refusal writes it) into a ledger of 10 rows and into one of `rows` rows,
// the two taking turns round by round so a passing load blurs them alike.
//
//   zv_secrets_ledger_bench <dir> <rows> <rounds>
//
// Each home under dir is filled in one statement, as a ledger from before
// the chain, so a long ledger takes seconds to make rather than a command
// per row; its first writes fold it whole and leave the sealed checkpoint
// the timed writes start from. Prints the median of each side, their ratio
// (goal: at most 1.5) and the time of one full verification of the long
// ledger; exits 1 over the goal (not in smoke mode).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "secrets/secrets/audit.h"
#include "state/operationalstore/store.h"

namespace zv {
namespace {

const ctx::Context kBG = ctx::Context::Background();
using zvbench::Check;
using zvbench::Fail;
using zvbench::SecondsSince;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

secrets::AuditRecord Row(int i) {
  secrets::AuditRecord r;
  r.Ref = "BENCH_REF";
  r.Project = "default";
  r.Fingerprint = "sha256:" + std::string(64, 'a');
  r.Purpose = fmt::format("bench {}", i);
  r.Decision = "allow";
  r.Source = "adapter";
  return r;
}

// A home whose ledger holds `rows` rows, its checkpoint in place.
secrets::HomeAuditSink Home(const std::string& home, int64_t rows) {
  auto opened = operationalstore::Open(kBG, home, std::chrono::seconds(2));
  if (!opened.service) Fail("open the store of " + home + ": " + opened.err.Message());
  Check(opened.service->Mutate(kBG,
                               [&](const ctx::Context&, operationalstore::DBTX& tx) -> Error {
                                 return tx.Exec(fmt::format(
                                                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                                    "WHERE i < {}) INSERT INTO secrets_audit (id, created_at_ms, ref, "
                                                    "project, agent_fingerprint, purpose, decision, source) SELECT "
                                                    "printf('seed%09d', i), 1700000000000 + i, 'BENCH_REF', 'default', "
                                                    "'', 'seed', 'allow', 'cli' FROM n",
                                                    rows))
                                     .error();
                               }),
        "fill the ledger");
  Check(opened.service->Close(kBG), "close the store");
  secrets::HomeAuditSink sink = zvbench::Must(secrets::HomeAuditSink::New(home), "ledger");
  // The first write makes the seal key, the second folds the rows and
  // leaves the checkpoint.
  for (int i = 0; i < 2; ++i) Check(sink.Record(kBG, Row(-1 - i)), "warm-up write");
  return sink;
}

int Run(const std::string& dir, int64_t rows, int rounds) {
  const int64_t kShort = 10;
  secrets::HomeAuditSink small = Home(dir + "/short", kShort - 2);
  secrets::HomeAuditSink big = Home(dir + "/long", rows - 2);
  std::vector<double> shortTimes, longTimes;
  for (int i = 0; i < rounds; ++i) {
    for (bool first_short : {i % 2 == 0, i % 2 != 0}) {
      secrets::HomeAuditSink& sink = first_short ? small : big;
      const auto t0 = std::chrono::steady_clock::now();
      Check(sink.Record(kBG, Row(i)), "timed write");
      (first_short ? shortTimes : longTimes).push_back(SecondsSince(t0));
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto page = secrets::QueryAudit(kBG, dir + "/long", 1, {}, true);
  const double full = SecondsSince(t0);
  if (!page.ok()) Fail("verify the long ledger: " + page.error().Message());
  if (!page->chain_intact) Fail("the long ledger's chain is broken: " + page->chain_problem);
  const double a = Median(shortTimes) * 1e3, b = Median(longTimes) * 1e3;
  const double ratio = a > 0 ? b / a : 0;
  std::printf("ledger write at %lld rows: median %.2f ms (%d rounds)\n", static_cast<long long>(kShort + rounds), a,
              rounds);
  std::printf("ledger write at %lld rows: median %.2f ms\n", static_cast<long long>(page->chain_rows), b);
  std::printf("time ratio %.3fx (goal <= 1.5x)\n", ratio);
  std::printf("full verification of %lld rows (secrets audit --verify): %.1f ms\n",
              static_cast<long long>(page->chain_rows), full * 1e3);
  const char* smoke = std::getenv("ZV_BENCH_SMOKE");
  if (smoke && std::string(smoke) == "1") return 0;
  return ratio <= 1.5 ? 0 : 1;
}

}  // namespace
}  // namespace zv

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: zv_secrets_ledger_bench <dir> <rows> <rounds>\n";
    return 2;
  }
  return zv::Run(argv[1], std::atoll(argv[2]), std::atoi(argv[3]));
}
