// This product's own activity in the roots legacy discovery scanned: its
// plugin and native installs of the kit families, the files it provably
// owns there (claims) and the recorded files that no longer verify (drift).
#include <algorithm>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/resolve.h"
#include "state/migrate/legacyfiles.h"
#include "state/migrate/paths.h"

namespace zv::migrate {

namespace {

// Limits on one pair of index files. The size limit is inclusive: an index of exactly 4194304
// bytes (4 MiB) is read and one byte more is refused. The claim limits apply per inspection, since
// each call of InspectLegacyZolvaneNativeClaims starts its own ClaimBudget; the byte limit comes
// to 256 MiB.
constexpr int64_t kIndexLimit = 4194304;
constexpr size_t kIndexEntryLimit = 10000;
constexpr int64_t kClaimLimit = 20000;
constexpr int64_t kClaimByteLimit = 268435456;

// What was learnt about one family in one root. InspectFamily fills it for a single family, then
// InspectFinding folds the sibling families into it, so claims, drift and warnings may end up
// coming from several kits while status and evidence stay those of the finding's own family.
struct Activity {
  std::string status{kZolvaneAbsent};
  std::vector<std::string> evidence;
  std::vector<std::string> claimedPaths;
  std::vector<LegacyZolvaneClaim> claims;
  bool indeterminate = false;
  std::vector<LegacyZolvaneOwnershipDrift> drift;
  std::vector<std::string> uncertain;
  std::vector<std::string> warnings;
  // Set for Claude Code findings only, and only when usable model records exist.
  std::optional<LegacyAgentModelProvenance> provenance;
};

// Bounds the hashing work of one inspection. A refused file leaves both counters as they were.
// With 268435000 bytes already charged, a file of 456 bytes still fits exactly and one of 457 is
// refused.
struct ClaimBudget {
  int64_t bytes = 0;
  int64_t claims = 0;
  Error Consume(int64_t size) {
    if (size < 0) return Error::New("native ownership claim has an invalid size");
    if (claims >= kClaimLimit) return Error::New("native ownership claims exceed the node limit");
    if (bytes + size > kClaimByteLimit)
      return Error::New("native ownership claims exceed the aggregate hash-byte limit");
    ++claims;
    bytes += size;
    return {};
  }
};

// Accepts 64 lower-case hex digits, the text of 32 bytes. Upper case fails, so callers lower the
// text first.
bool IsHex32(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

struct IndexRead {
  std::string bytes;
  bool exists = false;
};

// Reads one index file whole. A missing file is a success with exists false, which lets the caller
// tell "both absent" from "one absent"; an empty file, a link or an oversized file is an error.
Result<IndexRead> ReadBoundedIndex(const std::string& path) {
  auto info = fsutil::Lstat(path);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) return IndexRead{};
    return Errorf("inspect native ownership index: {}", info.error());
  }
  if (!info->IsRegular() || info->size <= 0 || info->size > kIndexLimit)
    return Errorf("native ownership index is not a bounded regular file: {}", path);
  auto file = fsutil::OpenRead(path, /*no_follow=*/true);
  if (!file.ok()) return Errorf("read native ownership index: {}", file.error());
  // The path could have been replaced between the Lstat and the open, so the opened handle must be
  // the same regular file that was measured.
  auto opened = file->Stat();
  if (!opened.ok() || !opened->IsRegular() || !fsutil::SameFile(*opened, *info)) {
    (void)file->Close();
    return Error::New("native ownership index changed before read");
  }
  // Asking for one byte past the limit exposes a file that grew after it was measured: 4194305
  // bytes come back and the size check below refuses them.
  auto bytes = file->ReadAll(static_cast<size_t>(kIndexLimit) + 1);
  Error close_err = file->Close();
  if (!bytes.ok()) return Errorf("read native ownership index: {}", bytes.error());
  if (close_err) return Errorf("close native ownership index: {}", close_err);
  if (static_cast<int64_t>(bytes->size()) > kIndexLimit)
    return Error::New("native ownership index exceeds the size limit");
  return IndexRead{std::move(bytes).value(), true};
}

// The claim key: links resolved in the longest existing prefix, lower case.
Result<std::string> ClaimKey(const std::string& path) {
  auto abs = LegacyAbsolute(path);
  if (!abs.ok()) return abs.error();
  auto tail = fsutil::ResolveMissingTail(*abs);
  if (!tail.ok()) return tail.error();
  // Lowering the case gives two spellings such as /r/Skill.md and /r/skill.md one key. Where they
  // are really two files with different hashes, Compact reports a conflict rather than choosing
  // one.
  return strutil::ToLower(pathx::Clean(tail->path));
}

// The key of the provenance map: absolute, with forward slashes, but with no links resolved and no
// case folded. LoadProvenance and ModelOnlyEdit must both use it or lookups miss. If the path
// cannot be made absolute, the given text serves as the key.
std::string PathKey(const std::string& path) {
  auto abs = LegacyAbsolute(path);
  std::string p = abs.ok() ? *abs : path;
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

// Tells whether a file that no longer matches its recorded hash differs only in its model fields.
// It rereads the file and asks the ownedUnderFields slot whether the bytes, with a recorded model
// and effort put in, hash to the recorded value. Every doubt answers false, which the caller then
// reports as drift.
bool ModelOnlyEdit(const LegacyAgentModelProvenance& prov, const std::string& root,
                   const std::string& path, const std::string& recorded,
                   const std::string& current, int64_t size) {
  auto it = prov.fields.find(PathKey(path));
  if (it == prov.fields.end() || it->second.empty()) return false;
  // The path has to stay below the root, because the walk rebuilds it element by element from the
  // resolved root.
  auto rel = pathx::Rel(root, path);
  if (!rel.ok() || !pathx::IsLocal(*rel)) return false;
  if (size < 0 || size > kLegacyHashFileLimit) return false;
  const std::string trusted = TrustedLegacyFindingRoot(root);
  if (trusted.empty()) return false;
  // Every element below the trusted root is looked at without following a
  // link; a link on the way answers false.
  std::string walk = trusted;
  for (const auto& el : pathx::Elements(*rel)) {
    walk = pathx::Join({walk, el});
    auto info = fsutil::Lstat(walk);
    if (!info.ok() || info->IsSymlink()) return false;
  }
  auto file = fsutil::OpenRead(walk, /*no_follow=*/true);
  if (!file.ok()) return false;
  auto st = file->Stat();
  // The file is opened a second time here, after the caller hashed it. Size and digest must both
  // match what the caller saw, so that the verdict is about the same bytes.
  if (!st.ok() || st->size != size) return false;
  auto bytes = file->ReadAll(static_cast<size_t>(size) + 1);
  (void)file->Close();
  if (!bytes.ok() || static_cast<int64_t>(bytes->size()) != size) return false;
  if (digest::Sha256Hex(*bytes) != current) return false;
  const LegacyDiscoveryServices svc = LegacyServices();
  if (!svc.ownedUnderFields) return false;
  // One path can have several records; a single matching pair is enough.
  for (const auto& [model, effort] : it->second)
    if (svc.ownedUnderFields(*bytes, model, effort, recorded)) return true;
  return false;
}

// Loads the model fields this product wrote to agent files, grouped by path. It gives nothing for
// runtimes other than Claude Code, without a home, or when the state is unusable or has no
// records.
std::optional<LegacyAgentModelProvenance> LoadProvenance(const std::string& home,
                                                         const LegacyFinding& f) {
  if (f.Runtime != kLegacyClaudeCode || home.empty()) return std::nullopt;
  const LegacyDiscoveryServices svc = LegacyServices();
  if (!svc.loadAgentModelState) return std::nullopt;
  std::string project;
  // The state is looked up by project folder, not by its .claude folder: a root of
  // /work/app/.claude gives /work/app. For a global finding the project stays empty.
  if (f.Scope == kLegacyProject)
    project = pathx::Base(f.Root) == ".claude" ? pathx::Dir(f.Root) : f.Root;
  const LegacyAgentModelState state = svc.loadAgentModelState(home, project);
  if (!state.usable || state.records.empty()) return std::nullopt;
  LegacyAgentModelProvenance p;
  for (const auto& r : state.records)
    p.fields[PathKey(r.Path)].emplace_back(r.Model, r.ReasoningEffort);
  return p;
}

// Adds the evidence of a native install to the activity. The manifest decides first, then the
// ownership indexes, and only then may the status become active. Returning early leaves the status
// alone, so one set earlier by plugin evidence survives until InspectFinding weighs the warnings.
void InspectNative(const ctx::Context& ctx, const std::string& lifecycle, const std::string& kit,
                   Activity& a, const LegacyFinding& f, bool claude) {
  const LegacyDiscoveryServices svc = LegacyServices();
  if (!svc.inspectInstallManifest || lifecycle.empty()) return;
  const LegacyInstallManifest m = svc.inspectInstallManifest(lifecycle, kit);
  if (m.State == "absent") {
    // No manifest and no lifecycle folder simply means not installed. A folder without a manifest
    // is doubtful, and the warning later turns the status ambiguous.
    if (fsutil::Lstat(lifecycle).ok())
      a.warnings.push_back("Zolvane lifecycle directory exists without a valid install manifest: " +
                           lifecycle);
    return;
  }
  if (m.State != "valid") {
    a.warnings.push_back("Zolvane install manifest is invalid at " + m.Path + ": " + m.Detail);
    return;
  }
  auto claims = InspectLegacyZolvaneNativeClaims(
      ctx, lifecycle, claude && a.provenance ? &*a.provenance : nullptr, f);
  if (!claims.ok()) {
    // Without readable indexes nobody can say which files are owned, so the claims are
    // indeterminate. If both indexes are merely absent, no warning is given and the manifest can
    // still make the kit active; any other failure warns and stops here.
    a.indeterminate = true;
    if (!errors::Is(claims.error(), ErrLegacyNativeIndexesAbsent())) {
      a.warnings.push_back("Zolvane native ownership claims are invalid: " +
                           claims.error().Message());
      return;
    }
  } else {
    a.drift.insert(a.drift.end(), claims->drift.begin(), claims->drift.end());
    for (const auto& c : claims->claims) {
      a.claims.push_back(c);
      a.claimedPaths.push_back(c.Path);
    }
  }
  // For Codex, and for a Claude Code project, a valid manifest is proof enough. A global Claude
  // Code root must also carry the ownership marker, checked below.
  if (!claude || f.Scope == kLegacyProject) {
    a.status = std::string(kZolvaneActive);
    a.evidence.push_back(std::string(claude ? "matching Zolvane native manifest "
                                            : "matching Zolvane install manifest ") +
                         m.Path);
    return;
  }
  if (!svc.readOwnershipMarker) return;
  auto marker = svc.readOwnershipMarker(f.Root);
  if (!marker.ok()) {
    a.warnings.push_back("Zolvane ownership marker is invalid: " + marker.error().Message());
  } else if (*marker) {
    a.status = std::string(kZolvaneActive);
    a.evidence.push_back("Zolvane ownership marker " + pathx::Join({f.Root, ".zolvane-managed"}));
    a.evidence.push_back("matching Zolvane native manifest " + m.Path);
  } else {
    a.warnings.push_back(
        "Zolvane native manifest exists without the required Claude Code ownership marker");
  }
}

// Gathers the evidence for one family, plugin first and native install second. An unknown family
// has no kit to look for and comes back as "absent" with nothing else set.
Activity InspectFamily(const ctx::Context& ctx, const std::string& home,
                       const PluginListRunner& runner, const LegacyFinding& f) {
  Activity a;
  if (f.Family != kLegacyTorvik && f.Family != kLegacyVelcana) return a;
  const std::string& kit = f.Family;
  const std::string lifecycle = LegacyZolvaneLifecycleRoot(f.Runtime, f.Scope, f.Root, home, kit);
  if (f.Runtime == kLegacyClaudeCode) {
    const bool project = f.Scope == kLegacyProject;
    // Must be loaded before InspectNative runs, which hands it on to the claim check.
    a.provenance = LoadProvenance(home, f);
    const LegacyDiscoveryServices svc = LegacyServices();
    if (svc.inspectPluginActivity) {
      const LegacyPluginActivity p = svc.inspectPluginActivity(ctx, f.Root, kit, project, runner);
      // A plugin state of "absent" adds neither evidence nor a warning.
      if (p.State == "valid") {
        a.status = std::string(kZolvaneActive);
        a.evidence.push_back("enabled Zolvane plugin " + p.PluginRef + " in " + p.SettingsPath);
        a.evidence.push_back("installed Zolvane plugin registry " + p.RegistryPath);
        a.evidence.push_back("installed Zolvane plugin cache " + p.InstallPath);
        a.evidence.push_back("loadable Zolvane plugin source " + p.ManifestPath);
      } else if (p.State == "invalid") {
        a.warnings.push_back("Zolvane plugin evidence is invalid: " + p.Detail);
      }
    }
    InspectNative(ctx, lifecycle, kit, a, f, true);
  } else if (f.Runtime == kLegacyCodex) {
    InspectNative(ctx, lifecycle, kit, a, f, false);
  }
  return a;
}

// Merges claims on the same file, as happens when two kits record a shared one. Claims that agree
// on hash, size and identity collapse into the first; a disagreement is an error, because no side
// can be preferred. The result is ordered by claim key. Fewer than two claims are returned without
// resolving their paths.
Result<std::vector<LegacyZolvaneClaim>> Compact(const std::vector<LegacyZolvaneClaim>& claims) {
  if (claims.size() < 2) return claims;
  std::map<std::string, LegacyZolvaneClaim> kept;
  for (const auto& c : claims) {
    auto key = ClaimKey(c.Path);
    if (!key.ok()) return Errorf("resolve claim path {}: {}", strutil::Quote(c.Path), key.error());
    auto it = kept.find(*key);
    if (it == kept.end()) {
      kept.emplace(*key, c);
      continue;
    }
    const auto& k = it->second;
    // Compares the identity records by value, not by pointer, since each claim allocates its own.
    // One present and one missing counts as different.
    const bool same_id = (k.FilesystemIdentity == nullptr) == (c.FilesystemIdentity == nullptr) &&
                         (k.FilesystemIdentity == nullptr ||
                          *k.FilesystemIdentity == *c.FilesystemIdentity);
    if (k.SHA256 != c.SHA256 || k.SizeBytes != c.SizeBytes || !same_id)
      return Errorf("duplicate claim evidence disagrees for {}", *key);
  }
  std::vector<LegacyZolvaneClaim> out;
  for (auto& [k, c] : kept) out.push_back(std::move(c));
  return out;
}

// Separates harmless drift from real doubt, using the claims gathered from all families, so it
// must run after the siblings are merged in. Example: one kit recorded hash A for a shared file,
// the sibling recorded B, and the file now hashes to B. The sibling's claim verifies, so the first
// kit's drift becomes "stale-shared-record" and the path is not listed as uncertain.
void ResolveDrift(Activity& a) {
  a.uncertain.clear();
  if (a.drift.empty()) return;
  std::map<std::string, std::string> by_key;
  for (const auto& c : a.claims)
    if (auto k = ClaimKey(c.Path); k.ok()) by_key.emplace(*k, c.SHA256);
  std::set<std::string> seen;
  std::vector<LegacyZolvaneOwnershipDrift> kept;
  for (auto d : a.drift) {
    // The zero byte keeps kit and path apart in the joined key, so that different pairs cannot run
    // together into the same text. Only the first drift of each pair is kept.
    if (!seen.insert(d.Kit + std::string(1, '\0') + d.Path).second) continue;
    bool stale = false;
    // "missing" and "unsafe" drift can never be explained by another kit's record and so always
    // leaves the path uncertain.
    if (d.Reason == "modified" && !d.CurrentSHA256.empty()) {
      auto k = ClaimKey(d.Path);
      if (k.ok()) {
        auto it = by_key.find(*k);
        stale = it != by_key.end() && it->second == d.CurrentSHA256;
      }
    }
    if (stale) {
      d.Reason = "stale-shared-record";
      d.Detail =
          "current bytes match another installed Zolvane kit's verified record; refresh this kit "
          "to reconcile its ownership index";
    } else {
      a.uncertain.push_back(pathx::Clean(d.Path));
    }
    kept.push_back(std::move(d));
  }
  std::sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) {
    if (x.Path != y.Path) return x.Path < y.Path;
    return x.Kit < y.Kit;
  });
  a.drift = std::move(kept);
  std::sort(a.uncertain.begin(), a.uncertain.end());
  a.uncertain.erase(std::unique(a.uncertain.begin(), a.uncertain.end()), a.uncertain.end());
}

