// Where one Codex emission goes: into the user's Codex home (global), into
// a project's .codex folder (project), or into a build output (build), and
// which folders that means.
#pragma once

#include <string>

#include "adapters/adapter/emit.h"
#include "base/errors/result.h"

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
bool IsCodexProjectRuntimeRequest(const adapter::EmitRequest& req);

// Global when Global is set without SkipActivation; project for a project
// runtime request; build otherwise (OutDir/<kit>, its .codex, OutDir).
Result<EmitRoots> ResolveCodexEmitRoots(const adapter::EmitRequest& req);

// CODEX_HOME made absolute, else <user home>/.codex.
Result<std::string> ResolveCodexHome();

// LifecycleDir cleaned when set, else OutDir/<kit>.
std::string CodexHookLifecycleDir(const adapter::EmitRequest& req);

// The kit's name, "" without a kit.
std::string KitName(const adapter::EmitRequest& req);

}  // namespace zv::codex
