/*
 * Finds older kits under a set of scan roots and converts the findings to and from JSON. A
 * discovery resolves the roots, lets the scan registered for each root's runtime add artifacts to
 * a shared builder, then passes the merged findings through activity resolution and entry
 * classification. The discoverer and the scan services can be replaced at run time; both live in
 * process-wide slots behind one mutex and are copied out before use. The JSON writers leave out
 * many empty members, and the readers take a missing or null member as its default, so a key
 * changed on one side has to be changed on the other.
 */
#include "state/migrate/legacy.h"

#include <algorithm>
#include <mutex>

#include "base/pathx/pathx.h"
#include "platform/fsutil/resolve.h"
#include "state/migrate/legacyfiles.h"
#include "state/migrate/legacyscan.h"

namespace zv::migrate {

namespace {

// Guards both slots below. It is not recursive, so no code may call a function that locks it while
// already holding it.
std::mutex g_mu;
// Hands out a bare reference without locking; the caller must hold g_mu for as long as it uses it.
// The static inside the function is built on first use, so code running during program start can
// already register something.
LegacyDiscoverer& DiscovererSlot() {
  static LegacyDiscoverer d;
  return d;
}
LegacyDiscoveryServices& ServicesSlot() {
  static LegacyDiscoveryServices s;
  return s;
}

// Omits an empty string, which ReadString restores by leaving its output untouched. Empty and
// missing are therefore the same thing in the document.
void SetIf(json::Object& o, const char* key, const std::string& v) {
  if (!v.empty()) o.Set(key, v);
}
json::Value Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}
void SetStringsIf(json::Object& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o.Set(key, Strings(v));
}

json::Value EntryToJSON(const LegacyArtifactEntry& e) {
  json::Object o;
  o.Set("path", e.Path);
  o.Set("mutationState", e.MutationState);
  SetIf(o, "preimageSha256", e.PreimageSHA256);
  // Zero is left out, so a reader cannot tell an empty file from a size that was not recorded.
  if (e.SizeBytes != 0) o.Set("sizeBytes", static_cast<long long>(e.SizeBytes));
  SetIf(o, "reason", e.Reason);
  return json::Value(std::move(o));
}

json::Value ArtifactToJSON(const LegacyArtifact& a) {
  json::Object o;
  o.Set("kind", a.Kind);
  o.Set("path", a.Path);
  o.Set("mutable", a.Mutable);
  SetIf(o, "reason", a.Reason);
  SetIf(o, "parsedName", a.ParsedName);
  SetIf(o, "identityEvidence", a.IdentityEvidence);
  SetIf(o, "ownershipEvidence", a.OwnershipEvidence);
  SetIf(o, "mutationAuthorization", a.MutationAuthorization);
  SetIf(o, "transitionAction", a.TransitionAction);
  SetStringsIf(o, "requiredParsedNames", a.RequiredParsedNames);
  if (!a.Entries.empty()) {
    json::Array es;
    for (const auto& e : a.Entries) es.push_back(EntryToJSON(e));
    o.Set("entries", json::Value(std::move(es)));
  }
  return json::Value(std::move(o));
}

// Only the current digest and the detail are optional here; kit, path, recorded digest and reason
// are written even when empty.
json::Value DriftToJSON(const LegacyZolvaneOwnershipDrift& d) {
  json::Object o;
  o.Set("kit", d.Kit);
  o.Set("path", d.Path);
  o.Set("recordedSha256", d.RecordedSHA256);
  SetIf(o, "currentSha256", d.CurrentSHA256);
  o.Set("reason", d.Reason);
  SetIf(o, "detail", d.Detail);
  return json::Value(std::move(o));
}

json::Value FindingToJSON(const LegacyFinding& f) {
  json::Object o;
  o.Set("id", f.ID);
  o.Set("runtime", f.Runtime);
  o.Set("scope", f.Scope);
  SetIf(o, "root", f.Root);
  o.Set("family", f.Family);
  o.Set("confidence", f.Confidence);
  o.Set("hookRisk", f.HookRisk);
  o.Set("zolvaneActive", f.ZolvaneActive);
  o.Set("zolvaneStatus", f.ZolvaneStatus);
  SetStringsIf(o, "zolvaneEvidence", f.ZolvaneEvidence);
  if (!f.ZolvaneOwnershipDrift.empty()) {
    json::Array ds;
    for (const auto& d : f.ZolvaneOwnershipDrift) ds.push_back(DriftToJSON(d));
    o.Set("zolvaneOwnershipDrift", json::Value(std::move(ds)));
  }
  // Unlike the drift list above, this one is written even when empty, so consumers find an array
  // under "artifacts" in each finding.
  json::Array as;
  for (const auto& a : f.Artifacts) as.push_back(ArtifactToJSON(a));
  o.Set("artifacts", json::Value(std::move(as)));
  SetStringsIf(o, "warnings", f.Warnings);
  SetIf(o, "codexSkillsRoot", f.CodexSkillsRoot);
  return json::Value(std::move(o));
}

// Readers: a member of the wrong type is refused with its name.
Error WrongType(std::string_view where, std::string_view key, std::string_view want) {
  return Errorf("legacy discovery: {}.{} must be {}", where, key, want);
}
// Missing and null both succeed and leave *out as it was, so the caller's default stands. Only a
// value of another type is an error.
Error ReadString(const json::Value& o, std::string_view where, std::string_view key,
                 std::string* out) {
  const json::Value* v = o.Get(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return WrongType(where, key, "a string");
  *out = v->as_string();
  return {};
}
Error ReadBool(const json::Value& o, std::string_view where, std::string_view key, bool* out) {
  const json::Value* v = o.Get(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_bool()) return WrongType(where, key, "a boolean");
  *out = v->as_bool();
  return {};
}
// Appends to out, so the caller must pass an empty list. On an error the items read so far stay in
// it; LegacyDiscoveryFromJSON returns the error and drops the whole result.
Error ReadStrings(const json::Value& o, std::string_view where, std::string_view key,
                  std::vector<std::string>* out) {
  const json::Value* v = o.Get(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return WrongType(where, key, "a list of strings");
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return WrongType(where, key, "a list of strings");
    out->push_back(e.as_string());
  }
  return {};
}
// Applies read to each object of the list. A null or a non-object element is refused even though a
// null list is accepted, and the first error from read ends the loop with that item left out.
template <typename T, typename F>
Error ReadList(const json::Value& o, std::string_view where, std::string_view key,
               std::vector<T>* out, F read) {
  const json::Value* v = o.Get(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return WrongType(where, key, "a list");
  for (const auto& e : v->as_array()) {
    if (!e.is_object()) return WrongType(where, key, "a list of objects");
    T item;
    if (Error err = read(e, &item)) return err;
    out->push_back(std::move(item));
  }
  return {};
}

Error ReadEntry(const json::Value& o, LegacyArtifactEntry* e) {
  if (Error err = ReadString(o, "entry", "path", &e->Path)) return err;
  if (Error err = ReadString(o, "entry", "mutationState", &e->MutationState)) return err;
  if (Error err = ReadString(o, "entry", "preimageSha256", &e->PreimageSHA256)) return err;
  // Read by hand because there is no integer helper; it follows the same rule that missing or null
  // keeps the default.
  if (const json::Value* s = o.Get("sizeBytes"); s != nullptr && !s->is_null()) {
    int64_t n = 0;
    if (!s->GetInt64(&n)) return WrongType("entry", "sizeBytes", "an integer");
    e->SizeBytes = n;
  }
  return ReadString(o, "entry", "reason", &e->Reason);
}

Error ReadArtifact(const json::Value& o, LegacyArtifact* a) {
  const char* w = "artifact";
  // The first element spells out std::pair to fix the type of the list, and the others convert to
  // it. Adding a string member takes one more row here and one line in ArtifactToJSON.
  for (auto [key, field] : {std::pair{"kind", &a->Kind},
                            {"path", &a->Path},
                            {"reason", &a->Reason},
                            {"parsedName", &a->ParsedName},
                            {"identityEvidence", &a->IdentityEvidence},
                            {"ownershipEvidence", &a->OwnershipEvidence},
                            {"mutationAuthorization", &a->MutationAuthorization},
                            {"transitionAction", &a->TransitionAction}})
    if (Error err = ReadString(o, w, key, field)) return err;
  if (Error err = ReadBool(o, w, "mutable", &a->Mutable)) return err;
  if (Error err = ReadStrings(o, w, "requiredParsedNames", &a->RequiredParsedNames)) return err;
  return ReadList(o, w, "entries", &a->Entries, ReadEntry);
}

Error ReadDrift(const json::Value& o, LegacyZolvaneOwnershipDrift* d) {
  for (auto [key, field] : {std::pair{"kit", &d->Kit},
                            {"path", &d->Path},
                            {"recordedSha256", &d->RecordedSHA256},
                            {"currentSha256", &d->CurrentSHA256},
                            {"reason", &d->Reason},
                            {"detail", &d->Detail}})
    if (Error err = ReadString(o, "drift", key, field)) return err;
  return {};
}

// Checks strings, then flags, then nested lists, and returns the first error found. No member is
// required: a finding without an id reads without error and has an empty ID.
Error ReadFinding(const json::Value& o, LegacyFinding* f) {
  const char* w = "finding";
  for (auto [key, field] : {std::pair{"id", &f->ID},
                            {"runtime", &f->Runtime},
                            {"scope", &f->Scope},
                            {"root", &f->Root},
                            {"family", &f->Family},
                            {"confidence", &f->Confidence},
                            {"hookRisk", &f->HookRisk},
                            {"zolvaneStatus", &f->ZolvaneStatus},
                            {"codexSkillsRoot", &f->CodexSkillsRoot}})
    if (Error err = ReadString(o, w, key, field)) return err;
  if (Error err = ReadBool(o, w, "zolvaneActive", &f->ZolvaneActive)) return err;
  if (Error err = ReadStrings(o, w, "zolvaneEvidence", &f->ZolvaneEvidence)) return err;
  if (Error err = ReadStrings(o, w, "warnings", &f->Warnings)) return err;
  if (Error err = ReadList(o, w, "zolvaneOwnershipDrift", &f->ZolvaneOwnershipDrift, ReadDrift))
    return err;
  return ReadList(o, w, "artifacts", &f->Artifacts, ReadArtifact);
}

}  // namespace

// Gives the levels an order that their text lacks, for LegacyFindingBuilder::Add to compare. An
// unknown or empty value ranks 0, below the lowest known level, so it cannot replace one.
int LegacyConfidenceRank(std::string_view v) {
  if (v == kConfidenceLow) return 1;
  if (v == kConfidenceMedium) return 2;
  if (v == kConfidenceHigh) return 3;
  return 0;
}

// Manual review ranks highest at 3, above a known legacy hook at 2, so one doubtful hook decides
// the risk of the whole finding.
int LegacyHookRiskRank(std::string_view v) {
  if (v == kHookRiskNone) return 1;
  if (v == kHookRiskKnownLegacy) return 2;
  if (v == kHookRiskManualReview) return 3;
  return 0;
}

// Copying a claim copies only its shared pointer, so the identity object is duplicated as well. A
// change made through the clone then does not show in the original. A claim without an identity
// keeps a null pointer.
std::vector<LegacyZolvaneClaim> CloneLegacyZolvaneClaims(const std::vector<LegacyZolvaneClaim>& c) {
  std::vector<LegacyZolvaneClaim> out;
  out.reserve(c.size());
  for (const auto& claim : c) {
    LegacyZolvaneClaim copy = claim;
    if (claim.FilesystemIdentity)
      copy.FilesystemIdentity =
          std::make_shared<LegacyFilesystemIdentity>(*claim.FilesystemIdentity);
    out.push_back(std::move(copy));
  }
  return out;
}

json::Value LegacyFilesystemIdentityToJSON(const LegacyFilesystemIdentity& id) {
  json::Object o;
  o.Set("schemaVersion", id.SchemaVersion);
  o.Set("runtime", id.Runtime);
  o.Set("scope", id.Scope);
  o.Set("root", id.Root);
  o.Set("relativePath", id.RelativePath);
  o.Set("platform", id.Platform);
  o.Set("status", id.Status);
  o.Set("pathType", id.PathType);
  // The two platform blocks are independent; each appears only when set, so an identity without
  // either still gives a valid object with its status and reason.
  if (id.Unix) {
    json::Object u;
    u.Set("rootDevice", id.Unix->RootDevice);
    u.Set("rootInode", id.Unix->RootInode);
    u.Set("pathDevice", id.Unix->PathDevice);
    u.Set("pathInode", id.Unix->PathInode);
    o.Set("unix", json::Value(std::move(u)));
  }
  if (id.Windows) {
    json::Object w;
    w.Set("rootVolumeSerial", id.Windows->RootVolumeSerial);
    w.Set("rootFileId", id.Windows->RootFileID);
    w.Set("pathVolumeSerial", id.Windows->PathVolumeSerial);
    w.Set("pathFileId", id.Windows->PathFileID);
    o.Set("windows", json::Value(std::move(w)));
  }
  SetIf(o, "reason", id.Reason);
  return json::Value(std::move(o));
}

json::Value LegacyDiscoveryToJSON(const LegacyDiscovery& d) {
  json::Object o;
  o.Set("schemaVersion", d.SchemaVersion);
  json::Array fs;
  for (const auto& f : d.Findings) fs.push_back(FindingToJSON(f));
  o.Set("findings", json::Value(std::move(fs)));
  SetStringsIf(o, "warnings", d.Warnings);
  return json::Value(std::move(o));
}

// Unknown members are ignored, and the version number is read but not compared with anything here;
// a caller that cares about the version must check it.
Result<LegacyDiscovery> LegacyDiscoveryFromJSON(const json::Value& v) {
  if (!v.is_object()) return Error::New("legacy discovery: not an object");
  LegacyDiscovery d;
  // Null is not passed over here as it is in the string, flag and list readers; the value goes to
  // the integer check like the rest.
  if (const json::Value* s = v.Get("schemaVersion"); s != nullptr) {
    int64_t n = 0;
    if (!s->GetInt64(&n)) return WrongType("discovery", "schemaVersion", "an integer");
    d.SchemaVersion = static_cast<int>(n);
  }
  if (Error err = ReadList(v, "discovery", "findings", &d.Findings, ReadFinding)) return err;
  if (Error err = ReadStrings(v, "discovery", "warnings", &d.Warnings)) return err;
  return d;
}

json::Value LegacyDiscoverOptionsToJSON(const LegacyDiscoverOptions& o) {
  json::Object j;
  SetIf(j, "homeDir", o.HomeDir);
  SetIf(j, "claudeHome", o.ClaudeHome);
  SetIf(j, "projectDir", o.ProjectDir);
  SetIf(j, "zolvaneHome", o.ZolvaneHome);
  // The two flags are written even when false, so the output states outright which scopes were
  // left out of the scan.
  j.Set("includeGlobal", o.IncludeGlobal);
  j.Set("includeProject", o.IncludeProject);
  if (!o.CodexSkillsRoots.empty()) {
    json::Array rs;
    for (const auto& r : o.CodexSkillsRoots) {
      json::Object one;
      one.Set("scope", r.Scope);
      one.Set("root", r.Root);
      rs.push_back(json::Value(std::move(one)));
    }
    j.Set("codexSkillsRoots", json::Value(std::move(rs)));
  }
  return json::Value(std::move(j));
}

// Makes the path absolute, resolves its links and cleans it, so two spellings of one folder
// compare equal. Realpath needs an existing path; a failure in either step gives the empty string,
// which callers must not take for a folder.
std::string TrustedLegacyFindingRoot(const std::string& root) {
  auto abs = LegacyAbsolute(root);
  if (!abs.ok()) return "";
  auto real = fsutil::Realpath(*abs);
  if (!real.ok()) return "";
  return pathx::Clean(*real);
}

// Merges one artifact into the finding for its runtime, scope and family. Root and skills root
// come from the first artifact seen under that id and are not updated by later ones, while
// confidence and hook risk can only rise.
void LegacyFindingBuilder::Add(std::string_view family, std::string_view confidence,
                               std::string_view hook_risk, const LegacyScanRoot& root,
                               LegacyArtifact artifact) {
  // The id doubles as the map key, so two roots with the same runtime and scope share one finding
  // per family, whatever their paths.
  const std::string id = root.runtime + ":" + root.scope + ":" + std::string(family);
  auto it = findings_.find(id);
  if (it == findings_.end()) {
    LegacyFinding f;
    f.ID = id;
    f.Runtime = root.runtime;
    f.Scope = root.scope;
    f.Root = root.root;
    f.Family = std::string(family);
    f.Confidence = std::string(confidence);
    f.HookRisk = std::string(hook_risk);
    if (root.runtime == kLegacyCodex) f.CodexSkillsRoot = root.skillsRoot;
    it = findings_.emplace(id, std::move(f)).first;
  }
  LegacyFinding& f = it->second;
  // Low (1) followed by high (3) becomes high, and a later medium (2) leaves it there. The result
  // does not depend on the order in which scans report.
  if (f.Confidence.empty() || LegacyConfidenceRank(f.Confidence) < LegacyConfidenceRank(confidence))
    f.Confidence = std::string(confidence);
  if (f.HookRisk.empty() || LegacyHookRiskRank(f.HookRisk) < LegacyHookRiskRank(hook_risk))
    f.HookRisk = std::string(hook_risk);
  // Paths are compared in clean form, so a/b and a/./b are one artifact. The first report is kept
  // with its own details; a repeat is dropped, but by then it has already raised the levels above.
  const std::string clean = pathx::Clean(artifact.Path);
  for (const auto& a : f.Artifacts)
    if (a.Kind == artifact.Kind && pathx::Clean(a.Path) == clean) return;
  f.Artifacts.push_back(std::move(artifact));
}

// Sorts copies, so the builder is unchanged and can still take artifacts afterwards.
std::vector<LegacyFinding> LegacyFindingBuilder::List() const {
  std::vector<LegacyFinding> out;
  for (const auto& [id, f] : findings_) {
    LegacyFinding copy = f;
    std::sort(copy.Artifacts.begin(), copy.Artifacts.end(),
              [](const LegacyArtifact& a, const LegacyArtifact& b) {
                // Path first, then kind. Add lets through no two artifacts that agree in both, so
                // the order is fully determined and output stays the same between runs.
                if (a.Path != b.Path) return a.Path < b.Path;
                return a.Kind < b.Kind;
              });
    out.push_back(std::move(copy));
  }
  return out;  // the map keeps the ids in byte order
}

// Returns a copy, so a scan that is already running keeps its set of services when another thread
// replaces them.
LegacyDiscoveryServices LegacyServices() {
  std::lock_guard<std::mutex> l(g_mu);
  return ServicesSlot();
}

// Returns the previous services, so a caller can put them back when it is done.
LegacyDiscoveryServices SetLegacyServices(LegacyDiscoveryServices s) {
  std::lock_guard<std::mutex> l(g_mu);
  LegacyDiscoveryServices old = std::move(ServicesSlot());
  ServicesSlot() = std::move(s);
  return old;
}

// Runs the built-in discovery from start to finish. An error in any stage discards the partial
// findings; trouble that should not stop the run has to arrive as a warning instead.
Result<LegacyDiscovery> RunLegacyDiscovery(const ctx::Context& ctx,
                                           const LegacyDiscoverOptions& opts) {
  auto roots = ResolveLegacyScanRoots(opts);
  if (!roots.ok()) return roots.error();
  const LegacyDiscoveryServices svc = LegacyServices();
  LegacyFindingBuilder builder;
  // One budget is shared by all roots of the run and passed to each scan, so what one root uses up
  // counts against the next.
  LegacyCodexDiscoveryBudget budget;
  for (const LegacyScanRoot& root : roots->roots) {
    // Cancellation is checked before each root; within a root it is up to the scan, which receives
    // the same context.
    if (Error err = ctx.Err()) return err;
    auto scan = svc.scans.find(root.runtime);
    // A runtime with no registered scan, or with an empty one, is skipped without a warning.
    if (scan == svc.scans.end() || !scan->second) continue;
    if (Error err = scan->second(ctx, builder, budget, root)) return err;
  }
  std::vector<LegacyFinding> findings = builder.List();
  auto activity = ResolveLegacyZolvaneActivity(ctx, std::move(findings), opts);
  if (!activity.ok()) return activity.error();
  // Only the findings are moved out of activity; its warnings are still needed below.
  auto classified = ClassifyLegacyArtifactEntries(ctx, std::move(activity->findings));
  if (!classified.ok()) return classified.error();
  LegacyDiscovery d;
  d.Findings = std::move(classified).value();
  // Warnings keep the order of the stages: root resolution, then scans, then activity.
  d.Warnings = roots->warnings;
  d.Warnings.insert(d.Warnings.end(), builder.Warnings().begin(), builder.Warnings().end());
  d.Warnings.insert(d.Warnings.end(), activity->warnings.begin(), activity->warnings.end());
  return d;
}

Result<LegacyDiscovery> DiscoverLegacyKits(const ctx::Context& ctx,
                                           const LegacyDiscoverOptions& opts) {
  LegacyDiscoverer d;
  {
    // The lock covers only the copy. Running under it would deadlock, since RunLegacyDiscovery
    // takes the same mutex through LegacyServices, and a slow scan would hold up other callers.
    std::lock_guard<std::mutex> l(g_mu);
    d = DiscovererSlot();
  }
  // An empty slot means the built-in discovery, so passing an empty discoverer to
  // SetLegacyDiscoverer switches back to it.
  if (!d) return RunLegacyDiscovery(ctx, opts);
  return d(ctx, opts);
}

// Affects calls that start afterwards; a discovery already under way goes on with the copy it
// took. The returned value may be empty and can be passed back in as it is.
LegacyDiscoverer SetLegacyDiscoverer(LegacyDiscoverer d) {
  std::lock_guard<std::mutex> l(g_mu);
  LegacyDiscoverer old = std::move(DiscovererSlot());
  DiscovererSlot() = std::move(d);
  return old;
}

}  // namespace zv::migrate
