/*
 * Carries the move off legacy kits through discovery, plan and execution, and renders each outcome
 * as a JSON document for the page. Discovery and plan are kept in the review store under a token,
 * and the next step fetches them by that token, so the page sends back tokens and choices instead
 * of the reviewed data. Execution runs the engine on its own thread, which feeds progress through
 * a bounded queue to the calling thread, and that one writes to the sinks. The free functions take
 * their setting, store and binding as arguments; the MigrateAPI methods at the end call them for
 * the window and add the stream's events.
 */
#include "gui/api/legacymigrate.h"

#include <thread>

#include "adapters/framework/behaviour.h"
#include "base/strutil/strutil.h"
#include "gui/api/migrate.h"
#include "base/parallel/queue.h"
#include "insight/activitylog/activitylog.h"
#include "kits/kitchannel/kitchannel.h"

namespace zv::api {
namespace {

// An empty list becomes an empty array, not null; leaving the member out is the work of SetListIf.
json::Value Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

// An empty text leaves the member out, so the page sees it as absent and not as "".
void SetIf(json::Object& o, const char* key, const std::string& v) {
  if (!v.empty()) o.Set(key, v);
}

void SetListIf(json::Object& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o.Set(key, Strings(v));
}

// Kind, path and the mutable flag are present in every artifact; the evidence members appear only
// when they hold text.
json::Value ArtifactDTO(const migrate::LegacyArtifact& a) {
  json::Object o{{"kind", a.Kind}, {"path", a.Path}, {"mutable", a.Mutable}};
  SetIf(o, "reason", a.Reason);
  SetIf(o, "parsedName", a.ParsedName);
  SetIf(o, "identityEvidence", a.IdentityEvidence);
  SetIf(o, "ownershipEvidence", a.OwnershipEvidence);
  SetIf(o, "mutationAuthorization", a.MutationAuthorization);
  SetIf(o, "transitionAction", a.TransitionAction);
  return json::Value(std::move(o));
}

// The recorded hash is written even when empty, while the current one is left out when there is
// none to compare.
json::Value DriftDTO(const migrate::LegacyZolvaneOwnershipDrift& d) {
  json::Object o{{"kit", d.Kit}, {"path", d.Path}, {"recordedSha256", d.RecordedSHA256}};
  SetIf(o, "currentSha256", d.CurrentSHA256);
  o.Set("reason", d.Reason);
  SetIf(o, "detail", d.Detail);
  return json::Value(std::move(o));
}

json::Value FindingDTO(const migrate::LegacyFinding& f) {
  json::Object o{{"id", f.ID}, {"runtime", f.Runtime}, {"scope", f.Scope}};
  SetIf(o, "root", f.Root);
  o.Set("family", f.Family);
  o.Set("confidence", f.Confidence);
  o.Set("hookRisk", f.HookRisk);
  o.Set("zolvaneActive", f.ZolvaneActive);
  o.Set("zolvaneStatus", f.ZolvaneStatus);
  SetListIf(o, "zolvaneEvidence", f.ZolvaneEvidence);
  // This member is an array even without artifacts, so the page can loop over it unchecked;
  // warnings, evidence and drift are absent when empty.
  json::Array artifacts;
  for (const migrate::LegacyArtifact& a : f.Artifacts) artifacts.push_back(ArtifactDTO(a));
  o.Set("artifacts", json::Value(std::move(artifacts)));
  SetListIf(o, "warnings", f.Warnings);
  SetIf(o, "codexSkillsRoot", f.CodexSkillsRoot);
  if (!f.ZolvaneOwnershipDrift.empty()) {
    json::Array drift;
    for (const auto& d : f.ZolvaneOwnershipDrift) drift.push_back(DriftDTO(d));
    o.Set("zolvaneOwnershipDrift", json::Value(std::move(drift)));
  }
  return json::Value(std::move(o));
}

// Op, finding, runtime, scope and family are written even when empty; the other members depend on
// the kind of operation and appear only when set.
json::Value OperationDTO(const migrate::LegacyOperation& op) {
  json::Object o{{"op", op.Op}, {"findingId", op.FindingID}, {"runtime", op.Runtime},
                 {"scope", op.Scope}};
  SetIf(o, "root", op.Root);
  o.Set("family", op.Family);
  SetIf(o, "artifactKind", op.ArtifactKind);
  SetIf(o, "artifactPath", op.ArtifactPath);
  SetIf(o, "archivePath", op.ArchivePath);
  SetIf(o, "quarantinePath", op.QuarantinePath);
  SetIf(o, "parsedName", op.ParsedName);
  SetIf(o, "identityEvidence", op.IdentityEvidence);
  SetIf(o, "ownershipEvidence", op.OwnershipEvidence);
  SetIf(o, "mutationAuthorization", op.MutationAuthorization);
  SetIf(o, "transitionAction", op.TransitionAction);
  SetIf(o, "targetKit", op.TargetKit);
  SetIf(o, "reason", op.Reason);
  return json::Value(std::move(o));
}

// All seven counts are written, zeros included, so the page can show them without testing for
// absence.
json::Value SummaryDTO(const migrate::LegacyPlanSummary& s) {
  return json::Object{{"archive", s.Archive},       {"neutralize", s.Neutralize},
                      {"quarantine", s.Quarantine}, {"installZolvane", s.InstallZolvane},
                      {"preserve", s.Preserve},     {"conflict", s.Conflict},
                      {"skip", s.Skip}};
}

json::Value InstallResultDTO(const migrate::LegacyInstallResult& r) {
  json::Object o{{"kit", r.Kit}, {"runtime", r.Runtime}, {"scope", r.Scope}};
  SetIf(o, "outputPath", r.OutputPath);
  // Zero files is shown by leaving the member out, as with the empty texts.
  if (r.FilesWritten != 0) o.Set("filesWritten", r.FilesWritten);
  SetListIf(o, "warnings", r.Warnings);
  return json::Value(std::move(o));
}

// --- Request records (the page's exact member names). ---

Result<json::Value> DecodeObject(const std::string& text) {
  // Text such as [1,2] is valid JSON but is refused here, so the member readers below can rely on
  // having an object.
  ZV_ASSIGN_OR_RETURN(json::Value v, json::Decode(text));
  if (!v.is_object()) return Error::New("expected a JSON object");
  return v;
}

// An absent or null member reads as "", so callers cannot tell it from an empty text. A number
// under "planId" gives "planId must be a string".
Result<std::string> Text(const json::Value& v, const char* key) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return std::string();
  if (!m->is_string()) return Errorf("{} must be a string", key);
  return m->as_string();
}

// Nothing is converted: absent and null mean false, but 1 or "true" is an error, so a mistyped
// flag cannot pass as a choice.
Result<bool> Flag(const json::Value& v, const char* key) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return false;
  if (!m->is_bool()) return Errorf("{} must be true or false", key);
  return m->as_bool();
}

