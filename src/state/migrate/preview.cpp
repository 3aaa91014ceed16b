/*
 * Sorts the operations of a reconciled plan into what they mean for the user and words the advice
 * that follows. BuildTransitionPreview first infers which discovered candidate the plan draws from
 * and stops early when there is none. It then passes over the operations once, normalising each
 * path, classing it as owned or custom and collecting conflict signals, while a CategoryBuilder
 * gathers counts and examples. The recommendations and warnings are worded from the finished
 * counts, so they come after that pass. TransitionPreviewJSON then renders the result without
 * further decisions.
 */
#include "state/migrate/preview.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/regular.h"
#include "state/migrate/paths.h"
#include "state/migrate/reconcile.h"

namespace zv::migrate {
namespace {

constexpr size_t kExampleCap = 5;
constexpr size_t kSettingsReadCap = 4 * 1024 * 1024;

// These names are written out as the "name" of each category in the JSON form, so they are part of
// the output.
constexpr std::string_view kCatOwned = "qm_owned_or_standard_surface";
constexpr std::string_view kCatCustom = "custom_or_unknown";
constexpr std::string_view kCatActive = "active_conflict_surface";
constexpr std::string_view kCatPreserved = "preserved_or_requires_resolution";
// The order in which List returns the categories, whichever was added first.
constexpr std::array<std::string_view, 4> kCategoryOrder = {kCatOwned, kCatCustom, kCatActive,
                                                            kCatPreserved};

// These files and the folders below stand in for a manifest: IsQMOwned consults them only when the
// source has none.
constexpr std::array<std::string_view, 4> kSurfaceFiles = {".qm.json", "settings.json",
                                                           "settings.local.json", "statusline.cjs"};
constexpr std::array<std::string_view, 6> kSurfaceFolders = {"agents", "commands", "hooks",
                                                             "rules",  "scripts",  "skills"};

// Compares exact text, so the path must already have been through NormalizeRelPath.
bool IsManifestPath(const std::string& p) {
  return p == "ownership.json" || p == ".zolvane/ownership.json";
}

// Collects categories by name in the order they are first added. The action given with the first
// Add of a name is kept; a later Add only raises the count and may add an example.
class CategoryBuilder {
 public:
  void Add(std::string_view name, std::string_view action, const std::string& example) {
    auto it = std::find_if(cats_.begin(), cats_.end(),
                           [&](const TransitionCategory& c) { return c.Name == name; });
    if (it == cats_.end()) {
      cats_.push_back({std::string(name), std::string(action), 0, {}});
      it = cats_.end() - 1;
    }
    // Counts each call, even when the example is a repeat or the list is full: seven different
    // paths give a count of 7 and five examples.
    ++it->Count;
    if (!example.empty() && it->Examples.size() < kExampleCap &&
        std::find(it->Examples.begin(), it->Examples.end(), example) == it->Examples.end())
      it->Examples.push_back(example);
  }
  std::vector<TransitionCategory> List() const {
    std::vector<TransitionCategory> out = cats_;
    // A name missing from kCategoryOrder ranks 4, behind the four known ones, and such names are
    // then ordered alphabetically.
    auto rank = [](const std::string& n) {
      auto at = std::find(kCategoryOrder.begin(), kCategoryOrder.end(), n);
      return static_cast<size_t>(at - kCategoryOrder.begin());
    };
    std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
      const size_t ra = rank(a.Name), rb = rank(b.Name);
      if (ra != rb) return ra < rb;
      return a.Name < b.Name;
    });
    return out;
  }

 private:
  std::vector<TransitionCategory> cats_;
};

// Cleans both sides because the containment test is purely lexical and an operation's path may not
// be in clean form.
bool PathContains(const std::string& base, const std::string& path) {
  return IsUnderBase(pathx::Clean(base), pathx::Clean(path));
}

