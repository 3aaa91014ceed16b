/*
 * Opens the sandbox end of a secrets lease, gives lease failures their exit codes, and builds the
 * `lease` group with its help. A 32-byte seed is the root of an open sandbox: its public key
 * yields the device id, while the seed itself goes to the token source and the HTTP client.
 * OpenLeaseSandbox gets its tokens through LeaseTokensHook, a process-wide factory that starts out
 * as NewLeaseTokens, so a replacement must be in place before a sandbox is opened.
 * OpenLeaseRunSandbox wraps the result in callbacks for a program run. Errors travel separately:
 * commands hand them to ClassifyLeaseError, which tries lease messages first and then falls back
 * to the approvals rules.
 */
#include "commands/secretscmd/lease_common.h"

#include <fmt/format.h>

#include <filesystem>

#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/secretscmd/approvals.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_open.h"
#include "commands/secretscmd/sync_views.h"
#include "platform/registryurl/registryurl.h"
#include "platform/userenv/userenv.h"
#include "secrets/auth/client.h"
#include "secrets/auth/reauth.h"
#include "secrets/auth/store.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvv1/value.h"
#include "secrets/zvvhttp/errors.h"
#include "secrets/zvvhttp/leasesource.h"

namespace zv::secretscmd {

namespace {

// zvvhttp's lease token source behind the commands' interface.
class LeaseTokensOver : public LeaseTokens {
 public:
  // Shares ownership of the source, so it lives as long as this adapter does, whoever else lets go
  // of it.
  explicit LeaseTokensOver(std::shared_ptr<zvvhttp::LeaseTokenSource> s) : s_(std::move(s)) {}
  std::string Audience() const override { return s_->Audience(); }
  std::string Issuer() const override { return s_->Issuer(); }
  void Invalidate(std::string_view scope, std::string_view token) override {
    s_->Invalidate(scope, token);
  }
  Result<std::string> Token(const ctx::Context& ctx, std::string_view scope) override {
    return s_->Token(ctx, scope);
  }
  Result<std::string> Account(const ctx::Context& ctx) override { return s_->Account(ctx); }
  auth::Session Session() override { return s_->Session(); }
  void Revoke(const ctx::Context& ctx) override { s_->Revoke(ctx); }

 private:
  std::shared_ptr<zvvhttp::LeaseTokenSource> s_;
};

}  // namespace

// Fails when the default session store cannot be opened, before any client is built. The account
// client talks to the resolved registry, while the token source is given a.registry as the caller
// wrote it.
Result<std::shared_ptr<LeaseTokens>> NewLeaseTokens(const LeaseTokenArgs& a) {
  ZV_ASSIGN_OR_RETURN(auth::Store sessions, auth::DefaultStore());
  auth::Client account = auth::NewClient(registryurl::Resolve(a.registry));
  // The timeout has to be set here, because the next statement moves the client into the renewer
  // and `account` must not be used afterwards.
  account.Timeout = std::chrono::seconds(15);
  auto renewer = std::make_shared<auth::ClientRenewer>(std::move(account));
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<zvvhttp::LeaseTokenSource> source,
                      zvvhttp::LeaseTokenSource::New(a.registry, a.vaultOrigin, a.seed, sessions,
                                                     renewer, a.stored));
  return std::shared_ptr<LeaseTokens>(std::make_shared<LeaseTokensOver>(std::move(source)));
}

LeaseTokenFactory& LeaseTokensHook() {
  // Built on the first call and shared from then on. The caller gets a reference, so assigning to
  // it changes what later OpenLeaseSandbox calls use; sandboxes already open keep their tokens.
  static LeaseTokenFactory hook = NewLeaseTokens;
  return hook;
}

Result<LeaseSandboxHandle> OpenLeaseSandbox(const std::string& registry,
                                            const std::string& vault_origin,
                                            const std::string& vault_id, const std::string& seed,
                                            const auth::Session& stored) {
  // Deriving the public key first means a seed that SignPublicKey rejects ends the call before the
  // session store or a client is touched.
  ZV_ASSIGN_OR_RETURN(zvv1::Bytes pub, zvv1::SignPublicKey(seed));
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<LeaseTokens> tokens,
                      LeaseTokensHook()(LeaseTokenArgs{registry, vault_origin, seed, stored}));
  // The id is computed from the public key rather than passed in, so the id given to the client
  // and the key given to LeaseSandbox come from the same seed.
  const std::string device_id = zvv1::Kid(pub);
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<zvvhttp::Client> http,
                      zvvhttp::Client::New(vault_origin, "", tokens, seed, device_id, {}, 0));
  ZV_ASSIGN_OR_RETURN(secretsync::LeaseSandbox sandbox,
                      secretsync::LeaseSandbox::New(secretsync::LeaseClientOver(http), vault_id,
                                                    zvv1::B64Encode(pub)));
  LeaseSandboxHandle h;
  // The client was given its own copy of this pointer above, so the handle and the client share
  // one token source: Session and Revoke on the handle act on the very session the requests use.
  h.tokens = std::move(tokens);
  h.client = std::make_shared<secretsync::LeaseSandbox>(std::move(sandbox));
  return h;
}