Result<migrate::LegacyDiscoverOptions> DecodeDiscoverOptions(const std::string& text) {
  ZV_ASSIGN_OR_RETURN(json::Value v, DecodeObject(text));
  migrate::LegacyDiscoverOptions o;
  // The homes and the skills roots are replaced whatever the page sent, but
  // a member of the wrong type is still a malformed request.
  for (const char* ignored : {"homeDir", "claudeHome", "zolvaneHome"}) {
    // With "homeDir" set to "/x" the text is read and dropped; set to 5 it fails the whole
    // request.
    ZV_ASSIGN_OR_RETURN(std::string unused, Text(v, ignored));
    (void)unused;
  }
  // Only the list itself is checked; its entries are not looked at, since the resolved roots
  // replace them later.
  if (const json::Value* roots = v.Get("codexSkillsRoots");
      roots != nullptr && !roots->is_null() && !roots->is_array())
    return Error::New("codexSkillsRoots must be a list");
  ZV_ASSIGN_OR_RETURN(o.ProjectDir, Text(v, "projectDir"));
  ZV_ASSIGN_OR_RETURN(o.IncludeGlobal, Flag(v, "includeGlobal"));
  ZV_ASSIGN_OR_RETURN(o.IncludeProject, Flag(v, "includeProject"));
  return o;
}

