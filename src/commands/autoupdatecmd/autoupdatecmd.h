// `zv auto-update-run --parent-pid <pid>`: the hidden command a command
// start spawns, detached, when the user's opt-in auto-update schedule says
// a background pass is due. It runs one pass for the home
// (state/autoupdate/runner.h), which records the outcome in the auto-update
// state and run log under the home, where the next command's summary line
// and `zv update --status` find it.
//
// The kit packages that know a project's runtime installs sit above this
// command in the command table, so their test reaches the pass through a
// slot the table fills.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cli/cmdtree/command.h"
#include "cli/cmdtree/tree.h"
#include "state/autoupdate/runner.h"

namespace zv::autoupdatecmd {

std::unique_ptr<cmdtree::Command> NewRunCmd(const cmdtree::Metadata& meta);

// Whether a project has kit installs in its runtimes (.claude, .codex,
// adapter roots), which a background refresh leaves to a foreground run.
// Unset: none known.
std::function<bool(const std::string& dir)>& RuntimeInstallsProbe();

// The pass's operations: DefaultDeps with the lifecycle gate's probe, the
// home's redactor and the slot above filled in.
autoupdate::Deps PassDeps();

}  // namespace zv::autoupdatecmd
