// OpenCode's native entries (skills, agents, commands) and the sidecar
// copies of exports OpenCode has no place for.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/emit.h"
#include "adapters/framework/skills.h"
#include "adapters/writefamily/exports.h"
#include "adapters/writefamily/ownership.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::opencode {

// The files of the skills entries, SKILL.md front matter projected, their
// Markdown naming helper files as OpenCode's model finds them below
// native_root, skills the request disabled left out.
Result<std::vector<framework::PlannedSkillFile>> PlanNativeSkills(
    const ctx::Context& ctx, const std::vector<writefamily::ExportEntry>& entries,
    const framework::EmitRequest& req, const std::string& native_root);

// Writes the entries of "skills", "agents" or "commands" below the native
// root through the policy. majorVersion shapes agent and command front
// matter (OpenCode 1.x spells some keys differently).
Error EmitNativeEntries(const ctx::Context& ctx, const std::string& base,
                        const std::string& nativeRoot, const std::string& surface,
                        const std::vector<writefamily::ExportEntry>& entries,
                        const framework::EmitRequest& req, writefamily::WritePolicy& wp,
                        int majorVersion);

// "skills/<skill>/<path>", cleaned, "/" separators.
std::string NativeSkillRel(std::string_view skill, std::string_view path);

// name + ".md" unless its extension is ".md" in any case.
std::string EnsureMarkdownName(std::string_view name);

Result<std::string> ProjectOpenCodeSkillFrontmatter(std::string_view entryName,
                                                    std::string_view content);
std::string EnsureOpenCodeFrontmatterName(std::string_view content, std::string_view name);
std::string ProjectOpenCodeAgent(std::string_view content, int majorVersion);
// The "model" of an agent's front matter, "" when none or "inherit".
std::string AgentModel(std::string_view content);
std::string ProjectOpenCodeCommand(std::string_view content, int majorVersion);

// The front-matter filter: keeps keyed lines whose key is allowed (renamed
// by renames), drops the others with their continuation lines, adds the
// required key when missing and the extra lines.
using ExtraLinesFn = std::function<std::vector<std::string>(const std::vector<std::string>&)>;
std::string ProjectFrontmatter(std::string_view content, const std::set<std::string>& allowed,
                               const std::map<std::string, std::string>& renames,
                               std::string_view requiredKey, std::string_view requiredValue,
                               const ExtraLinesFn& extra);

// The tool names of an agent's "tools" key, and whether there is one.
std::pair<std::vector<std::string>, bool> FrontmatterToolList(const std::vector<std::string>& lines);
// The "permission:" map lines that deny every tool, MCP tools included,
// and allow what the tools list grants.
std::vector<std::string> AgentPermissionLines(const std::vector<std::string>& lines);

// Sidecar copies of one surface below "sidecars/<surface>/".
Error EmitSidecar(const ctx::Context& ctx, writefamily::WritePolicy& wp, const std::string& surface,
                  const std::vector<writefamily::ExportEntry>& entries,
                  const framework::EmitRequest& req);

}  // namespace zv::opencode
