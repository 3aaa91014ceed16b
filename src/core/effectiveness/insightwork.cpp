// Insight work items, their state file, their plans and the Service
// operations over them.
#include "core/effectiveness/insightwork.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "base/json/prefix.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/effectiveness/service.h"
#include "install/configprefs/prefs.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"
#include "platform/projectregistry/projectregistry.h"
#include "state/planstore/gitcontext.h"
#include "state/planstore/planstore.h"

namespace zv::effectiveness {

namespace em = effectivenessmodel;

namespace {

// Turns improvement suggestions from the current report into work items, keeps them in one JSON
// state file and writes a plan file when a project takes one up. CurrentWork rebuilds proposals
// from the report, and a stored item with the same work ID takes precedence over its proposal.
// Changes go through Mutate, which locks, reads, edits and rewrites the whole file.
// CreateInsightWork must come before a move to awaiting-verification or VerifyInsightWork, since
// both need a plan slug and a state other than proposed. This limit, 8 MiB, holds for reading and
// writing the state.
constexpr size_t kMaxState = 8388608;
constexpr size_t kMaxPlan = 1048576;
constexpr auto kLockWait = std::chrono::seconds(2);
constexpr const char* kFolder = "insight-work";
constexpr const char* kState = "state.json";
constexpr const char* kStateTmp = ".zv-tmp.state.json";
constexpr const char* kPlan = "plan.md";
constexpr const char* kPlanTmp = ".zv-tmp.plan.md";
constexpr const char* kIndexWarning =
    "Canonical plan saved. The local plan index is unavailable; retry creation to rebuild its "
    "index without changing the plan files.";

using WorkMap = std::map<std::string, InsightWork>;

json::Value Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

Error Unknown(const json::Value& v, std::initializer_list<std::string_view> names) {
  for (const json::Member& m : v.as_object().members()) {
    bool found = false;
    for (std::string_view n : names) found = found || n == m.first;
    if (!found) return Error::New(fmt::format("json: unknown field \"{}\"", m.first));
  }
  return {};
}

Error WrongType(std::string_view key) {
  return Error::New(fmt::format("json: cannot decode member \"{}\" of insight work", key));
}

Error Str(const json::Value& v, std::string_view key, std::string* out) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_string()) return WrongType(key);
  *out = m->as_string();
  return {};
}

// Appends to the target, so it expects an empty list. A null list is accepted, but a null element
// is a wrong type.
Error List(const json::Value& v, std::string_view key, std::vector<std::string>* out) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_array()) return WrongType(key);
  for (const json::Value& s : m->as_array()) {
    if (!s.is_string()) return WrongType(key);
    out->push_back(s.as_string());
  }
  return {};
}

Result<Improvement> ImprovementFrom(const json::Value& v) {
  if (!v.is_object()) return WrongType("suggestion");
  // This list and the reads below must change together: a name only in the reads is refused as
  // unknown, and a name only here is accepted and then dropped.
  ZV_TRY_STATUS(Unknown(v, {"rubric", "id", "evidenceRevision", "reasonCode", "key", "entity",
                            "revision", "taskType", "cohort", "experimentId", "variant",
                            "identity", "runtime", "model", "reason", "nextStep", "evidenceIds"}));
  Improvement i;
  for (auto [key, out] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"rubric", &i.Rubric}, {"id", &i.ID}, {"evidenceRevision", &i.EvidenceRevision},
           {"reasonCode", &i.ReasonCode}, {"key", &i.Key}, {"entity", &i.Entity},
           {"revision", &i.Revision}, {"taskType", &i.TaskType}, {"cohort", &i.Cohort},
           {"experimentId", &i.ExperimentID}, {"variant", &i.Variant},
           {"identity", &i.Identity}, {"runtime", &i.Runtime}, {"model", &i.Model},
           {"reason", &i.Reason}, {"nextStep", &i.NextStep}}) {
    ZV_TRY_STATUS(Str(v, key, out));
  }
  ZV_TRY_STATUS(List(v, "evidenceIds", &i.EvidenceIDs));
  return i;
}

