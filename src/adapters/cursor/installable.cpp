#include "adapters/cursor/installable.h"

#include <memory>

#include "adapters/cursor/binary.h"
#include "adapters/cursor/emitter.h"
#include "adapters/cursor/homes.h"
#include "base/pathx/pathx.h"

namespace zv::cursor {

std::string CursorMCPConfigPath() {
  Result<CursorHomePaths> paths = ResolveCursorHomePaths();
  if (!paths.ok() || paths->Home.empty()) return "";
  return pathx::Join({paths->Home, "mcp.json"});
}

adapter::Capabilities Adapter::Capabilities() const {
  adapter::Capabilities caps;
  caps.Streaming = true;
  caps.Tools = true;
  caps.Vision = true;
  caps.MaxTokens = 0;
  caps.MCPConfigPath = CursorMCPConfigPath();
  auto row = [](const char* key, bool supported, const char* native, const char* fallback) {
    return adapter::ToolCapability{{key}, supported, native, fallback, ""};
  };
  caps.ToolCapabilities = adapter::NewToolCapabilities({
      row("ask_user", true, "Ask questions", ""),
      row("read_file", true, "Read", ""),
      row("edit_file", true, "Write", ""),
      row("search_files", true, "Search", ""),
      row("run_shell", true, "Shell", ""),
      row("web_search", true, "Web/WebFetch", ""),
      row("view_image", true, "Browser", ""),
      row("generate_image", true, "Image generation", ""),
      row("delegate_agent", true, "Subagent", ""),
      row("manage_plan", false, "", "use_chat_or_skill_plan_flow"),
      row("read_mcp_resource", true, "Mcp", ""),
  });
  return caps;
}

std::string Adapter::ID() const { return kTarget; }

Result<std::string> Adapter::ResolveBinary() const {
  return ProgramOr([] { return cursor::ResolveBinary(); });
}

Result<std::vector<adapter::Write>> SetupInstallable::BuildConfig(
    const std::map<std::string, json::Value>&) const {
  return std::vector<adapter::Write>{};
}

std::vector<adapter::TargetPath> SetupInstallable::InstallTargets() const {
  const std::string home = ResolvedCursorHomeDir();
  return {
      {kTarget, "rules_dir", pathx::Join({home, "rules"})},
      {kTarget, "skills_dir", pathx::Join({home, "skills"})},
      {kTarget, "agents_dir", pathx::Join({home, "agents"})},
      {kTarget, "mcp_config", pathx::Join({home, "mcp.json"})},
      {kTarget, "hooks_config", pathx::Join({home, "hooks.json"})},
  };
}

std::vector<adapter::ContentPath> SetupInstallable::KitContentTargets() const {
  return {{kTarget, "skill", pathx::Join({ResolvedCursorHomeDir(), "skills"})}};
}

std::vector<adapter::Write> SetupInstallable::MapKitContent(
    const adapter::KitContent& content, const std::vector<adapter::ContentPath>& targets) const {
  std::vector<adapter::Write> out;
  const adapter::ContentPath* skills = nullptr;
  for (const adapter::ContentPath& t : targets) {
    if (t.Kind == "skill" && t.Adapter == kTarget) {
      skills = &t;
      break;
    }
  }
  if (skills == nullptr || skills->Path.empty()) return out;
  for (const adapter::KitSkill& s : content.Skills)
    out.push_back({pathx::Join({skills->Path, s.Name, "SKILL.md"}), s.Content, 0600, false});
  return out;
}

void Register(adapter::Registry& registry) {
  adapter::MustRegister(registry, std::make_shared<Adapter>());
  adapter::MustRegisterEmitter(registry, std::make_shared<Emitter>());
  adapter::MustRegisterInstallable(registry, std::make_shared<SetupInstallable>());
}

}  // namespace zv::cursor
