/*
 * Turns the page's JSON requests into migration requests, runs them, and turns the results back
 * into JSON documents and stream events. Discover leaves its result in lastDisc_, Reconcile plans
 * against that copy and puts the plan in planCache_, and StartMigrateStream fetches the plan by
 * its id, so the three have to be called in that order. A run uses two threads: the engine fills a
 * queue and RunExecuteLoop empties it into events. Separate locks guard the emitter, the latest
 * discovery, the stream table and the task list, and long work such as discovery, planning and
 * joining happens outside them.
 */
#include "gui/api/migrate.h"

#include "base/strutil/strutil.h"
#include "base/parallel/queue.h"
#include "insight/activitylog/activitylog.h"
#include "state/migrate/reconcile.h"

namespace zv::api {

using strutil::Key;
using strutil::KeyCase;

namespace {

// The member of an object whose name matches key without regard to case, as
// the page's request records declare no member names.
const json::Value* MemberFold(const json::Value& v, std::string_view key) {
  // Both sides are lowered, so "planid" and "PLANID" both match "PlanID". If an object holds
  // several spellings of one name, the first in the object's own order wins. The value has to be
  // an object already, which DecodeObject ensures for the callers that fold.
  const std::string want = strutil::ToLower(key);
  for (const auto& [k, val] : v.as_object()) {
    if (strutil::ToLower(k) == want) return &val;
  }
  return nullptr;
}

// Text that parses but is not an object, such as a list or a bare number, is refused here, so the
// decoders can go straight to looking up members.
Result<json::Value> DecodeObject(const std::string& text) {
  ZV_ASSIGN_OR_RETURN(json::Value v, json::Decode(text));
  if (!v.is_object()) return Error::New("expected a JSON object");
  return v;
}

// A missing member and an explicit null both read as false. Other types are refused rather than
// converted: 1 or "true" gives an error naming the key. With fold set the name matches in any
// case, otherwise it has to match exactly.
Result<bool> FlagMember(const json::Value& v, std::string_view key, bool fold) {
  const json::Value* m = fold ? MemberFold(v, key) : v.Get(key);
  if (m == nullptr || m->is_null()) return false;
  if (!m->is_bool()) return Errorf("{} must be true or false", key);
  return m->as_bool();
}

// Follows the same rule as FlagMember, with the empty string standing for missing or null. A
// caller therefore can't tell an absent member from one sent as "".
Result<std::string> TextMember(const json::Value& v, std::string_view key, bool fold) {
  const json::Value* m = fold ? MemberFold(v, key) : v.Get(key);
  if (m == nullptr || m->is_null()) return std::string();
  if (!m->is_string()) return Errorf("{} must be a string", key);
  return m->as_string();
}

// Missing or null Paths leaves the list empty, which is not an error. One entry that is not a
// string refuses the whole request, so a discovery does not run on part of what the page named.
Result<migrate::DiscoverOpts> DecodeDiscoverOpts(const std::string& text) {
  ZV_ASSIGN_OR_RETURN(json::Value v, DecodeObject(text));
  migrate::DiscoverOpts opts;
  if (const json::Value* paths = MemberFold(v, "Paths"); paths != nullptr && !paths->is_null()) {
    if (!paths->is_array()) return Error::New("Paths must be a list of strings");
    for (const json::Value& p : paths->as_array()) {
      if (!p.is_string()) return Error::New("Paths must be a list of strings");
      opts.Paths.push_back(p.as_string());
    }
  }
  return opts;
}

// An absent member leaves its flag false or its text empty, so "{}" decodes without error; its
// empty PlanID is then left for the plan lookup in StartMigrateStream to judge.
Result<migrate::ExecuteRequest> DecodeExecuteRequest(const std::string& text) {
  ZV_ASSIGN_OR_RETURN(json::Value v, DecodeObject(text));
  migrate::ExecuteRequest r;
  ZV_ASSIGN_OR_RETURN(r.PlanID, TextMember(v, "PlanID", true));
  ZV_ASSIGN_OR_RETURN(r.DryRun, FlagMember(v, "DryRun", true));
  ZV_ASSIGN_OR_RETURN(r.PreserveJournalOnSuccess, FlagMember(v, "PreserveJournalOnSuccess", true));
  ZV_ASSIGN_OR_RETURN(r.ForceUnlock, FlagMember(v, "ForceUnlock", true));
  if (const json::Value* res = MemberFold(v, "ConflictResolutions");
      res != nullptr && !res->is_null()) {
    if (!res->is_object()) return Error::New("ConflictResolutions must be an object");
    for (const auto& [path, choice] : res->as_object()) {
      if (!choice.is_string()) return Error::New("ConflictResolutions values must be strings");
      // The keys are paths and are kept exactly as sent, unlike the member names around them,
      // which match in any case. The choice is checked here for being a string, not for its
      // wording.
      r.ConflictResolutions[path] = choice.as_string();
    }
  }
  return r;
}

// All five counts are written even when they are zero, so a reader can rely on each member being
// there.
json::Value SummaryDTO(const migrate::ReconcileSummary& s) {
  return json::Object{{"install", s.Install},
                      {"update", s.Update},
                      {"conflict", s.Conflict},
                      {"skip", s.Skip},
                      {"delete", s.Delete}};
}

// Single-word members such as "op" and "reason" are set without Key and so read the same in either
// key case; the multi-word ones go through it.
json::Value OperationDTO(const migrate::Operation& op, KeyCase keys) {
  json::Object o{{"op", op.Op},
                 {Key(keys, "relPath"), op.RelPath},
                 {Key(keys, "sourcePath"), op.SourcePath},
                 {Key(keys, "targetPath"), op.TargetPath},
                 {Key(keys, "sizeBytes"), static_cast<int64_t>(op.SizeBytes)}};
  // Empty hashes and an empty reason are left out instead of being sent as "", so a reader has to
  // test whether the member is there.
  if (!op.SourceSHA256.empty()) o.Set(Key(keys, "sourceSha256"), op.SourceSHA256);
  if (!op.TargetSHA256.empty()) o.Set(Key(keys, "targetSha256"), op.TargetSHA256);
  if (!op.Reason.empty()) o.Set("reason", op.Reason);
  return json::Value(std::move(o));
}

}  // namespace

json::Value MigrationDiscoveryToDTO(const migrate::Discovery& d, KeyCase keys) {
  json::Array cands;
  for (const migrate::Candidate& c : d.Candidates) {
    json::Object o{{"id", c.ID},
                   {"kind", c.Kind},
                   {"path", c.Path},
                   {"exists", c.Exists},
                   {Key(keys, "manifestPresent"), c.ManifestPresent},
                   {Key(keys, "fileCount"), static_cast<int64_t>(c.FileCount)},
                   {Key(keys, "sizeBytes"), static_cast<int64_t>(c.SizeBytes)},
                   {Key(keys, "lastModifiedAt"), c.LastModifiedAt}};
    // Left out when empty, like the optional members of an operation.
    if (!c.ProjectName.empty()) o.Set(Key(keys, "projectName"), c.ProjectName);
    cands.emplace_back(std::move(o));
  }
  json::Object host{{Key(keys, "zolvaneHome"), d.Host.ZolvaneHome},
                    {Key(keys, "defaultProjectDir"), d.Host.DefaultProjectDir}};
  return json::Object{{"candidates", json::Value(std::move(cands))},
                      {Key(keys, "hostInfo"), json::Value(std::move(host))},
                      {Key(keys, "schemaVersion"), d.SchemaVersion}};
}

json::Value MigrationPlanToDTO(const migrate::Plan& p, KeyCase keys) {
  json::Array ops;
  for (const migrate::Operation& op : p.Operations) ops.push_back(OperationDTO(op, keys));
  return json::Object{{Key(keys, "planId"), p.PlanID},
                      {"operations", json::Value(std::move(ops))},
                      {"summary", SummaryDTO(p.Summary)},
                      {"conflicts", p.Conflicts},
                      {Key(keys, "totalBytes"), static_cast<int64_t>(p.TotalBytes)}};
}

json::Value MigrationProgressToDTO(const migrate::Progress& p, KeyCase keys) {
  json::Object o{{Key(keys, "planId"), p.PlanID},
                 {Key(keys, "opIndex"), p.OpIndex},
                 {Key(keys, "totalOps"), p.TotalOps},
                 {"op", OperationDTO(p.Op, keys)},
                 {"status", p.Status}};
  if (!p.Error.empty()) o.Set("error", p.Error);
  // Zero bytes are not sent, so a missing bytesWritten has to be read as 0.
  if (p.BytesWritten != 0) o.Set(Key(keys, "bytesWritten"), static_cast<int64_t>(p.BytesWritten));
  return json::Value(std::move(o));
}

json::Value MigrationTerminalToDTO(const migrate::TerminalEvent& t, KeyCase keys) {
  return json::Object{{Key(keys, "planId"), t.PlanID},
                      {"status", t.Status},
                      {Key(keys, "durationMs"), static_cast<int64_t>(t.DurationMs)},
                      {"summary", SummaryDTO(t.Summary)}};
}

// An empty emit is replaced by a no-op, and SetEmitter refuses an empty one, so emit_ can be
// called without a check. The clock goes to planCache_ first and is moved into legacyReview_ in
// the body, after all members are built; moving it earlier could leave the plan cache with an
// emptied function.
MigrateAPI::MigrateAPI(ctx::Context app, std::string home, std::string claude_home,
                       std::string kits_dir, EmitFunc emit, std::string version,
                       migrate::PlanCache::Clock clock)
    : zvHome_(std::move(home)),
      claudeHome_(std::move(claude_home)),
      kitsDir_(std::move(kits_dir)),
      currentVersion_(strutil::TrimSpace(version)),
      ctx_(std::move(app)),
      emit_(emit ? std::move(emit) : NoopEmitter()),
      planCache_(clock),
      engine_(migrate::Execute),
      legacyDeps_(CompleteLegacyMigrateDeps({})) {
  if (clock) legacyReview_.SetClock(std::move(clock));
}

// Tasks hold a plain pointer to this object, so they have to end before its members go. Cancelling
// first tells the runs to stop; Join alone would wait for them to finish their work. Destroying a
// std::thread that is still joinable would end the process.
MigrateAPI::~MigrateAPI() {
  CancelAll();
  Join();
}

// The context and emitter change under one exclusive lock, so a reader does not see either one
// half written.
Error MigrateAPI::SetEmitter(ctx::Context app, EmitFunc emit) {
  if (!emit) return Error::New("api: MigrateAPI setEmitter ctx and emit must not be nil");
  std::unique_lock l(emitMu_);
  ctx_ = std::move(app);
  emit_ = std::move(emit);
  return {};
}

// Returns a copy, so the lock is released before the caller starts any long work with the context.
ctx::Context MigrateAPI::AppCtx() const {
  std::shared_lock l(emitMu_);
  return ctx_;
}

EmitFunc MigrateAPI::AppEmit() const {
  std::shared_lock l(emitMu_);
  return emit_;
}

Result<json::Value> MigrateAPI::Discover(const std::string& opts_json) {
  migrate::DiscoverOpts opts;
  // Empty text means default options and skips the decoder, which would refuse it as invalid JSON.
  if (!opts_json.empty()) {
    Result<migrate::DiscoverOpts> decoded = DecodeDiscoverOpts(opts_json);
    if (!decoded.ok()) return Errorf("migrate: decode discover opts: {}", decoded.error());
    opts = std::move(*decoded);
  }
  Result<migrate::Discovery> d = migrate::Discover(AppCtx(), opts);
  if (!d.ok()) return Errorf("migrate: discover: {}", d.error());
  {
    // Stored only after success, so a failed discovery leaves the previous one in place for
    // Reconcile. The lock covers the assignment and not the discovery itself.
    std::unique_lock l(lastDiscMu_);
    lastDisc_ = *d;
  }
  return MigrationDiscoveryToDTO(*d);
}

// Member names are matched exactly here, unlike in the discover and execute requests. The plan is
// made from a copy of the latest discovery, so a Discover running at the same time can't change it
// midway.
Result<json::Value> MigrateAPI::Reconcile(const std::string& target_json) {
  const ctx::Context app = AppCtx();
  migrate::ReconcileRequest req;
  {
    Result<json::Value> v = DecodeObject(target_json);
    Error bad = v.ok() ? Error() : v.error();
    if (bad.ok()) {
      json::Value options = v->Get("options") != nullptr ? *v->Get("options") : json::Value();
      Result<std::string> cand = TextMember(*v, "candidateId", false);
      Result<std::string> project = TextMember(*v, "targetProjectId", false);
      Result<std::string> dir = TextMember(*v, "targetDir", false);
      Result<std::string> mode = TextMember(options, "mode", false);
      Result<bool> overwrite = FlagMember(options, "overwrite", false);
      Result<bool> dry = FlagMember(options, "dryRun", false);
      for (const Error& e : {cand.ok() ? Error() : cand.error(),
                             project.ok() ? Error() : project.error(),
                             dir.ok() ? Error() : dir.error(), mode.ok() ? Error() : mode.error(),
                             overwrite.ok() ? Error() : overwrite.error(),
                             dry.ok() ? Error() : dry.error()}) {
        // Every member is decoded before any is judged, and the first failure in the listed order
        // is kept. If both candidateId and mode have the wrong type, the error names candidateId.
        if (bad.ok() && e.failed()) bad = e;
      }
      if (bad.ok()) {
        req.CandidateID = *cand;
        // targetDir wins and the project id is the fallback: an empty targetDir with
        // targetProjectId "p1" gives the target "p1".
        req.TargetDir = !dir->empty() ? *dir : *project;
        // Any other mode, including an empty one, becomes "merge" without an error. The comparison
        // is case-sensitive, so "Fresh" becomes "merge" as well.
        req.Mode = (*mode == "fresh" || *mode == "upgrade") ? *mode : "merge";
        req.Overwrite = *overwrite;
        req.DryRun = *dry;
      }
    }
    if (bad.failed()) return Errorf("migrate: decode target: {}", bad);
  }
  std::optional<migrate::Discovery> disc;
  {
    std::shared_lock l(lastDiscMu_);
    disc = lastDisc_;
  }
  // Holds no value until a Discover has succeeded once.
  if (!disc) return Error::New("migrate: call Discover before Reconcile");
  Result<migrate::Plan> plan = migrate::ReconcilePlan(app, *disc, req);
  if (!plan.ok()) return Errorf("migrate: reconcile: {}", plan.error());
  // Cached before the document is returned, so the planId the page receives can already be looked
  // up by StartMigrateStream.
  planCache_.Put(*plan);
  return MigrationPlanToDTO(*plan);
}

// Returns once the run is started; what happens after that reaches the page as events. The id is
// claimed last, after the request and plan are accepted, so a refusal leaves no entry behind in
// the stream table.
Error MigrateAPI::StartMigrateStream(const std::string& stream_id,
                                     const std::string& request_json) {
  if (!ValidStreamID(stream_id)) {
    // The doubled braces are format escapes: the message shows {16}.
    return Errorf("migrate: invalid streamID {} \u2014 must match ^[a-f0-9]{{16}}$",
                  strutil::Quote(stream_id));
  }
  Result<migrate::ExecuteRequest> req = DecodeExecuteRequest(request_json);
  if (!req.ok()) return Errorf("migrate: decode execute request: {}", req.error());
  std::optional<migrate::Plan> plan = planCache_.Get(req->PlanID);
  if (!plan) {
    static const Error expired =
        Error::Sentinel("migrate: plan expired \u2014 re-run discover and reconcile");
    return Errorf("{}: planId={}", expired, req->PlanID);
  }
  ZV_ASSIGN_OR_RETURN(ctx::Cancellable stream, OpenStream(stream_id));
  // The task outlives this call, so it owns its copies of the id, plan and request. The lambda is
  // mutable because the plan and request are moved out of it when it runs.
  Spawn([this, c = stream.ctx, stream_id, p = std::move(*plan), r = std::move(*req)]() mutable {
    RunExecuteLoop(c, stream_id, std::move(p), std::move(r));
  });
  return {};
}

// The lookup and the insert share one hold of mu_, so two calls with the same id can't both
// succeed. The context is made before the lock because AppCtx takes a lock of its own, and the two
// are thus not nested.
Result<ctx::Cancellable> MigrateAPI::OpenStream(const std::string& id) {
  ctx::Cancellable stream = ctx::WithCancel(AppCtx());
  std::lock_guard l(mu_);
  if (streams_.count(id) != 0) {
    // The refused stream's context was already created, so it is cancelled here instead of being
    // left open under the application context.
    stream.cancel();
    return Errorf("migrate: stream {} already active", strutil::Quote(id));
  }
  streams_[id] = stream.cancel;
  return stream;
}

// A finished thread stays in tasks_ until Join collects it.
void MigrateAPI::Spawn(std::function<void()> task) {
  std::lock_guard l(tasksMu_);
  tasks_.emplace_back(std::move(task));
}

void MigrateAPI::RunExecuteLoop(const ctx::Context& stream_ctx, const std::string& id,
                                migrate::Plan plan, migrate::ExecuteRequest req) {
  const std::string status_event = "migrate-status:" + id;
  const std::string data_event = "migrate:" + id;
  // Taken once: a new window emitter never redirects a running stream.
  const EmitFunc emit = AppEmit();
  emit(stream_ctx, status_event, json::Value("open"));

  parallel::BoundedQueue<migrate::Progress> queue(kProgressSlots);
  Error engine_err;
  // The engine thread uses this function's locals by reference, so it has to be joined before the
  // function returns. Closing the queue after the engine returns is what ends the loop below;
  // without it Take would wait forever.
  std::thread engine([&] {
    engine_err = engine_(stream_ctx, plan.TargetDir,
                         [&](const migrate::Progress& p) { queue.Put(p); }, plan, req);
    queue.Close();
  });
  bool terminal = false;
  while (std::optional<migrate::Progress> p = queue.Take()) {
    if (terminal) continue;  // drained so the engine never waits on a full queue
    if (p->Terminal) {
      // The closing events use the application context instead of the stream's, because stopping a
      // stream cancels the latter and these still have to go out.
      emit(AppCtx(), data_event, MigrationTerminalToDTO(*p->Terminal));
      emit(AppCtx(), status_event, json::Value(p->Terminal->Status));
      RecordMigrateActivity(*p->Terminal);
      terminal = true;
      continue;
    }
    emit(stream_ctx, data_event, MigrationProgressToDTO(*p));
  }
  engine.join();  // the queue is closed: the engine's error is final now
  // An engine error that follows a terminal is not reported again, so the page gets one outcome
  // per run.
  if (!terminal && engine_err.failed()) {
    migrate::TerminalEvent failed;
    failed.PlanID = plan.PlanID;
    failed.Status = "failed";
    emit(AppCtx(), data_event, MigrationTerminalToDTO(failed));
    emit(AppCtx(), status_event, json::Value("failed"));
    RecordMigrateActivity(failed);
  }
  {
    // The id is freed before "closed" goes out, so a page reacting to that event can reuse the id
    // at once.
    std::lock_guard l(mu_);
    streams_.erase(id);
  }
  emit(AppCtx(), status_event, json::Value("closed"));
}

void MigrateAPI::RecordMigrateActivity(const migrate::TerminalEvent& t) const {
  // Counts files that were changed, leaving out conflicts and skips: 3 installs, 2 updates, 1
  // delete and 4 skips give 6.
  const int64_t files = t.Summary.Install + t.Summary.Update + t.Summary.Delete;
  activitylog::AppendWrite(AppCtx(), zvHome_, t.Status == "completed", "kit.migrate", "", "", "",
                           files, "", "");
}

// An unknown or finished id is ignored. The cancel function is taken out under the lock and called
// after it, so nothing it triggers runs while mu_ is held. There is no wait for the run, which
// still drains its queue and sends "closed".
void MigrateAPI::StopMigrateStream(const std::string& stream_id) {
  std::function<void()> cancel;
  {
    std::lock_guard l(mu_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    cancel = std::move(it->second);
    streams_.erase(it);
  }
  cancel();
}

// Empties the table in one step and cancels outside the lock, for the same reason as
// StopMigrateStream.
void MigrateAPI::CancelAll() {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard l(mu_);
    for (auto& [id, cancel] : streams_) cancels.push_back(std::move(cancel));
    streams_.clear();
  }
  for (const auto& cancel : cancels) cancel();
}

// The list is swapped out so that joining does not hold tasksMu_ and Spawn stays usable; a task
// spawned after the swap is left for the next Join. It cancels nothing, and must not be called
// from one of the tasks, since a thread can't join itself.
void MigrateAPI::Join() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard l(tasksMu_);
    tasks.swap(tasks_);
  }
  for (std::thread& t : tasks) t.join();
}

