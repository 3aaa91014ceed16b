// The command-line face of the registry transitions: `skills install` and
// `skills remove` also take Vendra packages (--source vendra, or an
// @publisher/slug argument to remove), and `skills sync --locked` installs
// what the lock pins. Each registry path checks its flags, runs the
// validated entry of the driver, prints the registry's warnings and renders
// the plan report; the local paths stay the generic asset commands. The
// wrappers and the sync builder are declared with the group's children.
#pragma once

#include <string>
#include <vector>

#include "cli/cmdtree/command.h"
#include "kits/skilltransition/skilltransition.h"

namespace zv::skillscmd {

// --scope, --runtime (repeatable, commas also separate) and --dry-run bound
// to options; installing picks the wording of --runtime.
void AddVendraMutateFlags(cmdtree::Command& cmd, skilltransition::VendraMutateOptions* options,
                          bool installing);
// exit 2 for the first named flag given on the command line.
Error RefuseVendraFlags(cmdtree::Command& cmd, const std::vector<std::string>& names);

}  // namespace zv::skillscmd
