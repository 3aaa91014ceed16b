// The reviewable, two-step project refresh of the desktop window and the
// dashboard: a plan of the files that would change, each with its allowed
// actions, and an apply that builds the plan again, refuses a stale id and
// writes the accepted files behind a snapshot. It never prunes.
#include <algorithm>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "kits/kitupdate/projectfiles.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "state/config/config.h"
#include "state/scriptaudit/project.h"

namespace zv::kitupdate {

namespace {

constexpr uint32_t kFileMode = 0640;

Error Fail(const Error& e) { return kitupdate::CommandError(1, e); }

// Refused before anything was written: the cause's message, and both the
// cause and the rejection sentinel reachable.
Error NotAttempted(const Error& e) {
  if (errors::Is(e, ErrUpdatePlanApplyRejected())) return e;
  return Error::Wrapping(e.Message(), {e, ErrUpdatePlanApplyRejected()});
}

struct current {  // NOLINT(readability-identifier-naming)
  std::string state;  // NOLINT(readability-identifier-naming)
  std::string text;  // NOLINT(readability-identifier-naming)
  std::string hash;  // NOLINT(readability-identifier-naming)
  int64_t size = 0;  // NOLINT(readability-identifier-naming)
};

Result<current> ReadCurrent(const std::string& project_dir, const std::string& rel) {
  auto clean = NormalizeUpdateRelPath(rel);
  if (!clean.ok()) return Error::New("invalid path " + rel);
  const std::string abs = project_dir + "/" + *clean;
  ZV_ASSIGN_OR_RETURN(std::optional<fsutil::FileInfo> info, fsutil::LstatIfPresent(abs));
  current c;
  if (!info) {
    c.state = "missing";
    return c;
  }
  if (!info->IsRegular()) {
    c.state = "non_regular";
    c.size = info->size;
    return c;
  }
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> body, fsutil::ReadRegularIfPresent(abs));
  if (!body) {
    c.state = "missing";
    return c;
  }
  c.state = "regular";
  c.text = std::move(*body);
  c.hash = digest::Sha256Hex(c.text);
  c.size = static_cast<int64_t>(c.text.size());
  return c;
}

// Cleaned paths to bodies; two incoming paths that clean to one file are
// refused, since either body could win.
Result<IncomingTree> NormalizeIncomingBodies(const IncomingTree& incoming) {
  IncomingTree out;
  for (const auto& [rel, body] : incoming) {
    auto clean = NormalizeUpdateRelPath(rel);
    if (!clean.ok()) return Fail(Error::New("update: invalid path " + rel));
    if (!out.emplace(*clean, body).second)
      return Fail(Error::New("update: incoming paths clean to the same file " + *clean));
  }
  return out;
}

void SetActions(UpdatePlanRow& r) {
  if (r.DestinationState == "non_regular") {
    r.DefaultAction = "skip";
    r.AllowedActions = {"skip"};
  } else if (r.Class == "modified" || (r.Class == "new" && r.DestinationState == "regular")) {
    r.DefaultAction = "keep_mine";
    r.AllowedActions = {"keep_mine", "accept_incoming", "skip"};
  } else if (r.DestinationState == "regular") {
    r.DefaultAction = "accept_incoming";
    r.AllowedActions = {"accept_incoming", "keep_mine", "skip"};
  } else {
    r.DefaultAction = "accept_incoming";
    r.AllowedActions = {"accept_incoming", "skip"};
  }
}

void SetDiff(UpdatePlanRow& r, const std::string& rel, const current& cur, const std::string& body,
             bool show_diff) {
  const std::string& old_text = cur.state == "regular" ? cur.text : std::string();
  const bool binary = HasNul(old_text) || HasNul(body);
  r.Binary = binary;
  if (!show_diff) return;
  if (binary) {
    r.DiffUnavailableReason = "binary content";
  } else if (static_cast<int64_t>(old_text.size() + body.size()) > kPlanDiffLimit) {
    r.DiffUnavailableReason = "diff too large";
  } else {
    r.Diff = BuildUnifiedDiff(rel, old_text, body);
  }
}

UpdatePlanSummary Summarize(const std::vector<UpdatePlanRow>& rows) {
  UpdatePlanSummary s;
  s.Total = static_cast<int>(rows.size());
  for (const UpdatePlanRow& r : rows) {
    if (r.DefaultAction == "accept_incoming") {
      ++(r.Class == "new" ? s.WouldCreate : s.WouldUpdate);
    } else {
      ++s.WouldSkip;
    }
    if (r.Class == "modified") ++s.Modified;
    if (r.Binary) ++s.Binary;
  }
  return s;
}

json::Value Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

}  // namespace

