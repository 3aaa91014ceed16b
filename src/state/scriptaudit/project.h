// The project's script-audit snapshot: the advisory audit of a project's
// kit, hook and skill scripts, kept as .zolvane/script-audit.json so that
// views can show it without scanning again.
#pragma once

#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::scriptaudit {

// The folders of a project whose scripts are audited, those that exist:
// kits/, .claude/hooks/, .claude/skills/ and .claude/plugins/.
std::vector<std::string> ProjectScriptRoots(const std::string& project_dir);

// Scans the project's script roots and replaces <dir>/.zolvane/script-audit.json
// with the report, through a temporary .zolvane/.script-audit.<n>.tmp
// renamed over it. The state folder must be a real folder (it is created
// when missing); a link there is refused and nothing is written.
Error AuditProjectAndWriteSnapshot(const ctx::Context& ctx, const std::string& project_dir);

}  // namespace zv::scriptaudit
