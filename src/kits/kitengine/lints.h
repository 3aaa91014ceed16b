// The findings of `kit validate` and the directory-wide lints it runs over a
// kits folder: front matter that would not load, bare `python3` commands,
// skill text that names one runtime's tools, and mentions of skills no kit
// provides. The lints only read, never fail, and report what they find as
// Violations; unreadable files and walk problems are skipped (or, where a
// lint says so, become one finding).
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "platform/fsutil/file.h"
#include "install/installtxn/ssot.h"

namespace zv::kitengine {

// One finding: where it lies (the kits folder, a kit.yaml relative to it, or
// a file and line), its category and the message.
using Violation = installtxn::Violation;

// "[X] <kit path>: <category>: <message>"
std::string ViolationString(const Violation& v);

// ---- Walking a kits folder ------------------------------------------------

// Calls visit for every entry below root that is not a folder, depth first
// in byte order of names, with its path (root joined with rel) and its path
// relative to root. Links are reported as entries, never entered. A folder
// that cannot be listed below root is skipped; only a root that cannot be
// listed is an error.
using LintVisit =
    std::function<void(const std::string& path, const std::string& rel, const fsutil::FileInfo&)>;
Error WalkKitsTree(const std::string& root, const LintVisit& visit);

// The file's bytes when it is (or a link leads to) a regular file; a pipe or
// device in a kits folder is never opened, since reading it could block.
Result<std::string> ReadLintFile(const std::string& path);

// ---- Front matter and Python interpreter ------------------------------------

struct KitFrontmatterScalar {
  std::string key;
  std::string value;
  int line = 0;
  bool quoted = false;
  bool block = false;
};

// The simple top-level scalars of the lines between the two "---" markers.
std::vector<KitFrontmatterScalar> KitFrontmatterScalars(const std::vector<std::string>& lines);
// The findings of one Markdown file's description (rel with "/" separators).
std::vector<Violation> LintKitFrontmatterScalars(const std::string& rel, std::string_view text);
std::vector<Violation> CheckKitFrontmatterPortability(const std::string& kits_dir);

// True when the line runs a bare python3 and shows no python alternative.
bool LineRunsBarePython3(std::string_view line);
std::vector<Violation> LintKitPythonInterpreterFile(const std::string& path,
                                                    const std::string& rel);
std::vector<Violation> CheckKitPythonInterpreter(const std::string& kits_dir);

// ---- Skill capability and reference ---------------------------------------

inline constexpr std::string_view kCapabilityAllowMarker = "capability-lint-allow:";

struct ToolRuleMatch {
  std::string name;
  std::string capability;
};
// The rules that match the line, in table order.
std::vector<ToolRuleMatch> ForbiddenToolNamesIn(std::string_view line);
bool ContainsForbiddenSkillToolName(std::string_view line);
bool IsTopLevelYAMLKey(std::string_view line);
std::vector<Violation> LintSkillCapabilityFile(const std::string& path, const std::string& rel,
                                               bool skill_file);
std::vector<Violation> CheckSkillCapabilityLint(const std::string& kits_dir);

std::set<std::string> KnownKitSkills(const std::string& kits_dir);
std::string SkillReferenceRelPath(const std::string& kits_dir, const std::string& path);
std::vector<Violation> LintProseSkillReferences(const std::string& kits_dir,
                                                const std::string& path,
                                                const std::set<std::string>& known);
std::vector<Violation> LintTemplateSkillReferences(const std::string& kits_dir,
                                                   const std::string& path,
                                                   const std::set<std::string>& known);
std::vector<Violation> CheckSkillReferences(const std::string& kits_dir);

}  // namespace zv::kitengine
