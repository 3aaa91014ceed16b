// The registry client as a command opens it: its prompts, trace and
// --source flag read from the command line (kits/skilltransition opens the
// client itself).
#pragma once

#include <memory>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "core/skillsource/provider.h"
#include "kits/skilltransition/skilltransition.h"

namespace zv::skillscmd {

// The default opener: prompts only when neither --json nor --no-interactive
// is on, tracing to the error stream unless --json or --quiet.
Result<std::shared_ptr<skillsource::Provider>> OpenVendra(cmdtree::Command& cmd);

// --source of resolve, inspect and read.
void RegisterVendraSourceFlag(cmdtree::Command& cmd);

}  // namespace zv::skillscmd
