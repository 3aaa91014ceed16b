/*
 * Gets a sync sign-in in place for a registry, from what is stored or by emailing a code and
 * reading it back. SignInFor decides whether prompting is possible and sets both callbacks of the
 * request or neither. EnsureSyncSignIn and EnsureRecoverySignIn load the stored session and, where
 * it falls short, go through StepUpSyncSignIn and load it again.
 */
#include "commands/secretscmd/sync_signin.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "commands/secretscmd/frame.h"
#include "platform/registryurl/registryurl.h"
#include "secrets/auth/session.h"
#include "secrets/secretsync/status.h"
#include "secrets/zvvhttp/devicesession.h"
#include "secrets/zvvhttp/errors.h"
#include "secrets/zvvhttp/tokensource.h"

namespace zv::secretscmd {

namespace {

bool CanStepUp(const SignInRequest& req) { return req.Note && req.ReadCode; }

}  // namespace

StepUpCodeServices StepUpCodes() {
  StepUpCodeServices s;
  // StepUp() is called when the lambda runs, not when it is built, so an entry replaced in the
  // table takes effect here.
  s.OTPClient = [](const std::string& registry) { return StepUp().otpClient(registry); };
  s.Revoke = [](const ctx::Context& ctx, const std::string& registry, const auth::Session& old) {
    StepUp().revoke(ctx, registry, old);
  };
  return s;
}

StepUpOps& StepUp() {
  // Built once on first use and returned by reference, so a changed entry holds for the whole
  // process.
  static StepUpOps ops = [] {
    StepUpOps o;
    o.isTerminal = IsInteractiveTerminal;
    o.otpClient = [](const std::string& registry) {
      return auth::NewClient(registryurl::Resolve(registry));
    };
    o.checkAPIKeyScope = [](const ctx::Context& ctx, const std::string& registry,
                            const std::string& key) {
      return zvvhttp::CheckAPIKeyVaultScope(ctx, {}, registry, key);
    };
    o.revoke = [](const ctx::Context& ctx, const std::string& registry, const auth::Session& s) {
      (void)auth::NewClient(registryurl::Resolve(registry)).RevokeSession(ctx, s);
    };
    return o;
  }();
  return ops;
}

bool CanStepUpSignIn(cmdtree::Command& cmd) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  if (uf.JSON || uf.Yes || uf.NoInteractive || uf.Quiet) return false;
  return StepUp().isTerminal();
}

SignInRequest SignInFor(cmdtree::Command& cmd) {
  SignInRequest req;
  if (!CanStepUpSignIn(cmd)) return req;
  // cmd is captured by reference, so the request must not outlive the command.
  req.Note = [&cmd](const std::string& line) { (void)cmd.ErrOrStderr().Write(line); };
  req.ReadCode = [] { return ReadOTPCode(0); };
  return req;
}

Error EnsureSyncSignIn(const ctx::Context& ctx, const SignInRequest& req,
                       const std::string& registry) {
  ZV_ASSIGN_OR_RETURN(auth::Store store, auth::DefaultStore());
  zvvhttp::LoadedSession loaded = zvvhttp::LoadSession(store, registry);
  // A usable session ends here with an empty error, and any failure other than a needed sync
  // sign-in is returned as it is.
  if (!errors::Is(loaded.Err, zvvhttp::ErrSyncSignInNeeded())) return loaded.Err;
  bool canStepUp = CanStepUp(req);
  auto apiKey = zvvhttp::LoadAPIKeySignIn(store, registry);
  if (apiKey.ok()) {
    // With no way to prompt, the stored API key is accepted without asking the registry about its
    // scope.
    if (!canStepUp) return {};
    Error scope = StepUp().checkAPIKeyScope(ctx, registry, apiKey->Key);
    // An empty error means the key has the scope. That and unrelated failures are returned; only a
    // missing scope leads on to the email code.
    if (!zvvhttp::IsVaultScopeMissing(scope)) return scope;
    req.Note(
        "This API key does not have vault sync turned on; turn it on on the API keys page of your "
        "Zolvane account to sync without an email code.\n");
  } else if (!canStepUp) {
    return loaded.Err;
  }
  if (Error e = StepUpSyncSignIn(ctx, req, store, registry)) return e;
  return zvvhttp::LoadSession(store, registry).Err;
}