// Both parts feed the digest, so a suggestion whose evidence changes gets a new work ID and
// becomes a separate item. ID s1 with evidence revision r2 digests the text s1:r2 and keeps at
// most 24 characters.
std::string WorkID(const Improvement& s) {
  return Digest(s.ID + ":" + s.EvidenceRevision).substr(0, 24);
}

// ---- the state file ----

Result<WorkMap> DecodeState(std::string_view text) {
  size_t end = 0;
  ZV_ASSIGN_OR_RETURN(json::Value doc, json::DecodePrefix(text, &end));
  if (doc.is_null()) return Error::New("invalid work state");
  // DecodePrefix reports where the first value ended, so this comparison rejects a file with more
  // content behind the document.
  if (end != text.size()) return Error::New("work state too large or malformed");
  if (!doc.is_object()) return Error::New("invalid work state");
  WorkMap out;
  for (const json::Member& m : doc.as_object().members()) {
    ZV_ASSIGN_OR_RETURN(InsightWork w, InsightWorkFromJSON(m.second));
    out[m.first] = std::move(w);
  }
  return out;
}

std::string EncodeState(const WorkMap& items) {
  json::Object o;  // std::map keeps the ids in byte order
  for (const auto& [id, w] : items) o.Append(id, ToJSON(w));
  return json::Compact(json::Value(std::move(o)));
}

Result<WorkMap> ReadFrom(const fsutil::Root& folder) {
  auto opened = fsutil::OpenFileNoFollow(folder, kState);
  if (!opened.ok()) {
    // No file yet means no work. Other failures are returned, so that Mutate does not take an
    // unreadable state for an empty one and overwrite it.
    if (fsutil::IsNotExist(opened.error())) return WorkMap{};
    return opened.error();
  }
  // Asking for one byte past the limit tells a file of exactly 8388608 bytes, which is allowed,
  // from a longer one.
  ZV_ASSIGN_OR_RETURN(std::string text, opened->file.ReadAll(kMaxState + 1));
  if (text.size() > kMaxState) return Error::New("work state too large or malformed");
  return DecodeState(text);
}

// Takes no lock, which works because WriteState replaces the file by rename instead of writing in
// place. A missing home or folder gives an empty map, and nothing is created.
Result<WorkMap> ReadState(const std::string& home) {
  if (home.empty()) return WorkMap{};
  auto root = fsutil::OpenRootNoFollow(home, kFolder, /*create=*/false, 0700);
  if (!root.ok()) {
    if (fsutil::IsNotExist(root.error())) return WorkMap{};
    return root.error();
  }
  auto items = ReadFrom(*root);
  Error closed = root->Close();
  if (items.ok() && closed) return closed;
  return items;
}

// Anything at name that is not a regular file.
bool Irregular(const fsutil::Root& root, std::string_view name) {
  auto info = root.Lstat(name);
  return info.ok() && !info->IsRegular();
}

Error WriteState(const fsutil::Root& root, const std::string& doc) {
  if (Irregular(root, kState)) return Error::New("unsafe work state file");
  // A temporary file left by an interrupted write must go first, since O_EXCL below refuses an
  // existing name.
  if (Error err = root.Remove(kStateTmp); err && !fsutil::IsNotExist(err)) return err;
  ZV_ASSIGN_OR_RETURN(fsutil::File f, root.OpenFile(kStateTmp, O_WRONLY | O_CREAT | O_EXCL, 0600));
  // The file is closed even after a failed write, and both results are checked before the rename,
  // so a partial document does not replace the good state.
  Error wrote = f.Write(doc);
  Error closed = f.Close();
  if (wrote) return wrote;
  if (closed) return closed;
  return root.Rename(kStateTmp, kState);
}

