// The sign-in checks the sync commands run before they open the vault, and
// the step-up that repairs a sign-in which cannot sync: in an interactive
// terminal a one-time code mailed to the current sign-in's address saves
// an email sign-in for sync in the session document's vault slot, beside
// the command-line sign-in, which stays as it is.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "commands/secretscmd/sync_open.h"
#include "commands/secretscmd/sync_views.h"
#include "secrets/auth/client.h"
#include "secrets/auth/store.h"
#include "secrets/secretsync/stepup.h"

namespace zv::secretscmd {

using secretsync::ReadCLISession;
using secretsync::SaveStepUpCode;
using secretsync::SendStepUpCode;
using secretsync::StepUpCodeServices;

// The replaceable pieces of the step-up, set once before commands run.
struct StepUpOps {
  std::function<bool()> isTerminal;  // standard input and output are terminals
  std::function<auth::Client(const std::string& registry)> otpClient;
  std::function<Error(const ctx::Context&, const std::string& registry, const std::string& key)>
      checkAPIKeyScope;
  std::function<void(const ctx::Context&, const std::string& registry, const auth::Session&)>
      revoke;
};
StepUpOps& StepUp();

// StepUp()'s client and revoke, read when called.
StepUpCodeServices StepUpCodes();

Error EnsureSyncSignIn(const ctx::Context& ctx, const SignInRequest& req,
                       const std::string& registry);
Error EnsureRecoverySignIn(const ctx::Context& ctx, const SignInRequest& req,
                           const std::string& registry);
// No step-up under --json, --yes, --no-interactive or --quiet, or without a
// terminal.
bool CanStepUpSignIn(cmdtree::Command& cmd);
// The command's step-up: notes on its error stream and the code read from
// standard input, both only when it can step up; an empty request otherwise.
SignInRequest SignInFor(cmdtree::Command& cmd);
// Refuses before anything is mailed when the request cannot step up.
Error StepUpSyncSignIn(const ctx::Context& ctx, const SignInRequest& req, const auth::Store& store,
                       const std::string& registry);
// One line of at most 64 KiB, trimmed; blank or missing is an error.
Result<std::string> ReadOTPCode(int fd);
SyncSignInView ReadSyncSignIn(const std::string& registry);

}  // namespace zv::secretscmd
