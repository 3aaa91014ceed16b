// The effectiveness store and its insights query for bench/insights.sh.
//
//   zv_insights_bench gen HOME N   turns local measurement on under HOME and records N
//                                  finished executions (40 skills, 4 models, costs and
//                                  usage) and one verdict each, through the service
//   zv_insights_bench query HOME   answers an insights query over every record (the
//                                  snapshot and the analysis) and prints the row count
//   zv_insights_bench snapshot HOME  takes the snapshot alone (the share of the query
//                                  that reads and decodes the store)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "core/effectiveness/service.h"

namespace em = zv::effectivenessmodel;
namespace eff = zv::effectiveness;

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "insights bench: %s\n", what.c_str());
  return 1;
}

int Gen(const std::string& home, long long n) {
  auto ctx = zv::ctx::Context::Background();
  eff::Service svc{home};
  if (zv::Error e = svc.SetConsent(ctx, {true, false, "1", 0})) return Fail(e.Message());
  const std::string revision(64, 'a');
  constexpr long long kBatch = 5000;  // executions and evaluations together stay within 10,000
  for (long long start = 0; start < n; start += kBatch) {
    std::vector<em::Execution> ex;
    std::vector<em::Evaluation> ev;
    for (long long i = start; i < std::min(n, start + kBatch); ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "x%012lld", i);
      em::Execution e;
      e.ID = id;
      e.TaskID = "t" + std::to_string(i / 2);  // every second task is retried
      e.AttemptID = id;
      e.TaskType = i % 3 == 0 ? "coding" : "review";
      e.Cohort = "bench";
      e.Skills = std::vector<em::Identity>{{"skill-" + std::to_string(i % 40), revision, "", ""}};
      e.Exposure = "invoked";
      e.Runtime = "codex";
      e.Model = "model-" + std::to_string(i % 4);
      e.Source = "native";
      e.ParserVersion = "1";
      e.Provenance = "direct";
      e.State = i % 17 == 0 ? "failed" : "completed";
      e.StartedAt = 1700000000000 + i * 1000;
      e.EndedAt = e.StartedAt + 200 + (i % 700);
      e.Usage = em::Usage{1000 + i % 500, 300, 50, 0, 20};
      e.Cost = em::Cost{2000 + (i % 900), "USD", "billed", ""};
      e.CostBudgetMicros = 5000;
      e.TimeBudgetMS = 2000;
      ex.push_back(std::move(e));
      em::Evaluation v;
      v.ID = std::string("v") + (id + 1);
      v.ExecutionID = id;
      v.Kind = "code";
      v.Evaluator = "tests";
      v.EvaluatorRevision = "r1";
      v.Rubric = "acceptance";
      v.Accepted = i % 5 != 0;
      v.Quality = static_cast<double>(i % 10) / 10;
      v.EvidenceKind = "tests";
      v.EvidenceID = "run-" + std::to_string(i);
      v.CreatedAt = 1700000000000 + i * 1000 + 1000;
      ev.push_back(std::move(v));
    }
    if (zv::Error e = svc.Record(ctx, ex, ev)) return Fail(e.Message());
  }
  return 0;
}

int Query(const std::string& home) {
  auto ctx = zv::ctx::Context::Background();
  auto report = eff::Service{home}.Query(ctx, {});
  if (!report.ok()) return Fail(report.error().Message());
  std::printf("%zu rows%s\n", report->Rows.size(), report->Truncated ? " (truncated)" : "");
  return 0;
}

int SnapshotOnly(const std::string& home) {
  auto ctx = zv::ctx::Context::Background();
  auto snap = eff::Service{home}.Snapshot(ctx);
  if (!snap.ok()) return Fail(snap.error().Message());
  std::printf("%zu executions, %zu evaluations\n", snap->Executions.size(), snap->Evaluations.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "gen" && argc == 4) return Gen(argv[2], std::atoll(argv[3]));
  if (cmd == "query" && argc == 3) return Query(argv[2]);
  if (cmd == "snapshot" && argc == 3) return SnapshotOnly(argv[2]);
  std::fprintf(stderr, "usage: zv_insights_bench gen HOME N | query HOME | snapshot HOME\n");
  return 2;
}
