// Where one Codex emission goes: into the user's Codex home (global), into
// a project's .codex folder (project), or into a build output (build), and
// which folders that means.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/emit.h"
#include "base/errors/result.h"
#include "platform/fsutil/links.h"

namespace zv::codex {

enum class EmitScope { Global, Project, Build };

struct EmitRoots {
  EmitScope Scope = EmitScope::Build;
  std::string OutputDir;  // the kit's own folder for this destination
  std::string CodexRoot;  // the folder Codex reads
  std::string BaseDir;    // the project or build folder; empty when global
};

// Neither Global nor SkipActivation, the destination is not "build", and
// both ProjectDir and LifecycleDir are set.
bool IsCodexProjectRuntimeRequest(const framework::EmitRequest& req);

// Global when Global is set without SkipActivation; project for a project
// runtime request; build otherwise (OutDir/<kit>, its .codex, OutDir).
Result<EmitRoots> ResolveCodexEmitRoots(const framework::EmitRequest& req);

// CODEX_HOME made absolute, else <user home>/.codex.
Result<std::string> ResolveCodexHome();

// <project>/.codex, cleaned.
std::string ProjectCodexRoot(const std::string& project_dir);

// The refusal of a project whose .codex is the user's Codex home: an install
// there would treat the user's own Codex configuration as a project's.
inline constexpr std::string_view kProjectRuntimeIsUserHome =
    "project Codex runtime is the user Codex home";

// Refuses a blank project, one that cannot be made absolute, and one whose
// .codex is the user's Codex home (same file system object).
Status CheckProjectRuntimeRoot(const std::string& project_dir);
// The same, as one of the comparisons of a caller's check: what resolving
// the folders on the way found is taken from, and left in, same.
Status CheckProjectRuntimeRoot(const std::string& project_dir, fsutil::SamePathCheck& same);

// What a project install may change: [<project>/.codex, the project's native
// skills root]; and the folders those hang from: the project, plus the
// skills root when it lies outside the project.
Result<std::vector<std::string>> CodexProjectMutationPaths(const std::string& project_dir);
Result<std::vector<std::string>> CodexProjectMutationAnchors(const std::string& project_dir);

// LifecycleDir cleaned when set, else OutDir/<kit>.
std::string CodexHookLifecycleDir(const framework::EmitRequest& req);

// The kit's name, "" without a kit.
std::string KitName(const framework::EmitRequest& req);

}  // namespace zv::codex