using Change = std::function<Error(WorkMap&)>;

// The change callback edits the map in memory, under the lock and against the state just read, so
// it should look its item up again and not rely on an earlier copy. If it returns an error,
// nothing is written. Callers also fill captured variables inside it, and those count only when
// Mutate succeeds.
Error Mutate(const ctx::Context& ctx, const std::string& home, const Change& change) {
  if (home.empty()) return Error::New("Zolvane home is required");
  ZV_TRY_STATUS(fsutil::MkdirAll(home, 0700));
  ZV_ASSIGN_OR_RETURN(fsutil::Root root, fsutil::OpenRootNoFollow(home, kFolder, true, 0700));
  if (Irregular(root, "state.lock")) {
    (void)root.Close();
    return Error::New("unsafe work state lock");
  }
  lockhome::AcquireOptions opts;
  opts.no_follow = true;
  // The lock is taken before the file is read and held until after the write; otherwise two
  // processes could each write back a map without the other's change.
  auto lock = lockhome::AcquirePath(ctx, pathx::Join({home, kFolder, "state.lock"}), kLockWait, opts);
  if (!lock.ok()) {
    (void)root.Close();
    return lock.error();
  }
  Error result;
  auto items = ReadFrom(root);
  if (!items.ok()) {
    result = items.error();
  } else if (Error err = change(*items)) {
    result = err;
  } else {
    std::string doc = EncodeState(*items);
    // The size is checked before writing, so a document over the limit leaves the old, still
    // readable file in place.
    result = doc.size() > kMaxState ? Error::New("work state limit reached") : WriteState(root, doc);
  }
  // Lock and folder are released whatever the result, and the earliest error is returned. An
  // unlock or close error can therefore be reported after the new state is already on disk.
  Error unlocked = lock->Unlock();
  Error closed = root.Close();
  if (!result && unlocked) result = unlocked;
  if (!result && closed) result = closed;
  return result;
}

// ---- plans ----

Error PublishPlan(const fsutil::Root& plans, const InsightWork& w) {
  // An existing directory is accepted so that a repeated creation can finish one that stopped part
  // way; its contents are judged below.
  if (Error err = plans.Mkdir(w.PlanSlug, 0750); err && !fsutil::IsExist(err)) return err;
  ZV_ASSIGN_OR_RETURN(fsutil::Root folder,
                      fsutil::OpenDescendantRootNoFollow(plans, w.PlanSlug, false, 0750));
  auto finish = [&](Error e) {
    Error closed = folder.Close();
    return e ? e : closed;
  };
  auto existing = fsutil::OpenFileNoFollow(folder, kPlan);
  if (existing.ok()) {
    if (existing->info.size > static_cast<int64_t>(kMaxPlan)) {
      return finish(Error::New("existing insight plan too large"));
    }
    auto text = existing->file.ReadAll(kMaxPlan + 1);
    if (!text.ok()) return finish(text.error());
    // The marker with the work ID, written by InsightPlanBody, shows whose plan this is. A match
    // counts as published and the file is left untouched, so later edits survive as long as the
    // marker stays.
    if (text->find("<!-- insight-work:" + w.ID + " -->") == std::string::npos) {
      return finish(Error::New("insight plan destination already contains unrelated work"));
    }
    return finish({});
  }
  if (!fsutil::IsNotExist(existing.error())) return finish(existing.error());
  auto entries = folder.ReadDir(".");
  if (!entries.ok()) return finish(entries.error());
  // With no plan yet, the directory may hold only a leftover temporary file; anything else stops
  // publication before a file is removed or written.
  for (const fsutil::DirEntry& e : *entries) {
    if (e.name != kPlanTmp) {
      return finish(Error::New("unrelated files in reserved insight plan directory"));
    }
  }
  if (Error err = folder.Remove(kPlanTmp); err && !fsutil::IsNotExist(err)) return finish(err);
  auto f = folder.OpenFile(kPlanTmp, O_WRONLY | O_CREAT | O_EXCL, 0640);
  if (!f.ok()) return finish(f.error());
  Error wrote = f->Write(InsightPlanBody(w));
  Error closed = f->Close();
  if (wrote) return finish(wrote);
  if (closed) return finish(closed);
  // Unlike the state file, a plan must not replace one that appeared since the check above, so
  // this rename refuses an existing target.
  return finish(fsutil::RenameRootNoReplace(folder, kPlanTmp, kPlan));
}

}  // namespace

