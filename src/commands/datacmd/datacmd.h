// `zv data`: the operational store's derived data. `status` inspects the
// store without touching it, `retention` previews (and with --apply runs)
// one bounded prune of a data class, `ingest` runs one ingest sweep over the
// Claude Code and Codex transcripts.
#pragma once

#include <memory>

#include "cli/cmdtree/command.h"

namespace zv::datacmd {

std::unique_ptr<cmdtree::Command> NewCmd();

}  // namespace zv::datacmd