const Error& ErrUpdatePlanApplyRejected() {
  static const Error e =
      Error::Sentinel("update: plan apply rejected before any write was attempted");
  return e;
}

std::string ComputeUpdatePlanID(const std::string& project_dir,
                                const std::vector<UpdatePlanRow>& rows) {
  std::string buf;
  auto part = [&](const std::string& s) {
    buf += s;
    buf.push_back('\0');
  };
  part(project_dir);
  for (const UpdatePlanRow& r : rows) {
    part(r.RelPath);
    part(r.Class);
    part(r.DestinationState);
    part(r.CurrentHash);
    part(r.IncomingHash);
    part(r.DefaultAction);
    for (const std::string& a : r.AllowedActions) part(a);
  }
  return digest::Sha256Hex(buf);
}

Result<UpdatePlan> BuildUpdatePlan(const ctx::Context& ctx, const std::string& project_dir,
                                   const IncomingTree& incoming, bool show_diff) {
  if (project_dir.empty()) return Error::New("update: project dir is required");
  if (auto st = fsutil::Stat(project_dir); !st.ok()) {
    if (fsutil::IsNotExist(st.error()))
      return Fail(Error::New(fmt::format("update: project dir {} not found", project_dir)));
    return Fail(Errorf("update: stat project dir: {}", st.error()));
  }
  auto tracker = projects::Open(ctx, project_dir);
  if (!tracker.ok()) {
    // A kit installed into the project's runtimes (what the kits page and
    // `zv kit install` do) leaves its records beside its runtime files and
    // no project manifest: there are no tracked kit files to plan here,
    // and the runtime install is refreshed by the project update command.
    if (errors::Is(tracker.error(), projects::ErrManifestNotFound()))
      return Fail(Errorf("update: open manifest: {}; {} holds no kit files tracked by zv to plan, "
                         "and kits installed into its runtimes are refreshed by `zv update --yes` "
                         "run in the project",
                         tracker.error(), project_dir));
    return Fail(Errorf("update: open manifest: {}", tracker.error()));
  }
  ZV_ASSIGN_OR_RETURN(IncomingTree bodies, NormalizeIncomingBodies(incoming));
  auto tables = BuildUpdateClassification(ctx, **tracker);
  if (!tables.ok()) return Fail(Errorf("update: verify manifest: {}", tables.error()));

  UpdatePlan plan;
  plan.ProjectDir = project_dir;
  for (const auto& [rel, body] : bodies) {  // a std::map: byte order
    auto cls = ClassifyIncomingSnapshot(rel, *tables);
    if (!cls.ok()) return Fail(Errorf("update: classify {}: {}", rel, cls.error()));
    auto cur = ReadCurrent(project_dir, rel);
    if (!cur.ok()) return Fail(Errorf("update: inspect {}: {}", rel, cur.error()));
    if (*cls == "clean" && cur->state == "regular" && cur->text == body) continue;
    UpdatePlanRow r;
    r.RelPath = rel;
    r.Class = *cls;
    r.CurrentHash = cur->hash;
    r.IncomingHash = digest::Sha256Hex(body);
    r.CurrentSize = cur->size;
    r.IncomingSize = static_cast<int64_t>(body.size());
    r.DestinationState = cur->state;
    SetActions(r);
    SetDiff(r, rel, *cur, body, show_diff);
    plan.Rows.push_back(std::move(r));
  }
  plan.Summary = Summarize(plan.Rows);
  plan.PlanID = ComputeUpdatePlanID(project_dir, plan.Rows);
  return plan;
}