// This is also the stored form, so each name written here has to be in the list
// InsightWorkFromJSON accepts, or the next read of the state fails. Project identity, comparison
// and index warning are left out when unset.
json::Value ToJSON(const InsightWork& w) {
  json::Object o;
  o.Append("id", json::Value(w.ID));
  o.Append("suggestion", ToJSON(w.Suggestion));
  o.Append("state", json::Value(w.State));
  o.Append("projectId", json::Value(w.ProjectID));
  if (!w.ProjectIdentity.empty()) o.Append("projectIdentity", json::Value(w.ProjectIdentity));
  o.Append("planId", json::Value(w.PlanID));
  o.Append("planSlug", json::Value(w.PlanSlug));
  o.Append("objective", json::Value(w.Objective));
  o.Append("baseline", w.Baseline);
  o.Append("scope", Strings(w.Scope));
  o.Append("nonGoals", Strings(w.NonGoals));
  o.Append("acceptance", Strings(w.Acceptance));
  if (w.Comparison) o.Append("comparison", *w.Comparison);
  if (!w.IndexWarning.empty()) o.Append("indexWarning", json::Value(w.IndexWarning));
  return json::Value(std::move(o));
}

Result<InsightWork> InsightWorkFromJSON(const json::Value& v) {
  if (!v.is_object()) return Error::New("invalid work state");
  ZV_TRY_STATUS(Unknown(v, {"id", "suggestion", "state", "projectId", "projectIdentity", "planId",
                            "planSlug", "objective", "baseline", "scope", "nonGoals",
                            "acceptance", "comparison", "indexWarning"}));
  InsightWork w;
  for (auto [key, out] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"id", &w.ID}, {"state", &w.State}, {"projectId", &w.ProjectID},
           {"projectIdentity", &w.ProjectIdentity}, {"planId", &w.PlanID},
           {"planSlug", &w.PlanSlug}, {"objective", &w.Objective},
           {"indexWarning", &w.IndexWarning}}) {
    ZV_TRY_STATUS(Str(v, key, out));
  }
  if (const json::Value* s = v.Get("suggestion"); s != nullptr && !s->is_null()) {
    ZV_ASSIGN_OR_RETURN(w.Suggestion, ImprovementFrom(*s));
  }
  if (const json::Value* b = v.Get("baseline"); b != nullptr && !b->is_null()) {
    if (!b->is_object()) return WrongType("baseline");
    w.Baseline = *b;
  }
  if (const json::Value* c = v.Get("comparison"); c != nullptr && !c->is_null()) {
    if (!c->is_object()) return WrongType("comparison");
    w.Comparison = *c;
  }
  ZV_TRY_STATUS(List(v, "scope", &w.Scope));
  ZV_TRY_STATUS(List(v, "nonGoals", &w.NonGoals));
  ZV_TRY_STATUS(List(v, "acceptance", &w.Acceptance));
  return w;
}

