/*
 * Finds traces of the legacy kits below the Claude Code and Codex directories and turns them into
 * findings; it only reads. ResolveLegacyScanRoots turns options into a list of roots, and one
 * discovery function per runtime then looks below a root and hands artifacts to a
 * LegacyFindingBuilder. Codex skills are first gathered as pending findings, because the family of
 * a shared skill depends on what else the root holds. Revalidation walks a recorded Codex
 * directory again with the same walker and classifier and fails on a difference. One budget,
 * passed by reference, bounds the Codex work, and a mutex guards the skill vocabulary.
 */
#include "state/migrate/legacyscan.h"

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/fsutil/resolve.h"
#include "platform/yamlx/yamlx.h"
#include "state/migrate/legacyfiles.h"
#include "state/migrate/legacywalk.h"
#include "state/migrate/paths.h"

namespace zv::migrate {

namespace {

// Bounds one manifest at 1 MiB. The total below is 32 MiB, so 32 manifests of the largest size
// just fit and one more byte fails.
constexpr int64_t kManifestLimit = 1048576;
constexpr int64_t kManifestTotalLimit = 33554432;
// Charged for every entry listed directly in a skills root as well as for the nodes walked below
// it. A count equal to the limit still passes.
constexpr int64_t kCodexNodeLimit = 20000;
constexpr int64_t kCodexFindingLimit = 20000;
// Counted in separators of the path relative to the walked folder: "a/b/SKILL.md" has depth 2.
constexpr int kCodexDepthLimit = 32;
// In bytes, measured on the name as parsed, before trimming.
constexpr size_t kSkillNameLimit = 512;

constexpr std::string_view kNotOwnedReason =
    "no known Quillmere hook entry; configuration is preserved for manual review";

std::mutex g_vocab_mu;
LegacySkillVocabulary& VocabularySlot() {
  // The legacy kits' own unprefixed skill slugs and the name of the skill
  // both kits carry. This build has no verified copy of that vocabulary, so
  // it ships none: prefixed names and the legacy author still classify, and
  // an installer that knows the vocabulary sets it (SetLegacySkillsForTesting
  // is the one seam today).
  static LegacySkillVocabulary v;
  return v;
}

// A physical location already claimed by a scope. The first scope to reach a location keeps it;
// later ones are compared against this record.
struct PhysicalBinding {
  std::string scope;
  std::string path;
  std::optional<fsutil::FileInfo> info;
};

// One path in two forms: the absolute path as configured, which is what gets scanned, and the
// resolved one, which serves only to recognise aliases.
struct Physical {
  std::string clean;
  std::string physical;
  std::optional<fsutil::FileInfo> info;
};

// A path that does not exist is not an error, since a configured root may not have been created
// yet: the clean path then stands in for the physical one and info stays empty. A stat failure of
// another kind, such as denied access, is returned.
Result<Physical> ResolvePhysical(const std::string& path) {
  auto abs = LegacyAbsolute(path);
  if (!abs.ok()) return abs.error();
  Physical p;
  p.clean = *abs;
  auto info = fsutil::Stat(p.clean);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) {
      p.physical = p.clean;
      return p;
    }
    return Errorf("inspect {}: {}", p.clean, info.error());
  }
  auto real = fsutil::Realpath(p.clean);
  if (!real.ok()) return Errorf("resolve {}: {}", p.clean, real.error());
  p.physical = pathx::Clean(*real);
  p.info = *info;
  return p;
}

// Paths are compared first, which is the one test that works for locations that do not exist; file
// identity then catches two different paths to one directory. The result points into the caller's
// vector, so it must not be used after that vector grows. The caller appends only when the result
// is null.
const PhysicalBinding* FindAlias(const std::vector<PhysicalBinding>& bindings, const Physical& p) {
  for (const auto& b : bindings) {
    if (pathx::Clean(b.path) == pathx::Clean(p.physical)) return &b;
    if (b.info && p.info && fsutil::SameFile(*b.info, *p.info)) return &b;
  }
  return nullptr;
}

// Searches the whole value, object keys included, ignoring the case of the text. Markers are
// compared as they stand, so they must be lower case. Numbers, booleans and null do not match.
bool JSONContainsMarker(const json::Value& v) {
  auto has = [](std::string_view s) {
    const std::string low = strutil::ToLower(s);
    for (const auto& m : kLegacyFamilyMarkers)
      if (low.find(m.marker) != std::string::npos) return true;
    return false;
  };
  switch (v.type()) {
    case json::Type::String:
      return has(v.as_string());
    case json::Type::Array:
      for (const auto& e : v.as_array())
        if (JSONContainsMarker(e)) return true;
      return false;
    case json::Type::Object:
      for (const auto& [k, e] : v.as_object())
        if (has(k) || JSONContainsMarker(e)) return true;
      return false;
    default:
      return false;
  }
}

// Every failure, from a missing file to a denied read, gives nullopt, and the callers then treat
// the file as absent. Symlinks are refused twice: by Lstat here, and by no_follow in case the path
// became a link in between.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  auto info = fsutil::Lstat(path);
  if (!info.ok() || !info->IsRegular()) return std::nullopt;
  auto f = fsutil::OpenRead(path, /*no_follow=*/true);
  if (!f.ok()) return std::nullopt;
  // Configuration files are read under the same bound as a manifest's
  // total, which no real settings file approaches.
  auto bytes = f->ReadAll(static_cast<size_t>(kManifestTotalLimit));
  if (!bytes.ok()) return std::nullopt;
  return *bytes;
}

// A missing key, a null and a list or mapping all read as the empty string, so an oddly typed name
// or author counts as not given instead of failing the manifest.
std::string FrontmatterString(const yamlx::Node* n) {
  if (n == nullptr || !n->IsScalar() || n->IsNull()) return "";
  return n->text();
}

// The author under metadata wins over the top-level one, which is used only when the first is
// blank. Both are lowered, so callers compare against lower-case text.
std::string LegacyFlatSkillAuthor(const LegacyFrontmatter& fm) {
  std::string meta = strutil::ToLower(strutil::TrimSpace(fm.metadataAuthor));
  if (!meta.empty()) return meta;
  return strutil::ToLower(strutil::TrimSpace(fm.author));
}

