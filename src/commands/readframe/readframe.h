// The frame the read commands (activity, analytics, sessions, usage, data)
// stand in: how a command of theirs is set up (the parser prints no usage
// and no error, because the command renders its own failure, and the
// universal flags are on), how a view model is rendered for the flags and
// the terminal, the exit code of a failed read, and the agent contract of
// the commands that stream a log as it grows.
//
// Each of those packages had its own copy; they live here so that a new
// read command starts from the same frame and a change to it (a flag, a
// renderer choice) reaches all of them at once.
#pragma once

#include <string>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "cli/help/helpspec.h"
#include "cli/render/renderer.h"

namespace zv::readframe {

// No usage and no error from the parser, and the universal flags.
void Silence(cmdtree::Command& cmd);
// Renders vm with the renderer the command's universal flags and the
// terminal pick.
Error Render(cmdtree::Command& c, const render::ViewModel& vm);
// A home the command reads under (env::ProductHome, env::TranscriptHome and
// the like), which is empty only when $HOME is unknown: then "$HOME is not
// defined", for the command to wrap with what it was resolving.
Result<std::string> Home(std::string home);
// A failure of the command's work: exit code 1.
Error Fail(Error err);
// A tail command's contract: read-only, no network, long-running, words in,
// one NDJSON envelope of `kind` per line out.
help::AgentContract TailContract(const char* kind);

}  // namespace zv::readframe