// Copies the baseline row as JSON, so a stored item keeps the numbers seen at this time while
// later reports move on. For entity agents with identity a1, the first scope line is agents:a1.
// Nothing is stored here.
InsightWork ProposedWork(const Improvement& s, const Row& baseline) {
  InsightWork w;
  w.ID = WorkID(s);
  w.State = "proposed";
  w.Suggestion = s;
  w.Objective = s.NextStep;
  w.Baseline = ToJSON(baseline);
  w.Scope = {s.Entity + ":" + s.Identity, "cohort:" + s.Cohort, "revision:" + s.Revision};
  w.NonGoals = {"No automatic skill, hook, workflow or routing edits",
                "No consent changes, publishing or provider calls"};
  w.Acceptance = {"Review observed failures and rework before cost or time",
                  "Run comparable baseline and candidate evidence on regression and holdout tasks",
                  "Plan completion alone does not demonstrate improvement"};
  return w;
}

std::string InsightPlanBody(const InsightWork& w) {
  // A missing member, or a baseline that is not an object, shows as 0 in the plan instead of
  // failing.
  auto count = [&](const char* key) {
    const json::Value* v = w.Baseline.is_object() ? w.Baseline.Get(key) : nullptr;
    int64_t n = 0;
    if (v != nullptr) (void)v->GetInt64(&n);
    return n;
  };
  auto items = [](const std::vector<std::string>& lines, const std::string& prefix) {
    return prefix + strutil::Join(lines, "\n" + prefix);
  };
  const Improvement& s = w.Suggestion;
  std::string out;
  out += "---\ntitle: Insight improvement " + w.ID + "\nstatus: pending\npriority: P2\n---\n\n";
  // PublishPlan searches for exactly this marker; changing it here alone would make plans written
  // afterwards look unrelated on a retry.
  out += "<!-- insight-work:" + w.ID + " -->\n\n# Scoped improvement\n\n## Objective\n\n";
  out += w.Objective + "\n\n## Evidence\n\n";
  out += "Artifact: `" + s.Identity + "`\n";
  out += "Revision: `" + s.Revision + "`\n";
  out += "Reason: " + s.Reason + "\n";
  out += "Evidence revision: `" + s.EvidenceRevision + "`\n";
  out += "Execution references: " + strutil::Join(s.EvidenceIDs, ", ") + "\n\n";
  out += "## Baseline\n\n";
  out += fmt::format("Tasks: {}; evaluated: {}; accepted: {}; attempts: {}; failures: {}.\n\n",
                     count("tasks"), count("evaluated"), count("accepted"), count("attempts"),
                     count("failed"));
  out += "## Scope\n\n" + items(w.Scope, "- ") + "\n\n";
  out += "## Non-goals\n\n" + items(w.NonGoals, "- ") + "\n\n";
  out += "## Acceptance\n\n" + items(w.Acceptance, "- [ ] ") + "\n\n";
  out +=
      "## Verification\n\nRun a paired baseline and candidate comparison for this task cohort. "
      "Record the experiment and variants in Insights. Completion is awaiting verification, never "
      "proof of improvement.\n";
  return out;
}

// ---- the Service operations ----

Result<std::vector<InsightWork>> Service::CurrentWork(const ctx::Context& ctx,
                                                      const effectiveness::Query& q) const {
  ZV_ASSIGN_OR_RETURN(Report report, Query(ctx, q));
  std::vector<InsightWork> out;
  for (const Improvement& s : effectiveness::Improvements(report)) {
    // The first row with the suggestion's key becomes the baseline; a suggestion with no such row
    // yields no work item.
    for (const Row& row : report.Rows) {
      if (row.Key == s.Key) {
        out.push_back(ProposedWork(s, row));
        break;
      }
    }
  }
  return out;
}

Result<std::vector<InsightWork>> Service::ListInsightWork(const ctx::Context& ctx,
                                                          const effectiveness::Query& q) const {
  ZV_ASSIGN_OR_RETURN(std::vector<InsightWork> current, CurrentWork(ctx, q));
  ZV_ASSIGN_OR_RETURN(WorkMap stored, ReadState(Home));
  std::set<std::string> listed;
  for (InsightWork& w : current) {
    listed.insert(w.ID);
    // The stored copy wins over the fresh proposal, so a deferral, plan or verification result
    // shows up with the baseline captured earlier.
    if (auto it = stored.find(w.ID); it != stored.end()) w = it->second;
  }
  for (const auto& [id, w] : stored) {
    // Planned work stays listed after its suggestion has left the report or changed its evidence.
    // A stored deferral or dismissal without a plan is then no longer listed, though it stays in
    // the file.
    if (!listed.contains(id) && !w.PlanSlug.empty()) current.push_back(w);
  }
  return current;
}

