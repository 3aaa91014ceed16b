// The launch of the desktop window, for `zv gui` and the bare `zv config`.
//
// The window and its bridge live in a layer above the commands, so the
// launch goes through a slot that the executable fills at start: zv hands
// over to the zv-gui beside it (or on PATH), zv-gui shows the window itself.
// Before launching, a desktop update that an earlier run staged is
// completed, and the process restarts into the new executable once
// (ZOLVANE_GUI_UPDATE_REEXEC marks the restarted process).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "cli/flags/universal.h"

namespace zv::io {
class Writer;
}

namespace zv::guilaunch {

// Shows the window until it closes; version's first element is the program's.
using LaunchFunc =
    std::function<Error(const ctx::Context& ctx, const std::vector<std::string>& version)>;
// Unset until the executable fills it; an unset slot launches nothing.
LaunchFunc& LaunchSlot();

// Replaces the process with path (arguments and environment as given).
using ReexecFunc = std::function<Error(const std::string& path, const std::vector<std::string>& args,
                                       const std::vector<std::string>& env)>;
ReexecFunc& ReexecSlot();

// Completes a staged desktop update and restarts into it once.
void CompletePendingUpdate(const ctx::Context& ctx, io::Writer& err_out,
                           const flags::UniversalFlags& flags, const std::string& home);

// Runs the launch slot, or fails "GUI not linked and no desktop app found".
Error Launch(const ctx::Context& ctx, const std::vector<std::string>& version);

}  // namespace zv::guilaunch
