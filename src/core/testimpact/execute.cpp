/*
 * Runs a plan's check groups one after another and fills in a Receipt along the way.
 * ExecuteWithProcess builds the receipt first, then refuses the plan unless the manifest,
 * decisions, digest, fingerprint and checked-out commit still match it; only then does Run start
 * commands. Run refers to the caller's receipt, so its results land straight in the one that is
 * returned. Its Started set lets a group run at most once, even when a narrow failure broadens the
 * run to groups already listed. Each return from ExecuteWithProcess goes through Finish, which
 * sets the closing status and end time.
 */
#include "core/testimpact/execute.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/testimpact/git.h"
#include "core/testimpact/request.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/resolve.h"

namespace zv::testimpact {

namespace {

constexpr std::chrono::seconds kCollectLimit{10};
constexpr std::string_view kNarrowFailure = "narrow failure";
// Also compared with an error's message after the run so the same change is not reported twice;
// both uses must share this text.
constexpr std::string_view kSourceChanged = "test impact: source changed during execution";

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An empty Error means no failure, so joining with one gives back the other unchanged.
Error Join(const Error& a, const Error& b) {
  if (!a) return b;
  if (!b) return a;
  return Error::Wrapping(a.Message() + "\n" + b.Message(), {a, b});
}

// Success follows from the status alone. The one "completed" call passes an empty error, which
// keeps Success and Executed.Err in step.
Error Finish(Receipt& r, std::string_view status, Error err) {
  r.Status = std::string(status);
  r.Success = status == "completed";
  r.EndedAt = NowMillis();
  return err;
}

// The request as it stands now, under its own 10 s limit.
Result<Request> CollectCurrent(const ctx::Context& parent, const Manifest& m, const Plan& p) {
  // Uses the plan's own root, base and head, so the new fingerprint can be compared with the
  // planned one.
  auto limited = ctx::WithTimeout(parent, kCollectLimit);
  auto got = CollectRequest(limited.ctx, p.Request.Root, p.Request.Base, p.Request.Head, m);
  limited.cancel();
  if (!got.ok()) return got.error();
  return got->Request;
}

struct Run {
  const ctx::Context& Ctx;
  const evaluation::ProcessRunner& Runner;
  const Manifest& M;
  const Plan& P;
  Receipt& R;
  std::set<std::string> Started;
  bool AnyFailed = false;

  // The pointer stays valid during the run because Run never adds or removes receipt entries.
  GroupReceipt* Entry(const std::string& id) {
    for (GroupReceipt& g : R.Groups) {
      if (g.GroupID == id) return &g;
    }
    return nullptr;
  }

  // A timeout or a non-zero exit sets Failed alone, so later groups still run. A missing group, a
  // bad folder, an infrastructure error or a cancel also sets Stop and carries an error.
  struct Outcome {
    bool Failed = false;
    bool Stop = false;
    Error Err;
  };

  Outcome Group(const std::string& phase, std::string_view broadening, const std::string& id) {
    // A group that already ran yields an empty outcome: its receipt entry stays as it was and its
    // failure is not counted again.
    if (Started.count(id)) return {};
    const testimpact::Group* g = FindGroup(M, id);
    if (!g) return {true, true, Error::New(fmt::format("test impact: plan references unknown group {}", strutil::Quote(id)))};
    GroupReceipt* e = Entry(id);
    if (!e) return {true, true, Error::New(fmt::format("test impact: receipt missing group {}", strutil::Quote(id)))};
    Started.insert(id);
    e->Phase = phase;
    e->BroadeningReason = std::string(broadening);
    // A group run by broadening must pass for the run to complete, even if the plan did not
    // require it.
    if (!broadening.empty()) e->Required = true;
    e->AttemptCount = 1;
    e->StartedAt = NowMillis();
    auto ended = [&] {
      e->EndedAt = NowMillis();
      e->DurationMS = e->EndedAt - e->StartedAt;
    };
    // Resolved just before the launch, since an earlier group's command may have moved or relinked
    // the folder.
    auto dir = TrustedCwd(P.Request.Root, g->Cwd);
    if (!dir.ok()) {
      e->Status = "failed";
      ended();
      return {true, true, dir.error()};
    }
    const int64_t seconds = g->TimeoutSeconds > 0 ? g->TimeoutSeconds : kDefaultGroupTimeoutSeconds;
    auto group_ctx = ctx::WithTimeout(Ctx, std::chrono::seconds(seconds));
    Error err = Runner(group_ctx.ctx, g->Argv ? *g->Argv : std::vector<std::string>{}, *dir, "", env::Environ());
    // Read before cancel(), which would itself mark the context done and make a finished group
    // look timed out.
    const bool timed_out = group_ctx.ctx.Done();
    group_ctx.cancel();
    ended();
    auto infrastructure = [&](const Error& cause) {
      return Error::Wrapping(fmt::format("test impact: group {} execution infrastructure: {}", id, cause.Message()),
                             {cause});
    };
    if (err && evaluation::IsProcessInfrastructureError(err)) {
      e->Status = "infrastructure_error";
      return {true, true, infrastructure(err)};
    }
    // Tested before timed_out, because group_ctx is made from Ctx and a cancelled run would
    // otherwise be recorded as the group's own timeout. It also outranks a command that ended with
    // 0.
    if (Ctx.Done()) {
      e->Status = "cancelled";
      return {true, true, Ctx.Err()};
    }
    if (timed_out) {
      e->Status = "timeout";
      return {true, false, Error()};
    }
    if (!err) {
      e->Status = "passed";
      e->ExitCode = 0;
      return {};
    }
    if (const evaluation::ExitStatus* st = evaluation::ExitStatusOf(err)) {
      e->Status = "failed";
      // A signal without a code is stored as -1. Otherwise the 32 bits are widened as unsigned: a
      // Code of 3 stays 3, while a Code of -1 becomes 4294967295.
      e->ExitCode = st->Signal != 0 && st->Code == 0 ? -1 : static_cast<int64_t>(static_cast<uint32_t>(st->Code));
      return {true, false, Error()};
    }
    // An error that carries no exit status says nothing about the checks themselves, so it stops
    // the run instead of counting as an ordinary failure.
    e->Status = "failed";
    return {true, true, infrastructure(err)};
  }

