/*
 * Serves read tokens for a lease from a one-token cache and mints a new one when that is missing
 * or near expiry. Token holds the web source's mint slot from the cache check until the new token
 * is stored. Mint uses the lease's device session if there is one, else the command line's e-mail
 * session, else a session that Exchange enrols. mu_ guards the session, cached token and account,
 * and is let go before any mint or exchange. Revoke takes the same slot, so it waits for a running
 * mint.
 */
#include "secrets/zvvhttp/leasesource.h"

namespace zv::zvvhttp {

namespace {

constexpr auto kTokenMargin = std::chrono::seconds(30);
constexpr auto kRevokeWait = std::chrono::seconds(10);

}  // namespace

Result<std::shared_ptr<LeaseTokenSource>> LeaseTokenSource::New(
    std::string_view registry_url, std::string_view audience, std::string_view seed,
    auth::Store sessions, std::shared_ptr<auth::Renewer> renewer, auth::Session stored, HTTPDo http,
    std::function<Clock::time_point()> now) {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<WebTokenSource> web,
                      WebTokenSource::New(registry_url, audience, seed, std::move(sessions),
                                          renewer, std::move(http), std::move(now)));
  // An empty token counts as no stored session and skips these checks. The device ID to compare
  // with comes from the web source, which therefore has to be built first.
  if (!stored.Token.empty() &&
      (stored.AuthMethod != "api_key_device" || stored.DeviceID != web->DeviceID() ||
       CheckSession(web->Registry(), stored)))
    return Errorf("{}: the stored lease session is not this lease's device session",
                  ErrInvalidConfiguration());
  std::shared_ptr<LeaseTokenSource> s(new LeaseTokenSource());
  s->web_ = std::move(web);
  s->renewer_ = std::move(renewer);
  if (!stored.Token.empty()) s->session_ = std::move(stored);
  return s;
}

void LeaseTokenSource::Invalidate(std::string_view, std::string_view token) {
  std::lock_guard<std::mutex> l(mu_);
  // Only the reported token is dropped, so a late report about an older token leaves a newer one
  // cached.
  if (cached_ == token) cached_.clear();
}

Result<std::string> LeaseTokenSource::Token(const ctx::Context& ctx, std::string_view scope) {
  if (scope != kScopeRead) return Errorf("{}: a lease token is read-scoped", ErrInvalidRequest());
  MintSlot& slot = web_->Minting();
  if (Error e = slot.Acquire(ctx)) return e;
  // Frees the slot on every return below. It is declared before the locks on mu_, so it is
  // destroyed after them.
  struct Release {
    MintSlot& s;
    ~Release() { s.Release(); }
  } release{slot};
  {
    std::lock_guard<std::mutex> l(mu_);
    // A token that expires at 12:00:00 is still served at 11:59:29 but replaced from 11:59:30 on.
    // The lock ends with this block because Mint locks mu_ itself, and std::mutex is not
    // recursive.
    if (!cached_.empty() && web_->Now() + kTokenMargin < cached_until_) return cached_;
  }
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> claims, Claims(kScopeRead));
  ZV_ASSIGN_OR_RETURN(MintedToken m, Mint(ctx, claims));
  std::lock_guard<std::mutex> l(mu_);
  // The first mint fixes the account. A later token for another account is refused before it is
  // cached, and the earlier account stays.
  if (!account_.empty() && account_ != m.Account) return ErrIdentityMismatch();
  account_ = m.Account;
  cached_ = m.Token;
  cached_until_ = m.ExpiresAt;
  return m.Token;
}

Result<MintedToken> LeaseTokenSource::Mint(const ctx::Context& ctx,
                                           const std::vector<std::string>& claims) {
  auth::Session session;
  {
    std::lock_guard<std::mutex> l(mu_);
    session = session_;
  }
  if (session.Token.empty()) {
    auto cli = web_->Sessions().LoadCLI();
    // Looked at only when the lease has no device session. A missing, unfit or other kind of
    // sign-in is not an error here; the API key is tried instead.
    if (cli.ok() && !CheckSession(web_->Registry(), *cli) && cli->AuthMethod == "email_otp")
      return MintWithEmail(ctx, claims);
    auto enrolled = Exchange(ctx);
    if (!enrolled.ok()) return web_->ClassifyRenewalFailure(ctx, enrolled.error());
    session = std::move(enrolled).value();
  }
  auto m = web_->RequestToken(ctx, claims, session);
  const TokenError* te = m.ok() ? nullptr : AsTokenError(m.error());
  if (te != nullptr && te->Code == "not_authenticated") {
    // The lease's device session has ended: enrol a new one, once.
    auto fresh = Exchange(ctx);
    if (!fresh.ok()) return web_->ClassifyRenewalFailure(ctx, fresh.error());
    m = web_->RequestToken(ctx, claims, *fresh);
  }
  if (!m.ok()) return web_->ClassifyRenewalFailure(ctx, m.error());
  return m;
}

Result<MintedToken> LeaseTokenSource::MintWithEmail(const ctx::Context& ctx,
                                                    const std::vector<std::string>& claims) {
  MintedToken kept;
  const auth::Store& sessions = web_->Sessions();
  Error err = auth::WithReauthSlot(ctx, *renewer_, sessions, auth::Slot::kCLI, [&]() -> Error {
    // Loaded and checked again under the reauth slot, as the copy Mint read served only to choose
    // this path.
    ZV_ASSIGN_OR_RETURN(auth::Session cli, sessions.LoadCLI());
    ZV_TRY_STATUS(CheckSession(web_->Registry(), cli));
    ZV_ASSIGN_OR_RETURN(kept, web_->RequestToken(ctx, claims, cli));
    return {};
  });
  if (err) return web_->ClassifyRenewalFailure(ctx, err);
  return kept;
}

Result<auth::Session> LeaseTokenSource::Exchange(const ctx::Context& ctx) {
  ZV_ASSIGN_OR_RETURN(APIKeySignIn key, LoadAPIKeySignIn(web_->Sessions(), web_->Registry()));
  ZV_ASSIGN_OR_RETURN(auth::Session s, web_->ExchangeSession(ctx, key));
  std::lock_guard<std::mutex> l(mu_);
  session_ = s;
  return s;
}

Result<std::string> LeaseTokenSource::Account(const ctx::Context& ctx) {
  // account_ is set only by a successful mint, so a token is asked for first; this may go to the
  // network.
  ZV_TRY_STATUS(Token(ctx, kScopeRead).error());
  std::lock_guard<std::mutex> l(mu_);
  return account_;
}

auth::Session LeaseTokenSource::Session() {
  std::lock_guard<std::mutex> l(mu_);
  return session_;
}

void LeaseTokenSource::Revoke(const ctx::Context&) {
  // The lease is over whatever the caller's context says: revocation gets
  // its own bounded time.
  ctx::Cancellable bounded = ctx::WithTimeout(ctx::Context::Background(), kRevokeWait);
  MintSlot& slot = web_->Minting();
  if (slot.Acquire(bounded.ctx)) {
    bounded.cancel();
    return;
  }
  auth::Session taken;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Session and cached token are cleared before the registry is contacted, so no later Token
    // call can pick up the session being ended. account_ is kept, which still binds later mints to
    // the same account.
    taken = std::move(session_);
    session_ = auth::Session{};
    cached_.clear();
    cached_until_ = {};
  }
  if (auto* revoker = dynamic_cast<auth::SessionRevoker*>(renewer_.get());
      revoker != nullptr && !taken.Token.empty())
    revoker->RevokeSession(bounded.ctx, taken);
  slot.Release();
  bounded.cancel();
}

}  // namespace zv::zvvhttp
