/*
 * Measures whether a test selection still catches known regressions, by running each fixture with
 * all its groups (the baseline arm) and with the selected plan. CompareWithRunner gets the plan
 * from the selector, derives the baseline from it and has RunComparisonWithProcess run both arms,
 * each in a temporary folder of its own. An arm fills a Receipt through ArmRun, and Judge then
 * compares the two receipts group by group. Invalid trials and missed regressions are counted
 * apart.
 */
#include "core/testimpact/benchmark.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <utility>

#include "platform/fsutil/file.h"
#include "platform/fsutil/tempdir.h"

namespace zv::testimpact {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWorkspacePrefix = "zolvane-test-impact-";

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json::Value Strings(const std::vector<std::string>& list) {
  json::Array out;
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

// The pointer leads into r.Groups and holds only while that list is not resized; null when no
// entry has the ID.
GroupReceipt* EntryOf(Receipt& r, const std::string& id) {
  for (GroupReceipt& g : r.Groups) {
    if (g.GroupID == id) return &g;
  }
  return nullptr;
}

const GroupReceipt* EntryOf(const Receipt& r, const std::string& id) {
  for (const GroupReceipt& g : r.Groups) {
    if (g.GroupID == id) return &g;
  }
  return nullptr;
}

Error WriteFixtureFiles(const BenchmarkFixture& f, const std::string& workspace) {
  if (!f.Files) return {};
  for (const auto& [key, content] : *f.Files) {
    const fs::path dest = fs::path(workspace) / fs::path(key);
    ZV_TRY_STATUS(fsutil::MkdirAll(dest.parent_path().string(), 0700));
    // Exclusive creation makes two keys that lead to the same path an error instead of a silent
    // overwrite.
    ZV_ASSIGN_OR_RETURN(fsutil::File out, fsutil::OpenCreateExclusive(dest.string(), 0600));
    Error werr = out.Write(content);
    Error cerr = out.Close();
    if (werr) return werr;
    if (cerr) return cerr;
  }
  return {};
}

// The state of one arm while its phases run. The references borrow from RunComparisonWithProcess,
// which fills the members by position, so their order matters and an ArmRun must not outlive that
// call.
struct ArmRun {
  const ctx::Context& Ctx;
  const evaluation::ProcessRunner& Runner;
  const Manifest& M;
  const std::string& Workspace;
  const std::vector<std::string>& Env;
  Receipt& R;
  // Starts as the plan's Executable flag, so a plan that is not executable runs no group and ends
  // as invalid.
  bool Valid = true;
  std::set<std::string> Started;

  // Runs one group; false with err set when the arm must end with an
  // error, false alone when the arm became invalid.
  bool Group(const std::string& phase, const std::string& id, bool* failed, Error* err) {
    // A group listed in several phases runs once and its first result stands; *failed is left
    // untouched.
    if (Started.count(id)) return true;
    const testimpact::Group* g = FindGroup(M, id);
    GroupReceipt* e = EntryOf(R, id);
    if (!g || !e) {
      *err = Error::New("benchmark selector returned unknown group");
      return false;
    }
    Started.insert(id);
    e->Phase = phase;
    e->AttemptCount = 1;
    e->CostSource = "unknown";
    e->StartedAt = NowMillis();
    auto dir = TrustedCwd(Workspace, g->Cwd);
    if (!dir.ok()) {
      *err = dir.error();
      return false;
    }
    const int64_t seconds = g->TimeoutSeconds >= 1 ? g->TimeoutSeconds : kDefaultGroupTimeoutSeconds;
    ctx::Cancellable group = ctx::WithTimeout(Ctx, std::chrono::seconds(seconds));
    // A context that ended before the group could start runs nothing.
    Error run = group.ctx.Done() ? group.ctx.Err()
                                 : Runner(group.ctx, g->Argv ? *g->Argv : std::vector<std::string>{}, *dir, "", Env);
    // Read before cancel(), so that the cancel itself cannot pass for a timeout.
    const bool ended = group.ctx.Done();
    group.cancel();
    e->EndedAt = NowMillis();
    e->DurationMS = e->EndedAt - e->StartedAt;
    if (run && evaluation::IsProcessInfrastructureError(run)) {
      e->Status = "infrastructure_error";
      Valid = false;
      return false;
    }
    // Applies even when the command succeeded, and also when the outer context ended.
    if (ended) {
      e->Status = "timeout";
      Valid = false;
      return false;
    }
    if (!run) {
      e->Status = "passed";
      e->ExitCode = 0;
      return true;
    }
    if (const evaluation::ExitStatus* st = evaluation::ExitStatusOf(run)) {
      // A process ended by a signal may carry code 0; -1 keeps that from being recorded as exit
      // code 0 and leads to "invalid_exit" below.
      const int64_t code = st->Signal != 0 && st->Code == 0 ? -1 : st->Code;
      e->ExitCode = code;
      // Codes 1 to 125 count as a test failure, which leaves the arm valid and lets the phase go
      // on. Shells use 126 and 127 for commands they could not run, so those end the arm, as do
      // higher codes.
      if (code >= 1 && code <= 125) {
        e->Status = "failed";
        *failed = true;
        return true;
      }
      e->Status = "invalid_exit";
      Valid = false;
      return false;
    }
    e->Status = "setup_failed";
    Valid = false;
    return false;
  }
};

bool FailedAs(const GroupReceipt* g, int64_t code) {
  return g && g->Status == "failed" && g->ExitCode && *g->ExitCode == code;
}

// Valid is only ever cleared here, so an arm found invalid earlier stays so. Example: a group
// expected to fail with code 1 does so in the baseline but was not selected; it goes to Missed,
// and TaskSuccess is false even if the trial stays valid.
void Judge(const BenchmarkFixture& f, ComparisonTrial& t) {
  std::set<std::string> expected;
  if (f.ExpectedFailures) expected.insert(f.ExpectedFailures->begin(), f.ExpectedFailures->end());
  std::set<std::string> by_check;
  for (const auto& [check, groups] : t.Plan.RequiredChecks) by_check.insert(groups.begin(), groups.end());
  for (const Group& g : *f.Manifest.Groups) {
    auto code_it = f.ExpectedExitCodes.find(g.ID);
    const int64_t code = code_it == f.ExpectedExitCodes.end() ? 1 : code_it->second;
    const GroupReceipt* base = EntryOf(std::as_const(t.Baseline), g.ID);
    const GroupReceipt* sel = EntryOf(std::as_const(t.Selected), g.ID);
    const bool is_expected = expected.count(g.ID) > 0;
    if (is_expected) {
      // Without the expected failure in the baseline there is no regression to find, so the trial
      // is invalid rather than missed.
      if (!FailedAs(base, code)) {
        t.Valid = false;
      } else if (!FailedAs(sel, code)) {
        t.Missed.push_back(g.ID);
      }
    } else if (!base || base->Status != "passed") {
      t.Valid = false;
    }
    // Such groups must have been attempted in the selected arm, whatever their result. Critical
    // ones are excused when the plan is marked DocsOnly.
    const bool required = g.Mandatory || (g.Critical && !t.Plan.DocsOnly) || by_check.count(g.ID) > 0;
    if (required && (!sel || sel->AttemptCount == 0)) t.Valid = false;
    // A wrong exit code is unexpected too: 2 instead of 1 makes the trial invalid and, if the
    // baseline failed with 1, the group is also in Missed.
    if (sel && sel->Status == "failed" && !(is_expected && FailedAs(sel, code))) t.Valid = false;
  }
  t.TaskSuccess = t.Valid && t.Missed.empty();
}

}  // namespace

json::Value ComparisonTrialJSON(const ComparisonTrial& t) {
  json::Array commands;
  for (const Group& g : t.Commands) commands.push_back(ManifestGroupJSON(g));
  return json::Object{{"fixture", t.Fixture},
                      {"revision", t.Revision},
                      {"repeat", static_cast<long long>(t.Repeat)},
                      {"order", Strings(t.Order)},
                      {"valid", t.Valid},
                      {"task_success", t.TaskSuccess},
                      {"missed", Strings(t.Missed)},
                      {"baseline", ReceiptJSON(t.Baseline)},
                      {"selected", ReceiptJSON(t.Selected)},
                      {"commands", std::move(commands)},
                      {"plan", PlanJSON(t.Plan)}};
}

json::Value ComparisonJSON(const Comparison& c) {
  json::Array trials;
  for (const ComparisonTrial& t : c.Trials) trials.push_back(ComparisonTrialJSON(t));
  return json::Object{{"success", c.Success},
                      {"missed_regressions", static_cast<long long>(c.MissedRegressions)},
                      {"invalid_trials", static_cast<long long>(c.InvalidTrials)},
                      {"trials", std::move(trials)},
                      {"cost_micros", c.CostMicros ? json::Value(static_cast<long long>(*c.CostMicros)) : json::Value()},
                      {"cost_source", c.CostSource},
                      {"scope", c.Scope}};
}

ArmResult RunComparisonWithProcess(const ctx::Context& ctx, const evaluation::ProcessRunner& run,
                                   const BenchmarkFixture& fixture, const Plan& plan) {
  ArmResult out;
  auto made = fsutil::MakeTempDir(kWorkspacePrefix);
  if (!made.ok()) {
    out.Err = made.error();
    return out;
  }
  const std::string tmp = *made;
  // Every way out removes the arm's folder; a folder left behind makes the
  // arm invalid, since the next arm could see what this one wrote.
  auto finish = [&](ArmResult r) {
    std::error_code ec;
    fs::remove_all(tmp, ec);
    // symlink_status does not follow links, so even a dangling link left in place of the folder
    // counts as present.
    if (ec || fs::exists(fs::symlink_status(tmp, ec))) {
      const Error cause = Error::New(ec ? ec.message() : "folder still present");
      const Error clean = Error::Wrapping(fmt::format("clean benchmark workspace: {}", cause.Message()), {cause});
      r.Err = r.Err ? Error::Wrapping(r.Err.Message() + "\n" + clean.Message(), {r.Err, clean}) : clean;
      r.Valid = false;
      r.Receipt.Status = "invalid";
      r.Receipt.Success = false;
    }
    return r;
  };
  const std::string workspace = tmp + "/workspace";
  if (Error e = fsutil::MkdirAll(workspace, 0700)) {
    out.Err = e;
    return finish(std::move(out));
  }
  if (Error e = WriteFixtureFiles(fixture, workspace)) {
    out.Err = e;
    return finish(std::move(out));
  }
  const std::vector<std::string> env = evaluation::IsolatedEnv(tmp, workspace, "");
  for (const std::string& entry : env) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || entry.compare(0, eq, "ZV_EVAL_WORKSPACE") == 0) continue;
    const std::string value = entry.substr(eq + 1);
    // The slash keeps siblings out: with tmp "/tmp/a", the folder "/tmp/a/home" is created but
    // "/tmp/ab" is not.
    if (value.rfind(tmp + "/", 0) != 0) continue;
    if (Error e = fsutil::MkdirAll(value, 0700)) {
      out.Err = e;
      return finish(std::move(out));
    }
  }

  out.Receipt = NewReceipt(fixture.Manifest, plan);
  // Group writes into out.Receipt through this reference, so the receipt has to be built first and
  // stay in place until the phases are done.
  ArmRun arm{ctx, run, fixture.Manifest, workspace, env, out.Receipt, plan.Executable, {}};
  std::vector<Phase> phases = plan.Phases;
  bool any_failed = false;
  for (size_t i = 0; i < phases.size() && arm.Valid; ++i) {
    const Phase phase = phases[i];  // the list may grow below
    bool phase_failed = false;
    for (const std::string& id : phase.Groups) {
      Error err;
      const bool go_on = arm.Group(phase.Name, id, &phase_failed, &err);
      if (err) {
        out.Err = err;
        out.Valid = false;
        return finish(std::move(out));
      }
      if (!go_on) break;
    }
    any_failed = any_failed || phase_failed;
    // The new phase goes to the end, after phases still planned, and Started keeps groups that
    // already ran from running again.
    if (arm.Valid && phase.Name == "narrow" && phase_failed) {
      out.Receipt.BroadeningReason = "narrow failure";
      phases.push_back(Phase{"broadened", BroadeningGroups(fixture.Manifest, plan)});
    }
  }
  out.Receipt.EndedAt = NowMillis();
  out.Receipt.Status = "completed";
  out.Receipt.Success = arm.Valid;
  if (any_failed) {
    out.Receipt.Status = "failed";
    out.Receipt.Success = false;
  }
  // Invalid outranks failed: a failure followed by a timeout ends as "invalid". An arm with test
  // failures only keeps out.Valid true, which a baseline with expected failures needs.
  if (!arm.Valid) {
    out.Receipt.Status = "invalid";
    out.Receipt.Success = false;
  }
  out.Valid = arm.Valid;
  return finish(std::move(out));
}