Error EnsureRecoverySignIn(const ctx::Context& ctx, const SignInRequest& req,
                           const std::string& registry) {
  ZV_ASSIGN_OR_RETURN(auth::Store store, auth::DefaultStore());
  zvvhttp::LoadedSession loaded = zvvhttp::LoadSession(store, registry);
  if (!loaded.Err && loaded.Session.AuthMethod == "email_otp") return {};
  if (loaded.Err && !errors::Is(loaded.Err, zvvhttp::ErrSyncSignInNeeded())) return loaded.Err;
  // Also reached with a working session of another method, since only email_otp will do here. With
  // no way to prompt, the load error is returned only when there is no API key either; otherwise
  // the last line reports that an email sign-in is needed.
  if (CanStepUp(req)) {
    if (Error e = StepUpSyncSignIn(ctx, req, store, registry)) return e;
    zvvhttp::LoadedSession again = zvvhttp::LoadSession(store, registry);
    if (again.Err) return again.Err;
    if (again.Session.AuthMethod == "email_otp") return {};
  } else if (loaded.Err && !zvvhttp::LoadAPIKeySignIn(store, registry).ok()) {
    return loaded.Err;
  }
  return zvvhttp::ErrRecoveryNeedsEmailSignIn();
}

Error StepUpSyncSignIn(const ctx::Context& ctx, const SignInRequest& req, const auth::Store& store,
                       const std::string& registry) {
  if (!CanStepUp(req))
    return Error::New("the sign-in step-up has no terminal to read the code on; nothing was sent");
  // Read before the code is sent, so a run without a readable CLI session fails with no email
  // sent.
  ZV_ASSIGN_OR_RETURN(auth::Session cli, ReadCLISession(store));
  req.Note(fmt::format("This needs an email sign-in for sync; your current {} sign-in stays in "
                       "place for everything else.\n",
                       MethodLabel(cli.AuthMethod)));
  ZV_ASSIGN_OR_RETURN(std::string email, SendStepUpCode(ctx, StepUpCodes(), store, registry));
  req.Note(fmt::format("Enter the code sent to {}: ", email));
  ZV_ASSIGN_OR_RETURN(std::string code, req.ReadCode());
  if (Error e = SaveStepUpCode(ctx, StepUpCodes(), store, registry, code)) return e;
  req.Note("Email sign-in for sync saved.\n");
  return {};
}

Result<std::string> ReadOTPCode(int fd) {
  constexpr size_t kLimit = 64 << 10;
  std::string line;
  bool any = false;
  for (;;) {
    char c;
    // Reading one byte at a time leaves whatever follows the newline in the descriptor.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("read the sign-in code: {}", Error::New(std::strerror(errno)));
    }
    // Once a byte has been read, end of input ends the line: "123456" without a newline is
    // accepted, while immediate end of input is an error.
    if (n == 0) {
      if (!any) return Errorf("read the sign-in code: {}", Error::New("unexpected EOF"));
      break;
    }
    any = true;
    if (c == '\n') break;
    // The limit is 65536 bytes. A line of exactly that length passes if a newline or end of input
    // follows; one more byte is refused.
    if (line.size() >= kLimit)
      return Errorf("read the sign-in code: {}", Error::New("line too long"));
    line.push_back(c);
  }
  std::string code(strutil::TrimSpace(line));
  if (code.empty()) return Error::New("no sign-in code was entered");
  return code;
}

SyncSignInView ReadSyncSignIn(const std::string& registry) {
  return SyncSignInView::From(secretsync::ReadSignIn(registry));
}

}  // namespace zv::secretscmd
