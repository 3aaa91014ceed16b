// Read-only vault tokens for a lease: a sandbox or CI job reads secrets
// without the user's full sign-in. With an e-mail sign-in on the command
// line the lease mints with it; otherwise it mints with an API-key device
// session of its own, enrolled from the saved key and kept in memory (the
// lease commands keep it in their own state), never in the sign-in slots.
// It shares the inner web source's settings and mint slot, so the two never
// mint at the same time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "secrets/zvvhttp/tokensource.h"

namespace zv::zvvhttp {

class LeaseTokenSource : public TokenSource {
 public:
  // A stored session with a token must be an "api_key_device" session of
  // this device that may mint for the registry.
  static Result<std::shared_ptr<LeaseTokenSource>> New(std::string_view registry_url,
                                                       std::string_view audience,
                                                       std::string_view seed, auth::Store sessions,
                                                       std::shared_ptr<auth::Renewer> renewer,
                                                       auth::Session stored, HTTPDo http = {},
                                                       std::function<Clock::time_point()> now = {});

  std::string Audience() const override { return web_->Audience(); }
  std::string Issuer() const override { return web_->Issuer(); }
  void Invalidate(std::string_view scope, std::string_view token) override;
  // Only "vault:read" is served.
  Result<std::string> Token(const ctx::Context& ctx, std::string_view scope) override;

  Result<std::string> Account(const ctx::Context& ctx);
  // A copy of the lease's device session (empty when it has none).
  auth::Session Session();
  // Ends the device session at the registry, within 10 s and whatever the
  // caller's context; the source is left without session or token.
  void Revoke(const ctx::Context& ctx);
  // The device's public signing key, unpadded base64url.
  const std::string& LeaseRequestKey() const { return web_->SignPub(); }

 private:
  LeaseTokenSource() = default;
  Result<MintedToken> Mint(const ctx::Context& ctx, const std::vector<std::string>& claims);
  Result<MintedToken> MintWithEmail(const ctx::Context& ctx,
                                    const std::vector<std::string>& claims);
  Result<auth::Session> Exchange(const ctx::Context& ctx);

  std::shared_ptr<WebTokenSource> web_;
  std::shared_ptr<auth::Renewer> renewer_;
  std::mutex mu_;
  auth::Session session_;
  std::string cached_;
  Clock::time_point cached_until_{};
  std::string account_;
};

}  // namespace zv::zvvhttp