// A path lies under itself, because the relative path is then "." and passes. The test is for
// "../" with its slash, so a child whose name merely begins with two dots still counts as inside;
// "/s/b" against "/s/a" gives "../b" and does not.
bool LiesUnder(const std::string& base, const std::string& path) {
  auto rel = pathx::Rel(base, path);
  if (!rel.ok()) return false;
  return !(*rel == ".." || rel->starts_with("../"));
}

// Cleaned first, so doubled or trailing slashes do not add to the depth.
int Separators(const std::string& p) {
  const std::string c = pathx::Clean(p);
  return static_cast<int>(std::count(c.begin(), c.end(), '/'));
}

// Adds one artifact per family of a configuration file, and the ownership
// reason as a warning when the file names a kit family.
struct ConfigRow {
  std::string_view kind;
  // Used when the ownership check claims the file; otherwise the artifact carries kNotOwnedReason.
  std::string_view ownedReason;
  // Confidence and hook risk of a named family and of "unknown".
  std::string_view hookRiskNamed;
  bool unknownLowWhenOwned;  // Claude: "unknown" stays low and manual-review
};

// A file naming two families yields two artifacts with the same path. Ownership is judged for the
// file as a whole, so Mutable is equal on both.
void AddConfigArtifacts(LegacyFindingBuilder& b, const LegacyScanRoot& root,
                        const std::string& path, const std::vector<std::string>& families,
                        const LegacyOwnership& own, const ConfigRow& row) {
  bool named = false;
  for (const auto& fam : families) {
    LegacyArtifact a;
    a.Kind = std::string(row.kind);
    a.Path = path;
    a.Mutable = own.owned;
    a.Reason = std::string(own.owned ? row.ownedReason : kNotOwnedReason);
    std::string_view conf, risk;
    if (fam != kLegacyUnknown) {
      named = true;
      // For a named family ownership moves only the confidence; the hook risk stays that of the
      // row. For "unknown" both move: an owned hooks.json gives high and known-legacy, one that is
      // not owned gives low and manual-review. With unknownLowWhenOwned set, "unknown" takes the
      // low pair either way.
      conf = own.owned ? kConfidenceHigh : kConfidenceMedium;
      risk = row.hookRiskNamed;
    } else if (row.unknownLowWhenOwned || !own.owned) {
      conf = kConfidenceLow;
      risk = kHookRiskManualReview;
    } else {
      conf = kConfidenceHigh;
      risk = kHookRiskKnownLegacy;
    }
    b.Add(fam, conf, risk, root, std::move(a));
  }
  // A file whose only family is "unknown" gets no warning, even when the ownership check gave a
  // reason.
  if (!own.reason.empty() && named) b.Warn(path + ": " + own.reason);
}

// --- Codex flat skills. ---

struct CodexCandidate {
  // A manifest found in the walk, or a node that could not be looked at. cls means something only
  // while parseErr is empty.
  std::string skillFile;
  std::string directory;
  LegacyFlatSkillClassification cls;
  Error parseErr;
};

// A Codex finding held back from the builder until the whole skills root has been read.
struct PendingFinding {
  std::string family, confidence, hookRisk;
  LegacyArtifact artifact;
  // Marks a skill both kits carry; its family and action are provisional until AddCodexPending
  // settles them.
  bool shared = false;
};

// Counts before comparing, so once the limit is passed each later call on the same budget fails
// too.
Error CountNode(LegacyCodexDiscoveryBudget& budget) {
  if (++budget.nodes > kCodexNodeLimit)
    return Errorf("legacy Codex skills root exceeds the {}-node limit", kCodexNodeLimit);
  return {};
}

Error CountFinding(LegacyCodexDiscoveryBudget& budget) {
  if (++budget.findings > kCodexFindingLimit)
    return Errorf("legacy Codex skills root exceeds the {}-finding limit", kCodexFindingLimit);
  return {};
}

// One walk of a Codex skill tree for both discovery and revalidation. The
// context (when given) is checked first; a node that cannot be looked at
// goes to the visitor as it is; every other node is charged to the budget
// and refused beyond the depth limit before the visitor sees it. The
// visitor ends the walk by returning an error.
Error WalkCodexSkillTree(const std::string& root, LegacyCodexDiscoveryBudget& budget,
                         const ctx::Context* ctx,
                         const std::function<Result<LegacyWalkStep>(const LegacyWalkNode&)>& visit) {
  // The walker's callback can only return a step, so the reason for stopping is carried out
  // through this variable. It stays empty when the tree was walked to its end.
  Error stop;
  WalkLegacyTree(root, [&](const LegacyWalkNode& n) {
    if (ctx != nullptr) {
      if (Error err = ctx->Err()) {
        stop = err;
        return LegacyWalkStep::kStop;
      }
    }
    if (!n.err) {
      if (Error err = CountNode(budget)) {
        stop = err;
        return LegacyWalkStep::kStop;
      }
      // A path with 32 separators is still visited; one with 33 ends the walk with an error
      // instead of being skipped, so a tree is not reported on the strength of a partial look.
      if (n.rel != "." && Separators(n.rel) > kCodexDepthLimit) {
        stop = Errorf("legacy Codex skill tree exceeds the {}-level depth limit", kCodexDepthLimit);
        return LegacyWalkStep::kStop;
      }
    }
    auto step = visit(n);
    if (!step.ok()) {
      stop = step.error();
      return LegacyWalkStep::kStop;
    }
    return *step;
  });
  return stop;
}

