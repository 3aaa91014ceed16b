// The skill reference lint: mentions of kit skills, in the fixed prose files
// and the play templates, that no kit of the folder provides.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kitengine/lints.h"
#include "state/backups/util.h"

namespace zv::kitengine {

namespace {

// Paths are relative to one kit's folder. CheckSkillReferences joins both to every entry of the
// kits folder, and a kit that lacks a file yields nothing for it, so an addition here needs no
// matching file in every kit.
const char* const kProseFiles[] = {
    "skills/zv-zolvane/references/chaining-patterns.md",
    "skills/zv-zolvane/references/task-taxonomy.md",
};

// Built on the first call and shared after that. Matching is lower-case only and a hyphen counts
// only when a letter or digit follows, so "zv-kit-lint-." gives "zv-kit-lint" and a bare "zv-"
// gives nothing.
const RE2& SkillMention() {
  static const RE2 re(R"((\bzv-[a-z0-9]+(?:-[a-z0-9]+)*))");
  return re;
}

// The entry names of a folder (links followed), sorted; none when it cannot
// be listed.
std::vector<std::string> Entries(const std::string& dir) {
  auto names = backups::SortedDirNames(dir);
  return names.ok() ? *names : std::vector<std::string>{};
}

// Stat follows links, so a linked folder counts as a directory; a path that cannot be examined
// counts as not one.
bool IsDirFollowing(const std::string& path) {
  auto fi = fsutil::Stat(path);
  return fi.ok() && fi->IsDir();
}

// The template's stages in the shape the lint reads, or why it has another.
struct TemplateStep {
  std::string id;
  std::vector<std::string> skills;
};
struct TemplateStage {
  std::string id;
  std::vector<TemplateStep> steps;
};

// Absent or null lists at any level count as empty, while a list of another type is an error. The
// first error abandons the whole template, so a caller gets either all stages or none.
Result<std::vector<TemplateStage>> DecodeTemplate(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(json::Value doc, json::Decode(text));
  if (!doc.is_object()) return Error::New("the template is not a JSON object");
  std::vector<TemplateStage> out;
  const json::Value* stages = doc.Get("stages");
  if (stages == nullptr || stages->is_null()) return out;
  if (!stages->is_array()) return Error::New("\"stages\" is not an array");
  for (const json::Value& st : stages->as_array()) {
    if (!st.is_object()) return Error::New("a stage is not an object");
    TemplateStage stage;
    stage.id = st.GetString("id");
    const json::Value* steps = st.Get("steps");
    if (steps != nullptr && !steps->is_null()) {
      if (!steps->is_array()) return Error::New("\"steps\" is not an array");
      for (const json::Value& sp : steps->as_array()) {
        if (!sp.is_object()) return Error::New("a step is not an object");
        TemplateStep step;
        step.id = sp.GetString("id");
        const json::Value* skills = sp.Get("skills");
        if (skills != nullptr && !skills->is_null()) {
          if (!skills->is_array()) return Error::New("\"skills\" is not an array");
          for (const json::Value& s : skills->as_array()) {
            // Checked before as_string is called, so a number or object in the list becomes an
            // error about the template.
            if (!s.is_string()) return Error::New("a step skill is not a string");
            step.skills.push_back(s.as_string());
          }
        }
        stage.steps.push_back(std::move(step));
      }
    }
    out.push_back(std::move(stage));
  }
  return out;
}

}  // namespace

// Pools the names from the skills folders of all kits into one set, which is why a kit may mention
// a skill that another kit provides. Names are kept exactly as on disk, with their prefix.
std::set<std::string> KnownKitSkills(const std::string& kits_dir) {
  std::set<std::string> out;
  for (const std::string& kit : Entries(kits_dir)) {
    std::string skills = pathx::Join({kits_dir, kit, "skills"});
    if (!IsDirFollowing(skills)) continue;
    for (const std::string& name : Entries(skills)) out.insert(name);
  }
  return out;
}

// Used for the location in violations; when no relative path can be formed, the path is reported
// as it was given.
std::string SkillReferenceRelPath(const std::string& kits_dir, const std::string& path) {
  auto rel = pathx::Rel(kits_dir, path);
  return rel.ok() ? *rel : path;
}

std::vector<Violation> LintProseSkillReferences(const std::string& kits_dir,
                                                const std::string& path,
                                                const std::set<std::string>& known) {
  auto text = ReadLintFile(path);
  // The prose files are optional, so one that cannot be read gives no violations, unlike a
  // template, where a failed read is itself reported.
  if (!text.ok()) return {};
  std::string rel = SkillReferenceRelPath(kits_dir, path);
  std::vector<Violation> out;
  int number = 0;
  for (const std::string& line : strutil::Split(*text, "\n")) {
    ++number;
    // Made anew for each line: an unknown name repeated on one line is reported once, and again if
    // it turns up on a later line.
    std::set<std::string> reported;
    re2::StringPiece whole(line), match;
    size_t pos = 0;
    while (pos <= line.size() &&
           SkillMention().Match(whole, pos, line.size(), RE2::UNANCHORED, &match, 1)) {
      std::string name(match.data(), match.size());
      // The match points into line, so the subtraction gives its offset. In "see zv-a-b, zv-c" the
      // first match starts at 4 and is 6 long, so the search resumes at 10. A match is never
      // empty, so pos grows each round and the loop ends.
      pos = static_cast<size_t>(match.data() - line.data()) + match.size();
      // The order matters: only unknown names reach the insert, and its second value is false when
      // the name was already reported on this line.
      if (known.count(name) != 0 || !reported.insert(name).second) continue;
      out.push_back({fmt::format("{}:{}", rel, number), "skill-reference",
                     fmt::format("{} does not resolve to a skill directory under kits/*/skills",
                                 strutil::Quote(name))});
    }
  }
  return out;
}

std::vector<Violation> LintTemplateSkillReferences(const std::string& kits_dir,
                                                   const std::string& path,
                                                   const std::set<std::string>& known) {
  std::string rel = SkillReferenceRelPath(kits_dir, path);
  auto text = ReadLintFile(path);
  if (!text.ok()) return {{rel, "skill-reference", text.error().Message()}};
  auto stages = DecodeTemplate(*text);
  // Parse errors and shape errors from DecodeTemplate both end here, so such a template gets a
  // single violation carrying the reason and none for its steps.
  if (!stages.ok()) {
    return {{rel, "skill-reference",
             fmt::format("template is not valid JSON, so its step skills cannot be checked: {}",
                         stages.error().Message())}};
  }
  std::vector<Violation> out;
  for (const TemplateStage& stage : *stages) {
    for (const TemplateStep& step : stage.steps) {
      for (const std::string& skill : step.skills) {
        // Templates hold short names while the known set holds directory names, so "play" is
        // looked up as "zv-play". An entry already written "zv-play" is looked up as "zv-zv-play"
        // and reported unless a directory has that name.
        if (known.count("zv-" + skill) != 0) continue;
        out.push_back({fmt::format("{} (stage {}, step {})", rel, strutil::Quote(stage.id),
                                   strutil::Quote(step.id)),
                       "skill-reference",
                       fmt::format("step skill {} does not resolve to a skill directory zv-{} "
                                   "under kits/*/skills; entries are short names without the "
                                   "zv- prefix",
                                   strutil::Quote(skill), skill)});
      }
    }
  }
  return out;
}

// The known names are gathered from all kits before any kit is checked, since a mention may point
// to a kit that comes later in the listing. Violations follow the sorted order of kits, with a
// kit's prose before its templates.
std::vector<Violation> CheckSkillReferences(const std::string& kits_dir) {
  std::set<std::string> known = KnownKitSkills(kits_dir);
  std::vector<Violation> out;
  for (const std::string& kit : Entries(kits_dir)) {
    std::string dir = pathx::Join({kits_dir, kit});
    for (const char* prose : kProseFiles) {
      std::vector<Violation> found =
          LintProseSkillReferences(kits_dir, pathx::Join({dir, prose}), known);
      out.insert(out.end(), found.begin(), found.end());
    }
    std::string templates = pathx::Join({dir, "skills/zv-play/templates"});
    for (const std::string& name : Entries(templates)) {
      // Files whose names start with an underscore are left out of the lint, as is anything
      // without the .json extension. A kit with no templates folder lists as empty and skips the
      // loop.
      if (pathx::Ext(name) != ".json" || strutil::HasPrefix(name, "_")) continue;
      std::vector<Violation> found =
          LintTemplateSkillReferences(kits_dir, pathx::Join({templates, name}), known);
      out.insert(out.end(), found.begin(), found.end());
    }
  }
  return out;
}

}  // namespace zv::kitengine