// SelectedKit decides the kind of plan: empty asks for a full plan, which makes no use of the
// activations.
struct PlanRequest {
  std::string DiscoveryToken;
  std::string SelectedKit;
  std::vector<RemoteKitActivationDTO> Activations;
};

Result<PlanRequest> DecodePlanRequest(const std::string& text) {
  ZV_ASSIGN_OR_RETURN(json::Value v, DecodeObject(text));
  PlanRequest r;
  // A missing token decodes as empty text without an error here; it is passed on to the review
  // store as it is.
  ZV_ASSIGN_OR_RETURN(r.DiscoveryToken, Text(v, "discoveryToken"));
  ZV_ASSIGN_OR_RETURN(r.SelectedKit, Text(v, "selectedKit"));
  if (const json::Value* list = v.Get("activations"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return Error::New("activations must be a list");
    // One malformed activation fails the whole request, so a plan is never built from part of the
    // user's selection.
    for (const json::Value& a : list->as_array()) {
      ZV_ASSIGN_OR_RETURN(RemoteKitActivationDTO dto, ActivationFromJSON(a));
      r.Activations.push_back(std::move(dto));
    }
  }
  return r;
}

// Every flag starts as false, and a flag the page leaves out decodes to false too.
struct ExecuteRequest {
  std::string PlanToken, PlanID;
  bool DryRun = false, ForceUnlock = false, ForceInstall = false, PluginMode = false;
};

Result<ExecuteRequest> DecodeExecuteRequest(const std::string& text) {
  ZV_ASSIGN_OR_RETURN(json::Value v, DecodeObject(text));
  ExecuteRequest r;
  ZV_ASSIGN_OR_RETURN(r.PlanToken, Text(v, "planToken"));
  ZV_ASSIGN_OR_RETURN(r.PlanID, Text(v, "planId"));
  ZV_ASSIGN_OR_RETURN(r.DryRun, Flag(v, "dryRun"));
  ZV_ASSIGN_OR_RETURN(r.ForceUnlock, Flag(v, "forceUnlock"));
  ZV_ASSIGN_OR_RETURN(r.ForceInstall, Flag(v, "forceInstall"));
  ZV_ASSIGN_OR_RETURN(r.PluginMode, Flag(v, "pluginMode"));
  return r;
}

// The review store's operations for the window (no binding) or for one
// dashboard session.
Result<std::string> PutDiscovery(const ctx::Context& ctx, migrate::LegacyReviewStore& store,
                                 const std::string& binding, const migrate::LegacyDiscovery& d) {
  return binding.empty() ? store.PutDiscovery(ctx, d) : store.PutDiscoveryBound(ctx, binding, d);
}

// Chooses by the binding just as PutDiscovery does, so what was kept for a dashboard session must
// be asked for with that session's binding.
Result<migrate::LegacyDiscovery> TakeDiscovery(const ctx::Context& ctx,
                                               migrate::LegacyReviewStore& store,
                                               const std::string& binding,
                                               const std::string& token) {
  return binding.empty() ? store.TakeDiscovery(ctx, token)
                         : store.TakeDiscoveryBound(ctx, binding, token);
}

// The intents are stored together with the plan, so execution later gets back the installs that
// belonged to it when it was shown.
Result<std::string> PutPlan(const ctx::Context& ctx, migrate::LegacyReviewStore& store,
                            const std::string& binding,
                            const std::vector<migrate::LegacyRemoteInstallIntent>& intents,
                            const migrate::LegacyPlan& p) {
  return binding.empty() ? store.PutPlanWithInstallIntents(ctx, intents, p)
                         : store.PutPlanBoundWithInstallIntents(ctx, binding, intents, p);
}

// The registry of the signed-in account; none when nobody is signed in.
std::string SessionRegistry(const LegacyMigrateSetting& s) {
  // A session that fails to load is treated like being signed out: the caller gets an empty
  // registry and no error.
  Result<auth::Session> session = s.Deps.Installer.LoadSession();
  return session.ok() ? session->RegistryURL : std::string();
}

// The failed step for a caller that asked, and the error the window gets.
Error Failed(LegacyFailure* why, LegacyStep step, const Error& cause, Error wrapped) {
  // The cause is stored unwrapped, so a caller can still compare it with a known error; with a
  // null pointer only the wrapped error is left.
  if (why != nullptr) *why = LegacyFailure{step, cause};
  return wrapped;
}

// Called once a run has its closing event. Only the status "completed" is logged as a success; any
// other status counts as a failure.
void RecordLegacyMigrateActivity(const ctx::Context& app, const std::string& home,
                                 const migrate::LegacyTerminalEvent& t) {
  const migrate::LegacyPlanSummary& s = t.Summary;
  // Only operations that change something are counted: 2 archived, 1 neutralized, 0 quarantined
  // and 3 installed give 6, however many were preserved, skipped or in conflict.
  const int64_t files = s.Archive + s.Neutralize + s.Quarantine + s.InstallZolvane;
  activitylog::AppendWrite(app, home, t.Status == "completed", "kit.migrate", "", "", "", files,
                           "", "");
}

}  // namespace