// Works in two passes: the walk collects every candidate, then the candidates are judged from the
// shallowest down. Judging during the walk would not do, because whether a directory can be taken
// as a whole depends on all the skills nested in it. On an error the caller drops what was
// appended to pending.
Error DiscoverCodexSkillTree(const std::string& folder, std::string_view reason,
                             std::vector<PendingFinding>& pending,
                             LegacyCodexDiscoveryBudget& budget) {
  std::vector<CodexCandidate> candidates;
  Error stop = WalkCodexSkillTree(folder, budget, nullptr, [&](const LegacyWalkNode& n)
                                                               -> Result<LegacyWalkStep> {
    // A node that cannot be read is kept as a failed candidate, not dropped: it gets its own
    // finding and can stop a directory higher up from being taken as a whole.
    if (n.err) {
      CodexCandidate c;
      c.skillFile = n.path;
      c.directory = pathx::Dir(n.path);
      c.parseErr = n.err;
      candidates.push_back(std::move(c));
      return LegacyWalkStep::kSkip;
    }
    const std::string name = pathx::Base(n.path);
    if (n.info.IsDir()) {
      // Skipped subtrees yield no candidates, so what lies in them does not make the surrounding
      // directory mixed.
      if (n.rel != "." && (IsKnownKitSkillNamespace(name) || IsNonSkillDiscoveryDir(name)))
        return LegacyWalkStep::kSkip;
      return LegacyWalkStep::kContinue;
    }
    if (name != "SKILL.md") return LegacyWalkStep::kContinue;
    CodexCandidate c;
    c.skillFile = n.path;
    c.directory = pathx::Dir(n.path);
    auto fm = ReadLegacyFlatSkillFrontmatter(n.path, &budget);
    if (!fm.ok())
      c.parseErr = fm.error();
    else
      c.cls = ClassifyLegacyCodexFrontmatter(*fm);
    candidates.push_back(std::move(c));
    return LegacyWalkStep::kContinue;
  });
  if (stop) return stop;
  // Shallow directories come first so that a parent is judged before the skills inside it: "s/a"
  // with one separator precedes "s/a/b" with two. The path breaks ties, which makes the order
  // independent of the listing.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const CodexCandidate& a, const CodexCandidate& b) {
                     const int sa = Separators(a.directory), sb = Separators(b.directory);
                     if (sa != sb) return sa < sb;
                     return a.directory < b.directory;
                   });
  // Directories taken as a whole. Matched skills nested in them are reported through the parent
  // alone.
  std::vector<std::string> accepted;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const CodexCandidate& c = candidates[i];
    if (c.parseErr) {
      if (Error err = CountFinding(budget)) return err;
      PendingFinding p;
      p.family = std::string(kLegacyUnknown);
      p.confidence = std::string(kConfidenceLow);
      p.hookRisk = std::string(kHookRiskManualReview);
      p.artifact.Kind = std::string(kArtifactNativeSkill);
      p.artifact.Path = c.directory;
      p.artifact.Reason = "Codex skill manifest could not be owner-classified: " + c.parseErr.Message();
      pending.push_back(std::move(p));
      continue;
    }
    // Custom skills get no finding of their own, but they stay in the candidate list and make a
    // matching directory above them mixed in the loop below.
    if (!c.cls.matched) continue;
    bool covered = false;
    for (const auto& a : accepted)
      if (LiesUnder(a, c.directory)) covered = true;
    if (covered) continue;
    bool mixed = false;
    std::vector<std::string> names{c.cls.parsedName};
    // Looks through all candidates for those strictly below this directory. Each must share both
    // family and action with it. A parent "qm:build" with a nested "qm:test" agrees, and both
    // names are recorded; a nested "qm-test" classifies as unknown with cleanup only, so the
    // parent becomes mixed.
    for (size_t j = 0; j < candidates.size(); ++j) {
      const CodexCandidate& d = candidates[j];
      if (j == i || pathx::Clean(d.directory) == pathx::Clean(c.directory) ||
          !LiesUnder(c.directory, d.directory))
        continue;
      if (d.parseErr || !d.cls.matched || d.cls.family != c.cls.family ||
          d.cls.action != c.cls.action) {
        mixed = true;
        break;
      }
      names.push_back(d.cls.parsedName);
    }
    // Sorted and without duplicates, so that revalidation can compare the names as a set.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // A mixed directory is left out here, so the matching skills nested in it are still judged and
    // reported one by one.
    if (!mixed) accepted.push_back(c.directory);
    if (Error err = CountFinding(budget)) return err;
    PendingFinding p;
    p.family = c.cls.family;
    p.confidence = std::string(kConfidenceHigh);
    p.hookRisk = std::string(kHookRiskNone);
    p.shared = c.cls.shared;
    LegacyArtifact& a = p.artifact;
    a.Kind = std::string(kArtifactNativeSkill);
    a.Path = c.directory;
    // A mixed directory is reported but must not be changed as a whole, since that would take the
    // foreign skills in it along.
    a.Mutable = !mixed;
    a.Reason = mixed ? "legacy Codex skill directory contains custom, malformed, unreadable, or "
                       "differently-owned nested skills"
                     : std::string(reason);
    a.ParsedName = c.cls.parsedName;
    a.IdentityEvidence = c.cls.identityEvidence;
    a.OwnershipEvidence = c.cls.ownershipEvidence;
    a.MutationAuthorization = c.cls.mutationAuthorization;
    a.TransitionAction = c.cls.action;
    // Complete only when the directory is not mixed, because the loop above stops at the first
    // nested skill that disagrees.
    a.RequiredParsedNames = std::move(names);
    pending.push_back(std::move(p));
  }
  return {};
}

// Settles the family of shared skills from the others in the same root. They stay Velcana only if
// a Velcana skill that is not shared was seen and no Torvik one was; with both or neither they
// become Torvik. The artifacts are moved out, so pending is spent afterwards.
void AddCodexPending(LegacyFindingBuilder& b, std::vector<PendingFinding>& pending,
                     const LegacyScanRoot& root) {
  bool torvik = false, velcana = false;
  for (const auto& p : pending) {
    // Shared skills do not vote, otherwise their provisional Velcana family would decide the
    // outcome by itself.
    if (p.shared) continue;
    if (p.family == kLegacyTorvik) torvik = true;
    if (p.family == kLegacyVelcana) velcana = true;
  }
  for (auto& p : pending) {
    if (p.shared && !(velcana && !torvik)) {
      // Family and action change together, because revalidation compares both.
      p.family = std::string(kLegacyTorvik);
      p.artifact.TransitionAction = std::string(kActionTransitionTorvik);
    }
    b.Add(p.family, p.confidence, p.hookRisk, root, std::move(p.artifact));
  }
}

