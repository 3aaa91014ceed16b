// The runtime probe command.
#include "commands/orchestratecmd/internal.h"

namespace zv::orchestratecmd {

void AddProbeCommand(cmdtree::Command&) {}

}  // namespace zv::orchestratecmd
