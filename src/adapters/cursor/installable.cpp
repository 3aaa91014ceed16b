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

framework::Capabilities Adapter::Capabilities() const {
  framework::Capabilities caps;
  caps.Streaming = true;
  caps.Tools = true;
  caps.Vision = true;
  caps.MaxTokens = 0;
  caps.MCPConfigPath = CursorMCPConfigPath();
  auto row = [](const char* key, bool supported, const char* native, const char* fallback) {
    return framework::ToolCapability{{key}, supported, native, fallback, ""};
  };
  caps.ToolCapabilities = framework::NewToolCapabilities({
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

Result<std::string> Adapter::ResolveProgram(const framework::ProgramLookup& lookup) const {
  return cursor::ResolveBinary(lookup);
}

Result<procx::RunSpec> Adapter::ProgramCommand(const std::string& program,
                                               const std::vector<std::string>& args) const {
  return cursor::NewCommandContext(program, args);
}

Result<std::vector<framework::Write>> SetupInstallable::BuildConfig(
    const std::map<std::string, json::Value>&) const {
  return std::vector<framework::Write>{};
}

std::vector<framework::TargetPath> SetupInstallable::InstallTargets() const {
  const std::string home = ResolvedCursorHomeDir();
  return {
      {kTarget, "rules_dir", pathx::Join({home, "rules"})},
      {kTarget, "skills_dir", pathx::Join({home, "skills"})},
      {kTarget, "agents_dir", pathx::Join({home, "agents"})},
      {kTarget, "mcp_config", pathx::Join({home, "mcp.json"})},
      {kTarget, "hooks_config", pathx::Join({home, "hooks.json"})},
  };
}

std::vector<framework::ContentPath> SetupInstallable::KitContentTargets() const {
  return {{kTarget, "skill", pathx::Join({ResolvedCursorHomeDir(), "skills"})}};
}

std::vector<framework::Write> SetupInstallable::MapKitContent(
    const framework::KitContent& content,
    const std::vector<framework::ContentPath>& targets) const {
  std::vector<framework::Write> out;
  const framework::ContentPath* skills = nullptr;
  for (const framework::ContentPath& t : targets) {
    if (t.Kind == "skill" && t.Adapter == kTarget) {
      skills = &t;
      break;
    }
  }
  if (skills == nullptr || skills->Path.empty()) return out;
  for (const framework::KitSkill& s : content.Skills)
    out.push_back({pathx::Join({skills->Path, s.Name, "SKILL.md"}), s.Content, 0600, false});
  return out;
}

void Register(framework::Registry& registry) {
  framework::MustRegister(registry, std::make_shared<Adapter>());
  framework::MustRegisterEmitter(registry, std::make_shared<Emitter>());
  framework::MustRegisterInstallable(registry, std::make_shared<SetupInstallable>());
}

}  // namespace zv::cursor