// Claude Code: the nested manifests of a folder without its own that all
// agree on one family.
std::optional<std::string> NestedFamily(const std::string& folder, const std::string& folder_name) {
  // A manifest that cannot be read or parsed is passed over and has no say. One that parses but
  // belongs to no family contradicts the rest, even if it is the only one.
  std::optional<std::string> first;
  bool contradicted = false;
  WalkLegacyTree(folder, [&](const LegacyWalkNode& n) {
    if (n.err) return LegacyWalkStep::kSkip;
    const std::string name = pathx::Base(n.path);
    if (n.info.IsDir()) {
      if (n.rel != "." && (IsKnownKitSkillNamespace(name) || IsNonSkillDiscoveryDir(name)))
        return LegacyWalkStep::kSkip;
      return LegacyWalkStep::kContinue;
    }
    if (name != "SKILL.md") return LegacyWalkStep::kContinue;
    auto fm = ReadLegacyFlatSkillFrontmatter(n.path, nullptr);
    if (!fm.ok()) return LegacyWalkStep::kContinue;
    // The name of the outer folder, not that of the nested one, serves as the last fallback for
    // each manifest.
    auto fam = ClassifyLegacyFlatSkill(*fm, folder_name);
    if (!fam || (first && *first != *fam)) {
      contradicted = true;
      return LegacyWalkStep::kStop;
    }
    if (!first) first = fam;
    return LegacyWalkStep::kContinue;
  });
  // Needed beside the early stop, because first still holds the family seen before the
  // contradiction.
  if (contradicted) return std::nullopt;
  return first;
}

}  // namespace

// An oversized manifest is refused before it is added, so it does not use up the shared total.
// Otherwise the size is charged first and then compared, which leaves the budget spent for later
// manifests with content.
Error LegacyCodexDiscoveryBudget::ConsumeFrontmatter(int64_t size) {
  if (size > kManifestLimit) return Error::New("legacy skill manifest exceeds its size bound");
  manifestBytes += size;
  if (manifestBytes > kManifestTotalLimit)
    return Errorf("legacy Codex discovery exceeds the {}-byte manifest limit", kManifestTotalLimit);
  return {};
}

// Each Codex binding stands for two places: its skills root, and the host directory that holds
// .codex. The two are checked for aliases separately, so a binding can lose one scan and keep the
// other. Order matters, as the first binding to reach a place keeps it.
Result<LegacyScanRoots> ResolveLegacyCodexScanRoots(const std::vector<LegacyCodexSkillsRoot>& roots,
                                                   const std::string& home,
                                                   const std::string& project) {
  LegacyScanRoots out;
  std::vector<PhysicalBinding> skills, hosts;
  for (const auto& r : roots) {
    if (r.Scope != kLegacyGlobal && r.Scope != kLegacyProject)
      return Errorf("migrate: invalid Codex skills scope {}", strutil::Quote(r.Scope));
    if (strutil::TrimSpace(r.Root).empty())
      return Errorf("migrate: Codex skills root is empty for {} scope", r.Scope);
    auto sk = ResolvePhysical(r.Root);
    if (!sk.ok()) return Errorf("migrate: resolve Codex skills root: {}", sk.error());
    // The host directory follows from the scope alone, however far away the configured skills root
    // lies.
    const std::string host_dir = r.Scope == kLegacyProject ? project : home;
    auto host = ResolvePhysical(host_dir);
    if (!host.ok()) return Errorf("migrate: resolve Codex host root: {}", host.error());
    const PhysicalBinding* sk_alias = FindAlias(skills, *sk);
    if (sk_alias != nullptr) {
      // A repeat within one scope is merged silently; only a clash between scopes is worth a
      // warning.
      if (sk_alias->scope != r.Scope)
        out.warnings.push_back("Codex " + sk_alias->scope + " and " + r.Scope +
                               " scopes resolve to the same physical skills root " + sk->physical +
                               "; scanning it once as " + sk_alias->scope + ".");
    } else {
      skills.push_back({r.Scope, sk->physical, sk->info});
    }
    const PhysicalBinding* host_alias = FindAlias(hosts, *host);
    if (host_alias != nullptr) {
      if (host_alias->scope != r.Scope)
        out.warnings.push_back("Codex " + host_alias->scope + " and " + r.Scope +
                               " scopes resolve to the same physical directory " + host->physical +
                               " for .codex/config.toml and .codex/hooks.json; scanning it once "
                               "as " +
                               host_alias->scope + ".");
    } else {
      hosts.push_back({r.Scope, host->physical, host->info});
    }
    // Only a binding with nothing left to scan is dropped. If home and project are one directory
    // but the skills roots differ, the second binding stays, with skipHostScan set.
    if (sk_alias != nullptr && host_alias != nullptr) continue;
    LegacyScanRoot root;
    root.runtime = std::string(kLegacyCodex);
    root.scope = r.Scope;
    root.root = pathx::Clean(host_dir);
    // The path as configured, not the resolved one, so findings name the place the way the user
    // knows it.
    root.skillsRoot = sk->clean;
    root.skipSkillsScan = sk_alias != nullptr;
    root.skipHostScan = host_alias != nullptr;
    out.roots.push_back(std::move(root));
  }
  return out;
}

// Claude Code roots come first, then the Codex ones, global before project among the defaults.
// Asking for neither scope means both.
Result<LegacyScanRoots> ResolveLegacyScanRoots(const LegacyDiscoverOptions& opts) {
  bool global = opts.IncludeGlobal, project = opts.IncludeProject;
  if (!global && !project) global = project = true;
  std::string home = opts.HomeDir;
  // Needed even for a project-only scan, so without HomeDir and a home in the environment the call
  // fails for either scope.
  if (home.empty()) {
    home = env::UserHome();
    if (home.empty())
      return Errorf("migrate: resolve legacy home dir: {}", Error::New("$HOME is not defined"));
  }
  std::string project_dir = opts.ProjectDir;
  // An explicit Codex root of project scope needs the project directory even when IncludeProject
  // is off.
  const bool needs_project = project || std::any_of(opts.CodexSkillsRoots.begin(),
                                                    opts.CodexSkillsRoots.end(), [](const auto& r) {
                                                      return r.Scope == kLegacyProject;
                                                    });
  if (project_dir.empty() && needs_project) {
    auto cwd = LegacyAbsolute(".");
    if (!cwd.ok()) return Errorf("migrate: resolve legacy project dir: {}", cwd.error());
    project_dir = *cwd;
  }
  LegacyScanRoots out;
  if (global) {
    LegacyScanRoot r;
    r.runtime = std::string(kLegacyClaudeCode);
    r.scope = std::string(kLegacyGlobal);
    // ClaudeHome replaces only the global root; the project root is derived from the project
    // directory in every case.
    r.root = opts.ClaudeHome.empty() ? pathx::Join({home, ".claude"}) : opts.ClaudeHome;
    out.roots.push_back(r);
  }
  if (project) {
    LegacyScanRoot r;
    r.runtime = std::string(kLegacyClaudeCode);
    r.scope = std::string(kLegacyProject);
    r.root = pathx::Join({project_dir, ".claude"});
    out.roots.push_back(r);
  }
  // Explicit Codex roots replace the defaults entirely and are not filtered by the scope flags.
  // With only IncludeGlobal and one project-scope Codex root, the result is the global Claude Code
  // root and the project Codex root.
  std::vector<LegacyCodexSkillsRoot> codex = opts.CodexSkillsRoots;
  if (codex.empty()) {
    if (global) codex.push_back({std::string(kLegacyGlobal), pathx::Join({home, ".agents", "skills"})});
    if (project)
      codex.push_back({std::string(kLegacyProject), pathx::Join({project_dir, ".agents", "skills"})});
  }
  auto c = ResolveLegacyCodexScanRoots(codex, home, project_dir);
  if (!c.ok()) return c.error();
  out.roots.insert(out.roots.end(), c->roots.begin(), c->roots.end());
  out.warnings = c->warnings;
  return out;
}