Result<InsightWork> Service::SelectWork(const ctx::Context& ctx,
                                        const InsightWorkRequest& r) const {
  ZV_ASSIGN_OR_RETURN(std::vector<InsightWork> current, CurrentWork(ctx, r.Query));
  for (InsightWork& w : current) {
    // Both values must match, so a request carrying an older evidence revision is refused even if
    // the suggestion itself still exists.
    if (w.Suggestion.ID == r.SuggestionID && w.Suggestion.EvidenceRevision == r.EvidenceRevision) {
      return std::move(w);
    }
  }
  return Error::New("suggestion evidence changed or was not found; refresh Insights");
}

std::optional<InsightWork> Service::RetainedWork(const InsightWorkRequest& r) const {
  auto stored = ReadState(Home);
  // An unreadable state counts as no retained work, and the caller then returns its own selection
  // error.
  if (!stored.ok()) return std::nullopt;
  for (const auto& [id, w] : *stored) {
    if (w.Suggestion.ID == r.SuggestionID && w.Suggestion.EvidenceRevision == r.EvidenceRevision &&
        !w.PlanSlug.empty()) {
      return w;
    }
  }
  return std::nullopt;
}

Result<InsightWork> Service::UpdateInsightWork(const ctx::Context& ctx,
                                               const InsightWorkRequest& r) const {
  auto selected = SelectWork(ctx, r);
  InsightWork item;
  if (selected.ok()) {
    item = std::move(selected).value();
  } else if (std::optional<InsightWork> kept = RetainedWork(r);
             kept && r.Action == "awaiting-verification") {
    // The suggestion may have left the report since planning; for such work only the move to
    // awaiting verification is allowed.
    item = *kept;
  } else {
    return selected.error();
  }
  ZV_TRY_STATUS(Mutate(ctx, Home, [&](WorkMap& items) -> Error {
    // Under the lock, the stored item replaces the copy chosen earlier, which keeps its plan and
    // state.
    if (auto it = items.find(item.ID); it != items.end()) item = it->second;
    if (r.Action == "defer" || r.Action == "dismiss") {
      if (!item.PlanSlug.empty()) {
        return Error::New("planned work cannot be dismissed or deferred as a suggestion");
      }
      item.State = r.Action == "defer" ? "deferred" : "dismissed";
    } else if (r.Action == "awaiting-verification") {
      // A slug with state proposed is only a reservation: CreateInsightWork stores the slug first
      // and moves on from proposed once the plan file is published.
      if (item.PlanSlug.empty() || item.State == "proposed") {
        return Error::New("create scoped work before requesting verification");
      }
      item.State = "awaiting-verification";
    } else {
      return Error::New("unsupported work action");
    }
    items[item.ID] = item;
    return {};
  }));
  return item;
}