Compared CompareWithRunner(const ctx::Context& ctx, const Corpus& corpus, const Selector& select,
                           const evaluation::ProcessRunner& run) {
  Compared out;
  Comparison& c = out.Comparison;
  // Returns a copy of out, so the trials gathered so far reach the caller together with the error.
  auto fail = [&](Error err) {
    c.Success = false;
    out.Err = std::move(err);
    return out;
  };
  if (corpus.SchemaVersion != 1 || corpus.Trials < 2 || corpus.Trials > 20 || corpus.Fixtures.empty() ||
      corpus.Fixtures.size() > 100) {
    return fail(Error::New("benchmark requires version 1, 2-20 trials and 1-100 fixtures"));
  }
  for (const BenchmarkFixture& f : corpus.Fixtures) {
    if (Error e = ValidateBenchmarkFixture(f)) return fail(e);
    const Request request = FixtureRequest(f);
    Result<Plan> plan = select({}, request, f.Manifest, f.Policy.Decision);
    if (!plan.ok()) return fail(plan.error());
    // The baseline runs the whole manifest in one phase, even when the selected plan is not
    // executable or has unresolved checks.
    Plan baseline = *plan;
    baseline.Executable = true;
    baseline.UnresolvedChecks.clear();
    Phase all{"baseline", {}};
    for (const Group& g : *f.Manifest.Groups) all.Groups.push_back(g.ID);
    baseline.Phases = {all};
    for (int64_t repeat = 1; repeat <= corpus.Trials; ++repeat) {
      ComparisonTrial t;
      t.Fixture = f.ID;
      t.Revision = request.Head;
      t.Repeat = repeat;
      // The order alternates, and as at least two trials are required, each arm goes first at
      // least once per fixture.
      t.Order = repeat % 2 == 1 ? std::vector<std::string>{"baseline", "selected"}
                                : std::vector<std::string>{"selected", "baseline"};
      t.Commands = *f.Manifest.Groups;
      t.Plan = *plan;
      for (const std::string& arm : t.Order) {
        const bool is_baseline = arm == "baseline";
        ArmResult r = RunComparisonWithProcess(ctx, run, f, is_baseline ? baseline : *plan);
        (is_baseline ? t.Baseline : t.Selected) = r.Receipt;
        // An arm error ends the whole comparison; the trial is kept with its receipts but not
        // judged.
        if (r.Err) {
          t.Valid = false;
          c.Trials.push_back(std::move(t));
          c.InvalidTrials++;
          return fail(r.Err);
        }
        if (!r.Valid) t.Valid = false;
      }
      Judge(f, t);
      if (!t.Valid) c.InvalidTrials++;
      c.MissedRegressions += static_cast<int64_t>(t.Missed.size());
      if (!t.TaskSuccess) c.Success = false;
      c.Trials.push_back(std::move(t));
    }
  }
  // A comparison that ran to the end still returns an error if one trial fell short, with all the
  // trials beside it.
  if (!c.Success) return fail(Error::New(std::string(kBenchmarkFailed)));
  return out;
}

// Runs real processes; the lambda only adapts the argument order, as Select takes the evidence
// last.
Compared Compare(const ctx::Context& ctx, const Corpus& corpus) {
  return CompareWithRunner(
      ctx, corpus,
      [](const std::vector<Evidence>& evidence, const Request& request, const Manifest& manifest,
         const policy::Decision& active) { return Select(request, manifest, active, evidence); },
      evaluation::RunProcess);
}

}  // namespace zv::testimpact