// Judges one finding by its own family and then by the other kits in the same root, because kits
// can share files there. A finding of unknown family has both kits looked at as siblings.
Activity InspectFinding(const ctx::Context& ctx, const std::string& home,
                        const PluginListRunner& runner, const LegacyFinding& f) {
  Activity r = InspectFamily(ctx, home, runner, f);
  // Counted before sibling warnings are appended: only the family's own warnings make its status
  // ambiguous, while a sibling's make the claims indeterminate.
  const size_t own_warnings = r.warnings.size();
  for (std::string_view fam : {kLegacyTorvik, kLegacyVelcana}) {
    if (fam == f.Family) continue;
    LegacyFinding sibling = f;
    sibling.Family = std::string(fam);
    Activity s = InspectFamily(ctx, home, runner, sibling);
    // Claims are borrowed only from a sibling that is active and gave no warning. Its drift is
    // taken in any case, since a file that fails to verify is doubtful whoever recorded it.
    if (s.status == kZolvaneActive && s.warnings.empty()) {
      r.claimedPaths.insert(r.claimedPaths.end(), s.claimedPaths.begin(), s.claimedPaths.end());
      r.claims.insert(r.claims.end(), s.claims.begin(), s.claims.end());
      if (s.indeterminate) r.indeterminate = true;
    }
    r.drift.insert(r.drift.end(), s.drift.begin(), s.drift.end());
    if (!s.warnings.empty()) {
      r.indeterminate = true;
      for (const auto& w : s.warnings)
        r.warnings.push_back("sibling " + std::string(fam) +
                             " ownership evidence is indeterminate: " + w);
    }
  }
  if (own_warnings != 0) r.status = std::string(kZolvaneAmbiguous);
  // On a conflict the unmerged claims stay in place, but the finding is marked indeterminate and
  // ambiguous.
  auto compacted = Compact(r.claims);
  if (!compacted.ok()) {
    r.indeterminate = true;
    r.status = std::string(kZolvaneAmbiguous);
    r.warnings.push_back("Zolvane native ownership claims conflict: " +
                         compacted.error().Message());
  } else {
    r.claims = std::move(compacted).value();
  }
  ResolveDrift(r);
  std::sort(r.evidence.begin(), r.evidence.end());
  for (auto* v : {&r.claimedPaths, &r.warnings}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  return r;
}

}  // namespace

