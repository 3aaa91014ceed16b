// zv onboard: the first-run conductor. In one command it runs basic setup,
// signs the user in to the account and installs a kit into the current
// folder (or globally), skipping each step that is already done, so it is
// safe to re-run. On a console it asks with the setup wizard's forms; in
// scripted mode it never prompts and refuses with exit 2 where it would need
// a person.
//
// zv onboard conducts a first run: basic setup (setup::RunBasicTUI on a
// console, RunBasicSetup otherwise), the account sign-in (auth::LoginEmail,
// auth::LoginAPIKey) and a remote kit install through
// kitengine::EnsureRemoteKitCLI and InstallRemoteKit, in-process. The four
// read-only probes of install/onboardstate decide which steps still run
// (SetupComplete, SessionUsable, KitPresent) and which folders may take a
// project install (IsProject; the Windows system-folder rule is a pure
// function of a path, an OS name and an environment lookup). The options
// record is built once and passed by value; its one buffered stdin reader sits
// behind a shared pointer so several piped answers are read in order. Every
// refusal that needs no earlier step (the channel, the scope, a scripted run
// without a usable session or without a target) is decided before setup
// writes, so an exit-2 refusal leaves config.yaml as it was. The install
// recovers only on a console, at most once each: a sign-in the service refused
// (kitengine::IsSignInRequired) signs in again; an occupied destination
// (kitengine::IsOccupiedDestination, the framework::ErrDestinationOccupied sentinel
// every emitter's and the install's not-empty refusal wraps) asks before
// retrying with force. Neither keys on an error's words. Tests replace the
// install service, the sign-in and the two questions through
// onboardcmd::hooks().
#pragma once

#include <memory>
#include <string>

#include "cli/cmdtree/command.h"

namespace zv::onboardcmd {

std::unique_ptr<cmdtree::Command> NewCmd(const std::string& version);

}  // namespace zv::onboardcmd
