// `zv gui`: opens the desktop window.
//
// The window and its bridge live in a layer above the commands, so the
// command reaches the launch through a slot that the executable fills at
// start: zv hands over to the zv-gui beside it (or on PATH), zv-gui shows
// the window itself. Before launching, a desktop update that an earlier run
// staged is completed, and the process restarts into the new executable
// once (ZOLVANE_GUI_UPDATE_REEXEC marks the restarted process).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"

namespace zv::io {
class Writer;
}

namespace zv::guicmd {

// Shows the window until it closes; version's first element is the program's.
using LaunchFunc =
    std::function<Error(const ctx::Context& ctx, const std::vector<std::string>& version)>;
// Unset until the executable fills it; an unset slot launches nothing.
LaunchFunc& LaunchSlot();

// Replaces the process with path (arguments and environment as given).
using ReexecFunc = std::function<Error(const std::string& path, const std::vector<std::string>& args,
                                       const std::vector<std::string>& env)>;
ReexecFunc& ReexecSlot();

std::unique_ptr<cmdtree::Command> NewCmd(std::vector<std::string> version);

// "os/arch" pairs the desktop window is not packaged for.
bool Unpackaged(const std::string& os, const std::string& arch);

// The `gui` command's home: ZOLVANE_HOME, else <user home>/.zolvane, else
// ".zolvane".
std::string ResolveZolvaneHome();

// Completes a staged desktop update and restarts into it once.
void CompletePendingUpdate(const ctx::Context& ctx, io::Writer& err_out,
                           const flags::UniversalFlags& flags, const std::string& home);

// Runs the launch slot, or fails "GUI not linked and no desktop app found".
Error Launch(const ctx::Context& ctx, const std::vector<std::string>& version);

}  // namespace zv::guicmd