// One shared instance, so that errors::Is in InspectNative can tell this case from a damaged
// index.
const Error& ErrLegacyNativeIndexesAbsent() {
  static const Error e = Error::Sentinel("native ownership path/hash indexes are absent");
  return e;
}

// Finds the folder that holds a kit's install manifest and ownership indexes. A Claude Code
// project root of /work/app/.claude with kit torvik leads to /work/app/.zolvane/adapters, then the
// runtime id, then torvik. Global kits live under the home instead, and a Codex project keeps the
// kit directly below its root. An unknown runtime gives an empty string, which InspectNative takes
// as nothing to inspect.
std::string LegacyZolvaneLifecycleRoot(std::string_view runtime, std::string_view scope,
                                       const std::string& root, const std::string& home,
                                       const std::string& kit) {
  if (runtime == kLegacyClaudeCode) {
    if (scope == kLegacyProject) {
      const std::string project = pathx::Base(root) == ".claude" ? pathx::Dir(root) : root;
      return pathx::Join({project, ".zolvane", "adapters", kLegacyClaudeCode, kit});
    }
    return pathx::Join({home, "adapters", kLegacyClaudeCode, kit});
  }
  if (runtime == kLegacyCodex) {
    if (scope == kLegacyProject) return pathx::Join({root, kit});
    return pathx::Join({home, "adapters", kLegacyCodex, kit});
  }
  return "";
}