// Ignores the case of the text and finds markers anywhere in it, comments and paths included. A
// hit is thus only a hint; the ownership checks decide whether the file may be changed. Sorting
// fixes the order of the artifacts built from the result.
std::vector<std::string> LegacyFamiliesInText(std::string_view text) {
  const std::string low = strutil::ToLower(text);
  std::vector<std::string> out;
  for (const auto& m : kLegacyFamilyMarkers)
    if (low.find(m.marker) != std::string::npos) out.emplace_back(m.family);
  std::sort(out.begin(), out.end());
  return out;
}

// A weaker hint, consulted only when no family marker was found, and it leads to the family
// "unknown". The space or quote required before a bare statusline.cjs keeps names such as
// "my-statusline.cjs" from matching.
bool LooksLikeLegacyClaudeSettings(std::string_view text) {
  std::string t = strutil::ToLower(text);
  std::replace(t.begin(), t.end(), '\\', '/');
  return t.find(".claude/hooks/") != std::string::npos ||
         t.find(".claude/statusline.cjs") != std::string::npos ||
         t.find(" statusline.cjs") != std::string::npos ||
         t.find("\"statusline.cjs\"") != std::string::npos;
}

// Runs the settings cleaner as a trial: its result is inspected here and then dropped. Without a
// registered cleaner the file counts as not owned, with no reason given.
LegacyOwnership LegacyClaudeSettingsOwnership(std::string_view text) {
  const LegacyDiscoveryServices svc = LegacyServices();
  if (!svc.cleanClaudeSettings) return {};
  auto cleaned = svc.cleanClaudeSettings(text);
  if (!cleaned.ok()) return {false, "settings could not be parsed; left unchanged for manual review"};
  LegacyOwnership own;
  // Owned means the cleaner found something to change. That does not exclude a reason: a file can
  // hold known entries and also a marker in what the cleaner returns, and then it is both mutable
  // and warned about.
  own.owned = !cleaned->changed.empty();
  if (JSONContainsMarker(cleaned->hooks) || JSONContainsMarker(cleaned->statusLine))
    own.reason =
        "Quillmere marker found in hooks/statusLine entries that are not known Quillmere hooks; "
        "left unchanged for manual review";
  return own;
}

// The same trial as for Claude settings, but only hooks are searched for markers, as this file has
// no status line to check.
LegacyOwnership LegacyCodexHooksOwnership(std::string_view text) {
  const LegacyDiscoveryServices svc = LegacyServices();
  if (!svc.cleanHooksJSON) return {};
  auto cleaned = svc.cleanHooksJSON(text);
  if (!cleaned.ok())
    return {false, "hooks.json could not be parsed; left unchanged for manual review"};
  LegacyOwnership own;
  own.owned = cleaned->changed;
  if (JSONContainsMarker(cleaned->hooks))
    own.reason =
        "Quillmere marker found in hooks entries that are not known Quillmere hooks; left "
        "unchanged for manual review";
  return own;
}

// The order of the checks picks the message: text that does not parse, then a refused layout, then
// other failures, which share the parse message. Only after these do changed and the marker flag
// count.
LegacyOwnership LegacyCodexConfigOwnership(std::string_view text) {
  const LegacyDiscoveryServices svc = LegacyServices();
  if (!svc.checkCodexConfig) return {};
  const LegacyCodexConfigCheck c = svc.checkCodexConfig(text);
  const std::string parse = "config.toml could not be parsed; left unchanged for manual review";
  if (!c.parses) return {false, parse};
  if (c.layoutRefused)
    return {false,
            "config.toml hooks use a layout Zolvane cannot clean without rewriting the file; left "
            "unchanged for manual review"};
  if (c.otherFailure) return {false, parse};
  LegacyOwnership own;
  own.owned = c.changed;
  if (c.markerInHooksOrServers)
    own.reason =
        "Quillmere marker found in hooks/mcp_servers entries that are not known Quillmere hooks; "
        "left unchanged for manual review";
  return own;
}

// Stat follows symlinks, so a link to a directory counts. The flat skill scan uses Lstat and
// passes such links over.
bool IsLegacyDir(const std::string& path) {
  auto info = fsutil::Stat(path);
  return info.ok() && info->IsDir();
}

// The presence of a marker-named plugin directory is enough evidence; its contents are not read.
// Files and folders that cannot be read simply add nothing, so the result is always an empty
// error.
Error DiscoverClaudeCodeLegacy(const ctx::Context&, LegacyFindingBuilder& b,
                               LegacyCodexDiscoveryBudget&, const LegacyScanRoot& root) {
  for (const auto& m : kLegacyFamilyMarkers) {
    const std::string dir = pathx::Join({root.root, "plugins", m.marker});
    if (!IsLegacyDir(dir)) continue;
    LegacyArtifact a;
    a.Kind = std::string(kArtifactPlugin);
    a.Path = dir;
    a.Mutable = true;
    a.Reason = "legacy Claude Code plugin directory";
    b.Add(m.family, kConfidenceHigh, kHookRiskNone, root, std::move(a));
  }
  DiscoverClaudeCodeFlatLegacySkills(b, root);
  for (const char* name : {"settings.json", "settings.local.json"}) {
    const std::string path = pathx::Join({root.root, name});
    auto text = ReadSmallFile(path);
    if (!text) continue;
    std::vector<std::string> fams = LegacyFamiliesInText(*text);
    if (fams.empty() && LooksLikeLegacyClaudeSettings(*text)) fams = {std::string(kLegacyUnknown)};
    if (fams.empty()) continue;
    AddConfigArtifacts(b, root, path, fams, LegacyClaudeSettingsOwnership(*text),
                       {kArtifactSettings, "legacy Claude Code settings residue",
                        kHookRiskKnownLegacy, true});
  }
  return {};
}

