// Remote access approvals, the requesting side: a request an agent left
// waiting is also sent, sealed and signed, to the account's other devices,
// and their answer becomes a local grant or an audited denial on a later
// `secrets resolve`. A remote problem never fails the resolve: it is one
// warning and the request keeps waiting for `zv secrets approve`.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/secrets/approvals.h"
#include "secrets/secretsync/approvals.h"

namespace zv::secretscmd {

// The engine that sends and checks requests; none when sync cannot be used
// on this device (off, a file-backed store or keystore, a moved store).
using RemoteApproverOpener =
    std::function<Result<std::optional<OpenedSync>>(const ctx::Context&, Command&)>;
// The process-wide opener; tests put an engine over a stand-in vault here.
RemoteApproverOpener& RemoteApproverHook();
Result<std::optional<OpenedSync>> OpenRemoteApprover(const ctx::Context& ctx, Command& cmd);

// The scope as the engine recognises a request it sent.
secretsync::AccessScope AccessScopeOf(const std::string& agent_label,
                                      const secrets::GrantScope& scope);

// The first inbox entry of the scope with no exec target, or one built for
// it (count 1, seen now).
Result<secrets::PendingRequest> InboxEntryFor(const ctx::Context& ctx,
                                              const secrets::PendingStore& pending,
                                              const std::string& agent_label,
                                              const secrets::GrantScope& scope);

// A remote allow as a local grant (once, or for the approval's TTL unless
// the entry asks for fresh approval), a remote denial as a ledger row.
Error RecordRemoteAnswer(const ctx::Context& ctx, Command& cmd, const std::string& agent_label,
                         const secrets::GrantScope& scope,
                         const secretsync::AccessApproval& approval);

}  // namespace zv::secretscmd