// A Codex skills root set on the finding wins over the default .agents/skills below its root.
std::string LegacyZolvaneNativeSkillsRoot(const LegacyFinding& f) {
  if (f.Runtime == kLegacyClaudeCode) return pathx::Join({f.Root, "skills"});
  if (!f.CodexSkillsRoot.empty()) return pathx::Clean(f.CodexSkillsRoot);
  return pathx::Join({f.Root, ".agents", "skills"});
}

// An explicit ZolvaneHome is used as it stands, with no .zolvane appended; one of only white space
// counts as unset. Otherwise a HomeDir of /home/u gives /home/u/.zolvane, with the user's home as
// the last resort.
Result<std::string> ResolveLegacyZolvaneHome(const LegacyDiscoverOptions& opts) {
  if (!strutil::TrimSpace(opts.ZolvaneHome).empty()) return LegacyAbsolute(opts.ZolvaneHome);
  std::string base = opts.HomeDir;
  if (base.empty()) base = env::UserHome();
  if (base.empty())
    return Errorf("migrate: resolve Zolvane home: {}", Error::New("$HOME is not defined"));
  return pathx::Join({base, ".zolvane"});
}

// Checks each file recorded in the two indexes, a list of paths and a map from path to SHA-256. A
// fault in the indexes themselves, an exceeded budget or cancellation fails the whole call and
// yields no claims. A fault in a single file only becomes drift, and the loop goes on.
Result<LegacyNativeClaims> InspectLegacyZolvaneNativeClaims(
    const ctx::Context& ctx, const std::string& lifecycle_root,
    const LegacyAgentModelProvenance* provenance, const LegacyFinding& f) {
  if (Error err = ctx.Err()) return err;
  auto paths = ReadBoundedIndex(pathx::Join({lifecycle_root, ".zolvane", "native-skill-paths.json"}));
  if (!paths.ok()) return paths.error();
  auto hashes =
      ReadBoundedIndex(pathx::Join({lifecycle_root, ".zolvane", "native-skill-hashes.json"}));
  if (!hashes.ok()) return hashes.error();
  if (!paths->exists && !hashes->exists) return ErrLegacyNativeIndexesAbsent();
  if (paths->exists != hashes->exists)
    return Error::New("native ownership path/hash indexes are incomplete");
  auto pv = json::Decode(paths->bytes);
  std::vector<std::string> recorded;
  if (pv.ok() && pv->is_array()) {
    for (const auto& e : pv->as_array()) {
      if (!e.is_string()) {
        // The loop must be left at once, as this assignment replaces the value it is walking over.
        // The same holds for the hash check below.
        pv = Error::New("json: an entry is not a string");
        break;
      }
      recorded.push_back(e.as_string());
    }
  }
  if (!pv.ok()) return Errorf("parse native ownership path index: {}", pv.error());
  if (!pv->is_array())
    return Errorf("parse native ownership path index: {}", Error::New("json: not a list"));
  auto hv = json::Decode(hashes->bytes);
  if (hv.ok() && !hv->is_object()) hv = Error::New("json: not an object");
  if (hv.ok())
    for (const auto& [k, v] : hv->as_object())
      if (!v.is_string()) {
        hv = Error::New("json: a hash is not a string");
        break;
      }
  if (!hv.ok()) return Errorf("parse native ownership hash index: {}", hv.error());
  const json::Object& hash_map = hv->as_object();
  // Equal counts are checked before any file is touched: 3 paths against 4 hashes is refused. The
  // duplicate check and the hash lookup in the loop then settle whether the entries really pair
  // up.
  if (recorded.empty() || recorded.size() > kIndexEntryLimit || recorded.size() != hash_map.size())
    return Error::New("native ownership indexes have incompatible entry counts");
  // Codex files are measured against the skills root, Claude Code files against the whole root of
  // the finding.
  const std::string root = f.Runtime == kLegacyCodex ? pathx::Clean(LegacyZolvaneNativeSkillsRoot(f))
                                                     : pathx::Clean(f.Root);
  if (!pathx::IsAbs(root)) return Error::New("native ownership root is not absolute");
  const std::string trusted = TrustedLegacyFindingRoot(root);
  ClaimBudget budget;
  std::set<std::string> seen;
  LegacyNativeClaims out;
  for (const std::string& p : recorded) {
    if (Error err = ctx.Err()) return err;
    // Only the canonical spelling is accepted: /r/a/../b cleans to /r/b and so fails the whole
    // index.
    const std::string c = pathx::Clean(p);
    if (!pathx::IsAbs(p) || p != c)
      return Errorf("native ownership path {} is unsafe or noncanonical", strutil::Quote(p));
    if (!IsUnderBase(root, c)) {
      // The global Codex index is located by home and kit alone, not by skills root, so it may
      // list files outside this one. They are passed over, while for Claude Code such a path is an
      // error.
      if (f.Runtime == kLegacyCodex) continue;
      return Errorf("native ownership path {} is outside the native skills root", strutil::Quote(p));
    }
    if (!seen.insert(c).second)
      return Errorf("native ownership path {} is unsafe or duplicated", strutil::Quote(p));
    const json::Value* hv_one = hash_map.Find(p);
    // A path without a hash becomes an empty text and fails the check below. Upper-case hashes are
    // accepted because they are lowered first.
    const std::string h =
        hv_one == nullptr ? "" : strutil::ToLower(strutil::TrimSpace(hv_one->as_string()));
    if (!IsHex32(h))
      return Errorf("native ownership path {} has an invalid SHA-256", strutil::Quote(p));
    auto drift = [&](std::string reason, std::string detail, std::string current = "") {
      out.drift.push_back({f.Family, c, h, std::move(current), std::move(reason), std::move(detail)});
    };
    // Links are not followed, so a recorded file replaced by a link is reported as "unsafe", not
    // hashed through the link.
    auto info = fsutil::Lstat(c);
    if (!info.ok()) {
      if (fsutil::IsNotExist(info.error()))
        drift("missing", "recorded file no longer exists");
      else
        drift("unsafe", "recorded file cannot be inspected safely");
      continue;
    }
    if (!info->IsRegular()) {
      drift("unsafe", "recorded path is not a regular file");
      continue;
    }
    // Charged before hashing, so a file that would pass the byte limit is not read.
    if (Error err = budget.Consume(info->size)) return err;
    auto hashed = HashLegacyPreimage(ctx, c);
    if (!hashed.ok()) {
      // A cancelled run also makes the hash fail. It has to end the call, not be recorded as drift
      // of a file that may be sound.
      if (Error err = ctx.Err()) return err;
      drift("unsafe", "recorded file cannot be hashed safely: " + hashed.error().Message());
      continue;
    }
    // A changed hash is accepted when provenance shows that only the model fields differ.
    if (hashed->sha256 != h &&
        !(provenance != nullptr &&
          ModelOnlyEdit(*provenance, root, c, h, hashed->sha256, hashed->size))) {
      drift("modified", "current SHA-256 differs from the recorded ownership SHA-256",
            hashed->sha256);
      continue;
    }
    auto id = std::make_shared<LegacyFilesystemIdentity>(
        CaptureLegacyFilesystemIdentity(f.Runtime, f.Scope, root, c, trusted));
    if (id->Status != "verified") {
      drift("unsafe", "filesystem identity is indeterminate: " + id->Reason, hashed->sha256);
      continue;
    }
    // The claim carries the hash of the bytes on disk, which differs from the recorded one after
    // an accepted model edit. Compact and ResolveDrift rely on this when they compare kits.
    out.claims.push_back({c, hashed->sha256, hashed->size, std::move(id)});
  }
  return out;
}