Result<secretrun::LeaseRunSandbox> OpenLeaseRunSandbox(const secretsync::LeaseState& state, const std::string& seed) {
  // A state without a stored session passes an empty one, which LeaseTokenArgs defines as "none".
  ZV_ASSIGN_OR_RETURN(LeaseSandboxHandle h, OpenLeaseSandbox(state.Registry, state.VaultOrigin, state.VaultID,
                                                             seed, state.Session.value_or(auth::Session{})));
  secretrun::LeaseRunSandbox sb;
  sb.Client = std::move(h.client);
  // The callbacks copy the shared pointer, so the token source outlives the local handle. Session
  // is asked at call time and reports what the source holds then, not what was stored in the lease
  // state.
  sb.Session = [t = h.tokens] { return t->Session(); };
  sb.Revoke = [t = h.tokens](const ctx::Context& ctx) { t->Revoke(ctx); };
  return sb;
}

Result<std::string> LeaseStateDir() {
  ZV_ASSIGN_OR_RETURN(std::string home, userenv::Home());
  std::error_code ec;
  // The error_code overload reports a failure through ec instead of throwing, so it can be
  // returned as a Result like the other errors here.
  std::filesystem::path dir = std::filesystem::absolute(std::filesystem::path(home) / "secrets" / "leases", ec);
  if (ec) return Error::New(fmt::format("resolve the lease state folder: {}", ec.message()));
  // Normalizing works on the text alone and follows no symbolic links: a home of /srv/a/../b gives
  // /srv/b/secrets/leases.
  return dir.lexically_normal().string();
}

std::chrono::system_clock::time_point LeaseNow() { return Ops().now(); }

namespace {

// The message without a leading "<command>: ", so the command is named once.
Error WithoutCommand(std::string_view command, const Error& err) {
  const std::string prefix = std::string(command) + ": ";
  // rfind with position 0 can match only at the very start, so a command name later in the message
  // is kept. For "secrets lease list" the prefix is 20 characters, and "secrets lease list: timed
  // out" becomes "timed out".
  if (err.Message().rfind(prefix, 0) != 0) return err;
  // The original is wrapped, not replaced, so checks that walk the error chain still find what
  // caused it.
  return Error::Wrapping(err.Message().substr(prefix.size()), {err});
}

}  // namespace

// Works from the specific to the general: no error, an error already classified, known lease
// messages, a "forbidden" answer from the server, then the approvals rules. The first match wins.
Error ClassifyLeaseError(std::string_view command, const Error& err) {
  if (!err) return err;
  // An error that already carries its code and reason passes through untouched. Commands can
  // therefore send whatever they get to this function, and a usage error made with code 2 stays a
  // 2.
  if (AsSyncFailure(err)) return err;
  // One row per outcome; several messages may share a row. An empty reason means the exit code
  // alone tells the outcome.
  struct Row {
    std::vector<const char*> texts;
    int code;
    const char* reason;
  };
  // Matching is by message text, so each string must stay identical to the one the protocol code
  // produces. If the wording drifts, the error falls through to the checks below and gets a
  // different code, with no build failure to show it.
  static const Row rows[] = {
      {{"secretsync: the vault server has no seal key for leases (leases are off, or no owner "
        "device has published one: run `zv secrets sync now` on an owner device)"},
       1,
       "lease_seal_key_unavailable"},
      {{"secretsync: the vault's seal key does not match --seal-key-fp; nothing was sent"},
       6,
       "lease_seal_key_mismatch"},
      {{"secretsync: the lease code does not match this lease request; copy the full code the "
        "sandbox printed"},
       6,
       "lease_code_mismatch"},
      {{"secretsync: the vault server does not serve sandbox leases"}, 1, "leases_off"},
      {{"secretsync: the vault server has no lease with that id for this sandbox",
        "secretsync: the lease cannot be fetched (still pending, already fetched, revoked or "
        "expired)",
        "secretsync: no lease with that id was requested on this machine (or it was already used "
        "or expired)",
        "secretsync: no pending lease of this account has that id"},
       3,
       ""},
      {{"secretsync: the lease lifetime is longer than the sandbox asked for"}, 2, ""},
  };
  const Error cause = WithoutCommand(command, err);
  // The search runs over err, the unstripped original, while the reported error is built on cause,
  // which no longer repeats the command name.
  for (const Row& row : rows)
    for (const char* text : row.texts)
      if (ChainHasMessage(err, text)) return SyncError(command, row.code, row.reason, cause);
  // Checked after the table, so a "forbidden" answer whose chain also holds a known lease message
  // keeps the more precise code of its row.
  if (const zvvhttp::APIError* api = zvvhttp::AsAPIError(err); api && api->Code == "forbidden") {
    return SyncError(command, 6, "lease_identity_refused",
                     Error::Wrapping(fmt::format("the vault server refused this sandbox (a removed "
                                                 "device key, another account, or a session kind it "
                                                 "does not admit): {}",
                                                 cause.Message()),
                                     {err}),
                     api->Code);
  }
  return ClassifyApprovalsError(command, cause);
}

