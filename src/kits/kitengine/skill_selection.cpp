/*
 * Turns a skill selection into the kit that gets installed. SkillExportEntries is the common base:
 * it reads the usable items of the skills export and names them, and both the folder check and
 * ApplySkillSelection work on its result. ApplySkillSelection matches the normalised include or
 * exclude names against those entries and builds a reduced copy through KitWithSkillItems.
 * PriorSkillSelectionOptions goes the other way, turning a recorded manifest selection back into
 * an include list, with retired names replaced, that ApplySkillSelection can take.
 */
#include "kits/kitengine/skill_selection.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "adapters/framework/marker.h"
#include "adapters/framework/skills.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::kitengine {

namespace {

// Skills that no longer exist and the ones that took their place, in the
// order a migrated selection names them.
const std::map<std::string, std::vector<std::string>>& RetiredSkills() {
  // MigrateRetiredSkills walks this table once in key order, so a replacement that is itself a key
  // is migrated further only if it sorts after the name it replaces.
  static const std::map<std::string, std::vector<std::string>> table = {
      {"zv-write", {"zv-seo", "zv-copywriting"}},
  };
  return table;
}

bool Contains(const std::vector<std::string>& names, const std::string& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

}  // namespace

std::vector<std::string> NormalizeSkillNameList(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& raw : names) {
    std::string n(strutil::TrimSpace(raw));
    if (n.empty() || Contains(out, n)) continue;
    out.push_back(std::move(n));
  }
  return out;
}

// The text "b, a,,b" gives {b, a}: the blank piece and the second b are dropped.
std::vector<std::string> ParseSkillNameList(std::string_view text) {
  return NormalizeSkillNameList(strutil::Split(text, ","));
}

bool HasFilterList(const SkillSelection& s) {
  return !NormalizeSkillNameList(s.Include).empty() || !NormalizeSkillNameList(s.Exclude).empty();
}

bool HasExplicitFilter(const SkillSelection& s) { return HasFilterList(s) || s.SelectInteractive; }

std::string SkillSelectionPreviewSummary(const SkillSelection& s) {
  // The names are counted as given and not checked against the kit. With both lists filled the
  // include list is shown here, while ApplySkillSelection refuses that combination.
  const std::vector<std::string> include = NormalizeSkillNameList(s.Include);
  if (!include.empty())
    return fmt::format("{} named skill(s): {}", include.size(), strutil::Join(include, ", "));
  const std::vector<std::string> exclude = NormalizeSkillNameList(s.Exclude);
  if (!exclude.empty())
    return fmt::format("all skills except {} excluded: {}", exclude.size(),
                       strutil::Join(exclude, ", "));
  if (s.SelectInteractive) return "interactive skill picker";
  return "";
}

