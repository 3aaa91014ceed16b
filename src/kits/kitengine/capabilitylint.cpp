// The skill capability lint: skill text that names one runtime's tool where
// a runtime-neutral capability belongs.
#include <fmt/format.h>
#include <re2/re2.h>

#include <memory>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kitengine/lints.h"

namespace zv::kitengine {

namespace {

// Lines longer than this stop the lint of their file.
constexpr size_t kMaxCapabilityLine = 64 * 1024 - 1;

// The pattern sits behind a pointer because an RE2 object can't be moved, while the rules must
// move into a vector.
struct ForbiddenToolName {
  std::string name;
  std::string capability;
  std::unique_ptr<RE2> pattern;
};

ForbiddenToolName NewForbiddenToolName(std::string name, std::string capability) {
  std::string n = RE2::QuoteMeta(name);
  // Four forms count as naming the tool: in backticks, Use X tool, via X, and X followed by an
  // opening bracket. The match is case-sensitive. For Read, "Use Read tool" matches but "Read the
  // file" does not.
  std::string re = fmt::format("`{0}`|\\bUse\\s+`?{0}`?\\s+tool\\b|\\bvia\\s+`?{0}`?\\b|\\b{0}\\s*\\(",
                               n);
  return ForbiddenToolName{std::move(name), std::move(capability), std::make_unique<RE2>(re)};
}

// Compiled once per process, in the order the rules are tried.
const std::vector<ForbiddenToolName>& ToolRules() {
  static const std::vector<ForbiddenToolName> kRules = [] {
    const std::pair<const char*, const char*> rows[] = {
        {"AskUserQuestion", "ask_user"}, {"WebSearch", "web_search"},
        {"WebFetch", "web_search"},      {"Task", "delegate_agent"},
        {"TodoWrite", "manage_plan"},    {"TaskCreate", "manage_plan"},
        {"TaskGet", "manage_plan"},      {"TaskUpdate", "manage_plan"},
        {"TaskList", "manage_plan"},     {"Edit", "edit_file"},
        {"Write", "edit_file"},          {"Read", "read_file"},
        {"Grep", "search_files"},        {"Glob", "search_files"},
        {"Bash", "run_shell"},
    };
    std::vector<ForbiddenToolName> out;
    for (const auto& [name, cap] : rows) out.push_back(NewForbiddenToolName(name, cap));
    return out;
  }();
  return kRules;
}

bool HasSegment(const std::string& rel, std::string_view segment) {
  for (const std::string& part : strutil::Split(rel, "/"))
    if (part == segment) return true;
  return false;
}

}  // namespace

std::vector<ToolRuleMatch> ForbiddenToolNamesIn(std::string_view line) {
  std::vector<ToolRuleMatch> out;
  for (const ForbiddenToolName& rule : ToolRules()) {
    // A cheap test before the regex. Every form in the pattern contains the name, so no match is
    // lost. Task also passes it for TaskList(, but its pattern then rejects the line.
    if (line.find(rule.name) == std::string_view::npos) continue;
    if (RE2::PartialMatch(line, *rule.pattern)) out.push_back({rule.name, rule.capability});
  }
  return out;
}

bool ContainsForbiddenSkillToolName(std::string_view line) {
  return !ForbiddenToolNamesIn(line).empty();
}

// Accepts "allowed-tools: Bash", but not an indented line, a list item or a line that starts with
// the colon.
bool IsTopLevelYAMLKey(std::string_view line) {
  if (line.empty() || line[0] == ' ' || line[0] == '\t') return false;
  if (strutil::HasPrefix(strutil::TrimSpace(line), "-")) return false;
  size_t colon = line.find(':');
  return colon != std::string_view::npos && colon > 0;
}

std::vector<Violation> LintSkillCapabilityFile(const std::string& path, const std::string& rel,
                                               bool skill_file) {
  // An unreadable file becomes a violation, so it can't pass unnoticed.
  auto text = ReadLintFile(path);
  if (!text.ok()) {
    return {{rel, "skill-capability",
             fmt::format("read capability lint file: {}", text.error().Message())}};
  }
  std::vector<Violation> out;
  std::string_view rest = *text;
  int number = 0;
  bool in_front = false, front_done = false, in_allowed = false, pending_allow = false;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    // Measured without the line ending: 65535 bytes are still linted, 65536 end the lint.
    // Violations found earlier are kept.
    if (line.size() > kMaxCapabilityLine) {
      out.push_back({rel, "skill-capability",
                     fmt::format("scan capability lint file: line {} is longer than {} bytes",
                                 number, kMaxCapabilityLine + 1)});
      break;
    }
    // Front matter can open only on the first line; a later --- in the body is plain text.
    if (number == 1 && strutil::TrimSpace(line) == "---") {
      in_front = true;
      continue;
    }
    if (in_front && !front_done) {
      if (strutil::TrimSpace(line) == "---") {
        in_front = false;
        front_done = true;
        in_allowed = false;
        continue;
      }
      // Lines that are not top-level keys leave the state alone, so the list items under
      // allowed-tools still belong to it until the next key.
      if (IsTopLevelYAMLKey(line)) in_allowed = line.substr(0, line.find(':')) == "allowed-tools";
      // A skill file has to name real tools in this list. Reference files get no such exception.
      if (skill_file && in_allowed) continue;
    }
    if (line.find(kCapabilityAllowMarker) != std::string_view::npos) {
      // A marker beside a tool name excuses its own line only; a marker without one excuses the
      // next line.
      pending_allow = !ContainsForbiddenSkillToolName(line);
      continue;
    }
    // The excuse covers exactly one line, even a blank one.
    if (pending_allow) {
      pending_allow = false;
      continue;
    }
    for (const ToolRuleMatch& m : ForbiddenToolNamesIn(line)) {
      out.push_back({rel, "skill-capability",
                     fmt::format("line {} hardcodes tool {}; use portable capability {} or add {} "
                                 "with reason",
                                 number, strutil::Quote(m.name), strutil::Quote(m.capability),
                                 kCapabilityAllowMarker)});
    }
  }
  return out;
}

std::vector<Violation> CheckSkillCapabilityLint(const std::string& kits_dir) {
  std::vector<Violation> out;
  (void)WalkKitsTree(kits_dir, [&](const std::string& path, const std::string& rel,
                                   const fsutil::FileInfo&) {
    // The file name decides both whether a file is linted and whether the allowed-tools exception
    // applies.
    bool skill_file = pathx::Base(rel) == "SKILL.md";
    if (!skill_file && !(pathx::Ext(rel) == ".md" && HasSegment(rel, "references"))) return;
    std::vector<Violation> found = LintSkillCapabilityFile(path, rel, skill_file);
    out.insert(out.end(), found.begin(), found.end());
  });
  return out;
}

}  // namespace zv::kitengine