// The token goes out next to the findings because the plan request has to send it back.
json::Value LegacyDiscoveryToDTO(const migrate::LegacyDiscovery& d, const std::string& token) {
  json::Array findings;
  for (const migrate::LegacyFinding& f : d.Findings) findings.push_back(FindingDTO(f));
  json::Object o{{"schemaVersion", d.SchemaVersion},
                 {"discoveryToken", token},
                 {"findings", json::Value(std::move(findings))}};
  SetListIf(o, "warnings", d.Warnings);
  return json::Value(std::move(o));
}

// Carries both the plan's ID and its store token; the execute request sends them back as planId
// and planToken.
json::Value LegacyPlanToDTO(const std::string& token, const migrate::LegacyPlan& p) {
  json::Array ops;
  for (const migrate::LegacyOperation& op : p.Operations) ops.push_back(OperationDTO(op));
  json::Object o{{"schemaVersion", p.SchemaVersion},
                 {"planId", p.PlanID},
                 {"planToken", token},
                 {"archiveRoot", p.ArchiveRoot},
                 {"operations", json::Value(std::move(ops))},
                 {"summary", SummaryDTO(p.Summary)}};
  SetListIf(o, "warnings", p.Warnings);
  return json::Value(std::move(o));
}

json::Value LegacyProgressToDTO(const migrate::LegacyProgress& p) {
  json::Object o{{"planId", p.PlanID},
                 {"opIndex", p.OpIndex},
                 {"totalOps", p.TotalOps},
                 {"op", OperationDTO(p.Op)},
                 {"status", p.Status}};
  SetIf(o, "error", p.Error);
  // Present only on progress that carries an install result, so the page must expect it to be
  // absent.
  if (p.InstallResult) o.Set("installResult", InstallResultDTO(*p.InstallResult));
  return json::Value(std::move(o));
}

// Serves the engine's own closing event as well as the failure that RunLegacyExecuteLoop puts
// together. Duration, summary and archive root are written in both cases.
json::Value LegacyTerminalToDTO(const migrate::LegacyTerminalEvent& t) {
  json::Object o{{"planId", t.PlanID}, {"status", t.Status}};
  SetIf(o, "recoveryState", t.RecoveryState);
  SetIf(o, "error", t.Error);
  o.Set("durationMs", t.DurationMs);
  o.Set("summary", SummaryDTO(t.Summary));
  o.Set("archiveRoot", t.ArchiveRoot);
  if (!t.InstallResults.empty()) {
    json::Array results;
    for (const auto& r : t.InstallResults) results.push_back(InstallResultDTO(r));
    o.Set("installResults", json::Value(std::move(results)));
  }
  return json::Value(std::move(o));
}

