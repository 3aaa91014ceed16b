// The desktop's check that no agent answers its own request: the window
// walks up its own process tree with the caller resolution of the secret
// access control, and refuses, leaving one "self_approval" row in the audit
// ledger, when an agent program started it.
//
// The desktop differs from the command line in one case: a process tree
// that cannot be resolved at all passes here, since a window is started by
// the desktop session and not by a terminal an agent could own. Anything
// the walk cannot classify fails closed, with nothing changed. The grants
// bridge runs the same check with the context word "desktop grant", the
// approvals bridge with "desktop approval".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secrets/audit.h"
#include "secrets/secrets/caller.h"
#include "secrets/secrets/grants.h"

namespace zv::api {

using CallerIdentifier = std::function<Result<secrets::Identity>(const ctx::Context&)>;
// The command line's caller identification, which its tests also replace.
CallerIdentifier DefaultCallerIdentifier();

// The request (or grant) the answer is about, for the refusal's row.
struct SelfApprovalScope {
  secrets::GrantScope Scope;
  std::string SessionID;
};

// What the walk found above the window.
struct CallerVerdict {
  bool AgentAbove = false;
  std::string Fingerprint, Label;  // of the agent above, as far as known
  Error Failed;                    // the walk could not be classified
};
CallerVerdict ClassifyDesktopCaller(const ctx::Context& ctx, const CallerIdentifier& caller);

// No error when no agent runs above the window.
Error RefuseDesktopSelfApproval(const ctx::Context& ctx, const CallerIdentifier& caller, secrets::AuditSink& sink,
                                std::string_view context_word, const SelfApprovalScope& req);

// The same check for the sync actions, which write no audit row.
Error RefuseDesktopSyncAgent(const ctx::Context& ctx, const CallerIdentifier& caller);

// A "repo:" slot as given, else the repository slot of the project folder;
// the refusal says how to answer for this project only.
Result<std::string> DesktopRepoSlot(std::string_view project);

inline constexpr const char* kRepoWideAllowWarning =
    "repository-wide: this covers the same project in every git worktree of the repository, including branches "
    "not reviewed yet; revoke it with `zv secrets revoke --repo`";

}  // namespace zv::api