namespace {

Result<std::map<std::string, std::string>> NormalizeChoices(
    const std::vector<UpdatePlanChoice>& choices) {
  std::map<std::string, std::string> out;
  for (const UpdatePlanChoice& c : choices) {
    auto clean = NormalizeUpdateRelPath(c.RelPath);
    if (!clean.ok()) return Error::New("update: invalid choice path " + c.RelPath);
    if (out.count(*clean)) return Error::New("update: duplicate choice for " + *clean);
    if (c.Action != "skip" && c.Action != "keep_mine" && c.Action != "accept_incoming")
      return Error::New(fmt::format("update: unknown action {} for {}", c.Action, *clean));
    out[*clean] = c.Action;
  }
  return out;
}

Result<UpdatePlanApplyResult> Apply(const ctx::Context& ctx, const std::string& project_dir,
                                    const IncomingTree& incoming, const std::string& plan_id,
                                    const std::string& created_by,
                                    const std::vector<UpdatePlanChoice>& choices) {
  if (plan_id.empty()) return NotAttempted(Error::New("update: plan id is required"));
  if (created_by.empty()) return NotAttempted(Error::New("update: created_by is required"));
  auto plan = BuildUpdatePlan(ctx, project_dir, incoming, false);
  if (!plan.ok()) return NotAttempted(plan.error());
  if (plan->PlanID != plan_id)
    return NotAttempted(
        kitupdate::CommandError(1, "update: stale plan; rebuild preview before applying"));
  auto bodies = NormalizeIncomingBodies(incoming);
  if (!bodies.ok()) return NotAttempted(bodies.error());
  auto chosen = NormalizeChoices(choices);
  if (!chosen.ok()) return NotAttempted(kitupdate::CommandError(1, chosen.error()));
  std::set<std::string> rows;
  for (const UpdatePlanRow& r : plan->Rows) rows.insert(r.RelPath);
  for (const auto& [rel, action] : *chosen)
    if (!rows.count(rel))
      return NotAttempted(
          kitupdate::CommandError(1, "update: choice references unknown path " + rel));

  // Every row's action is settled before anything is written: a refused
  // action leaves the project as it was.
  UpdatePlanApplyResult res;
  res.ProjectDir = project_dir;
  std::vector<PlannedUpdate> writes;
  for (const UpdatePlanRow& r : plan->Rows) {
    auto it = chosen->find(r.RelPath);
    const std::string action = it == chosen->end() ? r.DefaultAction : it->second;
    if (std::find(r.AllowedActions.begin(), r.AllowedActions.end(), action) == r.AllowedActions.end())
      return NotAttempted(kitupdate::CommandError(
          1, fmt::format("update: action {} is not allowed for {}", action, r.RelPath)));
    if (action == "accept_incoming") {
      auto body = bodies->find(r.RelPath);
      if (body == bodies->end())
        return Fail(Error::New("update: incoming body missing for " + r.RelPath));
      writes.push_back({r.RelPath, body->second, r.Class, r.IncomingHash});
      res.Applied.push_back(r.RelPath);
    } else {
      res.Skipped.push_back(r.RelPath);
    }
  }
  res.FilesSkipped = static_cast<int>(res.Skipped.size());
  if (auto sc = config::ScaffoldProjectConfig(project_dir); sc.ok() && sc->created) {
    res.ProjectConfig = sc->path;
    res.ProjectConfigCreated = true;
  }
  if (writes.empty()) return res;

  if (Error e = ValidateUpdateTargets(project_dir, writes)) return Fail(e);
  auto overwrite = PlansOverwriteUserContent(project_dir, writes);
  if (!overwrite.ok()) return Fail(overwrite.error());
  const SnapshotMode mode = (*overwrite || config::RoutineBackupsEnabled())
                                ? SnapshotMode::wholeRoot
                                : SnapshotMode::changedFiles;
  std::vector<std::string> rels;
  for (const PlannedUpdate& w : writes) rels.push_back(w.relPath);
  auto snap = SnapshotBeforeProjectUpdate(ctx, project_dir, rels, mode, {});
  if (!snap.ok()) return Fail(Errorf("update: pre-update snapshot: {}", snap.error()));
  res.Snapshot = *snap;
  auto tracker = projects::Open(ctx, project_dir);
  if (!tracker.ok()) return Fail(Errorf("update: open manifest: {}", tracker.error()));

  std::vector<projects::TrackRequest> track;
  for (const PlannedUpdate& w : writes) {
    auto clean = PrepareUpdateTarget(project_dir, w.relPath);
    if (!clean.ok()) return Fail(clean.error());
    if (Error e = WriteUpdateFile(project_dir, *clean, w.body, kFileMode))
      return Fail(Errorf("update: write {}: {}", w.relPath, e));
    track.push_back({*clean, kFileMode, "", w.sha256});
    ++(w.cls == "new" ? res.FilesNew : res.FilesUpdated);
  }
  if (Error e = (*tracker)->TrackAll(ctx, track)) return Fail(Errorf("update: track files: {}", e));
  (void)scriptaudit::AuditProjectAndWriteSnapshot(ctx, project_dir);
  return res;
}

}  // namespace

