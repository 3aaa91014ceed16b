// A stand-in of the account registry's vault routes (token minting and
// API-key device sessions) and a renewer that records what it is asked,
// shared by the token sources' tests.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "secrets/auth/client.h"
#include "secrets/auth/reauth.h"
#include "secrets/zvvhttp/vault_fakes.h"
#include "support/testenv.h"

namespace zv::zvvhttp::testfakes {

inline const std::string kVault = "https://vault.example.com";
inline const std::string kRegistry = "https://registry.example.com";

// A registry stand-in: it knows which bearer tokens are sessions (their
// session id and account), mints vault tokens for them after checking the
// request's signature, and enrols API-key device sessions.
struct FakeRegistry {
  struct Known {
    std::string sid, account;
  };
  std::map<std::string, Known> sessions;  // bearer -> session
  std::string api_key = "zk-live-1";
  FakeTime* time = nullptr;
  int lifetime = 300;
  int enrolled = 0, minted = 0;
  std::string device_id;  // the device the answers name
  std::string audience = kVault;
  // Answers the token route in place of minting when set.
  std::function<std::optional<Scripted>(const httpx::Request&)> token_override;

  int64_t NowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(time->now.time_since_epoch()).count();
  }

  std::string VaultToken(const Known& who, const std::vector<std::string>& claims) {
    std::string scope;
    for (const std::string& c : claims) scope += (scope.empty() ? "" : " ") + c;
    const std::string payload =
        R"({"iss":")" + kRegistry + R"(","aud":")" + audience + R"(","sub":")" + who.account +
        R"(","sid":")" + who.sid + R"(","did":")" + device_id + R"(","exp":)" +
        std::to_string(NowSeconds() + 3600) + R"(,"scope":")" + scope + R"("})";
    return "h." + zvv1::B64Encode(payload) + ".s" + std::to_string(++minted);
  }

  Scripted Handle(const httpx::Request& req) {
    const std::string bearer = HeaderOf(req, "Authorization").substr(7);
    if (req.url == kRegistry + "/api/zolvane/vault/token") {
      if (token_override)
        if (auto a = token_override(req)) return *a;
      auto it = sessions.find(bearer);
      if (it == sessions.end()) return Answer(401, R"({"errorCode":"not_authenticated"})");
      auto body = zvv1::CJSONParse(req.body);
      if (!body.ok()) return Answer(400, R"({"error":"invalid_request"})");
      // The signature covers the audience and the session id, which are
      // not sent.
      zvv1::Object signed_doc = body->as_object();
      signed_doc.erase("sig");
      signed_doc["aud"] = audience;
      signed_doc["sid"] = it->second.sid;
      const std::string pub = zvv1::B64Decode(body->Find("sign_pub")->as_string()).value();
      if (!zvv1::VerifyDetached("zvv1/vault-token-request", signed_doc,
                                body->Find("sig")->as_string(), pub) ||
          body->Find("ts")->as_int() != NowSeconds())
        return Answer(401, R"({"errorCode":"invalid_signature"})");
      std::vector<std::string> claims;
      for (const zvv1::Value& c : body->Find("scope")->as_array()) claims.push_back(c.as_string());
      return Answer(200, R"({"access_token":")" + VaultToken(it->second, claims) +
                             R"(","token_type":"Bearer","expires_in":)" + std::to_string(lifetime) +
                             R"(,"did":")" + device_id + R"("})");
    }
    if (req.url == kRegistry + "/api/zolvane/auth/api-key-device-session/challenge")
      return bearer == api_key ? Answer(200, R"({"apiKeyId":"key-1","nonce":"n-1"})")
                               : Answer(401, R"({"errorCode":"invalid_api_key"})");
    if (req.url == kRegistry + "/api/zolvane/auth/api-key-device-session") {
      const std::string n = std::to_string(++enrolled);
      sessions["dev-at-" + n] = Known{"dev-sid-" + n, "ada@example.com"};
      return Answer(
          200, R"({"schemaVersion":1,"accessToken":"dev-at-)" + n + R"(","refreshToken":"dev-rt-)" +
                   n +
                   R"(","accessTokenExpiresAt":"2030-01-01T00:00:00Z",)"
                   R"("refreshTokenExpiresAt":"2030-02-01T00:00:00Z","sessionId":"dev-sid-)" +
                   n + R"(","deviceId":")" + device_id +
                   R"(","authMethod":"api_key_device","apiKeyId":"key-1"})");
    }
    return Answer(404);
  }
};

class FakeRenewer : public auth::Renewer, public auth::SessionRevoker {
 public:
  Result<auth::LoginResponse> LoginAPIKey(const ctx::Context&, std::string_view) override {
    return Error::New("no API-key login here");
  }
  Result<auth::LoginResponse> Refresh(const ctx::Context&, std::string_view token) override {
    refreshed.emplace_back(token);
    if (refresh) return refresh(token);
    return Error::Typed("auth: account service answered HTTP 401",
                        auth::HTTPError{401, "invalid_refresh_token", ""});
  }
  std::string RegistryBaseURL() const override { return registry; }
  void RevokeSession(const ctx::Context&, const auth::Session& s) override {
    revoked.push_back(s.SessionID);
  }
  std::string registry = kRegistry + "/";
  std::function<Result<auth::LoginResponse>(std::string_view)> refresh;
  std::vector<std::string> refreshed, revoked;
};

inline auth::Session EmailSession(const std::string& token = "cli-at",
                                  const std::string& sid = "cli-sid") {
  auth::Session s;
  s.Token = token;
  s.RefreshToken = "cli-rt";
  s.SessionID = sid;
  s.Email = "Ada@example.com";
  s.AuthMethod = "email_otp";
  s.RegistryURL = kRegistry;
  return s;
}

inline auth::Session APIKeySession() {
  auth::Session s;
  s.Token = "cli-key-at";
  s.Email = "ada@example.com";
  s.AuthMethod = "api_key";
  s.RegistryURL = kRegistry;
  return s;
}

// A private home with its session store, a device key, a clock and the
// registry stand-in answering every request; "cli-at" is a known e-mail
// session of account "acct-ada".
struct RegistryRig {
  zv::testing::ScopedHome home;
  auth::Store store = auth::DefaultStore().value();
  std::string seed = Seed();
  FakeTime time;
  FakeRegistry registry;
  ScriptedHTTP http;
  std::shared_ptr<FakeRenewer> renewer = std::make_shared<FakeRenewer>();

  RegistryRig() {
    registry.time = &time;
    registry.device_id = DeviceIDOf(seed);
    registry.sessions["cli-at"] = {"cli-sid", "acct-ada"};
    http.handler = [this](const httpx::Request& req) { return registry.Handle(req); };
  }
  size_t Requests(const std::string& path) const {
    size_t n = 0;
    for (const httpx::Request& r : http.requests) n += r.url == kRegistry + path ? 1 : 0;
    return n;
  }
};

}  // namespace zv::zvvhttp::testfakes
