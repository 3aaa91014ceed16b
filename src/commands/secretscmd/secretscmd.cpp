/*
 * Builds the `secrets` command group, and a plainly failing command for any listed subcommand that
 * has no builder. NewCmd makes the bare group at once and leaves its help, flags and children to a
 * prepare step. That step walks one ordered table: a row with a builder adds the command the
 * builder returns, and a row without one goes through NotBuilt to NotBuiltCommand. The rows' own
 * texts serve only the second path, so the help of a built command is changed where that command
 * is built.
 */
#include "commands/secretscmd/secretscmd.h"

#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/secretscmd/access.h"
#include "commands/secretscmd/approvals.h"
#include "commands/secretscmd/devices_cmd.h"
#include "commands/secretscmd/frame.h"
#include "commands/secretscmd/lease_common.h"
#include "commands/secretscmd/members_cmd.h"
#include "commands/secretscmd/remote_cmd.h"
#include "commands/secretscmd/run.h"
#include "commands/secretscmd/sync_cmd.h"

namespace zv::secretscmd {

namespace {

// A subcommand in its listed place: made by `build`, or, while this build
// has none, listed by its use and summary.
struct Planned {
  // An empty use or summary suits only a row with a builder, since nothing reads either text once
  // `build` is set.
  const char* use;
  const char* summary;
  // Read only when `build` is null. A built command has to set its own Hidden, so changing this on
  // a built row changes nothing in the listing.
  bool hidden;
  // Null by default, so a row that leaves the builder out falls back to the failing command.
  std::unique_ptr<Command> (*build)() = nullptr;
};

// Passes the row's two texts and its hidden mark on, so that rows without a builder share one
// failure message and exit status.
std::unique_ptr<Command> NotBuilt(const Planned& p) {
  return NotBuiltCommand(p.use, p.summary, p.hidden);
}

}  // namespace

// A subcommand this build does not have yet: listed in its place, with the
// universal flags, and failing plainly when run.
std::unique_ptr<Command> NotBuiltCommand(const char* use, const char* summary, bool hidden) {
  auto cmd = std::make_unique<Command>(use, summary);
  cmd->Hidden = hidden;
  // Arbitrary arguments and unparsed flags let every call reach Run. A call with the real
  // command's flags then gets the same plain answer instead of a complaint about its usage.
  cmd->Args = cmdtree::ArbitraryArgs();
  cmd->SilenceErrors = cmd->SilenceUsage = true;
  cmd->DisableFlagParsing = true;
  cmd->Run = [](Command& self, const std::vector<std::string>&) -> Error {
    std::string path = self.CommandPath();
    // The message drops the program name, which is the first word of the path: `zv secrets lease`
    // is reported as `secrets lease: not available in this build`. A path with no space is used
    // whole.
    size_t sp = path.find(' ');
    return Error::New((sp == std::string::npos ? path : path.substr(sp + 1)) +
                      ": not available in this build")
        .WithExitCode(1);
  };
  cmd->SetPrepare([](Command& c) {
    flags::RegisterUniversal(c);
    help::HelpSpec spec;
    spec.Details = "Not available in this build.";
    // Has to agree with the status that Run puts on its error above.
    spec.ExitCodes = std::vector<help::ExitCode>{{1, "not available in this build"}};
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

std::unique_ptr<Command> NewCmd() {
  auto cmd = std::make_unique<Command>("secrets", "Manage named secret values (API keys, tokens)");
  cmd->SilenceErrors = cmd->SilenceUsage = true;
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Values live only in the active backend: the operating system's credential store by "
        "default, an "
        "age-encrypted vault file with --backend=file for a host with no usable credential store "
        "(see `zv secrets "
        "recovery`), or an in-memory development backend with --backend=memory. "
        "~/.zolvane/secrets/index.json "
        "holds metadata (ref, creator, timestamps, a short value hint and an optional searchable "
        "profile) and "
        "never a value.\n\nThe group is meant for API keys, tokens and certificates that zv or an "
        "adapter needs at "
        "run time, instead of unmanaged .env files or shell exports.\n\nThe opt-in "
        "end-to-end-encrypted sync "
        "(preview) keeps refs, values and profiles in step on every machine you sign in on through "
        "the vault "
        "service; `zv secrets sync status --json` tells whether it is on without a network "
        "request.";
    // Added as a paragraph of its own, from the shared constant, so the text on limits is not
    // written out a second time here.
    spec.Details += std::string("\n\n") + kSameUserLimits;
    spec.Examples = {
        "zv secrets set ${REF}                                  # interactive prompt",
        "zv secrets list --json                                 # machine-readable metadata",
        "zv secrets search stripe --environment production --json  # find a ref by metadata",
        "zv secrets sync status --json                          # is cloud sync on for this "
        "device?",
    };
    flags::RegisterUniversal(c);
    // The order of the rows is the order in which the subcommands are added, so a new row goes
    // where it should be listed.
    const Planned planned[] = {
        {"set", "", false, NewSetCmd},
        {"get", "", false, NewGetCmd},
        {"list", "", false, NewListCmd},
        {"search", "", false, NewSearchCmd},
        {"describe", "", false, NewDescribeCmd},
        {"compare <ref>", "Check whether a value matches a stored secret, printing neither", false,
         NewCompareCmd},
        {"annotate", "", false, NewAnnotateCmd},
        {"delete", "", false, NewDeleteCmd},
        {"rotate", "", false, NewRotateCmd},
        {"import-env <path>", "Bulk-import secrets from a dotenv file or a project directory",
         false, NewImportEnvCmd},
        {"export", "Emit a versioned inventory of every stored secret", false, NewExportCmd},
        {"trust <adapter>", "Show, re-pin, add or remove a coding agent's trusted binaries", false, NewTrustCmd},
        {"namespace", "Show or record the namespaces this home's caller checks trust", false, NewNamespaceCmd},
        {"grant <ref>", "Let a fingerprinted agent binary read a secret", false, NewGrantCmd},
        {"request <ref>", "Ask the operator for access to a secret without releasing it", false, NewRequestCmd},
        {"run --env VAR=REF [--env VAR=REF ...] -- <program> [args...]",
         "Run one program with secrets in its environment, under exec grants", false, NewRunCmd},
        {"remote",
         "Run commands with secrets through your online relay device (for cloud sandboxes)", false,
         NewRemoteCmd},
        {"bundle", "Seal selected secrets into an encrypted CI bundle", false, NewBundleCmd},
        {"alias", "Point an env var name at one of several stored secrets", false, NewAliasCmd},
        {"approve [<ref>]", "Answer the secret requests agents left waiting", false, NewApproveCmd},
        {"approvals", "", false, NewApprovalsCmd},
        {"lease", "Lend a sandbox exactly the secrets you approve, for a bounded time (preview)",
         true, NewLeaseCmd},
        {"revoke [<ref>]", "Remove an agent's grants on a secret, or all of them", false, NewRevokeCmd},
        {"grants", "List recorded agent grants", false, NewGrantsCmd},
        {"audit", "Show the secrets access ledger and matching grants", false, NewAuditCmd},
        {"resolve <ref>", "Release a secret to the fingerprinted agent that spawned zv (internal)",
         false,
         NewResolveCmd},
        {"recovery", "Manage the file backend's vault and its recovery keys", false, NewRecoveryCmd},
        {"sync", "Sync secrets across your machines with end-to-end encryption (preview)", false,
         NewSyncCmd},
        {"devices", "Manage the devices that sync this account's secrets (preview)", false,
         NewDevicesCmd},
        {"members", "Manage the member accounts of a shared synced vault (preview)", true,
         NewMembersCmd},
    };
    // The children are made here, inside the prepare step, and the group takes ownership of each
    // one as it is added.
    for (const Planned& p : planned) c.AddCommand(p.build ? p.build() : NotBuilt(p));
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