// Picks the candidate whose folder holds at least one operation's source file, preferring the
// deepest. With candidates /h/a and /h/a/b and a source file /h/a/b/x, both qualify and /h/a/b
// wins by its longer path. The result points into d.Candidates, so it is valid only while d is;
// null means no usable candidate.
const Candidate* InferSource(const Discovery& d, const Plan& plan) {
  const Candidate* best = nullptr;
  size_t best_len = 0;
  for (const Candidate& c : d.Candidates) {
    if (!c.Exists || c.Kind == kKindExisting) continue;
    const std::string base = pathx::Clean(c.Path);
    const bool qualifies = std::any_of(plan.Operations.begin(), plan.Operations.end(), [&](auto& op) {
      return !op.SourcePath.empty() && PathContains(base, op.SourcePath);
    });
    // The strict comparison leaves the earlier candidate in place when two cleaned paths are
    // equally long.
    if (qualifies && (best == nullptr || base.size() > best_len)) {
      best = &c;
      best_len = base.size();
    }
  }
  // Without a match, for instance when the plan is empty or holds only orphans, which carry no
  // source path, the first existing candidate of another kind than kKindExisting is taken.
  if (best != nullptr) return best;
  for (const Candidate& c : d.Candidates)
    if (c.Exists && c.Kind != kKindExisting) return &c;
  return nullptr;
}

// Merges the paths of both manifest locations, whereas LoadManifestSHAs stops at the first usable
// one. A manifest that is absent, unreadable or not of the expected shape adds nothing.
std::set<std::string> LoadOwnershipRelPathSet(const std::string& folder) {
  std::set<std::string> out;
  for (const char* name : {"ownership.json", ".zolvane/ownership.json"}) {
    auto data = fsutil::ReadRegularIfPresent(pathx::Join({folder, name}));
    if (!data.ok() || !data->has_value()) continue;
    auto doc = json::Decode(**data);
    if (!doc.ok() || !doc->is_object()) continue;
    const json::Value* files = doc->Get("files");
    if (files == nullptr || !files->is_array()) continue;
    for (const json::Value& f : files->as_array()) {
      const std::string rel = f.is_object() ? f.GetString("relPath") : std::string();
      // Stored in normalised form because IsQMOwned looks up normalised paths.
      if (!rel.empty()) out.insert(NormalizeRelPath(rel));
    }
  }
  return out;
}

// With a manifest, its entries alone decide, so an unlisted hooks/mine.js is custom. Without one,
// the standard files and top-level folders decide, and the same path counts as owned.
bool IsQMOwned(const std::string& p, bool manifest, const std::set<std::string>& owned) {
  if (manifest) return owned.count(p) > 0;
  if (std::find(kSurfaceFiles.begin(), kSurfaceFiles.end(), p) != kSurfaceFiles.end()) return true;
  // The part before the first slash: "hooks/a.js" gives "hooks". A path with no slash is taken
  // whole, because substr accepts npos as a length.
  const std::string first = p.substr(0, p.find('/'));
  return std::find(kSurfaceFolders.begin(), kSurfaceFolders.end(), first) != kSurfaceFolders.end();
}

// Returns those of names that are top-level keys of the JSON object at path, in the order of
// names. Only presence counts, not the value. An unreadable file or one that is not an object
// gives an empty list, so the preview carries on.
std::vector<std::string> SettingsKeysPresent(const std::string& path,
                                             const std::vector<std::string>& names) {
  std::vector<std::string> out;
  // Orphan operations have no source path, so a settings file found only in the target raises no
  // signal.
  if (path.empty()) return out;
  auto data = fsutil::ReadRegularNoFollow(path, kSettingsReadCap);
  if (!data.ok()) return out;
  auto doc = json::Decode(*data);
  if (!doc.ok() || !doc->is_object()) return out;
  for (const std::string& n : names)
    if (doc->Get(n) != nullptr) out.push_back(n);
  return out;
}

}  // namespace

std::string NormalizeRelPath(const std::string& p) {
  std::string s = p;
  // Done before cleaning, so that Clean sees the separators: ".\hooks\a.js" becomes "./hooks/a.js"
  // and then "hooks/a.js".
  std::replace(s.begin(), s.end(), '\\', '/');
  s = pathx::Clean(s);
  if (s == ".") return "";
  if (strutil::HasPrefix(s, "./")) s = s.substr(2);
  return s;
}

