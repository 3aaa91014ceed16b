// What a Claude Code install will write, declared from the plan alone: the
// request's route (its destination, project and home) and the kit's parts
// (its exports, the prepared hook plan and status line). Nothing is written
// and no writer runs; the paths come from the same rules the writers use
// (plugintree.h, runtimemarker.h, statusline.h). The install transaction,
// the link checks and the skill store read it before anything is written,
// and the native writer refuses a write under the runtime root that it does
// not name.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/claude_code/plugintree.h"
#include "adapters/claude_code/statusline.h"
#include "adapters/framework/emit.h"
#include "adapters/framework/skills.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::claude_code {

// One skill file: the skill folder name below "skills" and the file in it.
struct DeclaredSkillFile {
  std::string Alias;
  framework::SkillProjectionFile File;
};

struct NativeDeclaration {
  // Where the paths are rooted: the Claude home, the project's .claude or a
  // build's zv-<kit> folder; "" for a plugin delivery, which declares none.
  std::string RuntimeRoot;
  // The files the kit will own there, relative to RuntimeRoot, sorted.
  std::vector<std::string> NativeRels;
  // The skill files among them, with the digest and size of their bytes.
  std::vector<DeclaredSkillFile> SkillFiles;
  // The files there the user edits too that the install merges into
  // (settings.json, when the kit's hooks or status line are registered
  // there or its previous hooks taken out), relative to RuntimeRoot. Not
  // the kit's: no link check or ownership covers them.
  std::vector<std::string> SharedRels;
  // The same for a plugin delivery, whose status line is registered in the
  // project's or the user's settings.json, and a project plugin, which its
  // activation enables in the project's: absolute paths, outside any
  // runtime root of the install's own.
  std::vector<std::string> SharedPaths;
  // Every absolute path the native writer may write below RuntimeRoot
  // outside the kit's lifecycle folder: the kit's files and settings.json.
  std::set<std::string> Writable;

  bool Declares(const std::string& clean_path) const { return Writable.count(clean_path) > 0; }
};

// The declaration for a request Prepare settled (HookPlan set). A native
// install's files are declared as they will be written into a root that
// holds none of them yet; a build declares its tree by the same rules.
// reads, when given, keeps the skill files read here for the writer.
Result<NativeDeclaration> DeclareNativeOutput(const ctx::Context& ctx,
                                              const framework::EmitRequest& req,
                                              const std::optional<PreparedStatusline>& statusline,
                                              ScrubbedReads* reads);

// The files a build of the request (a Build destination) writes into its
// plugin tree zv-<kit>, by "/" path below it, each with the SHA-256 of the
// bytes the writer writes: the hook runtime, the kit's folders and
// sidecars, the status line script, and plugin.json, whose version carries
// the digest of all the rest. Read from the kit and the prepared hook plan
// alone; nothing is written.
Result<std::map<std::string, std::string>> DeclarePluginTree(
    const ctx::Context& ctx, const framework::EmitRequest& req,
    const std::optional<PreparedStatusline>& statusline);

}  // namespace zv::claude_code