// This is the help text's view of the codes; the codes themselves are chosen in ClassifyLeaseError
// and where commands build their errors. A code changed there has to be changed here as well.
std::vector<help::ExitCode> LeaseExitCodes() {
  return {
      {0, "success"},
      {1, "the vault server does not serve leases or has no seal key, or an unexpected failure"},
      {2, "invalid invocation, or confirmation declined"},
      {3, "no such open lease (unknown, answered, fetched, revoked or expired), or a secret it "
          "names does not exist"},
      {5, "local storage failure"},
      {6, "refused: a code or seal-key mismatch, a denied lease, a grant that did not verify, a "
          "device that may not answer, or an agent ran approve"},
      {8, "the lease is still waiting for an answer"},
      {10, "sync is not enabled on this device (approver commands)"},
      {11, "the vault server or the registry is unavailable or busy; retry"},
      {14, "not logged in, or the token was refused"},
  };
}

// Fixes the framing shared by the lease commands and leaves the rest to the caller. `kind` should
// equal what the command's view returns from Kind(), as "secrets.lease.list" does in both places.
help::AgentContract LeaseContract(bool mutates, const char* tier, const char* confirmation,
                                  const char* network, const char* auth, const char* kind) {
  help::AgentContract a;
  a.Mutates = mutates;
  a.RiskTier = tier;
  a.Confirmation = confirmation;
  a.Network = network;
  a.Auth = auth;
  a.InputFraming = "args";
  a.OutputFraming = "json-envelope";
  a.OutputKinds = {kind};
  return a;
}

std::string LeaseTimeText(int64_t ms) {
  // Converts to a time point and calls the overload below, so both forms print alike; 1500 stands
  // for one and a half seconds after the epoch.
  return LeaseTimeText(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

std::string LeaseTimeText(std::chrono::system_clock::time_point t) {
  // A time that TimeJSON gives no text for becomes an empty string, so callers can test for
  // emptiness.
  return TimeJSON(t).value_or("");
}

std::unique_ptr<Command> NewLeaseCmd() {
  auto cmd = std::make_unique<Command>(
      "lease", "Lend a sandbox exactly the secrets you approve, for a bounded time (preview)");
  cmd->Hidden = true;
  cmd->SilenceErrors = cmd->SilenceUsage = true;
  // Flags, subcommands and help are set up inside this callback, so until it runs the group has
  // only its name, summary and settings.
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "A sandbox that is none of your synced devices (a hosted agent, a disposable virtual "
        "machine, a CI job) asks with `zv secrets lease request`, which prints a lease id and a "
        "lease code. On one of your synced human owner or editor devices, `zv secrets lease "
        "approve <id> --code <code>` answers it; the vault server only relays ciphertext. The "
        "sandbox then runs one program with the values: `zv secrets run --lease=<id> -- "
        "PROGRAM`.\n\n"
        "A lease is fetched once, and its lifetime bounds only how long the sandbox may still "
        "collect it: the program keeps the values for as long as it runs, so approve only what "
        "the run needs.\n\n"
        "The sandbox should pin the seal key and the approving device, both printed by `zv "
        "secrets lease seal-key`; without --approver a hostile server could hand the sandbox "
        "values of its own choosing.";
    spec.Examples = {
        "zv secrets lease seal-key",
        "zv secrets lease request --vault <vault-id> --seal-key-fp sha256:<hex> --approver "
        "<device-id> --secret STRIPE_KEY=stripe-live --ttl 1h --purpose deploy",
        "zv secrets lease approve <lease-id> --code <lease-code>",
    };
    // Set explicitly to an empty table: the group documents no exit codes of its own and leaves
    // them to its subcommands.
    spec.ExitCodes = std::vector<help::ExitCode>{};
    flags::RegisterUniversal(c);
    c.AddCommand(NewLeaseRequestCmd());
    // Approve and deny come from one builder, told apart by the flag.
    c.AddCommand(NewLeaseApproveCmd(true));
    c.AddCommand(NewLeaseApproveCmd(false));
    c.AddCommand(NewLeaseListCmd());
    c.AddCommand(NewLeaseRevokeCmd());
    c.AddCommand(NewLeaseSealKeyCmd());
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
