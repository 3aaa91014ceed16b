// The OAuth steps the account link and its token refresh share: discovery,
// the token and revocation requests, the access token's claims, the error
// form, and the values PKCE needs. Internal to the package (and its tests).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/vendrasource/link.h"

namespace zv::vendrasource {

inline constexpr int64_t kOAuthBodyCap = 65536;
inline constexpr auto kOAuthRequestLimit = std::chrono::seconds(30);

struct metadata {
  std::string issuer, authorizationEndpoint, tokenEndpoint, revocationEndpoint;
  std::vector<std::string> codeChallengeMethods;
};

struct tokenResponse {
  std::string accessToken, tokenType, refreshToken, scope;
  int64_t expiresIn = 0;
};

// An answer of the authorization server other than 200; carried by the
// error (errors::As<oauthError>).
struct oauthError {
  int status = 0;
  std::string error, description;
};

struct accessClaims {
  std::string iss, sub;
  std::vector<std::string> aud;
  bool audList = false;  // aud was written as a list
  int64_t exp = 0;
};

using formParams = std::vector<std::pair<std::string, std::string>>;

// The client identifier: issuer + "/oauth/clients/zv-cli.json".
std::string ClientId(std::string_view issuer);
// Standard form encoding (blank as "+"), the parameters in ascending order
// of their names.
std::string FormEncode(formParams params);
// n bytes from the cryptographic source, unpadded base64url.
std::string RandomString(size_t n);
// Unpadded base64url of the SHA-256 of the verifier's text.
std::string ChallengeS256(std::string_view verifier);
std::string Base64Url(std::string_view bytes);
// 1 to 4,096 bytes, each 0x21 to 0x7E.
bool ValidToken(std::string_view token);
// The bytes 0x20..0x7E of text, at most cap of them.
std::string Printable(std::string_view text, size_t cap);
// The URL parses, has no user information or fragment, and its scheme and
// host are exactly origin.
bool SameOrigin(std::string_view origin, std::string_view url);

// One exchange: 30 seconds, a 64 KiB body cap, 200 the only success (the
// body then decoded into target when given), any other status an
// oauthError.
Status DoJson(const ctx::Context& ctx, const HTTPFunc& http, httpx::Request req, json::Value* target);
Result<metadata> Discover(const ctx::Context& ctx, const HTTPFunc& http, const std::string& issuer);
Result<tokenResponse> TokenRequest(const ctx::Context& ctx, const HTTPFunc& http, const std::string& endpoint,
                                   formParams params);
// The access token's claims, judged (the signature is not the client's to
// check): issuer, the registry as the one audience, an account.
Result<accessClaims> ReadClaims(std::string_view accessToken, std::string_view issuer);
// An oauthError refusing the grant itself (invalid_grant, invalid_client,
// unauthorized_client).
bool GrantRefused(const Error& err);
// RFC 7009 revocation of a refresh token.
Status Revoke(const ctx::Context& ctx, const HTTPFunc& http, const metadata& md, const std::string& clientId,
              const std::string& refreshToken);

// Starts program with args (no shell) and does not wait for it: its end
// is awaited in the background.
Error OpenWith(const std::string& program, std::vector<std::string> args);

// The redirect server's pages: the text escaped into a small HTML page.
std::string PageBody(std::string_view text);

}  // namespace zv::vendrasource