Result<InsightWork> Service::VerifyInsightWork(const ctx::Context& ctx,
                                               const VerifyInsightWorkRequest& r) const {
  InsightWork item;
  ZV_TRY_STATUS(Mutate(ctx, Home, [&](WorkMap& items) -> Error {
    // SuggestionID is used here as the map key, which is the work ID, and is not compared with
    // Suggestion.ID as in UpdateInsightWork. States after proposed are all accepted, so a
    // verification can be repeated and its result replaced.
    auto it = items.find(r.SuggestionID);
    if (it == items.end() || it->second.PlanSlug.empty() || it->second.State == "proposed") {
      return Error::New("planned work not found");
    }
    item = it->second;
    const Improvement& s = item.Suggestion;
    std::string rubric = s.Rubric.empty() ? "acceptance" : s.Rubric;
    effectiveness::Query q = r.Query;
    // An empty rubric in the request takes the captured one, or acceptance when that is empty too;
    // naming a different one fails.
    if (!q.Rubric.empty() && q.Rubric != rubric) {
      return Error::New("verification must use the captured baseline rubric");
    }
    q.Rubric = rubric;
    if (q.TaskType != s.TaskType || q.Cohort != s.Cohort) {
      return Error::New("verification must match the work task type and cohort");
    }
    if (s.Entity == "agents") q.Agent = s.Identity;
    else q.Skill = s.Identity;
    // The query names no revision, because the loop below checks each baseline run against the
    // captured one itself. Runtime and model come from the suggestion, whatever the request says.
    q.Revision.clear();
    q.Runtime = s.Runtime;
    q.Model = s.Model;
    auto snapshot = Snapshot(ctx);
    if (!snapshot.ok()) return snapshot.error();
    // With no matching run, all stays true, so any is needed as well. If two of three matching
    // baseline runs carry the captured revision, all ends false and the comparison is not pinned.
    bool any = false, all = true;
    for (const em::Execution& e : snapshot->Executions) {
      if (!Matches(e, q) || e.Variant != r.Baseline || !e.ParentID.empty()) continue;
      any = true;
      bool carries = false;
      if (s.Entity == "agents") {
        carries = e.Agent.Revision == s.Revision;
      } else if (e.Skills) {
        for (const em::Identity& i : *e.Skills) {
          carries = carries || (NormalizeSkillID(i.ID) == s.Identity && i.Revision == s.Revision);
        }
      }
      all = all && carries;
    }
    bool pinned = !s.Revision.empty() && any && all;
    auto compared = CompareVariants(r.Baseline, r.Candidate, *snapshot, q);
    if (!compared.ok()) return compared.error();
    Comparison c = std::move(compared).value();
    item.State = "insufficient-evidence";
    // Overwriting the conclusion also keeps the two checks below from matching, so an unpinned
    // baseline ends as insufficient evidence however good the candidate looks.
    if (!pinned) {
      c.Conclusion = "insufficient-evidence";
      c.Warnings.push_back("The comparison does not pin the captured authored baseline revision.");
    }
    if (c.Conclusion == "candidate-quality-regression") item.State = "not-improved";
    if (c.Conclusion == "candidate-quality-improvement") item.State = "improved";
    // Comes after the quality checks so that it overrides improved and not-improved alike.
    if (s.ReasonCode == "rework") {
      item.State = "insufficient-evidence";
      c.Conclusion = "insufficient-evidence";
      c.Warnings.push_back(
          "Comparable operational retry evidence is unavailable. Benchmark trials are independent "
          "repetitions, not rework; an acceptance change alone cannot verify this rework "
          "objective.");
    }
    item.Comparison = ToJSON(c);
    items[item.ID] = item;
    return {};
  }));
  return item;
}

Result<std::string> Service::IndexInsightPlan(const ctx::Context& ctx,
                                              const std::string& project_dir,
                                              const std::string& plan_dir) const {
  ZV_ASSIGN_OR_RETURN(planstore::Store store, planstore::Store::Open(Home));
  auto git = planstore::GatherGitContext(project_dir);
  Result<std::string> out = Error::New("plan index not reached");
  if (!git.ok()) {
    out = git.error();
  } else {
    planstore::PlanIdentity id = planstore::IdentityFromGitContext(*git, project_dir);
    auto plan = store.SyncPlanDir(ctx, plan_dir, id);
    if (plan.ok()) out = plan->ID;
    else out = plan.error();
  }
  // The store is closed whether or not indexing worked, and a close error is returned only when
  // there is no earlier one.
  Error closed = store.Close();
  if (out.ok() && closed) return closed;
  return out;
}