// Each method holds a shared pointer, so the API object lives at least as long as the bound
// methods. The two discover methods accept a call without arguments; the others require theirs.
std::shared_ptr<BoundObject> BindMigrateAPI(std::shared_ptr<MigrateAPI> m) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "MigrateAPI";
  obj->Methods["Discover"] = [m](const json::Array& args) -> Result<json::Value> {
    std::string opts;
    if (!args.empty()) {
      ZV_ASSIGN_OR_RETURN(opts, StringArg(args, 0, "Discover"));
    }
    return m->Discover(opts);
  };
  obj->Methods["Reconcile"] = [m](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string target, StringArg(args, 0, "Reconcile"));
    return m->Reconcile(target);
  };
  obj->Methods["StartMigrateStream"] = [m](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string id, StringArg(args, 0, "StartMigrateStream"));
    ZV_ASSIGN_OR_RETURN(std::string req, StringArg(args, 1, "StartMigrateStream"));
    // An Error tests true when it holds a failure. Success returns a null value, since the run's
    // outcome arrives as events.
    if (Error err = m->StartMigrateStream(id, req)) return err;
    return json::Value();
  };
  obj->Methods["StopMigrateStream"] = [m](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string id, StringArg(args, 0, "StopMigrateStream"));
    m->StopMigrateStream(id);
    return json::Value();
  };
  obj->Methods["DiscoverLegacyKits"] = [m](const json::Array& args) -> Result<json::Value> {
    std::string opts;
    if (!args.empty()) {
      ZV_ASSIGN_OR_RETURN(opts, StringArg(args, 0, "DiscoverLegacyKits"));
    }
    return m->DiscoverLegacyKits(opts);
  };
  obj->Methods["PlanLegacyKitTransition"] = [m](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string req, StringArg(args, 0, "PlanLegacyKitTransition"));
    return m->PlanLegacyKitTransition(req);
  };
  obj->Methods["StartLegacyKitMigrateStream"] =
      [m](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string id, StringArg(args, 0, "StartLegacyKitMigrateStream"));
    ZV_ASSIGN_OR_RETURN(std::string req, StringArg(args, 1, "StartLegacyKitMigrateStream"));
    if (Error err = m->StartLegacyKitMigrateStream(id, req)) return err;
    return json::Value();
  };
  obj->Methods["StopLegacyKitMigrateStream"] =
      [m](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string id, StringArg(args, 0, "StopLegacyKitMigrateStream"));
    m->StopLegacyKitMigrateStream(id);
    return json::Value();
  };
  return obj;
}

}  // namespace zv::api
