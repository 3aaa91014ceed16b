#include "adapters/codex/doctor_hooks.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "adapters/codex/doctor_locations.h"
#include "adapters/codex/doctor_presence.h"
#include "adapters/framework/fsx.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitguidance/kitguidance.h"
#include "install/doctor/kitdir.h"
#include "install/harnessconfig/codex_toml.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::codex {

std::vector<std::string> LoadDeclaredCodexHooks(const std::string& kit_dir) {
  const std::string codex = pathx::Join({kit_dir, ".codex", "hooks.json"});
  auto info = fsutil::Lstat(codex);
  auto got = info.ok() ? doctor::LoadDeclaredHooksFile(codex) : doctor::LoadDeclaredHooks(kit_dir);
  return got.ok() ? *got : std::vector<std::string>{};
}

std::vector<ScannedCodexKit> ScanCodexHookKits(const ctx::Context& ctx, const std::string& root) {
  std::vector<ScannedCodexKit> out;
  auto groups = framework::ReadDirSorted(root);
  if (!groups.ok()) return out;
  for (const framework::DirEntry& g : *groups) {
    if (ctx.Done()) break;
    if (!g.is_dir) continue;
    const std::string group = pathx::Join({root, g.name});
    auto kits = framework::ReadDirSorted(group);
    if (!kits.ok()) continue;
    for (const framework::DirEntry& k : *kits) {
      if (!k.is_dir) continue;
      ScannedCodexKit kit;
      kit.Name = strutil::HasPrefix(k.name, "zv-") ? k.name.substr(3) : k.name;
      kit.Dir = pathx::Join({group, k.name});
      kit.Commands = LoadDeclaredCodexHooks(kit.Dir);
      out.push_back(std::move(kit));
    }
  }
  return out;
}

Result<std::set<std::string>> LoadRegisteredCodexHooks(const std::string& config_path) {
  ZV_ASSIGN_OR_RETURN(std::string text, fsutil::ReadFile(config_path));
  auto doc = harnessconfig::DecodeCodexTOML(text);
  if (!doc.ok()) return Errorf("parse {}: {}", config_path, doc.error());
  std::set<std::string> out;
  auto hooks = doc->find("hooks");
  if (hooks == doc->end() || !hooks->second.IsTable()) return out;
  for (const auto& [event, groups] : *hooks->second.AsTable()) {
    const harnessconfig::TOMLArray* list = groups.AsArray();
    if (list == nullptr) continue;
    for (const auto& group : *list) {
      const harnessconfig::TOMLTable* g = group.AsTable();
      if (g == nullptr) continue;
      auto handlers = g->find("hooks");
      if (handlers == g->end() || handlers->second.AsArray() == nullptr) continue;
      for (const auto& h : *handlers->second.AsArray()) {
        const harnessconfig::TOMLTable* t = h.AsTable();
        if (t == nullptr) continue;
        auto c = t->find("command");
        if (c != t->end() && c->second.AsString() != nullptr && !c->second.AsString()->empty())
          out.insert(*c->second.AsString());
      }
    }
  }
  return out;
}

bool ContainsClaudeOnlyHookVariable(const std::string& command) {
  return command.find("${CLAUDE_") != std::string::npos || command.find("$CLAUDE_") != std::string::npos;
}

std::string CodexHookReinstallCommand(const std::string& kit) {
  return kitguidance::LifecycleCommand("zv kit init", kit, {"--global", "--target", "codex", "--force"});
}

std::string CodexFindingList(const std::string& header, const std::vector<std::string>& items) {
  std::string out = header;
  for (size_t i = 0; i < items.size() && i < 5; ++i) out += "\n  " + items[i];
  if (items.size() > 5) out += fmt::format("\n  (+ {} more)", items.size() - 5);
  return out;
}

Error CodexHookRegistrationCheck::Run(const ctx::Context& ctx, doctor::CheckResult& out) const {
  out.Name = Name();
  if (!CodexEnabled) {
    out.Status = doctor::kSkip;
    out.Evidence = kCodexDisabled;
    return {};
  }
  auto root = DoctorSkillsRoot(SkillsRoot);
  if (!root.ok()) {
    out.Status = doctor::kFail;
    out.Evidence = Errorf("codex_hook_registration: resolve home: {}", root.error()).Message();
    return {};
  }
  if (auto listing = framework::ReadDirSorted(*root); !listing.ok()) {
    if (fsutil::IsNotExist(listing.error())) {
      out.Status = doctor::kSkip;
      out.Evidence = "codex skills root does not exist, no kits installed";
    } else {
      out.Status = doctor::kFail;
      out.Evidence = "codex_hook_registration: read skills root: " + listing.error().Message();
    }
    return {};
  }
  std::set<std::string> declared;
  std::map<std::string, std::string> first_kit_of;
  std::vector<std::string> invalid;
  std::string first_kit, first_invalid_kit;
  for (const ScannedCodexKit& kit : ScanCodexHookKits(ctx, *root)) {
    if (!kit.Commands.empty() && !kit.Name.empty() && first_kit.empty()) first_kit = kit.Name;
    for (const std::string& c : kit.Commands) {
      declared.insert(c);
      first_kit_of.emplace(c, kit.Name);
      if (ContainsClaudeOnlyHookVariable(c)) {
        invalid.push_back(c);
        if (first_invalid_kit.empty() && !kit.Name.empty()) first_invalid_kit = kit.Name;
      }
    }
  }
  if (declared.empty()) {
    out.Status = doctor::kSkip;
    out.Evidence = "no hooks.json sidecar found in any installed codex kit";
    return {};
  }
  out.Status = doctor::kWarn;
  if (!invalid.empty()) {
    out.Evidence = CodexFindingList(
        fmt::format("{} declared codex hook command(s) contain Claude Code-only variable(s):",
                    invalid.size()),
        invalid);
    out.FixCmd = CodexHookReinstallCommand(first_invalid_kit);
    return {};
  }
  Result<std::set<std::string>> registered = Error::New("unset");
  auto path = DoctorConfigPath(ConfigPath);
  if (!path.ok())
    registered = Errorf("codex_hook_registration: resolve home: {}", path.error());
  else
    registered = LoadRegisteredCodexHooks(*path);
  if (!registered.ok()) {
    out.FixCmd = CodexHookReinstallCommand(first_kit);
    out.Evidence = fmt::format(
        "codex_hook_registration: config.toml not found or unreadable: {} — run '{}' to register "
        "hooks",
        registered.error().Message(), out.FixCmd);
    return {};
  }
  std::vector<std::string> missing;
  for (const std::string& c : declared)
    if (registered->count(c) == 0) missing.push_back(c);
  if (missing.empty()) {
    out.Status = doctor::kOK;
    out.Evidence = fmt::format("{} codex hook(s) registered", declared.size());
    return {};
  }
  out.Evidence = CodexFindingList(
      fmt::format("{} declared codex hook(s) not registered in config.toml:", missing.size()), missing);
  out.FixCmd = CodexHookReinstallCommand(first_kit_of[missing.front()]);
  return {};
}

}  // namespace zv::codex
