// `secrets members`: list, role and remove. The membership logic is the
// engine's; this layer checks what it can before anything is signed, asks
// before this device's own account loses the owner role, and renders.
#include "commands/secretscmd/members_cmd.h"

#include <fmt/format.h>

#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/secretscmd/devices_frame.h"
#include "commands/secretscmd/frame.h"
#include "commands/secretscmd/members_remove.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/secrets/remediation.h"
#include "secrets/secretsync/membership.h"
#include "secrets/syncstate/store.h"

namespace zv::secretscmd {

namespace {

// These names label the errors of each command; the role name is also handed to the agent check,
// the lock option and the confirmation.
constexpr const char* kListName = "secrets members list";
constexpr const char* kRoleName = "secrets members role";

// --- list ---

Error RunListCmd(Command& cmd) {
  // RunListing drives the whole command and calls back with an engine. The callback only turns the
  // membership into a view model, and its error is passed up unclassified.
  return RunListing(cmd, kListName,
                    [](const ctx::Context& ctx, secretsync::Engine& e)
                        -> Result<std::unique_ptr<render::ViewModel>> {
                      ZV_ASSIGN_OR_RETURN(auto view, secretsync::Members(ctx, e));
                      return std::unique_ptr<render::ViewModel>(
                          std::make_unique<MembersListVM>(std::move(view)));
                    });
}

// --- role ---

// The head of the verified membership chain, for a role change that
// posted nothing.
Result<int64_t> MembershipHead(const ctx::Context& ctx, secretsync::Engine& e) {
  // Sequence numbers start at 0, so the head is the event count minus one: three events give 2. An
  // empty chain gives -1, the same as the starting value.
  int64_t head = -1;
  // The callback reports only an Error, so the number travels out through the captured head
  // variable, which is used only if the view succeeded.
  Error err = e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(secretsync::MembershipView v, secretsync::StoredMembership(ctx, tx));
    head = static_cast<int64_t>(v.events.size()) - 1;
    return {};
  });
  if (err) return err;
  return head;
}

// Demoting this device's own owner account takes away its power to change
// membership, and only another owner can give it back: ask first.
Error ConfirmOwnDemotion(Command& cmd, const flags::UniversalFlags& uf, secretsync::Engine& e,
                         const std::string& account, const std::string& role) {
  // Granting the owner role takes nothing away, so this returns before the membership is read at
  // all.
  if (role == "owner") return {};
  auto view = secretsync::Members(cmd.Context(), e);
  if (!view.ok()) return ClassifySyncError(kRoleName, view.error());
  // Only a shared vault can have another owner, so the question would make no sense elsewhere.
  // Returning success here does not approve the change; SetMemberRole still decides on it.
  if (view->VaultKind != "shared") return {};
  for (const secretsync::MemberInfo& m : view->Members) {
    // All three conditions must hold: the named account, belonging to this device, and currently
    // an owner. Demoting someone else, or changing one's own role from editor to reader, goes
    // ahead without a question.
    if (m.Account != account || !m.ThisAccount || m.Role != "owner") continue;
    return ConfirmOnTerminal(
        cmd, kRoleName, uf,
        fmt::format("Demote your own account {} to {}? This device will no longer be able to "
                    "change membership; only another owner can undo it.",
                    secrets::EscapeDisplayText(account), role));
  }
  return {};
}

// The steps run from cheapest refusal to signed change. An agent is turned away before the
// environment is resolved or the engine opened, and the confirmation needs the open engine but
// must come before SetMemberRole, which does the signing.
Result<MembersRoleVM> RunMembersRole(Command& cmd, const flags::UniversalFlags& uf,
                                     const std::string& account, const std::string& role) {
  ZV_TRY_STATUS(RefuseAgent(cmd, kRoleName));
  ZV_ASSIGN_OR_RETURN(auto wait, SharingWaitLock(cmd, kRoleName));
  ZV_ASSIGN_OR_RETURN(SyncEnv env, ResolveSyncEnv(cmd));
  ZV_ASSIGN_OR_RETURN(OpenedSync opened, Ops().openEngine(cmd.Context(), SyncRequest(cmd, kRoleName), env));
  secretsync::Engine& e = *opened.engine;
  // A declined or impossible confirmation returns here, so no role change has been made when the
  // command fails this way.
  ZV_TRY_STATUS(ConfirmOwnDemotion(cmd, uf, e, account, role));
  secretsync::SetRoleOptions o;
  o.Account = account;
  o.Role = role;
  o.LockWait = wait;
  auto res = secretsync::SetMemberRole(cmd.Context(), e, o);
  if (!res.ok()) return ClassifySyncError(kRoleName, res.error());
  // A negative sequence means that no event was posted, as when the account already holds the
  // role. The current head is filled in so the output still names a real position: with three
  // stored events, -1 becomes 2.
  if (res->MembershipSeq < 0) {
    auto head = MembershipHead(cmd.Context(), e);
    if (!head.ok()) return ClassifySyncError(kRoleName, head.error());
    res->MembershipSeq = *head;
  }
  return MembersRoleVM(std::move(res).value());
}