// Fills each unset member separately, so one step can be replaced alone. The functions below call
// the members without a check, and an empty std::function would throw, so a setting needs
// completed deps.
LegacyMigrateDeps CompleteLegacyMigrateDeps(LegacyMigrateDeps d) {
  if (!d.Discover) d.Discover = migrate::DiscoverLegacyKits;
  if (!d.Plan) d.Plan = migrate::PlanLegacyKitTransition;
  if (!d.PlanSelected) d.PlanSelected = migrate::PlanSelectedLegacyKitTransition;
  if (!d.CodexSkillsRoot) {
    d.CodexSkillsRoot = framework::LegacySkillsRoot;
  }
  if (!d.PreferredChannel) d.PreferredChannel = kitchannel::PreferredKitChannelForHome;
  if (!d.Execute) {
    d.Execute = [](const ctx::Context& c, const std::string& home,
                   migrate::LegacyZolvaneInstaller* installer,
                   const migrate::LegacyProgressSink& sink, const migrate::LegacyPlan& plan,
                   const migrate::LegacyExecuteRequest& req) {
      return migrate::ExecuteLegacyKitTransition(c, home, installer, sink, plan, req);
    };
  }
  // The installer deps are completed here too, because SessionRegistry calls LoadSession directly
  // and not through an installer.
  d.Installer = CompleteLegacyInstallerDeps(std::move(d.Installer));
  return d;
}

Result<std::vector<migrate::LegacyCodexSkillsRoot>> ResolvedCodexSkillsRoots(
    const LegacyMigrateSetting& s, const migrate::LegacyDiscoverOptions& opts) {
  std::vector<migrate::LegacyCodexSkillsRoot> out;
  // With neither flag set the global root is still resolved. Project alone gives only the project
  // root, and both flags give global first, then project.
  if (opts.IncludeGlobal || !opts.IncludeProject) {
    ZV_ASSIGN_OR_RETURN(std::string root, s.Deps.CodexSkillsRoot(true, ""));
    out.push_back({"global", std::move(root)});
  }
  if (opts.IncludeProject) {
    ZV_ASSIGN_OR_RETURN(std::string root, s.Deps.CodexSkillsRoot(false, opts.ProjectDir));
    out.push_back({"project", std::move(root)});
  }
  return out;
}

// Decodes, overrides the homes, resolves the roots, scans and keeps the result, in that order.
// Each failure names its step in why, and nothing is stored unless the scan succeeded.
Result<json::Value> DiscoverLegacyKitsFor(const ctx::Context& ctx, const LegacyMigrateSetting& s,
                                          migrate::LegacyReviewStore& store,
                                          const std::string& binding,
                                          const std::string& opts_json, LegacyFailure* why) {
  migrate::LegacyDiscoverOptions opts;
  // Empty text means default options and skips the decoder.
  if (!opts_json.empty()) {
    Result<migrate::LegacyDiscoverOptions> decoded = DecodeDiscoverOptions(opts_json);
    if (!decoded.ok())
      return Failed(why, LegacyStep::kDecode, decoded.error(),
                    Errorf("migrate: decode legacy discover opts: {}", decoded.error()));
    opts = std::move(*decoded);
  }
  // The page chooses what to scan, never where the homes are.
  opts.HomeDir.clear();
  opts.ZolvaneHome = s.ZolvaneHome;
  // Must come before the roots are resolved, because the project root is looked up from this
  // folder.
  if (opts.ProjectDir.empty()) opts.ProjectDir = s.DefaultProjectDir;
  // The error was recorded when the setting was made and is raised only here; planning and
  // execution do not read the Claude home.
  if (s.ClaudeHomeErr.failed())
    return Failed(why, LegacyStep::kClaudeHome, s.ClaudeHomeErr,
                  Errorf("migrate: resolve Claude home: {}", s.ClaudeHomeErr));
  opts.ClaudeHome = s.ClaudeHome;
  Result<std::vector<migrate::LegacyCodexSkillsRoot>> roots = ResolvedCodexSkillsRoots(s, opts);
  if (!roots.ok())
    return Failed(why, LegacyStep::kCodexRoots, roots.error(),
                  Errorf("migrate: resolve Codex skills root: {}", roots.error()));
  opts.CodexSkillsRoots = std::move(*roots);
  Result<migrate::LegacyDiscovery> d = s.Deps.Discover(ctx, opts);
  if (!d.ok())
    return Failed(why, LegacyStep::kDiscover, d.error(),
                  Errorf("migrate: discover legacy kits: {}", d.error()));
  // The same discovery is stored and rendered, so the plan is later built from the findings the
  // page was shown.
  Result<std::string> token = PutDiscovery(ctx, store, binding, *d);
  if (!token.ok())
    return Failed(why, LegacyStep::kRetain, token.error(),
                  Errorf("migrate: retain legacy discovery: {}", token.error()));
  return LegacyDiscoveryToDTO(*d, *token);
}