// Looks at the path and, for settings files, the content, but not at the operation's kind, so a
// skipped hook still raises its signal.
std::vector<TransitionSignal> ActiveConflictSignals(const Operation& op) {
  std::vector<TransitionSignal> out;
  const std::string p = NormalizeRelPath(op.RelPath);
  if (IsManifestPath(p)) return out;
  if (strutil::HasPrefix(p, "hooks/")) {
    out.push_back({p, "hook", "Quillmere hook file can double-run with Zolvane hooks",
                   "review_or_disable_before_apply"});
  } else if (strutil::HasPrefix(p, "commands/")) {
    out.push_back({p, "command", "Quillmere command can shadow Zolvane command behavior",
                   "review_or_map_before_apply"});
  }
  if (p == "statusline.cjs")
    out.push_back({p, "statusline", "Quillmere status line can remain active after Zolvane setup",
                   "review_or_disable_before_apply"});
  if (p == "settings.json" || p == "settings.local.json") {
    // One signal per key found: a settings.json with both "hooks" and "statusLine" yields two
    // signals for the same path.
    for (const std::string& key : SettingsKeysPresent(op.SourcePath, {"hooks", "statusLine"}))
      out.push_back({p, "settings", fmt::format("{} contains Quillmere {} configuration", p, key),
                     "review_or_strip_before_apply"});
  }
  return out;
}

// Expects a plan reconciled from the same discovery, since the source is inferred by matching
// operation paths against its candidates.
TransitionPreview BuildTransitionPreview(const Discovery& d, const Plan& plan) {
  TransitionPreview tp;
  const Candidate* src = InferSource(d, plan);
  tp.ExistingQM = src != nullptr;
  tp.TargetDir = !plan.TargetDir.empty() ? plan.TargetDir : d.Host.ZolvaneHome;
  // Filled before the early return below, so the recovery advice is present with or without a
  // legacy source.
  tp.Recovery = {
      "`zv migrate rollback` restores the latest migration journal after a failed or unwanted "
      "apply.",
      "`zv backups list` and `zv backups restore <id>` show and restore Zolvane snapshots."};
  if (src == nullptr) {
    tp.RecommendedActions = {"Continue with a clean Zolvane install."};
    return tp;
  }
  tp.Source = {src->ID, src->Kind, src->Path, src->ManifestPresent};
  const std::set<std::string> owned = LoadOwnershipRelPathSet(src->Path);
  CategoryBuilder cats;
  for (const Operation& op : plan.Operations) {
    const std::string p = NormalizeRelPath(op.RelPath);
    // Manifest files are bookkeeping and enter neither the summary counts nor the categories.
    if (IsManifestPath(p)) continue;
    // Each remaining operation is either owned or custom, but the preserved and active categories
    // overlap these. A conflicting hooks/a.js from a source without a manifest is counted as
    // owned, preserved and active, so category counts can add up to more than the number of
    // operations.
    if (IsQMOwned(p, src->ManifestPresent, owned)) {
      ++tp.Summary.QMOwned;
      cats.Add(kCatOwned, "migrate_or_update", p);
    } else {
      ++tp.Summary.CustomOrUnknown;
      cats.Add(kCatCustom, "preserve_or_report", p);
    }
    // An identical file needs no decision and is left out. Skips for other reasons, such as an
    // ignored or sensitive path, do count, while a "symlink-noop" is a kind of its own and does
    // not.
    if (op.Op == kOpConflict || (op.Op == kOpSkip && op.Reason != kReasonIdentical)) {
      ++tp.Summary.Preserved;
      cats.Add(kCatPreserved, "preserve_or_require_resolution", p);
    }
    if (op.Op == kOpInstall || op.Op == kOpUpdate) ++tp.Summary.MigratedOrInstalled;
    // A delete changes the target without installing anything, so it calls for a snapshot but is
    // absent from MigratedOrInstalled.
    if (op.Op == kOpInstall || op.Op == kOpUpdate || op.Op == kOpDelete)
      tp.Summary.SnapshotRequired = true;
    for (TransitionSignal& s : ActiveConflictSignals(op)) {
      // The path is read here before the signal is moved into the list on the next line.
      cats.Add(kCatActive, "review_before_apply", s.RelPath);
      tp.ActiveConflicts.push_back(std::move(s));
    }
  }
  // Ordered by path, then kind. Stability matters for a settings file with two signals of the same
  // kind: "hooks" stays ahead of "statusLine".
  std::stable_sort(tp.ActiveConflicts.begin(), tp.ActiveConflicts.end(), [](auto& a, auto& b) {
    return a.RelPath != b.RelPath ? a.RelPath < b.RelPath : a.Kind < b.Kind;
  });
  // Counts signals rather than files, so one settings file can contribute 2.
  tp.Summary.ActiveConflicts = static_cast<int>(tp.ActiveConflicts.size());
  tp.Categories = cats.List();

  tp.RecommendedActions = {"Review this transition preview before applying migration.",
                           "Snapshot current Quillmere and Zolvane homes before apply."};
  if (tp.Summary.CustomOrUnknown > 0)
    tp.RecommendedActions.push_back(fmt::format(
        "Preserve or explicitly map {} custom/unknown item(s); do not delete them silently.",
        tp.Summary.CustomOrUnknown));
  if (tp.Summary.ActiveConflicts > 0)
    tp.RecommendedActions.push_back(
        fmt::format("Review {} active QM hook/command/settings surface(s) before apply to avoid "
                    "duplicate execution or command shadowing.",
                    tp.Summary.ActiveConflicts));
  // Uses the plan's own count, which also covers conflicts on manifest files that the loop above
  // passed over.
  if (plan.Conflicts > 0)
    tp.RecommendedActions.push_back(fmt::format(
        "Resolve {} file conflict(s); apply will refuse unresolved conflicts.", plan.Conflicts));
  tp.RecommendedActions.push_back("Run `zv doctor` after migration to check residual QM/ZV drift.");

  if (!src->ManifestPresent)
    tp.Warnings.push_back(
        "No Quillmere ownership manifest found; QM-owned classification is best-effort by path.");
  if (plan.Conflicts > 0)
    tp.Warnings.push_back(
        fmt::format("{} file conflict(s) must be resolved before apply.", plan.Conflicts));
  if (tp.Summary.ActiveConflicts > 0)
    tp.Warnings.push_back(
        "Active QM hooks, commands, or settings may keep affecting runtime behavior until "
        "migrated or disabled.");
  return tp;
}