Result<UpdatePlanApplyResult> ApplyUpdatePlan(const ctx::Context& ctx,
                                              const std::string& project_dir,
                                              const IncomingTree& incoming,
                                              const std::string& plan_id,
                                              const std::string& created_by,
                                              const std::vector<UpdatePlanChoice>& choices) {
  return Apply(ctx, project_dir, incoming, plan_id, created_by, choices);
}

Result<UpdatePlan> BuildKitUpdatePlan(const ctx::Context& ctx, const KitUpdatePlanRequest& r) {
  ZV_ASSIGN_OR_RETURN(IncomingTree in, BuildIncoming(ctx, r.Incoming));
  return BuildUpdatePlan(ctx, r.ProjectDir, in, r.ShowDiff);
}

Result<UpdatePlanApplyResult> ApplyKitUpdatePlan(const ctx::Context& ctx,
                                                 const KitUpdatePlanApplyRequest& r) {
  auto in = BuildIncoming(ctx, r.Incoming);
  if (!in.ok()) return NotAttempted(in.error());
  return ApplyUpdatePlan(ctx, r.ProjectDir, *in, r.PlanID, r.CreatedBy, r.Choices);
}

json::Value UpdatePlanRow::ToJSON() const {
  json::Object o;
  o.Set("rel_path", RelPath);
  o.Set("class", Class);
  o.Set("default_action", DefaultAction);
  o.Set("allowed_actions", Strings(AllowedActions));
  if (!CurrentHash.empty()) o.Set("current_hash", CurrentHash);
  o.Set("incoming_hash", IncomingHash);
  o.Set("current_size", CurrentSize);
  o.Set("incoming_size", IncomingSize);
  o.Set("destination_state", DestinationState);
  o.Set("binary", Binary);
  if (!Diff.empty()) o.Set("diff", Diff);
  if (!DiffUnavailableReason.empty()) o.Set("diff_unavailable_reason", DiffUnavailableReason);
  return json::Value(std::move(o));
}

json::Value UpdatePlanSummary::ToJSON() const {
  json::Object o;
  o.Set("total", Total);
  o.Set("would_update", WouldUpdate);
  o.Set("would_create", WouldCreate);
  o.Set("would_skip", WouldSkip);
  o.Set("modified", Modified);
  o.Set("binary", Binary);
  return json::Value(std::move(o));
}

json::Value UpdatePlan::ToJSON() const {
  json::Object o;
  o.Set("plan_id", PlanID);
  o.Set("project_dir", ProjectDir);
  json::Array rows;
  for (const UpdatePlanRow& r : Rows) rows.push_back(r.ToJSON());
  o.Set("rows", json::Value(std::move(rows)));
  o.Set("summary", Summary.ToJSON());
  return json::Value(std::move(o));
}

json::Value UpdatePlanApplyResult::ToJSON() const {
  json::Object o;
  o.Set("project_dir", ProjectDir);
  o.Set("files_updated", FilesUpdated);
  o.Set("files_skipped", FilesSkipped);
  o.Set("files_new", FilesNew);
  if (!Snapshot.SnapshotID.empty()) o.Set("snapshot_id", Snapshot.SnapshotID);
  if (!Snapshot.SnapshotRoot.empty()) o.Set("snapshot_root", Snapshot.SnapshotRoot);
  if (Snapshot.SnapshotRestoreInScope)
    o.Set("snapshot_restore_in_scope", *Snapshot.SnapshotRestoreInScope);
  if (!Snapshot.SnapshotDataDir.empty()) o.Set("snapshot_data_dir", Snapshot.SnapshotDataDir);
  if (!Snapshot.SnapshotRestoreCommand.empty())
    o.Set("snapshot_restore_command", Snapshot.SnapshotRestoreCommand);
  if (!Applied.empty()) o.Set("applied", Strings(Applied));
  if (!Skipped.empty()) o.Set("skipped", Strings(Skipped));
  if (!ProjectConfig.empty()) o.Set("project_config", ProjectConfig);
  if (ProjectConfigCreated) o.Set("project_config_created", true);
  return json::Value(std::move(o));
}

}  // namespace zv::kitupdate