Result<json::Value> PlanLegacyKitTransitionFor(const ctx::Context& ctx,
                                               const LegacyMigrateSetting& s,
                                               migrate::LegacyReviewStore& store,
                                               const std::string& binding,
                                               const std::string& request_json,
                                               LegacyFailure* why) {
  Result<PlanRequest> req = DecodePlanRequest(request_json);
  if (!req.ok())
    return Failed(why, LegacyStep::kDecode, req.error(),
                  Errorf("migrate: decode legacy plan request: {}", req.error()));
  Result<migrate::LegacyDiscovery> disc = TakeDiscovery(ctx, store, binding, req->DiscoveryToken);
  if (!disc.ok())
    return Failed(why, LegacyStep::kTakeReview, disc.error(),
                  Errorf("migrate: resolve reviewed legacy discovery: {}", disc.error()));

  migrate::LegacyPlan plan;
  std::vector<migrate::LegacyRemoteInstallIntent> intents;
  // A selected kit is planned with the page's activations. Without one the whole discovery is
  // planned and the install intents are derived from the session and the preferred channel.
  if (!req->SelectedKit.empty()) {
    // The lambda gathers three steps that can fail, so they share the one error wrapping below.
    Result<migrate::LegacyBoundIntents> bound = [&]() -> Result<migrate::LegacyBoundIntents> {
      ZV_ASSIGN_OR_RETURN(migrate::LegacyPlan selected,
                          s.Deps.PlanSelected(ctx, *disc, req->SelectedKit, s.ZolvaneHome, ""));
      ZV_ASSIGN_OR_RETURN(std::vector<migrate::LegacyRemoteInstallIntent> wanted,
                          LegacyRemoteInstallIntents(req->Activations));
      // The binding returns a plan of its own. That plan is the one kept, not the selected one
      // passed in, so the stored plan and intents fit together.
      return migrate::BindSelectedLegacyInstallIntents(req->SelectedKit, wanted, selected);
    }();
    if (!bound.ok())
      return Failed(why, LegacyStep::kPlan, bound.error(),
                    Errorf("migrate: plan legacy kit transition: {}", bound.error()));
    plan = std::move(bound->Plan);
    intents = std::move(bound->Intents);
  } else {
    Result<migrate::LegacyPlan> full = s.Deps.Plan(ctx, *disc, s.ZolvaneHome, "");
    if (!full.ok())
      return Failed(why, LegacyStep::kPlan, full.error(),
                    Errorf("migrate: plan legacy kit transition: {}", full.error()));
    plan = std::move(*full);
    // A plan that installs nothing keeps an empty intent list, and neither the session nor the
    // preferred channel is read for it.
    if (plan.Summary.InstallZolvane > 0) {
      Result<std::vector<migrate::LegacyRemoteInstallIntent>> defaults =
          migrate::DefaultLegacyRemoteInstallIntents(
              SessionRegistry(s), s.Deps.PreferredChannel(s.ZolvaneHome), plan);
      if (!defaults.ok())
        return Failed(why, LegacyStep::kPlan, defaults.error(),
                      Errorf("migrate: plan legacy kit transition: {}", defaults.error()));
      intents = std::move(*defaults);
    }
  }
  Result<std::string> token = PutPlan(ctx, store, binding, intents, plan);
  if (!token.ok()) {
    // Keeps apart the case of a full plan whose installs were derived here; a selected plan
    // reports the plain retain step even when it has intents.
    const bool full_with_installs = req->SelectedKit.empty() && !intents.empty();
    return Failed(why, full_with_installs ? LegacyStep::kRetainWithInstalls : LegacyStep::kRetain,
                  token.error(), Errorf("migrate: retain reviewed legacy plan: {}", token.error()));
  }
  return LegacyPlanToDTO(*token, plan);
}