// Reading args[0] and args[1] without a check relies on the ExactArgs(2) rule set in
// NewMembersRoleCmd. Loosening that rule means adding a length check here.
Error RunRoleCmd(Command& cmd, const std::vector<std::string>& args) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto vm = RunMembersRole(cmd, uf, args[0], args[1]);
  if (!vm.ok()) return EmitSyncError(*r, uf, kRoleName, vm.error());
  return r->Render(*vm);
}

// --- the commands ---

void RegisterSharingFlags(Command& c) {
  flags::RegisterUniversal(c);
  RegisterBackendFlag(c);
}

std::unique_ptr<Command> NewMembersListCmd() {
  auto cmd = NewLeaf("list", "List the member accounts of this vault");
  // The wrapper makes a stray argument count as a usage error, the same treatment the role command
  // gives a wrong number of arguments.
  cmd->Args = cmdtree::UsageError(cmdtree::NoArgs());
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunListCmd(c); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "List the vault's member accounts, their roles and the short IDs of their current "
        "devices, from the membership this device last verified. A personal vault lists its one "
        "owner account. --refresh runs one sync cycle first.";
    spec.Examples = {"zv secrets members list", "zv secrets members list --refresh --json"};
    PrepareListingCmd(c, std::move(spec), "members", "secrets.members.list");
  });
  return cmd;
}

std::unique_ptr<Command> NewMembersRoleCmd() {
  auto cmd = NewLeaf("role <account> <owner|editor|reader>", "Change a member account's role");
  // Only the number of arguments is checked at this point. The role word is passed on as typed,
  // and its validity is left to SetMemberRole.
  cmd->Args = cmdtree::UsageError(cmdtree::ExactArgs(2));
  cmd->Run = RunRoleCmd;
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Sign a role change for a member account of a shared vault; every device of the account "
        "takes the new role. An owner can change membership, an editor can write secrets, and a "
        "reader can only read them. The last owner account with a human device cannot be "
        "demoted. Asking for the role an account already holds changes nothing. Demoting this "
        "device's own account asks for a terminal confirmation (or --yes): this device can no "
        "longer change membership afterwards, so only another owner can undo it. Refused when an "
        "AI agent runs it.";
    spec.Examples = {"zv secrets members role acct_123 reader",
                     "zv secrets members role acct_123 owner --json"};
    spec.Effects =
        "Appends a signed role change to the vault's membership chain and records a signed "
        "checkpoint. An owner device undoes it by setting the previous role.";
    // This table is documentation and does not set the codes; they come from the errors returned
    // in RunMembersRole. A new failure kind there needs its entry here as well.
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "role set, or the account already held it"},
        {1, "the server refused the change"},
        {2, "invalid invocation, not a shared vault, not an owner device, the last owner, no "
            "confirmation, or the store moved"},
        {3, "that account is not a member of the vault"},
        {5, "local storage failure"},
        {6, "refused: an AI agent is running this command"},
        {10, "sync is not enabled on this device"},
        {11, "the vault server is unavailable or busy; retry"},
        {13, "integrity alarm; sync halted"},
        {14, "not logged in, or this device was removed"}};
    spec.Agent = SharingContract("reversible", "yes", "always", "args", "secrets.members.role");
    RegisterSharingFlags(c);
    // The lock flag is registered separately from the common sharing flags. RunMembersRole reads
    // it through SharingWaitLock, so the two have to stay together.
    RegisterSharingWaitLock(c);
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace

