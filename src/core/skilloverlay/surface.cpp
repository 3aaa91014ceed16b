/*
 * Compares an old and a new skill tree, and the metadata of two releases, and reports the
 * differences as findings. SurfaceFindings walks the union of both sides' paths, compares mode and
 * bytes, and then passes the two SKILL.md texts through ReadFrontmatter to FrontmatterFindings.
 * BaseFindings and MetaFindings work from package metadata alone. ReviewSurface turns a tree into
 * a file list for SurfaceFindings and is the one function here that sorts its findings; the others
 * return them in the order found. Set comparisons rest on SortedSet, since the lookups are binary
 * searches.
 */
#include "core/skilloverlay/surface.h"

#include <algorithm>
#include <optional>

#include "base/strutil/strutil.h"
#include "core/skillroute/skilldoc.h"
#include "install/skilltree/tree.h"
#include "platform/yamlx/yamlx.h"

namespace zv::skilloverlay {
namespace {

constexpr std::string_view kSkillFile = "SKILL.md";
constexpr std::string_view kScriptsDir = "scripts/";
constexpr std::string_view kKeyHooks = "hooks";
constexpr std::string_view kKeyLicense = "license";
constexpr std::string_view kKeyTools = "allowed-tools";
constexpr std::string_view kKeyUserInvocable = "user-invocable";
constexpr std::string_view kKeyDisableModel = "disable-model-invocation";

// Only these keys are stored in FrontmatterReading::fields. Other keys still pass the shape checks
// in ReadFrontmatter and can make the reading unreadable.
bool Watched(std::string_view key) {
  return key == kKeyHooks || key == kKeyLicense || key == kKeyTools || key == kKeyUserInvocable ||
         key == kKeyDisableModel;
}

Finding SkillFinding(std::string_view category, std::string detail) {
  return Finding{"", std::string(kSkillFile), std::string(category), "", "", {}, std::move(detail)};
}

// A node or anything inside it that is an alias, has an anchor or a tag.
bool HasUnsafeNode(const yamlx::Node& n) {
  // An alias, anchor or tag means the text at this spot need not show the value it stands for, so
  // comparing the written text would prove nothing.
  if (n.IsAlias() || !n.anchor().empty() || n.explicit_tag()) return true;
  for (const yamlx::Pair& p : n.pairs())
    if (HasUnsafeNode(p.key) || HasUnsafeNode(p.value)) return true;
  for (const yamlx::Node& item : n.items())
    if (HasUnsafeNode(item)) return true;
  return false;
}

// The loop runs one step past the last character so that the end of the text closes the last word.
// Empty pieces are dropped because i must be greater than start: "Read, Write" gives "Read" at the
// comma, nothing at the space, and "Write" at the end.
std::vector<std::string> SplitTools(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != ',' && text[i] != '\n')
      continue;
    if (i > start) out.emplace_back(text.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

std::vector<std::string> ToolSet(const yamlx::Node& value) {
  std::vector<std::string> out;
  if (value.IsSequence()) {
    // List items are trimmed but not split, so an item with a space in it stays one tool, while a
    // plain string is split into words. A nested item becomes kUnreadableTool, which keeps it
    // visible in the subset test.
    for (const yamlx::Node& item : value.items())
      out.push_back(item.IsScalar() ? std::string(strutil::TrimSpace(item.text())) : std::string(kUnreadableTool));
  } else if (value.IsScalar()) {
    out = SplitTools(value.text());
  } else {
    out.emplace_back(kUnreadableTool);
  }
  return SortedSet(std::move(out));
}

// Borrowed pointers into a Tree or a File list, which must outlive the Version. Both are set or
// both are null; null data means the path is absent on that side.
struct Version {
  const std::string* mode = nullptr;
  const std::string* data = nullptr;
  bool Present() const { return data != nullptr; }
};

bool SameVersion(const Version& a, const Version& b) {
  // Handles absence before the pointers are read: two absent versions are the same, one absent and
  // one present are not.
  if (!a.Present() || !b.Present()) return a.Present() == b.Present();
  return *a.mode == *b.mode && *a.data == *b.data;
}

}  // namespace

std::string FrontmatterReading::Field(std::string_view key) const {
  // A missing key reads as the empty string, so callers see an added or removed key as a change
  // from or to empty. This map has no transparent comparator, so the lookup needs a real
  // std::string.
  auto it = fields.find(std::string(key));
  return it == fields.end() ? std::string() : it->second;
}

std::vector<std::string> SortedSet(std::vector<std::string> items) {
  // std::unique only collapses neighbours, so the sort has to come first.
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

// Only b has to be sorted, because it is the one searched. An empty a is a subset of any b.
bool IsSubset(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const std::string& s : a)
    if (!std::binary_search(b.begin(), b.end(), s)) return false;
  return true;
}

std::vector<Finding> BaseFindings(const PackageMeta& m) {
  std::vector<Finding> out;
  if (m.Revoked) out.push_back(Finding{"", "", std::string(kConflictRevokedBase), "", "", {}, "source.revoked"});
  if (m.AmbiguousProvider)
    out.push_back(Finding{"", "", std::string(kConflictAmbiguousProvider), "", "", {}, ""});
  return out;
}

std::vector<Finding> MetaFindings(const PackageMeta& oldMeta, const PackageMeta& newMeta) {
  std::vector<Finding> out;
  // Keeps the arrow readable when one side has no licence, as in "license none -> MIT".
  auto orNone = [](const std::string& s) { return s.empty() ? std::string("none") : s; };
  if (oldMeta.License != newMeta.License)
    out.push_back(Finding{"", "", std::string(kConflictLicenseChanged), "", "", {},
                          "license " + orNone(oldMeta.License) + " -> " + orNone(newMeta.License)});
  const std::vector<std::string> oldDeps = SortedSet(oldMeta.Dependencies);
  const std::vector<std::string> newDeps = SortedSet(newMeta.Dependencies);
  const std::vector<std::string> unresolved = SortedSet(newMeta.Unresolved);
  for (const std::string& d : oldDeps)
    if (!std::binary_search(newDeps.begin(), newDeps.end(), d))
      out.push_back(Finding{"", "", std::string(kConflictDependencyRemoved), "", "", {}, d});
  // Unresolved is tested before added, so a dependency gives at most one finding here, and one
  // that was already there is still reported when it cannot be resolved. With old {a, b}, new {b,
  // c} and unresolved {c}, the result is a removed, nothing for b, and "c unresolved".
  for (const std::string& d : newDeps) {
    if (std::binary_search(unresolved.begin(), unresolved.end(), d))
      out.push_back(Finding{"", "", std::string(kConflictDependencyMissing), "", "", {}, d + " unresolved"});
    else if (!std::binary_search(oldDeps.begin(), oldDeps.end(), d))
      out.push_back(Finding{"", "", std::string(kConflictDependencyMissing), "", "", {}, d + " added"});
  }
  return out;
}

// Gathers as much as it can: a bad pair clears readable but the loop goes on, because
// FrontmatterFindings compares the stored fields even when both sides are unreadable.
FrontmatterReading ReadFrontmatter(std::string_view markdown) {
  FrontmatterReading r;
  skillroute::SkillDoc doc = skillroute::ParseSkillMarkdown(markdown);
  r.exposure = doc.Exposure;
  r.readable = !doc.ExposureWarning;
  skillroute::FrontmatterText fm = skillroute::ExtractFrontmatter(markdown);
  // A document without front matter is a normal reading with no fields, not an unreadable one.
  if (!fm.present) return r;
  if (!fm.terminated) {
    r.readable = false;
    return r;
  }
  yamlx::ParseOptions opts;
  // Lets repeated keys through the parser so that the loop below can judge them itself, watched
  // keys only.
  opts.allow_duplicate_keys = true;
  Result<yamlx::Document> parsed = yamlx::Parse(fm.yaml, opts);
  if (!parsed.ok()) {
    r.readable = false;
    return r;
  }
  if (!parsed->root) return r;
  const yamlx::Node& root = *parsed->root;
  if (!root.IsMapping()) {
    r.readable = false;
    return r;
  }
  for (const yamlx::Pair& p : root.pairs()) {
    // The merge key "<<" brings in keys from another mapping, which would not show up as pairs of
    // this one. A rejected pair is not stored in fields.
    if (!p.key.IsScalar() || p.key.text() == "<<" || HasUnsafeNode(p.value)) {
      r.readable = false;
      continue;
    }
    const std::string& key = p.key.text();
    if (!Watched(key)) continue;
    // The first value stays and the reading becomes unreadable. A repeated key that is not watched
    // never gets this far.
    if (r.fields.count(key)) {
      r.readable = false;
      continue;
    }
    r.fields[key] = std::string(strutil::TrimSpace(yamlx::EmitNode(p.value)));
    // The tool set is kept beside the text: the text shows whether the value changed, the set
    // shows in which direction.
    if (key == kKeyTools) r.tools = ToolSet(p.value);
  }
  return r;
}

// One unreadable side, or two whose stored fields differ, gives a single escalation finding in
// place of the comparisons below, since those could not be relied on.
std::vector<Finding> FrontmatterFindings(const FrontmatterReading& before,
                                         const FrontmatterReading& after) {
  if ((!before.readable || !after.readable) &&
      !(!before.readable && !after.readable && before.fields == after.fields))
    return {SkillFinding(kConflictCapabilityEscalation, "frontmatter_unreadable")};
  std::vector<Finding> out;
  const std::string toolsBefore = before.Field(kKeyTools), toolsAfter = after.Field(kKeyTools);
  if (toolsBefore != toolsAfter) {
    // Removing the value is a downgrade and adding one where there was none is an escalation.
    // Otherwise the new set must lie within the old: "Read, Write" to "Read" is a downgrade,
    // "Read" to "Read, Bash" an escalation. A mere reordering changes the text but not the set, so
    // it is reported as a downgrade.
    bool escalation = !toolsAfter.empty() &&
                      !(!toolsBefore.empty() && IsSubset(after.tools, before.tools));
    out.push_back(SkillFinding(escalation ? kConflictCapabilityEscalation : kConflictCapabilityDowngrade,
                               std::string(kKeyTools)));
  }
  // Hook contents are not weighed against each other: any changed value that is not empty counts
  // as an escalation.
  const std::string hooksAfter = after.Field(kKeyHooks);
  if (before.Field(kKeyHooks) != hooksAfter)
    out.push_back(SkillFinding(
        hooksAfter.empty() ? kConflictCapabilityDowngrade : kConflictCapabilityEscalation,
        std::string(kKeyHooks)));
  for (std::string_view key : {kKeyDisableModel, kKeyUserInvocable})
    if (before.Field(key) != after.Field(key))
      out.push_back(SkillFinding(kConflictExposureChanged, std::string(key) + " (" + before.exposure +
                                                               " -> " + after.exposure + ")"));
  if (before.Field(kKeyLicense) != after.Field(kKeyLicense))
    out.push_back(SkillFinding(kConflictLicenseChanged, std::string(kKeyLicense)));
  return out;
}

std::vector<Finding> SurfaceFindings(const std::vector<File>& surface, const Tree& before) {
  // The keys are views into surface, which must stay unchanged while index is in use. If a path
  // occurs twice, the later file wins.
  std::map<std::string_view, const File*> index;
  for (const File& f : surface) index[f.Path] = &f;
  std::vector<std::string_view> paths;
  for (const skilltree::Entry& e : before.entries()) paths.push_back(e.Path);
  for (const auto& [p, f] : index) paths.push_back(p);
  // The union covers added and removed files alike, and removing duplicates visits a path present
  // on both sides once.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

  auto afterOf = [&](std::string_view p) {
    auto it = index.find(p);
    return it == index.end() ? Version{} : Version{&it->second->Mode, &it->second->Data};
  };
  auto beforeOf = [&](std::string_view p) {
    const skilltree::Entry* e = before.EntryRef(p);
    return e ? Version{&e->Mode, before.DataRef(p)} : Version{};
  };
  std::vector<Finding> out;
  for (std::string_view p : paths) {
    Version b = beforeOf(p), a = afterOf(p);
    if (SameVersion(b, a)) continue;
    auto executable = [](const Version& v) { return v.Present() && *v.mode == skilltree::kModeExecutable; };
    // A file counts as a script by its place or by being executable on either side, so dropping
    // the executable bit is noticed too. A file "run" going from 100644 to 100755 gives two
    // findings: script "changed" here and "100644 -> 100755" below.
    if (p.substr(0, kScriptsDir.size()) == kScriptsDir || executable(b) || executable(a))
      out.push_back(Finding{"", std::string(p), std::string(kConflictScriptChanged), "", "", {},
                            !b.Present() ? "added" : !a.Present() ? "removed" : "changed"});
    if (b.Present() && a.Present() && *b.mode != *a.mode)
      out.push_back(Finding{"", std::string(p), std::string(kConflictModeChanged), "", "", {},
                            *b.mode + " -> " + *a.mode});
  }
  Version skillBefore = beforeOf(kSkillFile), skillAfter = afterOf(kSkillFile);
  // Front matter is compared only when both sides have SKILL.md and its bytes differ. An added or
  // removed SKILL.md, or a mere mode change, yields no front matter findings.
  if (skillBefore.Present() && skillAfter.Present() && *skillBefore.data != *skillAfter.data) {
    for (Finding& f : FrontmatterFindings(ReadFrontmatter(*skillBefore.data), ReadFrontmatter(*skillAfter.data)))
      out.push_back(std::move(f));
  }
  return out;
}

std::vector<Finding> ReviewSurface(const Tree& before, const Tree& after) {
  std::vector<File> files;
  // DataRef can be dereferenced here because NewTree stores bytes for the paths its manifest
  // lists. An empty after tree gives no files, so everything in before counts as removed.
  for (const skilltree::Entry& e : after.entries())
    files.push_back(File{e.Path, e.Mode, *after.DataRef(e.Path)});
  return SortedFindings(SurfaceFindings(files, before));
}

}  // namespace zv::skilloverlay