// The skip flags come from ResolveLegacyCodexScanRoots and keep a directory shared by two scopes
// from being reported twice.
Error DiscoverCodexLegacy(const ctx::Context&, LegacyFindingBuilder& b,
                          LegacyCodexDiscoveryBudget& budget, const LegacyScanRoot& root) {
  if (!root.skipSkillsScan) {
    const std::string skills =
        root.skillsRoot.empty() ? pathx::Join({root.root, ".agents", "skills"}) : root.skillsRoot;
    for (const auto& m : kLegacyFamilyMarkers) {
      const std::string dir = pathx::Join({skills, m.marker});
      if (!IsLegacyDir(dir)) continue;
      LegacyArtifact a;
      a.Kind = std::string(kArtifactNativeSkill);
      a.Path = dir;
      a.Mutable = true;
      a.Reason = "legacy Codex native skill projection";
      b.Add(m.family, kConfidenceHigh, kHookRiskNone, root, std::move(a));
    }
    // A failure here, for example a spent budget, ends the scan of this root before its .codex
    // files are looked at.
    if (Error err = DiscoverCodexFlatLegacySkills(skills, b, budget, root))
      return Errorf("migrate: scan selected Codex skills root {}: {}", skills, err);
  }
  if (root.skipHostScan) return {};
  struct HostFile {
    const char* name;
    std::string_view kind;
    // Selects the ownership check and the hook risk, and allows the "unknown" fallback below.
    bool hooks;
  };
  for (const HostFile& hf : {HostFile{"config.toml", kArtifactCodexConfig, false},
                             HostFile{"hooks.json", kArtifactHook, true}}) {
    const std::string path = pathx::Join({root.root, ".codex", hf.name});
    auto text = ReadSmallFile(path);
    if (!text) continue;
    std::vector<std::string> fams = LegacyFamiliesInText(*text);
    // A hooks.json without a marker is still reported as "unknown" if it mentions hooks at all,
    // since a known legacy entry need not name a family. If the ownership check does not claim it,
    // the finding is low and for manual review. config.toml has no such fallback.
    if (fams.empty() && hf.hooks && strutil::ToLower(*text).find("hooks") != std::string::npos)
      fams = {std::string(kLegacyUnknown)};
    if (fams.empty()) continue;
    const LegacyOwnership own =
        hf.hooks ? LegacyCodexHooksOwnership(*text) : LegacyCodexConfigOwnership(*text);
    AddConfigArtifacts(b, root, path, fams, own,
                       {hf.kind, "legacy Codex configuration residue",
                        hf.hooks ? kHookRiskKnownLegacy : kHookRiskNone, false});
  }
  return {};
}

// Returns the text between the two fences with its line ends kept. "---\nname: a\n---\nbody"
// splits into four pieces and gives "name: a\n". A block without a closing fence gives nullopt, as
// does a file with nothing after the first two lines' worth of pieces, such as "---\n---\n".
std::optional<std::string> MarkdownFrontmatter(std::string_view bytes) {
  if (!bytes.starts_with("---\n") && !bytes.starts_with("---\r\n")) return std::nullopt;
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t nl = bytes.find('\n', start);
    size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
    pieces.push_back(bytes.substr(start, end - start));
    start = end;
  }
  if (pieces.size() <= 2 || strutil::TrimSpace(pieces[0]) != "---") return std::nullopt;
  std::string out;
  for (size_t i = 1; i < pieces.size(); ++i) {
    // Trimmed before comparing, so a closing fence with trailing spaces or a carriage return is
    // accepted.
    if (strutil::TrimSpace(pieces[i]) == "---") return out;
    out.append(pieces[i]);
  }
  return std::nullopt;
}

// With a null budget only the shared total goes uncharged; the bound on a single manifest applies
// to every caller.
Result<LegacyFrontmatter> ReadLegacyFlatSkillFrontmatter(const std::string& path,
                                                         LegacyCodexDiscoveryBudget* budget) {
  auto info = fsutil::Lstat(path);
  if (!info.ok()) return info.error();
  if (!info->IsRegular() || info->size > kManifestLimit)
    return Error::New("legacy skill manifest is not a bounded regular file");
  // Charged from the size Lstat gave, before the file is opened, so a manifest that later fails to
  // parse has still used its share.
  if (budget != nullptr)
    if (Error err = budget->ConsumeFrontmatter(info->size)) return err;
  auto file = fsutil::OpenRead(path, /*no_follow=*/true);
  if (!file.ok()) return file.error();
  // Reads one byte beyond the limit, so a file that grew after Lstat is noticed by the size check
  // below instead of being cut off unseen.
  auto bytes = file->ReadAll(static_cast<size_t>(kManifestLimit) + 1);
  // Closed before either result is examined, so no error path skips it. A read error takes
  // precedence over a close error.
  Error close_err = file->Close();
  if (!bytes.ok()) return bytes.error();
  if (close_err) return close_err;
  if (static_cast<int64_t>(bytes->size()) > kManifestLimit)
    return Error::New("legacy skill manifest exceeds its size bound");
  auto fm = MarkdownFrontmatter(*bytes);
  if (!fm) return Error::New("legacy skill manifest has no valid frontmatter");
  LegacyFrontmatter out;
  yamlx::ParseOptions po;
  po.read_only = true;
  auto doc = yamlx::Parse(*fm, po);
  if (!doc.ok()) return doc.error();
  // Empty or null frontmatter is accepted and leaves all fields empty; a list or a plain scalar is
  // refused.
  if (doc->root && doc->root->IsMapping()) {
    out.name = FrontmatterString(doc->root->Get("name"));
    out.author = FrontmatterString(doc->root->Get("author"));
    if (const yamlx::Node* meta = doc->root->Get("metadata"); meta && meta->IsMapping())
      out.metadataAuthor = FrontmatterString(meta->Get("author"));
  } else if (doc->root && !doc->root->IsNull()) {
    return Error::New("legacy skill manifest frontmatter is not a mapping");
  }
  if (out.name.size() > kSkillNameLimit)
    return Errorf("legacy skill name exceeds the {}-byte limit", kSkillNameLimit);
  return out;
}

