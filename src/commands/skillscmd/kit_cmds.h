// The `skills kit` group and its children: the read-only status and
// inspect, init, and the changing apply, rollback and remove. Children
// other builds own are listed in their place and fail "not available in
// this build".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/cmdtree/command.h"
#include "cli/help/helpspec.h"
#include "commands/skillscmd/vendra_run.h"

namespace zv::skillscmd {

std::unique_ptr<cmdtree::Command> newKitStatusCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> newKitInspectCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> newKitInitCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> newKitApplyCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> newKitRollbackCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> newKitRemoveCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> newKitNewSkillCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> newKitPublishCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> newKitUnpublishCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> newKitRestoreCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> newKitRevisionsCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> newKitRebaseCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> newKitSyncCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> newKitResolveCmd(VendraOpener opener);

// Nothing may stand at a new personal kit's name, whatever it is (exit 6).
// init asks before it starts and again under the lock, just before its
// commit.
Error refuseTakenKitName(const std::string& root, const std::string& name);

// The exit-code table of the changing commands of the group.
std::vector<help::ExitCode> kitChangingExitCodes();
inline constexpr const char* kKitsDirHelp =
    "Foundation kits directory (default: $ZOLVANE_KITS_DIR, else ./kits, else the cached "
    "installed build of the extended kit)";

}  // namespace zv::skillscmd