std::string SkillNameFromExportPath(std::string_view path) {
  std::string p = pathx::Clean(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (!p.empty() && p.front() == '/') return "";
  if (!p.empty() && p.back() == '/') p.pop_back();
  // The prefix has to go before the first slash is looked for, or "skills/seo/SKILL.md" would give
  // "skills" instead of "seo". The extension is cut only when no slash is left, so "seo.md" gives
  // "seo" while a folder named "a.b" keeps its dot.
  if (p.rfind("skills/", 0) == 0) p.erase(0, 7);
  if (size_t slash = p.find('/'); slash != std::string::npos) return p.substr(0, slash);
  if (size_t dot = p.rfind('.'); dot != std::string::npos) p.erase(dot);
  return p;
}

std::vector<SkillExportEntry> SkillExportEntries(const kitloader::Value& skills, bool* is_list) {
  std::vector<SkillExportEntry> out;
  // Set before the early return, so a caller can tell an export that is not a list from a list
  // without usable items.
  if (is_list != nullptr) *is_list = skills.is_list();
  if (!skills.is_list()) return out;
  for (const kitloader::Value& item : skills.as_list()) {
    if (!item.is_map()) continue;
    const kitloader::Value* path = item.Get("path");
    if (path == nullptr || !path->is_string() || strutil::TrimSpace(path->as_string()).empty())
      continue;
    std::string name;
    if (const kitloader::Value* n = item.Get("name"); n != nullptr && n->is_string())
      name = std::string(strutil::TrimSpace(n->as_string()));
    // An explicit name wins over the path. An item with neither a name nor a path that yields one,
    // such as an absolute path, is dropped below.
    if (name.empty()) name = SkillNameFromExportPath(strutil::TrimSpace(path->as_string()));
    if (name.empty()) continue;
    out.push_back({std::move(name), item});
  }
  return out;
}

const kitloader::Value& KitSkillsExport(const kitloader::Kit& kit) {
  // Static because the function returns a reference, which must outlive the call when the kit has
  // no skills export.
  static const kitloader::Value kNone;
  auto it = kit.Exports.find("skills");
  return it == kit.Exports.end() ? kNone : it->second;
}

std::vector<std::string> SkillNamesFromKit(const kitloader::Kit& kit) {
  std::vector<std::string> out;
  for (SkillExportEntry& e : SkillExportEntries(KitSkillsExport(kit), nullptr))
    out.push_back(std::move(e.name));
  return out;
}

Error RefuseSharedSkillFolders(const kitloader::Kit& kit) {
  struct Seen {
    std::string Path, Folder;
  };
  std::map<std::string, Seen> by_key;
  auto path_of = [](const SkillExportEntry& e) {
    // The pointer needs no null check: SkillExportEntries lets through only items whose path is a
    // non-blank string.
    const kitloader::Value* path = e.item.Get("path");
    return std::string(strutil::TrimSpace(path->as_string()));
  };
  for (const SkillExportEntry& e : SkillExportEntries(KitSkillsExport(kit), nullptr)) {
    const std::string path = path_of(e);
    const std::string folder = "skills/" + e.name + "/";
    const std::string portable = "skills/" + framework::CanonicalSkillName(e.name) + "/";
    // Each export claims its folder under the plain and the portable name. The set matters: when
    // both give the same key it is claimed once, whereas a second claim would find the export's
    // own entry and report it as colliding with itself.
    const std::set<std::string> keys = {framework::CollisionKey(folder),
                                        framework::CollisionKey(portable)};
    for (const std::string& key : keys) {
      auto [it, fresh] = by_key.try_emplace(key, Seen{path, folder});
      if (fresh) continue;
      // Equal folder texts mean the same name was used twice. Otherwise the names differ and met
      // only through a key, so the message shows both folders.
      if (it->second.Folder == folder)
        return Error::New(fmt::format(
            "skill exports {} and {} both project to skill folder {}; give each its own name",
            strutil::Quote(it->second.Path), strutil::Quote(path), strutil::Quote(folder)));
      return Error::New(fmt::format(
          "skill exports {} and {} project to skill folders {} and {}, which are one folder "
          "where case, Unicode normalisation or a portable name is applied; give each its own "
          "name",
          strutil::Quote(it->second.Path), strutil::Quote(path), strutil::Quote(it->second.Folder),
          strutil::Quote(folder)));
    }
  }
  return {};
}

std::shared_ptr<const kitloader::Kit> KitWithSkillItems(const kitloader::Kit& kit,
                                                        kitloader::Value::List items) {
  // A copy: the loaded kit is shared with whatever else read it.
  kitloader::Kit copy;
  // Members are copied one by one, so a member added to Kit must be added here too or a filtered
  // install loses it.
  copy.Name = kit.Name;
  copy.Version = kit.Version;
  copy.Description = kit.Description;
  copy.Extends = kit.Extends;
  copy.Exports = kit.Exports;
  // Must follow the copy of Exports, which would otherwise bring the full skills list back.
  copy.Exports["skills"] = kitloader::Value::MakeList(std::move(items));
  return std::make_shared<const kitloader::Kit>(std::move(copy));
}

Result<AppliedSkillSelection> ApplySkillSelection(std::shared_ptr<const kitloader::Kit> kit,
                                                  const SkillSelection& s) {
  // The entries hold their own names and items, so the kit pointer can be moved into the result
  // below. Items without a usable path or name do not count as available.
  const std::vector<SkillExportEntry> entries = SkillExportEntries(KitSkillsExport(*kit), nullptr);
  AppliedSkillSelection out;
  out.available = static_cast<int64_t>(entries.size());
  // SelectInteractive alone does not narrow anything: without names the same kit pointer comes
  // back with mode "all".
  if (!HasFilterList(s)) {
    for (const SkillExportEntry& e : entries) out.selected.push_back(e.name);
    out.mode = "all";
    out.kit = std::move(kit);
    return out;
  }
  const std::vector<std::string> include = NormalizeSkillNameList(s.Include);
  const std::vector<std::string> exclude = NormalizeSkillNameList(s.Exclude);
  if (!include.empty() && !exclude.empty())
    return Error::New("--skills cannot be combined with --exclude-skills");
  const bool including = !include.empty();
  const std::vector<std::string>& names = including ? include : exclude;
  std::vector<std::string> unknown;
  for (const std::string& n : names) {
    // Names are compared exactly, so a different case counts as unknown.
    bool known = std::any_of(entries.begin(), entries.end(),
                             [&](const SkillExportEntry& e) { return e.name == n; });
    if (!known) unknown.push_back(n);
  }
  // With AllowMissing the unknown names are ignored and simply match no entry in the loop below.
  if (!unknown.empty() && !s.AllowMissing)
    return Error::New(fmt::format("unknown skill(s): {}", strutil::Join(unknown, ", ")));
  kitloader::Value::List kept;
  for (const SkillExportEntry& e : entries) {
    // One comparison serves both modes. With entries a, b, c and the name b, including keeps b and
    // excluding keeps a and c.
    if (Contains(names, e.name) != including) continue;
    kept.push_back(e.item);
    out.selected.push_back(e.name);
  }
  // A kit that had no usable skills to begin with is not an error here; only a filter that removed
  // everything is.
  if (kept.empty() && !entries.empty() && !s.AllowEmpty)
    return Error::New(including ? "--skills selected no skills"
                                : "--exclude-skills selected no skills");
  out.kit = KitWithSkillItems(*kit, std::move(kept));
  out.mode = including ? "include" : "exclude";
  return out;
}

// Going through a set drops repeats and sorts the result, so {zv-write, zv-seo} becomes
// {zv-copywriting, zv-seo} with zv-write reported as retired. When nothing is retired the names
// come back untouched, in their given order.
RetiredSkillMigration MigrateRetiredSkills(const std::vector<std::string>& names) {
  std::set<std::string> set(names.begin(), names.end());
  RetiredSkillMigration out;
  for (const auto& [retired, replacements] : RetiredSkills()) {
    if (set.erase(retired) == 0) continue;
    set.insert(replacements.begin(), replacements.end());
    out.retired.push_back(retired);
  }
  if (out.retired.empty()) {
    out.names = names;
    return out;
  }
  out.names.assign(set.begin(), set.end());
  return out;
}

std::vector<std::string> RetiredSkillMigrationNotices(const std::vector<std::string>& retired) {
  std::vector<std::string> out;
  for (const std::string& r : retired) {
    auto it = RetiredSkills().find(r);
    if (it == RetiredSkills().end()) continue;
    out.push_back(fmt::format("saved skill selection migrated: {} \u2192 {}", r,
                              strutil::Join(it->second, ", ")));
  }
  return out;
}

// The first folder with a usable selection decides and later ones are not read. A manifest with
// mode "all" or no names does not count, and the search goes on to the next folder.
PriorSkillSelection PriorSkillSelectionOptions(const std::vector<std::string>& dirs) {
  PriorSkillSelection out;
  for (const std::string& dir : dirs) {
    auto m = framework::ReadInstallManifest(dir);
    if (!m.ok() || !m->has_value()) continue;
    const auto& sel = (*m)->SkillSelection;
    if (!sel) continue;
    std::vector<std::string> names = NormalizeSkillNameList(sel->Skills);
    if (names.empty() || sel->Mode == "all") continue;
    RetiredSkillMigration migrated = MigrateRetiredSkills(names);
    // The recorded names become an include list even if the earlier mode was "exclude", so a skill
    // the kit gained since then is not selected.
    out.options.Include = std::move(migrated.names);
    // The kit may have dropped recorded skills since. These two flags let ApplySkillSelection keep
    // whatever is left, even nothing, where names typed by the user would be refused.
    out.options.AllowMissing = true;
    out.options.AllowEmpty = true;
    out.notices = RetiredSkillMigrationNotices(migrated.retired);
    out.found = true;
    return out;
  }
  return out;
}

framework::SkillSelectionManifest ManifestSkillSelection(const std::string& mode,
                                                         const std::vector<std::string>& selected,
                                                         int64_t total) {
  framework::SkillSelectionManifest m;
  m.Mode = mode;
  m.Skills = selected;
  // Sorting makes the record independent of the kit's export order.
  std::sort(m.Skills.begin(), m.Skills.end());
  m.SelectedCount = static_cast<int64_t>(selected.size());
  m.TotalCount = total;
  return m;
}

}  // namespace zv::kitengine