const LegacySkillVocabulary& LegacySkills() {
  std::lock_guard<std::mutex> l(g_vocab_mu);
  return VocabularySlot();
}

// Hands back the previous vocabulary so that the caller can restore it. One lock covers both
// moves, so no other locked access sees the slot between them.
LegacySkillVocabulary SetLegacySkillsForTesting(LegacySkillVocabulary v) {
  std::lock_guard<std::mutex> l(g_vocab_mu);
  LegacySkillVocabulary old = std::move(VocabularySlot());
  VocabularySlot() = std::move(v);
  return old;
}

// Names beginning with "zv-" are ruled out before the lookup, so a vocabulary entry cannot claim
// them. The lookup uses the trimmed, lower-case name.
std::optional<std::string> KnownLegacyFlatSkillFamily(std::string_view name) {
  const std::string n = strutil::ToLower(strutil::TrimSpace(name));
  if (n.empty() || n.starts_with("zv-")) return std::nullopt;
  const auto& slugs = LegacySkills().slugs;
  auto it = slugs.find(n);
  if (it == slugs.end()) return std::nullopt;
  return it->second;
}

// Without the check for an unset shared skill, a manifest with no name would compare equal to it
// and count as shared.
bool IsSharedLegacyFlatSkill(std::string_view name) {
  const std::string& shared = LegacySkills().sharedSkill;
  return !shared.empty() &&
         strutil::ToLower(strutil::TrimSpace(name)) == strutil::ToLower(shared);
}

// Compares the whole name, ignoring case: "Core" matches and "core-tools" does not. The flat skill
// scans leave these directories out.
bool IsKnownKitSkillNamespace(std::string_view name) {
  const std::string n = strutil::ToLower(strutil::TrimSpace(name));
  return n == "core" || n == "torvik" || n == "velcana" || n == "quillmere-torvik" ||
         n == "quillmere-velcana";
}

// Any name starting with a dot qualifies, so ".git" and the like are passed over, as are the usual
// dependency and cache folders.
bool IsNonSkillDiscoveryDir(std::string_view name) {
  const std::string_view t = strutil::TrimSpace(name);
  if (t.starts_with(".")) return true;
  const std::string n = strutil::ToLower(t);
  return n == "venv" || n == "vendor" || n == "__pycache__" || n == "node_modules" ||
         n == "site-packages";
}

// The first rule that fits wins: name prefix, then author, then the vocabulary by skill name and
// last by folder name. "qmv:plan" by author quillmere is therefore Velcana, while an unprefixed
// skill by that author is Torvik. Only the colon form counts as a prefix here; "qm-build" falls
// through to the later rules.
std::optional<std::string> ClassifyLegacyFlatSkill(const LegacyFrontmatter& fm,
                                                   const std::string& folder) {
  const std::string n = strutil::ToLower(strutil::TrimSpace(fm.name));
  if (n.starts_with("qmv:")) return std::string(kLegacyVelcana);
  if (n.starts_with("qm:")) return std::string(kLegacyTorvik);
  if (LegacyFlatSkillAuthor(fm) == "quillmere") return std::string(kLegacyTorvik);
  if (auto f = KnownLegacyFlatSkillFamily(n)) return f;
  return KnownLegacyFlatSkillFamily(folder);
}

// Goes by the parsed name alone; author, folder and vocabulary do not make a match. "qm:build"
// becomes Torvik with a transition, "qm-build" or a bare "qm" matches as unknown with cleanup
// only, and "qmx" does not match at all.
LegacyFlatSkillClassification ClassifyLegacyCodexFrontmatter(const LegacyFrontmatter& fm) {
  LegacyFlatSkillClassification c;
  c.parsedName = std::string(strutil::TrimSpace(fm.name));
  const std::string n = strutil::ToLower(c.parsedName);
  auto prefixed = [&](std::string_view p) {
    if (n == p) return true;
    if (!n.starts_with(p)) return false;
    // In range: the name starts with the prefix and is not equal to it, so at least one more
    // character follows.
    const char next = n[p.size()];
    return next == ':' || next == '-' || next == '_';
  };
  const bool qmv = prefixed("qmv");
  const bool qm = !qmv && prefixed("qm");
  if (!qmv && !qm) return c;
  c.matched = true;
  c.family = std::string(kLegacyUnknown);
  c.identityEvidence = std::string(kIdentityParsedFrontmatterName);
  c.ownershipEvidence = std::string(kOwnershipQMPrefixPolicy);
  c.mutationAuthorization = std::string(kAuthorizationOwnerPolicy);
  c.action = std::string(kActionCleanupOnly);
  if (n.starts_with("qmv:")) {
    c.family = std::string(kLegacyVelcana);
    c.action = std::string(kActionTransitionVelcana);
    // Compared with the full name, prefix included. Only "qmv:" names can be marked shared, which
    // is why a shared skill always starts out as Velcana.
    c.shared = IsSharedLegacyFlatSkill(c.parsedName);
  } else if (qm && n.starts_with("qm:")) {
    c.family = std::string(kLegacyTorvik);
    c.action = std::string(kActionTransitionTorvik);
  }
  return c;
}

// Sorted names make the findings independent of the directory order. A skills folder that cannot
// be listed adds nothing, whereas the Codex scan accepts only a missing one and returns other
// errors.
void DiscoverClaudeCodeFlatLegacySkills(LegacyFindingBuilder& b, const LegacyScanRoot& root) {
  const std::string skills = pathx::Join({root.root, "skills"});
  auto entries = fsutil::ListDir(skills);
  if (!entries.ok()) return;
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  bool torvik = false, velcana = false;
  std::vector<LegacyArtifact> held;
  for (const auto& name : names) {
    const std::string dir = pathx::Join({skills, name});
    auto info = fsutil::Lstat(dir);
    if (!info.ok() || !info->IsDir()) continue;
    if (IsKnownKitSkillNamespace(name) || IsNonSkillDiscoveryDir(name)) continue;
    std::optional<std::string> family;
    std::string skill_name;
    auto fm = ReadLegacyFlatSkillFrontmatter(pathx::Join({dir, "SKILL.md"}), nullptr);
    // A manifest that can be read decides alone, even if it matches no family. The nested ones are
    // consulted only when reading or parsing it failed, a missing file included.
    if (fm.ok()) {
      family = ClassifyLegacyFlatSkill(*fm, name);
      skill_name = fm->name;
    } else {
      family = NestedFamily(dir, name);
    }
    if (!family) continue;
    LegacyArtifact a;
    a.Kind = std::string(kArtifactNativeSkill);
    a.Path = dir;
    a.Mutable = true;
    a.Reason = "legacy Claude Code flat skill projection";
    // Held back because its family depends on folders not yet seen. The test uses the declared
    // name, so a folder classified through its nested manifests is not held.
    if (IsSharedLegacyFlatSkill(skill_name)) {
      held.push_back(std::move(a));
      continue;
    }
    if (*family == kLegacyTorvik) torvik = true;
    if (*family == kLegacyVelcana) velcana = true;
    b.Add(*family, kConfidenceHigh, kHookRiskNone, root, std::move(a));
  }
  // The same rule as in AddCodexPending: Velcana only when Velcana was seen and Torvik was not.
  const std::string_view shared_family = velcana && !torvik ? kLegacyVelcana : kLegacyTorvik;
  for (auto& a : held) b.Add(shared_family, kConfidenceHigh, kHookRiskNone, root, std::move(a));
}

