/*
 * Turns a kit and skill name into one skill's location and metadata, then compares what that skill
 * requires with what an adapter offers. ParseRef only checks and splits the text. Resolve does the
 * lookup through the kit source and hands back a ResolvedSkill, which ResolveSkillCapabilities
 * takes as its input. No state is shared between the steps, so each depends only on its arguments.
 * Absent metadata files are not an error on this path: they leave the manifest empty, and the
 * capability check then has nothing to report.
 */
#include "kits/runresolve/runresolve.h"

#include <re2/re2.h>

#include <algorithm>
#include <functional>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"

namespace zv::runresolve {

ZV_DEFINE_SENTINEL(ErrBadReference, "run: bad reference")
ZV_DEFINE_SENTINEL(ErrKitNotFound, "run: kit not found")
ZV_DEFINE_SENTINEL(ErrSkillNotFound, "run: skill not found")
ZV_DEFINE_SENTINEL(ErrCapabilityUnsupported, "run: skill capability unsupported")

namespace {

// Covers the skill half of a reference only. "zv:plan" and "a_b" match; "Plan" and "-plan" do not,
// because the first character must be a lowercase letter or a digit.
constexpr const char* kSkillPattern = "^[a-z0-9][a-z0-9_:-]*$";

struct SkillEntry {
  std::string Name, Path;
};

// A skills value that is not a list, or an item that is not a map, fails the whole export. An item
// without a string name and a string path is only skipped, so the other skills of the kit stay
// reachable.
Result<std::vector<SkillEntry>> ExportedSkills(const kitloader::Kit& kit, const std::string& id) {
  auto it = kit.Exports.find("skills");
  if (it == kit.Exports.end())
    return Errorf("{}: kit {} declares no skills", ErrSkillNotFound(), strutil::Quote(id));
  const kitloader::Value& v = it->second;
  auto malformed = [&] {
    return Errorf("{}: kit {} skills export is malformed", ErrSkillNotFound(), strutil::Quote(id));
  };
  if (!v.is_list()) return malformed();
  std::vector<SkillEntry> out;
  for (const auto& item : v.as_list()) {
    if (!item.is_map()) return malformed();
    const kitloader::Value* name = item.Get("name");
    const kitloader::Value* path = item.Get("path");
    if (!name || !path || !name->is_string() || !path->is_string()) continue;
    out.push_back({name->as_string(), path->as_string()});
  }
  return out;
}

// Resolve appends "/skill.yaml" to the result, so "skills/plan/" has to become "skills/plan"
// first. One slash is removed, not a run of them.
std::string TrimSlash(std::string p) {
  if (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// The kit whose files hold the skill: the kit itself, unless the listed
// folder is not there and the kit extends a valid kit.
kitsource::KitID SourceKitOf(const ctx::Context& ctx, const kitsource::Source& source,
                             const kitsource::KitID& kit, const kitloader::Kit& loaded,
                             const std::string& path) {
  if (path.empty()) return kit;
  auto exists = source.Exists(ctx, kit, path);
  // A failed existence check counts as "not there", so it leads to the extended kit rather than to
  // an error.
  bool there = exists.ok() && *exists;
  // Validate returns an error, so the negation means the id is valid. One level is followed: the
  // extended kit is returned without checking that it holds the folder, and its own Extends is not
  // looked at.
  if (!there && !loaded.Extends.empty() && !kitsource::KitID(loaded.Extends).Validate())
    return kitsource::KitID(loaded.Extends);
  return kit;
}

// The file's metadata, or none when the file is absent.
Result<std::optional<skillloader::Skill>> LoadFile(
    const ctx::Context& ctx, const kitsource::Source& source, const kitsource::KitID& kit,
    const std::string& rel, const std::function<Result<skillloader::Skill>(const std::string&)>& parse) {
  auto exists = source.Exists(ctx, kit, rel);
  if (!exists.ok()) return Errorf("checking {}: {}", rel, exists.error());
  // Absence is a success with an empty optional. Callers can therefore tell a missing file from
  // one that could not be checked, read or parsed.
  if (!*exists) return std::optional<skillloader::Skill>();
  auto text = source.Read(ctx, kit, rel);
  if (!text.ok()) return Errorf("reading {}: {}", rel, text.error());
  auto parsed = parse(*text);
  if (!parsed.ok()) return parsed.error();
  return std::optional<skillloader::Skill>(*parsed);
}

// Merge uses this to treat front matter that sets none of these fields as no manifest at all. A
// new field that should count on its own has to be added here.
bool HoldsAnything(const skillloader::Skill& s) {
  return !s.Name.empty() || !s.Version.empty() || !s.Description.empty() || s.Runtime.Python ||
         s.Runtime.Node || !s.Runtime.UnknownRuntimes.empty() || !s.Entrypoint.Python.empty() ||
         !s.Entrypoint.Node.empty() || !s.Entrypoint.UnknownEntrypoints.empty() ||
         !s.Capabilities.Required.empty() || !s.Capabilities.Optional.empty() ||
         !s.Capabilities.FallbackPolicy.empty();
}

// skill.yaml wins. Front matter only fills capability fields that skill.yaml leaves empty, each as
// a whole: with Required [a] in the first and Required [b], Optional [c] in the second, the result
// is Required [a], Optional [c]. The other front matter fields are dropped when both files exist.
std::optional<skillloader::Skill> Merge(std::optional<skillloader::Skill> yaml,
                                        std::optional<skillloader::Skill> front) {
  if (yaml && front) {
    auto& c = yaml->Capabilities;
    if (c.Required.empty()) c.Required = front->Capabilities.Required;
    if (c.Optional.empty()) c.Optional = front->Capabilities.Optional;
    if (c.FallbackPolicy.empty()) c.FallbackPolicy = front->Capabilities.FallbackPolicy;
    return yaml;
  }
  if (yaml) return yaml;
  if (front && HoldsAnything(*front)) return front;
  return std::nullopt;
}

}  // namespace

Result<std::pair<std::string, std::string>> ParseRef(std::string_view ref) {
  std::string q = strutil::Quote(ref);
  if (ref.empty()) return Errorf("{}: empty reference (expected <kit>/<skill>)", ErrBadReference());
  // This is a plain substring test, so "a..b/plan" is refused as well as "../plan".
  if (ref.find("..") != std::string_view::npos)
    return Errorf("{}: {} contains traversal segments", ErrBadReference(), q);
  // The reference is compared, not repaired: one that Clean would change is refused.
  if (pathx::Clean(ref) != ref)
    return Errorf("{}: {} is not in canonical <kit>/<skill> form", ErrBadReference(), q);
  std::vector<std::string> parts = strutil::Split(ref, "/");
  if (parts.size() != 2)
    return Errorf("{}: {} must have exactly one '/' (got {} segments)", ErrBadReference(), q,
                  parts.size());
  if (Error e = kitsource::KitID(parts[0]).Validate())
    return Errorf("{}: {}", ErrBadReference(), e.Message());
  // Compiled once, on the first call that gets this far, and kept for the life of the process.
  static const re2::RE2* skill_re = new re2::RE2(kSkillPattern);
  if (!re2::RE2::FullMatch(parts[1], *skill_re))
    return Errorf("{}: skill name {} must match {}", ErrBadReference(), strutil::Quote(parts[1]),
                  kSkillPattern);
  return std::make_pair(parts[0], parts[1]);
}

// "plan" gives "plan" and "zv-plan"; "zv:plan" gives "zv:plan" and "zv-plan". A name that already
// starts with "zv-", or has another prefix with a colon, gives only itself.
std::vector<std::string> RunRefSkillCandidates(const std::string& name) {
  std::vector<std::string> out = {name};
  if (name.starts_with("zv:")) {
    // Without the length check a bare "zv:" would also yield the empty name "zv-".
    if (name.size() > 3) out.push_back("zv-" + name.substr(3));
  } else if (!name.starts_with("zv-") && name.find(':') == std::string::npos) {
    out.push_back("zv-" + name);
  }
  return out;
}

Result<ResolvedSkill> Resolve(const ctx::Context& ctx, const kitsource::Source& source,
                              const kitsource::KitID& kit, const std::string& skill) {
  auto loaded = kitloader::Load(ctx, source, kit, {kitloader::WithUserOverridesDir("")});
  if (!loaded.ok()) return Errorf("{}: {}", ErrKitNotFound(), loaded.error().Message());
  ZV_ASSIGN_OR_RETURN(std::vector<SkillEntry> entries, ExportedSkills(*loaded, kit.str()));
  std::vector<std::string> candidates = RunRefSkillCandidates(skill);
  const SkillEntry* found = nullptr;
  // The walk follows the export's order and stops at the first entry whose name is any of the
  // candidates.
  for (const auto& e : entries) {
    if (std::find(candidates.begin(), candidates.end(), e.Name) != candidates.end()) {
      // Points into entries, which must stay unchanged until the fields are copied out below.
      found = &e;
      break;
    }
  }
  if (!found)
    return Errorf("{}: {} in kit {}", ErrSkillNotFound(), strutil::Quote(skill),
                  strutil::Quote(kit.str()));
  std::string dir = TrimSlash(found->Path);
  kitsource::KitID source_kit = SourceKitOf(ctx, source, kit, *loaded, dir);
  std::string yaml_rel = dir + "/skill.yaml", md_rel = dir + "/SKILL.md";
  auto yaml = LoadFile(ctx, source, source_kit, yaml_rel, [&](const std::string& text) {
    return skillloader::parse(text, yaml_rel, nullptr, true);
  });
  if (!yaml.ok()) return Errorf("run: parse skill manifest: {}", yaml.error());
  auto front = LoadFile(ctx, source, source_kit, md_rel, [&](const std::string& text) {
    return skillloader::ParseMarkdownFrontmatter(text, md_rel, nullptr);
  });
  if (!front.ok()) return Errorf("run: parse skill frontmatter: {}", front.error());
  ResolvedSkill out;
  out.KitName = loaded->Name;
  out.Skill = found->Name;
  out.Path = found->Path;
  out.Manifest = Merge(*yaml, *front);
  // May be the extended kit, while KitName above still comes from the kit that was asked for.
  out.SourceKit = source_kit;
  return out;
}

CapabilityReport ResolveSkillCapabilities(const ResolvedSkill* skill,
                                          const framework::ToolCapabilities& adapter) {
  CapabilityReport r;
  // Without a manifest nothing is declared, so the report is empty and carries no error.
  if (!skill || !skill->Manifest) return r;
  const auto& caps = skill->Manifest->Capabilities;
  std::vector<toolcaps::CapabilityKey> required, optional;
  for (const auto& k : caps.Required) {
    auto key = toolcaps::ParseCapabilityKey(k.text);
    // A key that does not parse ends the check at once, with both lists empty and only Err set.
    if (!key.ok()) return {{}, {}, key.error()};
    required.push_back(*key);
  }
  for (const auto& k : caps.Optional) {
    auto key = toolcaps::ParseCapabilityKey(k.text);
    if (!key.ok()) return {{}, {}, key.error()};
    optional.push_back(*key);
  }
  framework::CapabilityGaps gaps = framework::ResolveCapabilityRequirements(required, optional, adapter);
  r.Degraded = gaps.Optional;
  // A missing required capability with a non-empty fallback policy is degraded, otherwise
  // unsupported. If x and y are both missing and only x has a policy, x joins Degraded, y joins
  // Unsupported, and Err names y alone. The row is a copy, so setting Fallback leaves gaps
  // untouched.
  for (auto row : gaps.Required) {
    auto policy = caps.FallbackPolicy.find(row.Key);
    if (policy != caps.FallbackPolicy.end() && !policy->second.empty()) {
      row.Fallback = policy->second;
      r.Degraded.push_back(row);
    } else {
      r.Unsupported.push_back(row);
    }
  }
  if (!r.Unsupported.empty()) {
    std::vector<std::string> keys;
    for (const auto& u : r.Unsupported) keys.push_back(u.Key.text);
    r.Err = Errorf("{}: {} requires {}", ErrCapabilityUnsupported(), skill->Skill,
                   strutil::Join(keys, ", "));
  }
  return r;
}

}  // namespace zv::runresolve