// Accounts are written as stored, without the display escaping that Lines applies, so a script can
// compare them exactly. A member without devices gets an empty array, not a missing key.
json::Value MembersListVM::Data() const {
  json::Array members;
  for (const secretsync::MemberInfo& m : view.Members) {
    json::Array devices;
    for (const std::string& d : m.Devices) devices.push_back(d);
    json::Object o;
    o.Set("account", m.Account);
    o.Set("role", m.Role);
    o.Set("devices", std::move(devices));
    o.Set("this_account", m.ThisAccount);
    members.push_back(std::move(o));
  }
  json::Object o;
  o.Set("vault_kind", view.VaultKind);
  o.Set("owner_account", view.OwnerAccount);
  o.Set("key_epoch", view.KeyEpoch);
  o.Set("rekey_required", view.RekeyRequired);
  o.Set("members", std::move(members));
  return o;
}

// A member line looks like "acct_123  owner, 2 device(s): ab12 cd34  (this account)". The colon
// and the ids are dropped when there are no devices, and the last part appears only for this
// device's own account.
std::vector<std::string> MembersListVM::Lines() const {
  std::vector<std::string> out;
  out.push_back(fmt::format("{} vault, key epoch {}", view.VaultKind, view.KeyEpoch));
  // The notice comes before the member list. The command it names depends on the vault kind:
  // "members" for a shared vault, "devices" for any other.
  if (view.RekeyRequired)
    out.push_back(fmt::format(
        "a removal is waiting for its key rotation; finish it with `zv secrets {} remove "
        "--resume`",
        view.VaultKind == "shared" ? "members" : "devices"));
  for (const secretsync::MemberInfo& m : view.Members) {
    std::string line = fmt::format("{}  {}, {} device(s)", secrets::EscapeDisplayText(m.Account),
                                   m.Role, m.Devices.size());
    if (!m.Devices.empty()) line += ": " + fmt::format("{}", fmt::join(m.Devices, " "));
    if (m.ThisAccount) line += "  (this account)";
    out.push_back(std::move(line));
  }
  return out;
}

// By the time this runs, membership_seq holds the chain head if nothing was posted, so a reader
// must look at changed, not at the sequence, to learn whether a new event was made.
json::Value MembersRoleVM::Data() const {
  json::Object o;
  o.Set("account", result.Account);
  o.Set("role", result.Role);
  o.Set("previous_role", result.PreviousRole);
  o.Set("changed", result.Changed);
  o.Set("membership_seq", result.MembershipSeq);
  return o;
}

std::vector<std::string> MembersRoleVM::Lines() const {
  std::string account = secrets::EscapeDisplayText(result.Account);
  // The previous role is mentioned only for a real change; otherwise it would just repeat the
  // current one. Both forms use the escaped account name.
  if (result.Changed)
    return {fmt::format("{} is now {} (was {})", account, result.Role, result.PreviousRole)};
  return {fmt::format("{} is already {}; nothing changed", account, result.Role)};
}

// The parent has no Run of its own and only groups the three subcommands.
std::unique_ptr<Command> NewMembersCmd() {
  auto cmd = std::make_unique<Command>(
      "members", "Manage the member accounts of a shared synced vault (preview)");
  // Keeps the preview command out of the help listing while it can still be run by name.
  cmd->Hidden = true;
  cmd->SilenceErrors = cmd->SilenceUsage = true;
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "A shared vault holds several member accounts, each with a role: owner (may change "
        "membership), editor (may write secrets) or reader (may only read them). Every "
        "membership change is signed by a human owner device of the vault; the vault server "
        "never adds, removes or re-roles a member. Removing a member rotates the vault key so "
        "its devices cannot read later changes. Personal vaults have one owner account and "
        "refuse these changes. Adding a member account is not available yet: it waits on an "
        "owner-signed invitation protocol.";
    spec.Examples = {"zv secrets members list", "zv secrets members role acct_123 reader",
                     "zv secrets members remove acct_123"};
    flags::RegisterUniversal(c);
    // The subcommands are attached inside the prepare callback, so they do not exist on the parent
    // until that callback has run.
    c.AddCommand(NewMembersListCmd());
    c.AddCommand(NewMembersRoleCmd());
    c.AddCommand(NewMembersRemoveCmd());
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