  // Runs ids in order; false once the run must stop.
  bool Groups(const std::vector<std::string>& ids, const std::string& phase, std::string_view broadening,
              Error& run_err) {
    for (const std::string& id : ids) {
      // Must be read before Group, which adds the id to Started. A group that did not run now
      // needs no new fingerprint check.
      const bool fresh = !Started.count(id);
      Outcome o = Group(phase, broadening, id);
      if (o.Failed) AnyFailed = true;
      if (o.Err) run_err = o.Err;
      if (o.Stop) return false;
      if (!fresh) continue;
      // The background context keeps a cancel of the run from cutting this check short.
      auto now = CollectCurrent(ctx::Context::Background(), M, P);
      if (!now.ok()) {
        run_err = now.error();
        return false;
      }
      if (now->Fingerprint != P.Request.Fingerprint) {
        R.SourceChanged = true;
        run_err = Error::New(std::string(kSourceChanged));
        return false;
      }
    }
    return true;
  }
};

// Applied when a run ends cancelled or failed after its phases: a required group that was neither
// scheduled nor broadened to must not read as deliberately skipped.
void MarkIncomplete(Receipt& r) {
  for (GroupReceipt& g : r.Groups) {
    if (g.Required && g.Status == "skipped") g.Status = "incomplete";
  }
}

}  // namespace

// Empty texts and zero times are left out, but exit_code and cost_micros are written as null when
// unset, so an exit code of 0 can be told from none.
json::Value GroupReceiptJSON(const GroupReceipt& g) {
  json::Object v{{"group_id", g.GroupID}};
  if (!g.Phase.empty()) v.Append("phase", g.Phase);
  v.Append("status", g.Status);
  v.Append("required", g.Required);
  if (!g.Reasons.empty()) {
    json::Array reasons;
    for (const std::string& s : g.Reasons) reasons.emplace_back(s);
    v.Append("reasons", std::move(reasons));
  }
  if (!g.BroadeningReason.empty()) v.Append("broadening_reason", g.BroadeningReason);
  v.Append("attempt_count", g.AttemptCount);
  if (g.StartedAt != 0) v.Append("started_at", static_cast<long long>(g.StartedAt));
  if (g.EndedAt != 0) v.Append("ended_at", static_cast<long long>(g.EndedAt));
  v.Append("duration_ms", static_cast<long long>(g.DurationMS));
  v.Append("exit_code", g.ExitCode ? json::Value(static_cast<long long>(*g.ExitCode)) : json::Value());
  v.Append("cost_micros", g.CostMicros ? json::Value(static_cast<long long>(*g.CostMicros)) : json::Value());
  if (!g.CostSource.empty()) v.Append("cost_source", g.CostSource);
  v.Append("output_references", json::Array{});
  return v;
}

// fingerprint_before is written even when empty, as in a run refused before the source was read.
// fingerprint_after appears only if the closing collection succeeded.
json::Value ReceiptJSON(const Receipt& r) {
  json::Object v{{"schema_version", r.SchemaVersion}, {"status", r.Status},
                 {"success", r.Success},               {"revision", r.Revision},
                 {"fingerprint_before", r.FingerprintBefore}};
  if (!r.FingerprintAfter.empty()) v.Append("fingerprint_after", r.FingerprintAfter);
  v.Append("manifest_digest", r.ManifestDigest);
  v.Append("started_at", static_cast<long long>(r.StartedAt));
  v.Append("ended_at", static_cast<long long>(r.EndedAt));
  if (!r.BroadeningReason.empty()) v.Append("broadening_reason", r.BroadeningReason);
  v.Append("source_changed", r.SourceChanged);
  json::Array groups;
  for (const GroupReceipt& g : r.Groups) groups.push_back(GroupReceiptJSON(g));
  v.Append("groups", std::move(groups));
  return v;
}

// Dereferences manifest.Groups untested, so the manifest has to be validated first, as
// ExecuteWithProcess does.
Error ValidateExecutionPlan(const Manifest& manifest, const Plan& plan) {
  const Request& q = plan.Request;
  if (plan.SchemaVersion != 1 || q.Root.empty() || q.Base.empty() || q.Head.empty() || q.Fingerprint.empty()) {
    return Error::New("test impact: execution plan identity is incomplete");
  }
  std::map<std::string, bool> selected;
  for (const Decision& d : plan.Decisions) {
    if (!FindGroup(manifest, d.GroupID)) {
      return Error::New(fmt::format("test impact: decision references unknown group {}", strutil::Quote(d.GroupID)));
    }
    if (selected.count(d.GroupID)) {
      return Error::New(fmt::format("test impact: duplicate decision for group {}", strutil::Quote(d.GroupID)));
    }
    selected[d.GroupID] = d.Selected;
  }
  std::set<std::string> ids;
  for (const Group& g : *manifest.Groups) ids.insert(g.ID);
  // Decisions are unique and name known groups by now, so equal counts mean that each group has
  // one. Three groups with two decisions fail here.
  if (selected.size() != ids.size()) {
    return Error::New("test impact: execution plan does not explain every manifest group");
  }
  std::set<std::string> scheduled;
  for (const Phase& ph : plan.Phases) {
    for (const std::string& id : ph.Groups) {
      auto it = selected.find(id);
      if (it == selected.end() || !it->second) {
        return Error::New(
            fmt::format("test impact: phase references unselected or unknown group {}", strutil::Quote(id)));
      }
      scheduled.insert(id);
    }
  }
  // The reverse of the phase check: without it, a selected group left out of the phases would go
  // unnoticed until after the run.
  for (const auto& [id, sel] : selected) {
    if (sel && !scheduled.count(id)) {
      return Error::New(fmt::format("test impact: selected group {} is not scheduled", strutil::Quote(id)));
    }
  }
  return Error();
}

// Both paths are resolved before they are compared, so a link inside the repository is judged by
// where it leads.
Result<std::string> TrustedCwd(const std::string& root, const std::string& cwd) {
  auto real_root = fsutil::Realpath(root);
  if (!real_root.ok()) {
    return Error::Wrapping(fmt::format("test impact: resolve repository root: {}", real_root.error().Message()),
                           {real_root.error()});
  }
  auto dir = fsutil::Realpath(pathx::Join({*real_root, cwd}));
  if (!dir.ok()) {
    return Error::Wrapping(fmt::format("test impact: resolve group cwd: {}", dir.error().Message()), {dir.error()});
  }
  auto st = fsutil::Stat(*dir);
  if (!st.ok() || !st->IsDir()) return Error::New("test impact: group cwd is not a directory");
  auto rel = pathx::Rel(*real_root, *dir);
  // The slash in "../" matters: a folder named "..data" below the root passes, while ".." and
  // "../x" are refused.
  if (!rel.ok() || *rel == ".." || strutil::HasPrefix(*rel, "../")) {
    return Error::New("test impact: group cwd leaves repository");
  }
  return *dir;
}

std::vector<std::string> BroadeningGroups(const Manifest& manifest, const Plan& plan) {
  std::set<std::string> want;
  if (manifest.FullSuite) want.insert(manifest.FullSuite->begin(), manifest.FullSuite->end());
  for (const auto& [check, groups] : plan.RequiredChecks) want.insert(groups.begin(), groups.end());
  std::vector<std::string> out;
  // Walking the manifest gives its order, lists a group wanted for several reasons once, and drops
  // wanted ids the manifest does not have.
  for (const Group& g : *manifest.Groups) {
    if (want.count(g.ID) || g.Mandatory || g.Critical) out.push_back(g.ID);
  }
  return out;
}

Receipt NewReceipt(const Manifest& manifest, const Plan& plan) {
  Receipt r;
  r.Status = "running";
  r.Revision = plan.Request.Head;
  r.ManifestDigest = ManifestDigest(manifest);
  r.StartedAt = NowMillis();
  std::set<std::string> scheduled;
  for (const Phase& ph : plan.Phases) scheduled.insert(ph.Groups.begin(), ph.Groups.end());
  // The receipt is built before the manifest is validated, so Groups may still be absent here.
  if (manifest.Groups) {
    for (const Group& g : *manifest.Groups) {
      Decision d;
      for (const Decision& x : plan.Decisions) {
        if (x.GroupID == g.ID) {
          d = x;
          break;
        }
      }
      GroupReceipt e;
      e.GroupID = g.ID;
      e.Status = scheduled.count(g.ID) ? "incomplete" : "skipped";
      e.Required = d.Required || g.Mandatory;
      e.Reasons = d.Reasons;
      r.Groups.push_back(std::move(e));
    }
  }
  return r;
}

Executed ExecuteWithProcess(const ctx::Context& ctx, const evaluation::ProcessRunner& run, const Manifest& manifest,
                            const Plan& plan) {
  Executed out;
  out.Receipt = NewReceipt(manifest, plan);
  Receipt& r = out.Receipt;
  // Writes through r, which refers to out.Receipt, and returns a copy of out; whatever the receipt
  // should show must be set before this call.
  auto finish = [&](std::string_view status, Error err) {
    out.Err = Finish(r, status, std::move(err));
    return out;
  };

  if (ctx.Done()) return finish("cancelled", ctx.Err());
  if (Error e = ValidateManifest(manifest)) return finish("blocked", e);
  if (Error e = ValidateExecutionPlan(manifest, plan)) return finish("blocked", e);
  if (!plan.Executable || !plan.UnresolvedChecks.empty()) {
    return finish("blocked", Error::New("test impact: plan is not executable"));
  }
  if (r.ManifestDigest != plan.Request.ManifestDigest) {
    return finish("stale", Error::New("test impact: manifest changed after planning"));
  }
  // WithoutCancel keeps a cancel from being reported as "stale"; the ctx.Done() test after the git
  // call picks it up instead.
  auto before = CollectCurrent(ctx::WithoutCancel(ctx), manifest, plan);
  if (!before.ok()) return finish("stale", before.error());
  // Stored before the comparison, so a stale receipt still shows the fingerprint that was found.
  r.FingerprintBefore = before->Fingerprint;
  if (r.FingerprintBefore != plan.Request.Fingerprint) {
    return finish("stale", Error::New("test impact: source or policy changed after planning"));
  }
  auto head = GitOutput(ctx, plan.Request.Root, {"rev-parse", "--verify", "HEAD^{commit}"});
  if (ctx.Done()) return finish("cancelled", ctx.Err());
  if (!head.ok()) return finish("failed", head.error());
  if (strutil::TrimSpace(*head) != plan.Request.Head) {
    return finish("stale", Error::New("test impact: execution head differs from current checkout; replan with HEAD"));
  }

  Run state{ctx, run, manifest, plan, r, {}, false};
  Error run_err;
  for (const Phase& ph : plan.Phases) {
    // The flag is cleared for each phase so that broadening depends on the narrow phase's own
    // failures, then merged back so that an earlier failure still fails the run.
    const bool failed_before = state.AnyFailed;
    state.AnyFailed = false;
    state.Groups(ph.Groups, ph.Name, "", run_err);
    const bool phase_failed = state.AnyFailed;
    state.AnyFailed = state.AnyFailed || failed_before;
    if (run_err || ctx.Done()) break;
    if (ph.Name == "narrow" && phase_failed) {
      r.BroadeningReason = std::string(kNarrowFailure);
      state.Groups(BroadeningGroups(manifest, plan), "broadened", kNarrowFailure, run_err);
      if (run_err || ctx.Done()) break;
    }
  }

  // Collected even after an error or a cancel, hence the background context, so the receipt can
  // record the state the run left behind.
  auto after = CollectCurrent(ctx::Context::Background(), manifest, plan);
  if (!after.ok()) {
    run_err = Join(run_err, after.error());
  } else {
    r.FingerprintAfter = after->Fingerprint;
    if (r.FingerprintAfter != r.FingerprintBefore) {
      r.SourceChanged = true;
      if (!run_err || run_err.Message() != kSourceChanged) run_err = Join(run_err, Error::New(std::string(kSourceChanged)));
    }
  }

  if (ctx.Done()) {
    MarkIncomplete(r);
    return finish("cancelled", ctx.Err());
  }
  if (run_err) {
    MarkIncomplete(r);
    return finish("failed", run_err);
  }
  // A failed group that is not required fails the run through AnyFailed; a required group that
  // never ran fails it through this loop.
  bool all_required_passed = true;
  for (const GroupReceipt& g : r.Groups) {
    if (g.Required && g.Status != "passed") all_required_passed = false;
  }
  if (!state.AnyFailed && all_required_passed) return finish("completed", Error());
  MarkIncomplete(r);
  return finish("failed", Error::New("test impact execution failed"));
}

}  // namespace zv::testimpact
