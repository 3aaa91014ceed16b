// The local catalog's reading side: finding the kits' available skills and
// the installed ones, building each row, listing, showing and searching.
#include <dirent.h>

#include <algorithm>

#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/skillcatalog/skillcatalog.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"

namespace zv::skillcatalog {

namespace {

// Reads two trees of the same shape, root/kit/skills/folder, one holding the skills on offer and
// one the installed ones, and turns their folders into rows. ScanSide walks either tree and
// LoadSkill builds each row, taking details from skill.yaml first and SKILL.md second. On the
// offered side this prefix is dropped from listed names, and lookups try a name both without and
// with it. List merges the two sides with installed rows winning, and Search ranks what List
// returns. A broken skill file only thins its row, while a root that exists but cannot be read is
// an error.
constexpr std::string_view kPrefix = "zv-";

// Warnings of the manifest reader have no place in a listing.
class QuietLogger : public skillloader::Logger {
 public:
  void Warn(std::string_view, const std::vector<std::pair<std::string, std::string>>&) override {}
};

// Follows links, unlike RealDir, so an installed skill that is a link to a folder is still found
// by LookupInstalled.
bool IsDir(const std::string& path) {
  auto info = fsutil::Stat(path);
  return info.ok() && info->IsDir();
}

// A folder that is not a link itself (lstat sees a link as no folder).
bool RealDir(const std::string& path) {
  auto info = fsutil::Lstat(path);
  return info.ok() && info->IsDir();
}

bool IsLink(const std::string& path) {
  auto info = fsutil::Lstat(path);
  return info.ok() && info->IsSymlink();
}

// The reverse of the prefix stripping in ScanSide: "review" gives review, then zv-review, while
// "zv-review" gives only itself. The exact name comes first, matching the order ScanSide lists
// them in.
std::vector<std::string> SkillCandidates(const std::string& name) {
  std::vector<std::string> candidates = {name};
  if (name.rfind(kPrefix, 0) != 0) candidates.push_back(std::string(kPrefix) + name);
  return candidates;
}

// The kit/name text is both the sort key and the key by which List drops duplicates, so both must
// keep using this form.
std::string RefText(const Skill& s) { return s.Kit + "/" + s.Name; }

void SortByRef(std::vector<Skill>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Skill& a, const Skill& b) { return RefText(a) < RefText(b); });
}

// The folder entries of a directory (not through links), by name; missing: none.
Result<std::vector<std::string>> Folders(const std::string& dir) {
  fsutil::ListOptions opts;
  opts.by_name = true;
  // The filter below depends on the entry type; a link has its own type there and is left out.
  opts.typed = true;
  auto entries = fsutil::ListDir(dir, opts);
  if (!entries.ok()) return entries.error();
  std::vector<std::string> out;
  for (const fsutil::ListedEntry& e : *entries)
    if (e.type == DT_DIR) out.push_back(e.name);
  return out;
}

Result<std::vector<Skill>> ScanSide(const std::string& root, const std::string& kit,
                                    bool installed) {
  auto kits = Folders(root);
  if (!kits.ok()) {
    // A root that does not exist yet is an empty list, so a first run with nothing installed does
    // not fail.
    if (fsutil::IsNotExist(kits.error())) return std::vector<Skill>{};
    return Errorf("skills: read {} {}: {}", installed ? "install root" : "kits dir",
                  strutil::Quote(root), kits.error());
  }
  std::vector<Skill> rows;
  for (const std::string& k : *kits) {
    // An empty kit selects every kit.
    if (!kit.empty() && k != kit) continue;
    const std::string skillsDir = pathx::Join({root, k, "skills"});
    // A linked skills folder of a kit is no source, as install refuses it.
    if (!installed && IsLink(skillsDir)) continue;
    auto names = Folders(skillsDir);
    if (!names.ok()) continue;  // a kit without a readable skills folder offers nothing
    // Two folders that list as one reference (review, zv-review) come in a
    // fixed order: the unprefixed one first, then the stable sort keeps it.
    for (bool prefixedPass : {false, true}) {
      for (const std::string& folder : *names) {
        // The dot rule also hides the staging and set-aside folders that an install creates beside
        // the skill, such as ".review.staging-" with its suffix.
        if (folder.empty() || folder[0] == '_' || folder[0] == '.') continue;
        // Installed folders keep their full name, so they are all handled in the first pass and
        // the second adds nothing for them.
        const bool prefixed = !installed && folder.rfind(kPrefix, 0) == 0;
        if (prefixed != prefixedPass) continue;
        const std::string name = prefixed ? folder.substr(kPrefix.size()) : folder;
        if (auto row = LoadSkill(k, name, pathx::Join({skillsDir, folder}), installed))
          rows.push_back(std::move(*row));
      }
    }
  }
  SortByRef(rows);
  return rows;
}

}  // namespace

