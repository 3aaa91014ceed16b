// `zv run <kit>/<skill> [args...]`: one skill of a local kit handed to a
// coding agent. The skill's SKILL.md, fenced as untrusted text, is the
// prompt and the remaining arguments follow it; the skill's runtime
// environment is activated for the agent, the run is recorded in the
// activity feed, and the agent's output is streamed (stream.h). Which skill
// a reference means is kits/runresolve's.
#pragma once

#include <memory>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"

namespace zv::runcmd {

// 4 when the error is any agent adapter's "backend missing", else 1.
// Formerly mapRunErrorExitCode.
int MapRunErrorExitCode(const Error& err);

std::unique_ptr<cmdtree::Command> NewCommand();

}  // namespace zv::runcmd
