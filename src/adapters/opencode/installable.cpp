#include "adapters/opencode/installable.h"

#include <cstdlib>

#include "adapters/framework/abspath.h"
#include "adapters/framework/fsx.h"
#include "adapters/framework/homes.h"
#include "adapters/opencode/agentsmd.h"
#include "adapters/writefamily/exports.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitsource/kitsource.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::opencode {
namespace {

}  // namespace

Result<std::string> ResolveGlobalRoot() {
  std::string root = env::Trimmed("ZOLVANE_OPENCODE_HOME");
  if (root.empty()) {
    const std::string xdg = env::Trimmed("XDG_CONFIG_HOME");
    if (!xdg.empty() && pathx::IsAbs(xdg)) {
      root = pathx::Join({xdg, "opencode"});
    } else {
      auto home = framework::UserHome();
      if (!home.ok()) return Errorf("opencode: resolve user home: {}", home.error());
      root = pathx::Join({*home, ".config", "opencode"});
    }
  }
  auto abs = framework::AbsPath(root);
  if (!abs.ok()) return Errorf("opencode: resolve OpenCode config root: {}", abs.error());
  return pathx::Clean(*abs);
}

Result<std::string> GlobalSkillsRoot() {
  auto root = ResolveGlobalRoot();
  if (!root.ok()) return root.error();
  return pathx::Join({*root, "skills"});
}

std::string ProjectSkillsRoot(const std::string& project) {
  return pathx::Join({pathx::Clean(project), ".opencode", "skills"});
}

std::vector<kitinstall::ContentPath> Installable::KitContentTargets() const {
  auto root = ResolveGlobalRoot();
  const std::string r = root.ok() ? *root : std::string("~/.config/opencode");
  return {
      {"opencode", "skill", r + "/skills"},
      {"opencode", "agents_md", r + "/AGENTS.md"},
  };
}

namespace {

std::string RootOrTilde() {
  auto root = ResolveGlobalRoot();
  return root.ok() ? *root : std::string("~/.config/opencode");
}

}  // namespace

std::vector<framework::TargetPath> Installable::InstallTargets() const {
  const std::string r = RootOrTilde();
  return {{"opencode", "skills_dir", r + "/skills"},
          {"opencode", "agents_dir", r + "/agents"},
          {"opencode", "commands_dir", r + "/commands"},
          {"opencode", "agents_md", r + "/AGENTS.md"}};
}

std::vector<framework::Write> Installable::MapKitContent(
    const framework::KitContent& content,
    const std::vector<framework::ContentPath>& targets) const {
  std::string skills, agents;
  for (const framework::ContentPath& t : targets) {
    if (t.Adapter != "opencode") continue;
    if (t.Kind == "skill") skills = t.Path;
    if (t.Kind == "agents_md") agents = t.Path;
  }
  std::vector<framework::Write> out;
  if (!skills.empty()) {
    for (const framework::KitSkill& sk : content.Skills) {
      if (!writefamily::SafeLeafName(sk.Name)) continue;
      out.push_back({pathx::Join({skills, sk.Name, "SKILL.md"}), sk.Content, 0600, false});
    }
  }
  if (!agents.empty() && !strutil::TrimSpace(content.AgentsMDContent).empty())
    out.push_back({agents, BuildOpenCodeAgentsMDSection(content.KitName, content.AgentsMDContent),
                   0600, true});
  return out;
}

framework::Capabilities Installable::Capabilities() const {
  framework::Capabilities c;
  c.Streaming = true;
  c.Tools = true;
  c.Vision = true;
  c.MaxTokens = 0;
  auto root = ResolveGlobalRoot();
  if (root.ok() && !root->empty()) c.MCPConfigPath = pathx::Join({*root, "opencode.json"});
  c.ToolCapabilities = framework::NewToolCapabilities({
      {"ask_user", true, "question", "", ""},
      {"read_file", true, "read", "", ""},
      {"edit_file", true, "edit", "", ""},
      {"search_files", true, "grep/glob", "", ""},
      {"run_shell", true, "shell", "", ""},
      {"web_search", true, "websearch/webfetch", "", ""},
      {"view_image", true, "read", "", ""},
      {"generate_image", false, "", "use_external_image_generation_tool",
       "generate_image exists only when an image model is connected"},
      {"delegate_agent", true, "subagent", "", ""},
      {"manage_plan", false, "", "use_chat_or_skill_plan_flow",
       "todo tool requires experimental.todo: true in OpenCode config"},
      {"read_mcp_resource", false, "", "use_external_mcp",
       "MCP tools are exposed; resources have no built-in reader"},
  });
  return c;
}

Result<std::string> GlobalPluginsDir() {
  auto root = ResolveGlobalRoot();
  if (!root.ok()) return root.error();
  const std::string dir = pathx::Join({*root, "plugins"});
  auto look = fsutil::Lstat(dir);
  if (!look.ok()) {
    if (fsutil::IsNotExist(look.error())) return dir;
    return Errorf("opencode: inspect global plugins: {}", look.error());
  }
  if (!look->IsDir()) return std::string();
  return dir;
}

}  // namespace zv::opencode