// Only the kits folder has a default, and that one is relative to the working directory. An
// install root that cannot be resolved is an error.
Result<Resolver> NewResolverFromEnv() {
  Resolver r;
  r.KitsDir = env::Get("ZOLVANE_KITS_DIR");
  if (r.KitsDir.empty()) r.KitsDir = "./kits";
  auto root = framework::ResolvePluginsRoot("");
  if (!root.ok()) return Errorf("skills: cannot determine the plugin root: {}", root.error());
  r.InstallRoot = *root;
  return r;
}

// A missing, unreadable or unparsable manifest gives the same empty result, so callers cannot tell
// these apart and treat each as no manifest.
std::optional<skillloader::Skill> LoadSkillManifest(const std::string& folder) {
  const std::string path = pathx::Join({folder, "skill.yaml"});
  auto data = fsutil::ReadRegularIfPresent(path);
  if (!data.ok() || !data->has_value()) return std::nullopt;
  QuietLogger quiet;
  auto parsed = skillloader::parse(**data, path, &quiet, true);
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed);
}

std::optional<Skill> LoadSkill(const std::string& kit, const std::string& name,
                               const std::string& folder, bool installed) {
  // The only check that refuses a row. A folder with neither skill.yaml nor SKILL.md still yields
  // one, carrying just kit, name and the installed flag.
  if (!kitassets::ValidSegment(kit) || !kitassets::ValidSegment(name)) return std::nullopt;
  Skill row;
  row.Kit = kit;
  row.Name = name;
  row.Installed = installed;
  if (auto m = LoadSkillManifest(folder)) {
    row.Version = m->Version;
    row.Description = m->Description;
    if (m->Runtime.Python) {
      row.Runtime.HasPython = true;
      // Both runtimes append to one list, Python first: Python packages a and b with Node package
      // c give a, b, c.
      row.Runtime.Pkgs.insert(row.Runtime.Pkgs.end(), m->Runtime.Python->Packages.begin(),
                              m->Runtime.Python->Packages.end());
    }
    if (m->Runtime.Node) {
      row.Runtime.HasNode = true;
      row.Runtime.Pkgs.insert(row.Runtime.Pkgs.end(), m->Runtime.Node->Packages.begin(),
                              m->Runtime.Node->Packages.end());
    }
  }
  if (auto md = fsutil::ReadFile(pathx::Join({folder, "SKILL.md"})); md.ok()) {
    frontmatter fm = ParseFrontmatter(*md);
    // The manifest's description wins and this one only fills a gap; tags come from SKILL.md
    // alone.
    if (row.Description.empty()) row.Description = fm.Description;
    row.Tags = std::move(fm.Keywords);
  }
  return row;
}

Result<std::vector<Skill>> ListAvailable(const Resolver& r, const std::string& kit) {
  return ScanSide(r.KitsDir, kit, false);
}

Result<std::vector<Skill>> ListInstalled(const Resolver& r, const std::string& kit) {
  return ScanSide(r.InstallRoot, kit, true);
}

// Only builds the path and checks nothing on disk. Install, removal and lookup all derive the
// folder here, so they agree on it; no prefixed variant is tried.
std::string InstalledSkillDir(const Resolver& r, const kitassets::Ref& ref) {
  return pathx::Join({r.InstallRoot, ref.Kit, "skills", ref.Asset});
}

std::optional<Skill> LookupInstalled(const Resolver& r, const std::string& kit,
                                     const std::string& name) {
  const std::string dir = InstalledSkillDir(r, {kit, name});
  if (!IsDir(dir)) return std::nullopt;
  return LoadSkill(kit, name, dir, true);
}

std::optional<std::string> AvailableSkillDir(const Resolver& r, const std::string& kit,
                                             const std::string& name) {
  const std::string skillsDir = pathx::Join({r.KitsDir, kit, "skills"});
  // The kit, its skills folder and the skill itself must each be a real folder; the kits root
  // above them is not checked and may be a link.
  if (!RealDir(pathx::Join({r.KitsDir, kit})) || !RealDir(skillsDir)) return std::nullopt;
  for (const std::string& c : SkillCandidates(name)) {
    const std::string dir = pathx::Join({skillsDir, c});
    if (RealDir(dir)) return dir;
  }
  return std::nullopt;
}

