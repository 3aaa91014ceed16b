// `zv secrets lease`: lending a sandbox (a machine that is none of the
// user's synced devices) exactly the secrets a person approves, for a
// bounded time. What the lease commands share: the group, where lease
// states live, how a sandbox client is opened, the one classification of
// lease failures into exit codes and reasons, and the exit-code table.
//
// The lease protocol itself (sealing, signatures, the state file format)
// belongs to secretsync and zvv1lease; these commands choose what to pass
// and how outcomes read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "cli/help/helpspec.h"
#include "cli/render/renderer.h"
#include "secrets/auth/session.h"
#include "secrets/secretrun/leaserun.h"
#include "secrets/secretsync/leasesandbox.h"
#include "secrets/secretsync/leasestate.h"
#include "secrets/zvvhttp/client.h"

namespace zv::secretscmd {

using cmdtree::Command;

// The lease token source as the commands use it; zvvhttp's
// LeaseTokenSource is the one behind it outside tests.
class LeaseTokens : public zvvhttp::TokenSource {
 public:
  // Mints a read token from the sign-in and returns its account.
  virtual Result<std::string> Account(const ctx::Context& ctx) = 0;
  // The device session held (empty token when none).
  virtual auth::Session Session() = 0;
  // Ends the session held; the outcome is not reported.
  virtual void Revoke(const ctx::Context& ctx) = 0;
};

struct LeaseTokenArgs {
  std::string registry;     // as the lease state keeps it
  std::string vaultOrigin;  // the tokens' audience
  std::string seed;         // the request seed, 32 bytes
  auth::Session stored;     // empty when none
};
using LeaseTokenFactory =
    std::function<Result<std::shared_ptr<LeaseTokens>>(const LeaseTokenArgs&)>;
// The factory every lease command opens its tokens with; tests put one of
// their own in its place.
LeaseTokenFactory& LeaseTokensHook();
// The default: the session store, the account client as renewer and
// zvvhttp's lease token source.
Result<std::shared_ptr<LeaseTokens>> NewLeaseTokens(const LeaseTokenArgs& a);

// An open lease sandbox: its tokens and the client of the lease routes.
struct LeaseSandboxHandle {
  std::shared_ptr<LeaseTokens> tokens;
  std::shared_ptr<secretsync::LeaseSandbox> client;
};
Result<LeaseSandboxHandle> OpenLeaseSandbox(const std::string& registry,
                                            const std::string& vault_origin,
                                            const std::string& vault_id, const std::string& seed,
                                            const auth::Session& stored);

// <home>/secrets/leases, absolute; creates nothing.
Result<std::string> LeaseStateDir();

// The clock of the lease commands (the sync commands' clock).
std::chrono::system_clock::time_point LeaseNow();

using secretsync::ChainHasMessage;

// A lease failure as a sync error with its exit code and reason; what it
// does not know goes to the approvals classification. The message is
// "<command>: <error>", the command named once.
Error ClassifyLeaseError(std::string_view command, const Error& err);

// The exit-code table of every lease command.
std::vector<help::ExitCode> LeaseExitCodes();
help::AgentContract LeaseContract(bool mutates, const char* tier, const char* confirmation,
                                  const char* network, const char* auth, const char* kind);

// Milliseconds since the epoch as RFC 3339 in UTC.
std::string LeaseTimeText(int64_t ms);
std::string LeaseTimeText(std::chrono::system_clock::time_point t);

std::unique_ptr<Command> NewLeaseCmd();
std::unique_ptr<Command> NewLeaseRequestCmd();
// approve: true for approve, false for deny.
std::unique_ptr<Command> NewLeaseApproveCmd(bool approve);
std::unique_ptr<Command> NewLeaseListCmd();
std::unique_ptr<Command> NewLeaseRevokeCmd();
std::unique_ptr<Command> NewLeaseSealKeyCmd();

// The command's sandbox for a run: OpenLeaseSandbox over the state's
// registry, vault and stored session.
Result<secretrun::LeaseRunSandbox> OpenLeaseRunSandbox(const secretsync::LeaseState& state, const std::string& seed);

}  // namespace zv::secretscmd
