// `zv secrets`: named secret values in the active backend (the system
// credential store, an encrypted vault file, or a throwaway memory store),
// with their metadata in the secrets index.
//
// Every subcommand runs on one frame (frame.cpp) that keeps the exit code of
// the innermost error that has one. StoreConfig picks the backend (--backend,
// then ZOLVANE_SECRETS_BACKEND, then config.yaml). The families: the store
// commands; secrets sync (sync_*.h); recovery and export; the access
// commands (grant, revoke, resolve, request, approve, audit), which refuse
// an agent approving for itself; run, which releases values to a child only
// after every check and starts it from the verified descriptor; bundles and
// trust. CallerHook and ChildRunnerHook are the seams the tests replace.
//
// Design: docs/design/secrets.md
#pragma once

#include <memory>

#include "cli/cmdtree/command.h"

namespace zv::secretscmd {

// The group with every subcommand in its listed order; those not in this
// build answer "not available in this build" with exit status 1.
std::unique_ptr<cmdtree::Command> NewCmd();

}  // namespace zv::secretscmd
