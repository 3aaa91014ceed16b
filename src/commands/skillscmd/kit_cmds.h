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

std::unique_ptr<cmdtree::Command> NewKitStatusCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> NewKitInspectCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> NewKitInitCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> NewKitApplyCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> NewKitRollbackCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> NewKitRemoveCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> NewKitNewSkillCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> NewKitPublishCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> NewKitUnpublishCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> NewKitRestoreCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> NewKitRevisionsCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> NewKitRebaseCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> NewKitSyncCmd(VendraOpener opener);
std::unique_ptr<cmdtree::Command> NewKitResolveCmd(VendraOpener opener);

// Nothing may stand at a new personal kit's name, whatever it is (exit 6).
// init asks before it starts and again under the lock, just before its
// commit.
Error RefuseTakenKitName(const std::string& root, const std::string& name);

// The exit-code table of the changing commands of the group.
std::vector<help::ExitCode> KitChangingExitCodes();
inline constexpr const char* kKitsDirHelp =
    "Foundation kits directory (default: $ZOLVANE_KITS_DIR, else ./kits, else the cached "
    "installed build of the extended kit)";

}  // namespace zv::skillscmd
