/*
 * Builds the parent command that groups the device subcommands; it sets no Run handler and leaves
 * the work to its children.
 */
#include "commands/secretscmd/devices_cmd.h"

#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/secretscmd/devices_add.h"
#include "commands/secretscmd/devices_approve.h"
#include "commands/secretscmd/devices_list.h"
#include "commands/secretscmd/devices_remove.h"
#include "commands/secretscmd/devices_rotate.h"

namespace zv::secretscmd {

std::unique_ptr<cmdtree::Command> NewDevicesCmd() {
  auto cmd = std::make_unique<cmdtree::Command>(
      "devices", "Manage the devices that sync this account's secrets (preview)");
  cmd->Hidden = true;
  cmd->SilenceErrors = cmd->SilenceUsage = true;
  // The subcommands are created and attached inside this callback, so the command has none from
  // here until the callback has run. A new device subcommand has to be added in this list to be
  // reachable under the parent.
  cmd->SetPrepare([](cmdtree::Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Every device that syncs holds its own keys. A new device joins with a one-time code "
        "approved on a device already in the vault; removing a device rotates the vault key so "
        "it cannot read later changes.";
    spec.Examples = {"zv secrets devices list", "zv secrets devices add --label laptop",
                     "zv secrets devices remove 1a2b3c4d --reason lost"};
    flags::RegisterUniversal(c);
    c.AddCommand(NewDevicesListCmd());
    c.AddCommand(NewDevicesAddCmd());
    c.AddCommand(NewDevicesApproveCmd());
    c.AddCommand(NewDevicesRemoveCmd());
    c.AddCommand(NewDevicesRotateCmd());
    // Runs last, when the flags and subcommands are already attached.
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