// Decoding comes first, so a malformed request fails before the store is asked for the plan.
Result<LegacyRunRequest> TakeLegacyRunRequest(const ctx::Context& ctx,
                                              migrate::LegacyReviewStore& store,
                                              const std::string& binding,
                                              const std::string& request_json,
                                              LegacyFailure* why) {
  Result<ExecuteRequest> req = DecodeExecuteRequest(request_json);
  if (!req.ok())
    return Failed(why, LegacyStep::kDecode, req.error(),
                  Errorf("migrate: decode legacy execute request: {}", req.error()));
  Result<migrate::LegacyReviewedPlan> reviewed =
      binding.empty()
          ? store.TakePlanWithInstallIntents(ctx, req->PlanToken, req->PlanID)
          : store.TakePlanBoundWithInstallIntents(ctx, binding, req->PlanToken, req->PlanID);
  if (!reviewed.ok())
    return Failed(why, LegacyStep::kTakeReview, reviewed.error(),
                  Errorf("migrate: resolve reviewed legacy plan: {}", reviewed.error()));
  LegacyRunRequest run;
  // An ID sent by the page wins; when it sent none, the engine gets the ID of the stored plan, so
  // it always receives the one that goes with this run.
  run.Engine.PlanID = !req->PlanID.empty() ? req->PlanID : reviewed->Plan.PlanID;
  run.Engine.DryRun = req->DryRun;
  run.Engine.ForceUnlock = req->ForceUnlock;
  // Force and plugin mode reach the engine here, but a remote install takes both from its reviewed
  // intent when the installer builds its requests.
  run.Engine.ForceInstall = req->ForceInstall;
  run.Engine.PluginMode = req->PluginMode;
  // Moved last, because the plan ID above may still be read from it.
  run.Reviewed = std::move(*reviewed);
  return run;
}

// Blocks until the engine has finished. The sinks are called only on the calling thread: first
// "open", then progress, then the closing document and its status.
void RunLegacyExecuteLoop(const ctx::Context& stream_ctx, const ctx::Context& app,
                          const LegacyMigrateSetting& s, const LegacyRunRequest& run,
                          const LegacyRunSinks& sinks) {
  sinks.Status("open");
  const migrate::LegacyPlan& plan = run.Reviewed.Plan;
  // The fixed number of slots bounds the memory used: when the page side is slow, the engine waits
  // in Put until a slot is free.
  parallel::BoundedQueue<migrate::LegacyProgress> queue(kProgressSlots);
  // Written by the engine thread and read only after the join, so it needs no lock.
  Error engine_err;
  std::thread engine([&] {
    // Lives on the engine thread, so its destructor closes a batch left uninstalled before the
    // join returns.
    LegacyAPIInstaller installer(s.CurrentVersion, run.Reviewed.Intents, s.KitsDir,
                                 s.Deps.Installer);
    engine_err = s.Deps.Execute(
        stream_ctx, s.ZolvaneHome, &installer,
        [&](const migrate::LegacyProgress& p) {
          queue.Put(p);
          return true;
        },
        plan, run.Engine);
    // Ends the loop below. Without it Take would go on waiting after the engine's last event.
    queue.Close();
  });
  // Once set, later events are taken but not sent, so the page gets one closing document at most.
  bool terminal = false;
  while (std::optional<migrate::LegacyProgress> p = queue.Take()) {
    if (terminal) continue;  // drained so the engine never waits on a full queue
    if (p->Terminal) {
      // The document goes out before the status, so the page already has the summary when the
      // status changes.
      sinks.Data(LegacyTerminalToDTO(*p->Terminal), true);
      sinks.Status(p->Terminal->Status);
      RecordLegacyMigrateActivity(app, s.ZolvaneHome, *p->Terminal);
      terminal = true;
      continue;
    }
    sinks.Data(LegacyProgressToDTO(*p), false);
  }
  engine.join();  // the queue is closed: the engine's error is final now
  // Covers an engine that fails before it reports a closing event, so the page still learns the
  // outcome. After a closing event the engine's error is not sent a second time.
  if (!terminal && engine_err.failed()) {
    // Only the fields set below are known here; the recovery state, the duration and the counts
    // keep their defaults.
    migrate::LegacyTerminalEvent failed;
    failed.PlanID = plan.PlanID;
    failed.Status = "failed";
    failed.Error = engine_err.Message();
    failed.ArchiveRoot = plan.ArchiveRoot;
    sinks.Data(LegacyTerminalToDTO(failed), true);
    sinks.Status("failed");
    RecordLegacyMigrateActivity(app, s.ZolvaneHome, failed);
  }
}

