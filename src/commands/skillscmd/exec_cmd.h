// `zv skills exec`: runs one declared entrypoint of an installed skill tree,
// pinned by its tree digest, through the exec broker (kits/skillexec). The
// command turns the command line into a run request, binds the registry
// opener to the running command for the release-state check, and renders the
// result. Script output is untrusted data throughout: it arrives redacted and
// neutralized, and the script's own exit code becomes the command's, without
// an error box.
//
// The skills group hangs the command with NewExecCmdWith, passing its lock
// loader, its secrets store opener and its registry opener.
#pragma once

#include <memory>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "commands/skillscmd/vendra_run.h"
#include "kits/skillexec/skillexec.h"

namespace zv::skillscmd {

// deps.Open is replaced, for each run, by open bound to the running command
// when open is given.
std::unique_ptr<cmdtree::Command> NewExecCmdWith(skillexec::ExecDeps deps, VendraOpener open = nullptr);

}  // namespace zv::skillscmd
