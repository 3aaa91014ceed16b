/*
 * Assembles the parent command of the personal kit commands and the exit-code table that changing
 * commands show in their help. The parent gets help text, the universal flags and its children,
 * but no Run of its own, so the work happens in the child the user names. Each child is built here
 * with the same Vendra opener, which it uses when it runs.
 */
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/skillscmd/children.h"
#include "commands/skillscmd/kit_cmds.h"

namespace zv::skillscmd {

// Returns a fresh list on each call, so a command can place it straight into its own help spec. It
// is help text shared between commands: a changed row changes the help of every command that uses
// the table, while the codes they really return are set where their errors are made.
std::vector<help::ExitCode> KitChangingExitCodes() {
  return {{0, "success, or nothing to change"},
          {1, "command failure, such as a path too long or a recovery that is required"},
          {2, "the skill store disabled, invalid flags or arguments, or a malformed manifest or "
              "proposal"},
          {4, "another Zolvane operation holds the kit lifecycle lock"},
          {5, "personal kit, foundation, version, skill or previous revision not found (removing "
              "a kit that is not applied changes nothing and exits 0)"},
          {6, "review required, stale plan token, rebase conflict, alias collision (including a "
              "legacy kit alias), runtimes holding different builds of the extended kit "
              "(skill.runtimes_out_of_sync), or an unowned or modified path"},
          {7, "revoked foundation, a link in a target path, or a digest mismatch"}};
}

std::unique_ptr<cmdtree::Command> NewPersonalKitCmd(VendraOpener opener) {
  auto cmd = std::make_unique<cmdtree::Command>(
      "kit", "Preview, apply, rebase and roll back personal kits built on kit skills");
  flags::RegisterUniversal(*cmd);
  help::HelpSpec spec;
  spec.Details =
      "A personal kit local/<name> extends exact kit versions with overlays and forks. status, "
      "inspect and `rebase --dry-run` resolve and preview without writing anything. apply, "
      "rebase, rollback and remove project the composition into the native skills roots in one "
      "journaled transaction owned by personal:<name>. init writes a new manifest, and resolve "
      "records the user's resolution of a rebase finding, which the next rebase consumes. A plan "
      "that needs review is applied only with the plan token the user approved.\n\n"
      "publish uploads the kit's delta to Vendra as a private revision, only when asked; "
      "revisions lists its Vendra revisions; `sync --locked` projects one exact Vendra revision; "
      "unpublish soft-deletes the Vendra kit (after a confirmation, or --yes); restore brings it "
      "back within 30 days.\n\n"
      "status, inspect and the dry runs of init, resolve and rebase work offline for every user, "
      "without the skill store or a Vendra account. apply, rollback, remove and sync (dry runs "
      "included), init and resolve need the skill store; publish, revisions and sync need Vendra; "
      "both turn on after `zv update --ssot`. init, resolve, publish and revisions only touch "
      "ZOLVANE_HOME and follow its global scope from any directory, while a projection follows "
      "--scope (or ZOLVANE_SKILL_STORE=1 and ZOLVANE_VENDRA=1). An upload needs a Vendra "
      "credential: the account link of `zv skills link`, or else an unscoped Vendra API key in "
      "the secrets store under VENDRA_TOKEN.\n\n"
      "ZOLVANE_SKILL_OVERLAYS set to anything but 1, or features.skill_overlays: false, hides "
      "the group.";
  spec.Examples = {"zv skills kit status", "zv skills kit rebase mine --to torvik@0.3.0 --dry-run",
                   "zv skills kit publish mine --handle me --private",
                   "zv skills kit sync mine --locked"};
  // An explicitly empty list, since the group itself does no work that could end in one of these
  // codes; the children describe their own.
  spec.ExitCodes = std::vector<help::ExitCode>{};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  // The opener is copied into each child. Moving it in one of these calls could leave the children
  // built after it with an empty opener. A new child of the group has to be added in this list to
  // be reachable.
  cmd->AddCommand(NewKitStatusCmd(opener));
  cmd->AddCommand(NewKitInspectCmd(opener));
  cmd->AddCommand(NewKitInitCmd(opener));
  cmd->AddCommand(NewKitNewSkillCmd(opener));
  cmd->AddCommand(NewKitRebaseCmd(opener));
  cmd->AddCommand(NewKitResolveCmd(opener));
  cmd->AddCommand(NewKitApplyCmd(opener));
  cmd->AddCommand(NewKitRollbackCmd(opener));
  cmd->AddCommand(NewKitRemoveCmd(opener));
  cmd->AddCommand(NewKitPublishCmd(opener));
  cmd->AddCommand(NewKitRevisionsCmd(opener));
  cmd->AddCommand(NewKitSyncCmd(opener));
  cmd->AddCommand(NewKitUnpublishCmd(opener));
  cmd->AddCommand(NewKitRestoreCmd(opener));
  return cmd;
}

}  // namespace zv::skillscmd