// --- The window's face of the functions above (MigrateAPI). ---

LegacyMigrateSetting MigrateAPI::LegacySetting() const {
  // The values are matched by position, so their order must follow the fields of the setting; two
  // swapped texts would still compile.
  return LegacyMigrateSetting{zvHome_, claudeHome_, claudeHomeErr_, kitsDir_, currentVersion_,
                              legacyDeps_};
}

// The empty binding selects the window's own entries in the review store, here and in the two
// methods below.
Result<json::Value> MigrateAPI::DiscoverLegacyKits(const std::string& opts_json) {
  return DiscoverLegacyKitsFor(AppCtx(), LegacySetting(), legacyReview_, "", opts_json);
}

Result<json::Value> MigrateAPI::PlanLegacyKitTransition(const std::string& request_json) {
  return PlanLegacyKitTransitionFor(AppCtx(), LegacySetting(), legacyReview_, "", request_json);
}

Error MigrateAPI::StartLegacyKitMigrateStream(const std::string& stream_id,
                                              const std::string& request_json) {
  // Checked before the plan is taken, so a malformed ID does not cost the user the reviewed plan.
  if (!ValidStreamID(stream_id)) {
    // The doubled braces are format escapes, so the message shows the pattern as ^[a-f0-9]{16}$.
    return Errorf("migrate: invalid streamID {} \u2014 must match ^[a-f0-9]{{16}}$",
                  strutil::Quote(stream_id));
  }
  // The plan token is spent here, even when the id then turns out taken.
  ZV_ASSIGN_OR_RETURN(LegacyRunRequest run,
                      TakeLegacyRunRequest(AppCtx(), legacyReview_, "", request_json));
  ZV_ASSIGN_OR_RETURN(ctx::Cancellable stream, OpenStream(stream_id));
  // The context, the ID and the run are captured by value because the task outlives this call.
  // Once it is spawned, failures reach the page only as events and not through the returned error.
  Spawn([this, c = stream.ctx, stream_id, run = std::move(run)] {
    // The stream ID is part of both event names, so the page can tell several runs apart.
    const std::string status_event = "migrate-legacy-status:" + stream_id;
    const std::string data_event = "migrate-legacy:" + stream_id;
    // Taken once: a new window emitter never redirects a running stream.
    const EmitFunc emit = AppEmit();
    LegacyRunSinks sinks;
    // Progress stops with the stream; the closing documents still go out.
    sinks.Data = [&](const json::Value& doc, bool final) {
      emit(final ? AppCtx() : c, data_event, doc);
    };
    sinks.Status = [&](const std::string& status) {
      emit(status == "open" ? c : AppCtx(), status_event, json::Value(status));
    };
    // The temporary setting lasts until this call returns, and the call joins the engine thread
    // first, so the references that thread holds stay valid.
    RunLegacyExecuteLoop(c, AppCtx(), LegacySetting(), run, sinks);
    {
      // The entry is removed under the lock before "closed" goes out, so the page hears of the end
      // only after the ID has left the table.
      std::lock_guard l(mu_);
      streams_.erase(stream_id);
    }
    // Sent after every run whatever its outcome, as the last event of the stream; the outcome
    // itself was sent as an earlier status.
    emit(AppCtx(), status_event, json::Value("closed"));
  });
  return {};
}

}  // namespace zv::api