// Fills in the activity members of every finding and hands the findings back with the warnings.
// Evidence problems never fail the call; an unresolved home or cancellation does.
Result<LegacyActivityResult> ResolveLegacyZolvaneActivity(const ctx::Context& ctx,
                                                          std::vector<LegacyFinding> findings,
                                                          const LegacyDiscoverOptions& opts) {
  auto home = ResolveLegacyZolvaneHome(opts);
  if (!home.ok()) return home.error();
  PluginListRunner runner = opts.PluginList;
  if (!runner) runner = LegacyServices().defaultPluginList;
  LegacyActivityResult out;
  for (LegacyFinding& f : findings) {
    if (Error err = ctx.Err()) return err;
    Activity a = InspectFinding(ctx, *home, runner, f);
    // InspectFinding returns no error and would show a cancellation as mere warnings, so the
    // context is checked again before its result is stored.
    if (Error err = ctx.Err()) return err;
    f.ZolvaneStatus = a.status;
    // An ambiguous finding is not active, even when evidence was found for it.
    f.ZolvaneActive = a.status == kZolvaneActive;
    f.ZolvaneEvidence = a.evidence;
    f.ZolvaneClaimedPaths = a.claimedPaths;
    f.ZolvaneClaims = CloneLegacyZolvaneClaims(a.claims);
    f.ZolvaneClaimsIndeterminate = a.indeterminate;
    f.ZolvaneOwnershipDrift = a.drift;
    f.ZolvaneUncertainPaths = a.uncertain;
    for (const auto& w : a.warnings) {
      f.Warnings.push_back(w);
      // The discovery-wide copy is prefixed with the finding's id, as runtime:scope:family, to
      // show where it came from.
      out.warnings.push_back(f.ID + ": " + w);
    }
  }
  out.findings = std::move(findings);
  return out;
}

}  // namespace zv::migrate