// Explains a refusal by AvailableSkillDir: Install calls it after that lookup fails, to name the
// link in its message. The outermost link is returned first, and an empty string means no link was
// found.
std::string LinkedSkillDir(const Resolver& r, const std::string& kit, const std::string& name) {
  const std::string kitDir = pathx::Join({r.KitsDir, kit});
  const std::string skillsDir = pathx::Join({kitDir, "skills"});
  for (const std::string& dir : {kitDir, skillsDir})
    if (IsLink(dir)) return dir;
  for (const std::string& c : SkillCandidates(name))
    if (const std::string dir = pathx::Join({skillsDir, c}); IsLink(dir)) return dir;
  return std::string();
}

std::optional<Skill> LookupAvailable(const Resolver& r, const std::string& kit,
                                     const std::string& name) {
  auto dir = AvailableSkillDir(r, kit, name);
  if (!dir) return std::nullopt;
  // The row carries the name asked for, not the folder's: "review" found in zv-review is shown as
  // review.
  return LoadSkill(kit, name, *dir, false);
}

Result<std::vector<Skill>> Service::List(const ctx::Context&, const kitassets::Filter& filter) {
  ZV_ASSIGN_OR_RETURN(std::vector<Skill> installed, ListInstalled(Resolver, filter.Kit));
  ZV_ASSIGN_OR_RETURN(std::vector<Skill> available, ListAvailable(Resolver, filter.Kit));
  std::vector<std::string> seen;
  for (const Skill& s : installed) seen.push_back(RefText(s));
  // The binary search below needs this order.
  std::sort(seen.begin(), seen.end());
  std::vector<Skill> out = std::move(installed);
  // Offered rows are compared with installed ones only, so two offered folders sharing a reference
  // both stay.
  for (Skill& s : available)
    if (!std::binary_search(seen.begin(), seen.end(), RefText(s))) out.push_back(std::move(s));
  SortByRef(out);
  return out;
}

Result<Skill> Service::Show(const ctx::Context&, const kitassets::Ref& ref) {
  // The installed copy is shown in preference to the offered one, as in List.
  if (auto s = LookupInstalled(Resolver, ref.Kit, ref.Asset)) return *s;
  if (auto s = LookupAvailable(Resolver, ref.Kit, ref.Asset)) return *s;
  return Errorf("{}: {}", kitassets::ErrNotFound(), ref.String());
}

namespace {

// Formerly `contains`.
bool ContainsText(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Terms must already be lower case, as Search makes them; they match anywhere inside a word. For
// the term "pdf", a skill named pdf-tools with "Read PDF files" as description and the tags pdf
// and pdf-merge scores 3 + 1 + 2 + 2 = 8.
int ScoreOf(const Skill& s, const std::vector<std::string>& terms) {
  const std::string name = strutil::ToLower(s.Name), desc = strutil::ToLower(s.Description);
  int score = 0;
  for (const std::string& t : terms) {
    if (ContainsText(name, t)) score += 3;
    if (ContainsText(desc, t)) score += 1;
    for (const std::string& tag : s.Tags)
      if (ContainsText(strutil::ToLower(tag), t)) score += 2;
  }
  return score;
}

}  // namespace

Result<std::vector<Skill>> Service::Search(const ctx::Context& ctx, std::string_view query) {
  ZV_ASSIGN_OR_RETURN(std::vector<Skill> all, List(ctx, {}));
  const std::string q = strutil::ToLower(strutil::TrimSpace(query));
  // A blank query matches nothing rather than everything, though a failure to list has already
  // been returned by then.
  if (q.empty()) return std::vector<Skill>{};
  const std::vector<std::string> terms = strutil::Fields(q);
  std::vector<std::pair<Skill, int>> scored;
  // One matching term is enough to keep a row; further matches only raise its score.
  for (Skill& s : all)
    if (int score = ScoreOf(s, terms); score > 0) scored.emplace_back(std::move(s), score);
  // The list is already in reference order, so a stable sort keeps ties so.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<Skill> out;
  for (auto& [s, _] : scored) out.push_back(std::move(s));
  return out;
}

}  // namespace zv::skillcatalog
