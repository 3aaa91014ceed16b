/*
 * Runs a loaded suite trial by trial and records the outcome of each. RunSuite checks consent,
 * then calls RunTrial for every combination of repetition, task and variant, one after another.
 * RunTrial builds a temporary root with a copy of the fixture and a redirected environment,
 * records the execution as running, calls the runner, then adds the receipt and the grading. A
 * command that fails is a result held in the execution's state; an Err means the trial machinery
 * failed, and it stops the suite. Whether EndedAt is set tells RunSuite if there is an ended trial
 * to record.
 */
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/strutil/strutil.h"
#include "core/effectiveness/service.h"
#include "core/evaluation/evaluation.h"
#include "core/evaluation/internal.h"
#include "platform/digest/sha256.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/regular.h"
#include "platform/fsutil/tempdir.h"
#include "platform/fsutil/walk.h"

namespace zv::evaluation {

namespace em = effectivenessmodel;
namespace fs = std::filesystem;

namespace {

constexpr const char* kWarning =
    "Commands in this trusted suite execute locally. Temporary workspaces are not an OS sandbox.";
constexpr int64_t kFixtureBytes = 64 * 1024 * 1024;
constexpr size_t kFixtureFiles = 10000;

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// An entry without an equals sign is returned whole, because find then gives npos and substr takes
// the rest.
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

bool Excluded(const std::string& name) {
  for (const char* x : {".git", "node_modules", ".zolvane", ".codex", ".claude"})
    if (name == x) return true;
  return false;
}

// Excluded compares whole names, so it needs the last path part: "a/b/.git" gives ".git", and a
// path without a slash is returned as it is.
std::string Base(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

const std::vector<std::string>& RedirectedNames() {
  // IsolatedEnv drops these names from the inherited environment and sets them again below the
  // trial root, and RunTrial creates a directory for each. New names must be in upper case,
  // because inherited names are upper-cased before the comparison.
  static const std::vector<std::string> names = {
      "HOME",           "USERPROFILE",     "ZOLVANE_HOME",  "ZOLVANE_CLAUDE_HOME", "CLAUDE_CONFIG_DIR",
      "CODEX_HOME",     "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",      "APPDATA",
      "LOCALAPPDATA",   "TMPDIR",          "TMP",           "TEMP"};
  return names;
}

std::vector<std::string> IsolatedEnv(const std::string& trial_root, const std::string& workspace,
                                      const std::string& receipt) {
  std::vector<std::string> dropped = RedirectedNames();
  dropped.push_back("ZV_EVAL_RECEIPT");
  dropped.push_back("ZV_EVAL_WORKSPACE");
  std::vector<std::string> out;
  // Comparing in upper case also drops spellings such as "Home" or "tmp". Inherited entries not in
  // the dropped list are passed on unchanged.
  for (const std::string& entry : env::Environ()) {
    const std::string name = Upper(NameOf(entry));
    if (std::find(dropped.begin(), dropped.end(), name) == dropped.end()) out.push_back(entry);
  }
  for (const std::string& name : RedirectedNames()) out.push_back(name + "=" + trial_root + "/" + name);
  out.push_back("ZV_EVAL_WORKSPACE=" + workspace);
  out.push_back("ZV_EVAL_RECEIPT=" + receipt);
  return out;
}

// Copies the fixture's regular files into the workspace and returns a hex digest of their paths,
// contents and executable marks. The tree is first listed and checked as a whole, so a fixture
// with a symlink, a special file or too much data is refused before anything is written.
Result<std::string> CopyFixture(const std::string& fixture, const std::string& workspace) {
  std::error_code ec;
  const fs::path abs = fs::absolute(fixture, ec);
  if (ec) return Error::New(fmt::format("fixture {}: {}", strutil::Quote(fixture), ec.message()));
  const std::string root = abs.lexically_normal().string();
  // Lstat does not follow a link, so a fixture path that is itself a symlink to a directory is
  // refused.
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo info, fsutil::Lstat(root));
  if (!info.IsDir() || info.IsSymlink()) return Error::New("fixture must be a real directory");

  fsutil::WalkOptions opts;
  opts.by_name = true;
  opts.enter = [](const fsutil::WalkEntry& e) { return !Excluded(Base(e.rel)); };
  ZV_ASSIGN_OR_RETURN(std::vector<fsutil::WalkEntry> entries, fsutil::Walk(root, opts));

  struct Taken {
    std::string Path, Rel;
    bool Executable;
  };
  std::vector<Taken> taken;
  int64_t total = 0;
  for (const fsutil::WalkEntry& e : entries) {
    if (e.type == DT_LNK) return Error::New("fixture contains a symlink");
    // Only files are copied, and their parent directories are made on the way. An empty directory
    // is thus neither copied nor part of the digest.
    if (e.IsDir()) continue;
    ZV_ASSIGN_OR_RETURN(fsutil::FileInfo fi, fsutil::Lstat(e.path));
    if (fi.IsSymlink()) return Error::New("fixture contains a symlink");
    if (!fi.IsRegular()) return Error::New("fixture contains a special file");
    total += fi.size;
    // The size is tested after adding this file and the count before adding it, so exactly
    // 67108864 bytes and exactly 10000 files still pass.
    if (total > kFixtureBytes || taken.size() >= kFixtureFiles)
      return Error::New("fixture exceeds 64 MiB or 10000 files");
    taken.push_back({e.path, e.rel, (fi.Perm() & 0111) != 0});
  }
  // The digest depends on the order of the files, so they are put in one fixed order. Whole paths
  // are compared byte by byte: "a-b" comes before "a/x", because '-' is lower than '/'.
  std::sort(taken.begin(), taken.end(), [](const Taken& a, const Taken& b) { return a.Path < b.Path; });

  digest::Sha256 sum;
  const char zero = 0;
  for (const Taken& t : taken) {
    ZV_ASSIGN_OR_RETURN(fsutil::File in, fsutil::OpenRegularNoFollow(t.Path));
    ZV_ASSIGN_OR_RETURN(std::string content, in.ReadAll());
    std::string rel = t.Rel;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    // For each file the digest takes the path, a zero byte, the content, a zero byte and the mark.
    // Changing this sequence changes every digest, and with it the TaskRevision and
    // EnvironmentRevision that RunTrial stores.
    sum.Update(rel);
    sum.Update(&zero, 1);
    sum.Update(content);
    sum.Update(&zero, 1);
    const std::string dest = workspace + "/" + t.Rel;
    ZV_TRY_STATUS(fsutil::MkdirAll(fs::path(dest).parent_path().string(), 0700));
    const char mark = t.Executable ? 0x40 : 0x00;
    sum.Update(&mark, 1);
    const uint32_t mode = t.Executable ? 0700 : 0600;
    ZV_ASSIGN_OR_RETURN(fsutil::File out, fsutil::OpenWriteTruncate(dest, mode));
    ZV_TRY_STATUS(out.Write(content));
    // The mode given when a file is created can be narrowed by the umask, so it is set again
    // explicitly.
    ZV_TRY_STATUS(out.Chmod(mode));
    ZV_TRY_STATUS(out.Close());
  }
  return sum.HexDigest();
}

TrialOutcome RunTrial(const ctx::Context& ctx, const std::string& suite_dir, int64_t repetition,
                      const std::string& experiment_id, const std::string& home, const Suite& suite,
                      const Task& task, const Variant& variant, const ProcessRunner& runner) {
  TrialOutcome out;
  auto root = fsutil::MakeTempDir("zolvane-eval-");
  if (!root.ok()) {
    out.Err = root.error();
    return out;
  }
  const std::string trial_root = *root;
  // Every way out removes the trial root; a failure to do so is joined to
  // the trial's own error.
  auto finish = [&](TrialOutcome o) {
    std::error_code ec;
    fs::remove_all(trial_root, ec);
    // The status is taken without following links, so even a dangling link left at this path
    // counts as a failed cleanup.
    if (ec || fs::exists(fs::symlink_status(trial_root, ec)))
      o.Err = Join({o.Err, Error::New("temporary evaluation workspace cleanup failed")});
    return o;
  };
  const std::string workspace = trial_root + "/workspace";
  if (Error e = fsutil::MkdirAll(workspace, 0700)) {
    out.Err = e;
    return finish(out);
  }
  const std::string fixture =
      fs::path(task.Fixture).is_absolute() ? task.Fixture : suite_dir + "/" + task.Fixture;
  auto fixture_digest = CopyFixture(fixture, workspace);
  if (!fixture_digest.ok()) {
    out.Err = fixture_digest.error();
    return finish(out);
  }
  const std::string receipt = trial_root + "/receipt.json";
  std::vector<std::string> env = IsolatedEnv(trial_root, workspace, receipt);
  // These directories lie beside the workspace, not in it, so the command does not find them among
  // the fixture's files.
  for (const std::string& name : RedirectedNames())
    if (Error e = fsutil::MkdirAll(trial_root + "/" + name, 0700)) {
      out.Err = e;
      return finish(out);
    }
  const std::string id = effectiveness::NewID();
  // Appended after the inherited entries, so that they replace any of the same name in a runner
  // that applies LastEntryWins, as RunProcess does.
  env.push_back("ZOLVANE_EXECUTION_ID=" + id);
  env.push_back("ZOLVANE_TASK_ID=" + task.ID);
  env.push_back("ZOLVANE_ATTEMPT_ID=" + id);

  // A reference into out, so the later changes to state, end time and usage are part of what
  // finish returns.
  em::Execution& x = out.Execution;
  x.ID = id;
  // The same for every repetition and variant of a task, while the execution id is new for each
  // trial.
  x.TaskID = effectiveness::Digest(suite.ID + ":" + task.ID);
  x.AttemptID = id;
  x.TaskType = task.Type;
  x.Cohort = task.Cohort + "-" + task.Split;
  // Changes when either the fixture or the prompt does; EnvironmentRevision below follows the
  // fixture alone.
  x.TaskRevision = effectiveness::Digest(*fixture_digest + ":" + task.Prompt);
  x.ExperimentID = experiment_id;
  x.Variant = variant.ID;
  x.Trial = repetition + 1;
  x.Track = suite.Track;
  x.Agent = variant.Agent;
  x.Skills = variant.Skills;
  x.Exposure = "invoked";
  x.Runtime = variant.Runtime;
  x.RuntimeVersion = variant.RuntimeVersion;
  x.RequestedModel = variant.RequestedModel;
  x.HarnessRevision = variant.HarnessRevision;
  x.EnvironmentRevision = *fixture_digest;
  x.Source = "benchmark";
  x.ParserVersion = "1";
  x.Provenance = "direct";
  x.State = "running";
  x.StartedAt = NowMillis();
  x.CostBudgetMicros = task.CostBudgetMicros;
  x.TimeBudgetMS = task.TimeoutSeconds * 1000;
  const effectiveness::Service service{home};
  // Recorded before the command starts. If this fails the command is not run, and EndedAt stays
  // unset, so RunSuite stops without recording the execution.
  if (Error e = service.Record(ctx, {x}, {})) {
    out.Err = e;
    return finish(out);
  }

  auto limited = ctx::WithTimeout(ctx, std::chrono::seconds(task.TimeoutSeconds));
  Error ran = runner(limited.ctx, variant.Command, workspace, task.Prompt, env);
  // Running out of time counts as a timeout only while the caller's context is still live; if both
  // have ended, the trial is cancelled. The contexts are asked before the runner's error, because
  // a command killed for either reason also returns an error and would otherwise look failed.
  const bool timed_out = errors::Is(limited.ctx.Err(), errors::ErrDeadlineExceeded()) && !ctx.Done();
  limited.cancel();
  if (timed_out) {
    x.State = "timeout";
  } else if (ctx.Done()) {
    x.State = "cancelled";
  } else {
    x.State = ran ? "failed" : "completed";
  }
  // The wall clock may be set back during a trial; the maximum keeps the end from lying before the
  // start.
  x.EndedAt = std::max(NowMillis(), x.StartedAt);
  // Replaces whatever state was chosen above. The receipt and the grader are skipped, but EndedAt
  // is set, so RunSuite still records the execution before it stops.
  if (IsProcessInfrastructureError(ran)) {
    x.State = "infrastructure-error";
    out.Err = ran;
    return finish(out);
  }
  if (auto r = ReadReceipt(receipt)) {
    // The receipt's values are tried on a copy, and x changes only if the whole copy validates. A
    // missing or refused receipt leaves x as it was and does not fail the trial.
    em::Execution copy = x;
    copy.Model = r->Model;
    copy.Provider = r->Provider;
    copy.Usage = r->Usage;
    copy.Cost = r->Cost;
    if (!copy.Validate()) x = copy;
  }
  // A cancelled trial is not graded, but a failed or timed-out one goes on to the grader.
  if (ctx.Done()) return finish(out);
  Grading g = RunGrader(ctx, trial_root, suite_dir, repetition, runner, suite, task, x, env);
  out.Evaluation = g.Evaluation;
  if (g.Err) {
    x.State = "infrastructure-error";
    out.Err = g.Err;
  }
  return finish(out);
}

SuiteOutcome RunSuite(const ctx::Context& ctx, const std::string& home,
                      const std::string& suite_path, const ProcessRunner& runner) {
  SuiteOutcome out;
  auto suite = Load(suite_path);
  if (!suite.ok()) {
    out.Err = suite.error();
    return out;
  }
  const effectiveness::Service service{home};
  auto consent = service.Consent(ctx);
  if (!consent.ok()) {
    out.Err = consent.error();
    return out;
  }
  if (!consent->Collection) {
    out.Err = Error::New("enable local measurement before running evaluations");
    return out;
  }
  SuiteResult& r = out.Result;
  r.ExperimentID = effectiveness::NewID();
  r.SuiteID = suite->ID;
  r.Trials = suite->Trials;
  r.Warnings = {kWarning};
  std::error_code ec;
  const fs::path abs = fs::absolute(suite_path, ec);
  if (ec) {
    out.Err = Error::New(fmt::format("suite folder of {}: {}", strutil::Quote(suite_path), ec.message()));
    return out;
  }
  // Relative fixture paths start from this folder. The path is normalised as text:
  // "/w/a/../suite.json" gives "/w".
  const std::string suite_dir = abs.lexically_normal().parent_path().string();
  const size_t variants = suite->Variants.size();
  for (int64_t rep = 0; rep < suite->Trials; ++rep) {
    for (const Task& task : suite->Tasks) {
      for (size_t j = 0; j < variants; ++j) {
        if (Error e = ctx.Err()) {
          out.Err = e;
          return out;
        }
        // Each repetition starts one variant later, so that no variant always runs first. With 3
        // variants, repetition 0 runs 0, 1, 2 and repetition 1 runs 1, 2, 0.
        const Variant& variant = suite->Variants[(static_cast<size_t>(rep) + j) % variants];
        TrialOutcome t =
            RunTrial(ctx, suite_dir, rep, r.ExperimentID, home, *suite, task, variant, runner);
        if (t.Err && !t.Execution.EndedAt) {
          out.Err = t.Err;
          return out;
        }
        // A trial that ended is recorded even when the run was interrupted.
        auto detached = ctx::WithTimeout(ctx::WithoutCancel(ctx), std::chrono::seconds(5));
        std::vector<em::Evaluation> evaluations;
        if (t.Evaluation) evaluations.push_back(*t.Evaluation);
        Error recorded = service.Record(detached.ctx, {t.Execution}, evaluations);
        detached.cancel();
        if (recorded) {
          out.Err = recorded;
          return out;
        }
        // Checked only after recording, so a trial that ended with an infrastructure error is
        // stored before the suite stops.
        if (t.Err) {
          out.Err = t.Err;
          return out;
        }
        // Completed counts every recorded trial without an Err, whatever its state, and Failed is
        // the part of those that was not both completed and accepted. A missing evaluation or an
        // unset Accepted counts as failed.
        ++r.Completed;
        if (!(t.Execution.State == "completed" && t.Evaluation && t.Evaluation->Accepted &&
              *t.Evaluation->Accepted))
          ++r.Failed;
      }
    }
  }
  // A cancellation during the last trial still ends the run as cancelled,
  // so an interrupted run never reports success.
  out.Err = ctx.Err();
  return out;
}

json::Value ToJSON(const SuiteResult& r) {
  json::Array warnings;
  for (const std::string& w : r.Warnings) warnings.emplace_back(w);
  json::Object o;
  o.Append("experimentId", r.ExperimentID);
  o.Append("suiteId", r.SuiteID);
  o.Append("trials", r.Trials);
  o.Append("completed", r.Completed);
  o.Append("failed", r.Failed);
  o.Append("warnings", json::Value(std::move(warnings)));
  return json::Value(std::move(o));
}

}  // namespace zv::evaluation
