// The driver of bench/release-alerts.sh.
//
//   zv_releasealerts_bench fill <home> <rows> <now-ms>
//     makes a ledger of `rows` rows ending at now-ms, ten milliseconds
//     apart, every seventh a refusal and every thirteenth a local
//     comparison, in one statement (as a ledger from before the chain), then
//     writes twice so the chain's sealed checkpoint is in place;
//   zv_releasealerts_bench poll <home> <now-ms> [rounds]
//     release alerts watcher polls at now-ms over that ledger, as the
//     window runs them: the store opened, the chain checked from its
//     checkpoint, the released rows of the last ten seconds read 500 at a
//     time (one more to tell whether the read was cut), the notices made
//     and handed to a notifier that only counts them;
//   zv_releasealerts_bench side <home> <now-ms> <db> <sql> <rounds>
//     round by round, the order alternating, one such poll in this process
//     and one run of the sqlite3 shell over the same query; prints both
//     medians and their ratio (goal: at most 1.5), exits 1 over the goal
//     (not in smoke mode).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "bench_util.h"
#include "gui/api/releasealerts.h"
#include "secrets/secrets/audit.h"
#include "state/operationalstore/store.h"

namespace zv {
namespace {

const ctx::Context kBG = ctx::Context::Background();
using zvbench::Check;
using zvbench::Fail;

struct Counting : releasealerts::Notifier {
  int notices = 0;
  Error Close() override { return {}; }
  Error Notify(const ctx::Context&, const releasealerts::Notice&) override {
    ++notices;
    return {};
  }
};

int Fill(const std::string& home, int64_t rows, int64_t now_ms) {
  auto opened = operationalstore::Open(kBG, home, std::chrono::seconds(2));
  if (!opened.service) Fail("open the store of " + home + ": " + opened.err.Message());
  Check(opened.service->Mutate(
            kBG,
            [&](const ctx::Context&, operationalstore::DBTX& tx) -> Error {
              return tx.Exec(fmt::format(
                                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
                                 "INSERT INTO secrets_audit (id, created_at_ms, ref, project, agent_fingerprint, "
                                 "agent_label, purpose, decision, source) SELECT printf('seed%09d', i), "
                                 "{1} - ({0} - i) * 10, printf('REF_%d', i % 97), '/w/project', "
                                 "CASE WHEN i % 13 = 0 THEN '' ELSE 'sha256:' || printf('%064d', i % 5) END, "
                                 "'claude', CASE WHEN i % 13 = 0 THEN 'compare' ELSE 'deploy' END, "
                                 "CASE WHEN i % 7 = 0 THEN 'deny' ELSE 'allow' END, "
                                 "CASE WHEN i % 13 = 0 THEN 'cli' ELSE 'adapter' END FROM n",
                                 rows, now_ms))
                  .error();
            }),
        "fill the ledger");
  Check(opened.service->Close(kBG), "close the store");
  secrets::HomeAuditSink sink = zvbench::Must(secrets::HomeAuditSink::New(home), "ledger");
  // The first write makes the seal key, the second folds the rows and
  // leaves the checkpoint; both lie before the ledger's end.
  for (int i = 0; i < 2; ++i) {
    secrets::AuditRecord r;
    r.At = secrets::Time(std::chrono::milliseconds(now_ms - 3600000 - i));
    r.Ref = "WARM_UP";
    r.Project = "default";
    r.Decision = "deny";
    r.Source = "cli";
    Check(sink.Record(kBG, r), "warm-up write");
  }
  return 0;
}

int Poll(const std::string& home, int64_t now_ms, int rounds = 1) {
  Counting counting;
  std::vector<std::string> errors;
  releasealerts::Watcher w(api::LedgerReleaseReader(home), &counting,
                           [&](const Error& e) { errors.push_back(e.Message()); },
                           {releasealerts::WithPollInterval(std::chrono::hours(24)),
                            releasealerts::WithClock([now_ms] {
                              return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms));
                            })});
  w.Start(kBG);
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    w.Poll(kBG);
    times.push_back(zvbench::SecondsSince(t0));
  }
  w.Stop();
  if (!errors.empty()) Fail("poll: " + errors.front());
  std::sort(times.begin(), times.end());
  std::printf("%d notices; poll median %.3f ms over %d\n", counting.notices, times[times.size() / 2] * 1e3, rounds);
  return counting.notices > 0 ? 0 : 1;
}

// Seconds of one run of the sqlite3 shell; fails the bench on an error.
double Shell(const std::string& db, const std::string& sql) {
  std::vector<std::string> args = {"sqlite3", "-readonly", db, sql};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sqlite3", &fa, nullptr, argv.data(), environ) != 0) Fail("start sqlite3");
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("sqlite3 failed");
  double took = zvbench::SecondsSince(t0);
  posix_spawn_file_actions_destroy(&fa);
  return took;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int Side(const std::string& home, int64_t now_ms, const std::string& db, const std::string& sql, int rounds) {
  Counting counting;
  std::vector<std::string> errors;
  releasealerts::Watcher w(api::LedgerReleaseReader(home), &counting,
                           [&](const Error& e) { errors.push_back(e.Message()); },
                           {releasealerts::WithPollInterval(std::chrono::hours(24)),
                            releasealerts::WithClock([now_ms] {
                              return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms));
                            })});
  w.Start(kBG);
  std::vector<double> polls, shells;
  for (int i = -3; i < rounds; ++i) {  // three rounds of warm-up
    for (bool poll_first : {i % 2 == 0, i % 2 != 0}) {
      if (poll_first) {
        auto t0 = std::chrono::steady_clock::now();
        w.Poll(kBG);
        double t = zvbench::SecondsSince(t0);
        if (i >= 0) polls.push_back(t);
      } else {
        double t = Shell(db, sql);
        if (i >= 0) shells.push_back(t);
      }
    }
  }
  w.Stop();
  if (!errors.empty()) Fail("poll: " + errors.front());
  if (counting.notices == 0) Fail("the first poll made no notice");
  double p = Median(polls) * 1e3, s = Median(shells) * 1e3;
  double ratio = s > 0 ? p / s : 0;
  std::printf("watcher poll (in the window's process): median %.2f ms (%d rounds)\n", p, rounds);
  std::printf("sqlite3 shell, the same LIMIT 501:      median %.2f ms\n", s);
  std::printf("time ratio %.3fx (goal <= 1.5x)\n", ratio);
  const char* smoke = std::getenv("ZV_BENCH_SMOKE");
  if (smoke && std::string(smoke) == "1") return 0;
  return ratio <= 1.5 ? 0 : 1;
}

}  // namespace
}  // namespace zv

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fill" && argc == 5) return zv::Fill(argv[2], std::atoll(argv[3]), std::atoll(argv[4]));
  if (mode == "poll" && (argc == 4 || argc == 5))
    return zv::Poll(argv[2], std::atoll(argv[3]), argc == 5 ? std::atoi(argv[4]) : 1);
  if (mode == "side" && argc == 7)
    return zv::Side(argv[2], std::atoll(argv[3]), argv[4], argv[5], std::atoi(argv[6]));
  std::fprintf(stderr, "usage: zv_releasealerts_bench fill <home> <rows> <now-ms> | poll <home> <now-ms> [rounds] | side <home> "
               "<now-ms> <db> <sql> <rounds>\n");
  return 2;
}