// Works in two locked steps. The first stores the project and slug as a reservation; the second
// writes the plan file, tries to index it and stores the outcome. A stop between them leaves a
// reservation that a repeated call picks up and completes, even if the suggestion has since left
// the report.
Result<InsightWork> Service::CreateInsightWork(const ctx::Context& ctx,
                                               const InsightWorkRequest& r) const {
  auto selected = SelectWork(ctx, r);
  InsightWork item;
  if (selected.ok()) {
    item = std::move(selected).value();
  } else if (std::optional<InsightWork> kept = RetainedWork(r)) {
    item = *kept;
  } else {
    return selected.error();
  }
  ZV_ASSIGN_OR_RETURN(projectregistry::Entry project,
                      projectregistry::GetByNameFrom(ctx, Home, r.ProjectID));
  std::string identity = Digest(project.Dir);
  std::string plans_name = configprefs::PlansDirName(Home, project.Dir);
  std::string slug = "insight-" + item.ID;

  bool reserved = false;
  ZV_TRY_STATUS(Mutate(ctx, Home, [&](WorkMap& items) -> Error {
    // A reservation is reused only for the same project name and directory digest. A stored item
    // without a slug, such as a deferred one, is passed over, so the fresh proposal replaces it
    // and the deferral ends.
    if (auto it = items.find(item.ID); it != items.end() && !it->second.PlanSlug.empty()) {
      if (it->second.ProjectID != project.Name || it->second.ProjectIdentity != identity) {
        return Error::New("suggestion already belongs to another project");
      }
      item = it->second;
      reserved = true;
      return {};
    }
    item.ProjectID = project.Name;
    item.ProjectIdentity = identity;
    item.PlanSlug = slug;
    ZV_ASSIGN_OR_RETURN(fsutil::Root plans,
                        fsutil::OpenRootNoFollow(project.Dir, plans_name, true, 0750));
    auto there = plans.Lstat(slug);
    Error closed = plans.Close();
    // Before the slug is reserved, anything already under that name is taken as foreign, and
    // creation stops without storing a reservation.
    if (there.ok()) return Error::New("insight plan destination already exists");
    if (!fsutil::IsNotExist(there.error())) return there.error();
    if (closed) return closed;
    items[item.ID] = item;
    return {};
  }));
  (void)reserved;

  ZV_TRY_STATUS(Mutate(ctx, Home, [&](WorkMap& items) -> Error {
    if (auto it = items.find(item.ID); it != items.end()) {
      if (it->second.ProjectID != project.Name) {
        return Error::New("suggestion already belongs to another project");
      }
      item = it->second;
      // A plan ID means an earlier call also indexed the plan, so nothing is left to do. An empty
      // one repeats publishing, which accepts its own plan, and then indexing.
      if (!item.PlanID.empty()) return {};
    }
    item.ProjectID = project.Name;
    item.PlanSlug = slug;
    ZV_ASSIGN_OR_RETURN(fsutil::Root plans,
                        fsutil::OpenRootNoFollow(project.Dir, plans_name, true, 0750));
    Error published = PublishPlan(plans, item);
    Error closed = plans.Close();
    if (published) return published;
    if (closed) return closed;
    // Only proposed moves to planned; a retry made to rebuild the index keeps a later state such
    // as awaiting-verification.
    if (item.State == "proposed") item.State = "planned";
    item.IndexWarning.clear();
    auto plan_id = IndexInsightPlan(ctx, project.Dir, pathx::Join({project.Dir, plans_name, slug}));
    // An index failure does not fail the call, as the plan file is already in place. The item is
    // stored with a warning and no plan ID, which makes the next call try again.
    if (plan_id.ok()) item.PlanID = *plan_id;
    else item.IndexWarning = kIndexWarning;
    items[item.ID] = item;
    return {};
  }));
  return item;
}

}  // namespace zv::effectiveness