// Empty members are treated differently: "categories" is written as null, "active_conflicts",
// "target_dir", "warnings" and a category's "examples" are left out, and "recommended_actions" and
// "recovery" are written as arrays even when empty.
json::Value TransitionPreviewJSON(const TransitionPreview& p) {
  auto strings = [](const std::vector<std::string>& v) {
    json::Array a;
    for (const std::string& s : v) a.push_back(json::Value(s));
    return json::Value(std::move(a));
  };
  json::Object o;
  o.Set("schema_version", p.SchemaVersion);
  o.Set("existing_qm", p.ExistingQM);
  // Written even when no source was found, with empty strings and false; "existing_qm" tells the
  // two cases apart.
  o.Set("source", json::Value(json::Object{{"id", p.Source.ID},
                                           {"kind", p.Source.Kind},
                                           {"path", p.Source.Path},
                                           {"manifest_present", p.Source.ManifestPresent}}));
  if (!p.TargetDir.empty()) o.Set("target_dir", p.TargetDir);
  o.Set("summary", json::Value(json::Object{{"qm_owned", p.Summary.QMOwned},
                                            {"custom_or_unknown", p.Summary.CustomOrUnknown},
                                            {"active_conflicts", p.Summary.ActiveConflicts},
                                            {"preserved", p.Summary.Preserved},
                                            {"migrated_or_installed", p.Summary.MigratedOrInstalled},
                                            {"snapshot_required", p.Summary.SnapshotRequired}}));
  // Stays null unless there are categories, and is set either way.
  json::Value cats;
  if (!p.Categories.empty()) {
    json::Array a;
    for (const TransitionCategory& c : p.Categories) {
      json::Object co{{"name", c.Name}, {"action", c.Action}, {"count", c.Count}};
      if (!c.Examples.empty()) co.Set("examples", strings(c.Examples));
      a.push_back(json::Value(std::move(co)));
    }
    cats = json::Value(std::move(a));
  }
  o.Set("categories", std::move(cats));
  if (!p.ActiveConflicts.empty()) {
    json::Array a;
    for (const TransitionSignal& s : p.ActiveConflicts)
      a.push_back(json::Value(json::Object{
          {"rel_path", s.RelPath}, {"kind", s.Kind}, {"detail", s.Detail}, {"action", s.Action}}));
    o.Set("active_conflicts", json::Value(std::move(a)));
  }
  o.Set("recommended_actions", strings(p.RecommendedActions));
  o.Set("recovery", strings(p.Recovery));
  if (!p.Warnings.empty()) o.Set("warnings", strings(p.Warnings));
  return json::Value(std::move(o));
}

}  // namespace zv::migrate
