// `zv watch`: answer new GitHub issues of a repository with an agent.
//
// `watch start <owner/repo>` polls once, or with --daemon every
// --poll-interval seconds in the foreground until interrupted or stopped;
// `watch status` reports every watched repository from its state and meta
// files; `watch stop` marks a watch inactive, which a running daemon reads
// before its next poll and then stops; `watch dry-run` runs the whole
// pipeline without posting or writing anything. The engine is state/watch;
// this package parses flags, keeps the meta file (daemon pid, labels, agent,
// log) and renders the views. Every failure exits 1.
#pragma once

#include <memory>

#include "cli/cmdtree/command.h"

namespace zv::watchcmd {

std::unique_ptr<cmdtree::Command> NewCmd();

}  // namespace zv::watchcmd
