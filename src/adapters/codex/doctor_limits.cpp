/*
 * Collects paths into two lists, marked project rule files and hook registries naming the guard
 * script, and turns them into one warning. The registry scan covers the Codex home first and then
 * each distinct project, while rule files come from projects alone. A file that cannot be read or
 * parsed is passed over, so the lists hold only what was confirmed. Both lists are cleaned and
 * sorted after the scan, because the home and the projects feed the same registry list.
 */
#include "adapters/codex/doctor_limits.h"

#include <algorithm>

#include <fmt/format.h>

#include "adapters/codex/doctor_locations.h"
#include "adapters/codex/doctor_presence.h"
#include "adapters/codex/doctor_windows.h"
#include "adapters/codex/emitscope.h"
#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/links.h"
#include "platform/projectregistry/projectregistry.h"

namespace zv::codex {

namespace {

constexpr const char* kGuardScript = "sensitive-file-gate.cjs";
// Only a prefix, searched for as a substring, so whatever text follows the last dash still
// matches.
constexpr const char* kRulesMarker = "<!-- zv-managed-rules-";

// Each failed lookup just leaves its folders out. The result can name a folder twice, as when the
// working folder is also registered; UniqueProjectDirs removes that.
std::vector<std::string> DefaultProjectDirs(const ctx::Context& ctx) {
  std::vector<std::string> out;
  if (auto wd = pathx::Abs("."); wd.ok()) out.push_back(*wd);
  if (auto home = framework::ResolveZolvaneHome(""); home.ok()) {
    if (auto entries = projectregistry::ListFrom(ctx, *home); entries.ok())
      for (const auto& e : *entries) out.push_back(e.Dir);
  }
  return out;
}

// Compares with SamePath rather than as text, so the first spelling met is the one kept and the
// order stays that of the input.
std::vector<std::string> UniqueProjectDirs(const std::vector<std::string>& dirs) {
  std::vector<std::string> kept;
  for (const std::string& d : dirs) {
    bool seen = std::any_of(kept.begin(), kept.end(),
                            [&](const std::string& k) { return fsutil::SamePath(k, d); });
    if (!seen) kept.push_back(d);
  }
  return kept;
}

std::vector<std::string> UniqueSorted(std::vector<std::string> paths) {
  // Cleaning comes first so that two spellings of one path become equal text, and sorting comes
  // before unique, which drops only neighbouring duplicates.
  for (std::string& p : paths) p = pathx::Clean(p);
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

// Seven paths print as the first five and "(+ 2 more)"; exactly five print in full.
std::string JoinLimitPaths(const std::vector<std::string>& paths) {
  if (paths.size() <= 5) return strutil::Join(paths, ", ");
  std::vector<std::string> head(paths.begin(), paths.begin() + 5);
  return fmt::format("{} (+ {} more)", strutil::Join(head, ", "), paths.size() - 5);
}

// An unreadable or missing file counts as having no kit rules.
bool HasKitRules(const std::string& path) {
  auto text = fsutil::ReadFile(path);
  return text.ok() && text->find(kRulesMarker) != std::string::npos;
}

json::Value TextList(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

}  // namespace

std::vector<std::string> CodexPrivacyGuardRegistries(const std::string& dir) {
  std::vector<std::string> out;
  using Reader = Result<std::vector<CodexWindowsHookEntry>> (*)(const std::string&, const std::string&);
  const std::pair<const char*, Reader> files[] = {{"hooks.json", ParseCodexHooksJSONEntries},
                                                  {"config.toml", ParseCodexConfigTOMLEntries}};
  for (const auto& [name, read] : files) {
    const std::string path = pathx::Join({dir, name});
    auto text = fsutil::ReadFile(path);
    if (!text.ok()) continue;
    auto entries = read(name, *text);
    if (!entries.ok()) continue;
    // A handler may carry its script in either command, so both are searched.
    const bool guard = std::any_of(entries->begin(), entries->end(), [](const CodexWindowsHookEntry& e) {
      return e.Command.find(kGuardScript) != std::string::npos ||
             e.CommandWindows.find(kGuardScript) != std::string::npos;
    });
    if (guard) out.push_back(path);
  }
  return out;
}

Error CodexRuntimeLimitsCheck::Run(const ctx::Context& ctx, doctor::CheckResult& out) const {
  out.Name = Name();
  if (!CodexEnabled) {
    out.Status = doctor::kSkip;
    out.Evidence = kCodexDisabled;
    return {};
  }
  std::vector<std::string> rules, registries;
  // A home that cannot be resolved is not fatal: the project scan still runs, without the
  // comparison against the home.
  auto home = DoctorHomeWithConfigFallback(CodexHome, ConfigPath);
  if (home.ok()) registries = CodexPrivacyGuardRegistries(*home);
  const std::vector<std::string> dirs =
      UniqueProjectDirs(ProjectDirs ? ProjectDirs(ctx) : DefaultProjectDirs(ctx));
  for (const std::string& dir : dirs) {
    if (ctx.Done()) break;
    const std::string root = ProjectCodexRoot(dir);
    // The home's registries were gathered above, and an AGENTS.md in the home is not a project
    // file.
    if (home.ok() && fsutil::SamePath(root, *home)) continue;
    if (const std::string agents = pathx::Join({root, "AGENTS.md"}); HasKitRules(agents))
      rules.push_back(agents);
    for (std::string& r : CodexPrivacyGuardRegistries(root)) registries.push_back(std::move(r));
  }
  rules = UniqueSorted(std::move(rules));
  registries = UniqueSorted(std::move(registries));
  std::string note;
  // The context may also end just after the last folder, hence "may be incomplete".
  if (ctx.Done())
    note = "project scan stopped early (" + ctx.Err().Message() + "); the list may be incomplete";
  if (rules.empty() && registries.empty()) {
    out.Status = doctor::kSkip;
    out.Evidence = "no Zolvane Codex project rules or privacy guard found";
    if (!note.empty()) out.Evidence += "; " + note;
    return {};
  }
  std::vector<std::string> lines;
  if (!rules.empty())
    lines.push_back("Codex project rules are not active in " + JoinLimitPaths(rules) +
                    ": Codex does not read AGENTS.md from a project .codex directory; install the "
                    "kit with --global, or copy the rules you need into the repository AGENTS.md");
  if (!registries.empty())
    lines.push_back("Codex privacy guard does not cover MCP tool calls (registered in " +
                    JoinLimitPaths(registries) +
                    "): privacy-block runs for shell and apply_patch only; reads through MCP and "
                    "local function tools are not guarded");
  if (!note.empty()) lines.push_back(note);
  out.Status = doctor::kWarn;
  out.Advisory = true;
  out.Evidence = strutil::Join(lines, "\n");
  // Details carry both lists uncut, and an empty one is still written, so readers find both keys
  // on every warning.
  out.Details["inactive_project_rules"] = TextList(rules);
  out.Details["privacy_guard_registries"] = TextList(registries);
  return {};
}

}  // namespace zv::codex