// Walks each skill folder with one shared budget, so the limits hold for the sum of the folders
// and not for each alone.
Error DiscoverCodexFlatLegacySkills(const std::string& skills_root, LegacyFindingBuilder& b,
                                    LegacyCodexDiscoveryBudget& budget,
                                    const LegacyScanRoot& root) {
  auto entries = fsutil::ListDir(skills_root, {.typed = true});
  if (!entries.ok()) {
    if (fsutil::IsNotExist(entries.error())) return {};
    return entries.error();
  }
  std::vector<PendingFinding> pending;
  for (const auto& e : *entries) {
    // Charged before the type is checked, so plain files in the root count towards the node limit
    // too.
    if (Error err = CountNode(budget)) return err;
    // Symlinks are listed with a type of their own and are therefore not followed.
    if (e.type != DT_DIR) continue;
    if (IsKnownKitSkillNamespace(e.name) || IsNonSkillDiscoveryDir(e.name)) continue;
    if (Error err = DiscoverCodexSkillTree(pathx::Join({skills_root, e.name}),
                                           "legacy Codex flat skill projection", pending, budget))
      return err;
  }
  // Only after the last folder is it known which families the root holds. An error above returns
  // before this, so no flat skill finding of a half-scanned root is added.
  AddCodexPending(b, pending, root);
  return {};
}

// Checks that a recorded directory still is what discovery described. It fails on the first
// difference, and unlike discovery it does not turn unreadable nodes into findings: they end the
// check.
Error RevalidateLegacyCodexOwnerPolicyArtifact(const ctx::Context& ctx, const std::string& family,
                                               const LegacyArtifact& artifact) {
  const std::string root = pathx::Clean(artifact.Path);
  const std::string root_manifest = pathx::Join({root, "SKILL.md"});
  // A fresh budget, so the limits apply to this one directory regardless of what discovery used.
  LegacyCodexDiscoveryBudget budget;
  std::vector<std::string> names;
  bool root_seen = false;
  Error fail = WalkCodexSkillTree(root, budget, &ctx, [&](const LegacyWalkNode& n)
                                                            -> Result<LegacyWalkStep> {
    if (n.err) return n.err;
    const std::string name = pathx::Base(n.path);
    if (n.info.IsDir()) {
      if (n.rel == ".") return LegacyWalkStep::kContinue;
      if (IsNonSkillDiscoveryDir(name)) return LegacyWalkStep::kSkip;
      // Discovery skips such a directory; here it is an error, because an action on the whole root
      // would reach it as well.
      if (IsKnownKitSkillNamespace(name))
        return Error::New("owner-classified directory now contains an Zolvane namespace");
      return LegacyWalkStep::kContinue;
    }
    if (name != "SKILL.md") return LegacyWalkStep::kContinue;
    auto fm = ReadLegacyFlatSkillFrontmatter(n.path, &budget);
    if (!fm.ok()) return Errorf("re-read {}: {}", n.path, fm.error());
    LegacyFlatSkillClassification c = ClassifyLegacyCodexFrontmatter(*fm);
    // Repeats the reassignment AddCodexPending may have made. Without it a shared skill recorded
    // as Torvik would classify as Velcana again and be refused. One recorded as Velcana needs no
    // change.
    if (c.shared && family == kLegacyTorvik) {
      c.family = std::string(kLegacyTorvik);
      c.action = std::string(kActionTransitionTorvik);
    }
    // Applies to nested manifests as well as the root one, so a custom skill added since
    // discovery, or one moved to another family or action, ends the check.
    if (!c.matched || c.family != family || c.identityEvidence != kIdentityParsedFrontmatterName ||
        c.ownershipEvidence != kOwnershipQMPrefixPolicy ||
        c.mutationAuthorization != kAuthorizationOwnerPolicy ||
        c.action != artifact.TransitionAction)
      return Errorf("owner classification changed for {}", n.path);
    // The root manifest must also match the recorded name and evidence, since the artifact
    // describes that manifest in particular.
    if (pathx::Clean(n.path) == root_manifest) {
      if (c.parsedName != artifact.ParsedName || c.identityEvidence != artifact.IdentityEvidence ||
          c.ownershipEvidence != artifact.OwnershipEvidence ||
          c.mutationAuthorization != artifact.MutationAuthorization)
        return Error::New("reviewed root ownership evidence changed");
      root_seen = true;
    }
    names.push_back(c.parsedName);
    return LegacyWalkStep::kContinue;
  });
  if (fail) return fail;
  // Without this, a directory that lost its own manifest would be judged by its nested skills
  // alone.
  if (!root_seen) return Error::New("reviewed root SKILL.md is missing");
  std::vector<std::string> want = artifact.RequiredParsedNames;
  // An artifact without a recorded list is held to its own name, so no differently named nested
  // skill is accepted.
  if (want.empty()) want = {artifact.ParsedName};
  // Brings both sides to the sorted, duplicate-free form discovery records. If {"qm:a", "qm:b"}
  // was recorded, a new "qm:c" or a vanished "qm:b" makes the comparison below fail, while the
  // order of the walk has no effect.
  for (auto* v : {&names, &want}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  if (names != want) return Error::New("reviewed nested skill ownership set changed");
  return {};
}

}  // namespace zv::migrate
