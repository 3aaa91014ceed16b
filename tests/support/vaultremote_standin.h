// A loopback stand-in for what `secrets remote` talks to: an OAuth
// authorization server with the device authorization grant (RFC 8628) and
// rotating refresh tokens, and the vault's remote MCP endpoint. One origin
// serves both, so a test uses its url as the issuer and the vault origin.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/registry_standin.h"

namespace zv::testing {

class VaultRemoteStandin {
 public:
  VaultRemoteStandin()
      : server_([this](const StandinRequest& r) { return Serve(r); }, 400) {}

  std::string url() const { return server_.url(); }
  std::vector<StandinRequest> requests() const { return server_.requests(); }
  size_t Count(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path;
    return n;
  }

  // Device grant: polls answered "authorization_pending" before the grant,
  // and how it ends ("" grants, else the OAuth error sent).
  int pendingPolls = 1;
  std::string deviceEnding;
  int64_t codeLifetimeS = 600;
  bool issueRefresh = true;
  bool offerDeviceGrant = true;
  int64_t accessLifetimeS = 3600;
  // The next /mcp answers, in order; the last one repeats. A status of 0
  // means "the normal 200 with this body".
  struct MCPAnswer {
    int status = 200;
    std::string body;
  };
  std::vector<MCPAnswer> mcp;
  // Every /mcp call with a token other than the current access token is 401.
  bool checkBearer = true;

  std::string currentRefresh() const {
    std::lock_guard<std::mutex> l(mu_);
    return refresh_;
  }
  std::string currentAccess() const {
    std::lock_guard<std::mutex> l(mu_);
    return access_;
  }
  // Makes the current access token unknown, as a restarted service would.
  void ForgetAccess() {
    std::lock_guard<std::mutex> l(mu_);
    access_ = "forgotten";
  }
  // A refresh token the server accepts, as a login elsewhere made it.
  void SetRefresh(const std::string& rt) {
    std::lock_guard<std::mutex> l(mu_);
    refresh_ = rt;
  }
  bool revoked() const {
    std::lock_guard<std::mutex> l(mu_);
    return revoked_;
  }

  static std::string Outcome(int64_t code, const std::string& out, const std::string& err,
                             bool truncated) {
    json::Object sc;
    sc.Set("exit_code", code).Set("stdout", out).Set("stderr", err).Set("truncated", truncated);
    return Result(json::Object().Set("structuredContent", std::move(sc)).Set("isError", false));
  }
  static std::string ToolFailure(const std::string& code, int64_t retry) {
    json::Object sc;
    sc.Set("code", code).Set("retry_after_s", retry);
    return Result(json::Object().Set("structuredContent", std::move(sc)).Set("isError", true));
  }
  // Bytes that are no UTF-8 are sent as they are.
  static std::string Result(json::Object result) {
    json::EncodeOptions raw;
    raw.keep_invalid_utf8 = true;
    return json::Encode(json::Object().Set("jsonrpc", "2.0").Set("id", 1).Set("result", std::move(result)), raw);
  }

 private:
  static StandinResponse Answer(int status, std::string body) {
    StandinResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static std::map<std::string, std::string> Form(const std::string& body) {
    std::map<std::string, std::string> out;
    size_t from = 0;
    while (from <= body.size()) {
      size_t amp = body.find('&', from);
      std::string pair = body.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
      size_t eq = pair.find('=');
      std::string k = Decode(pair.substr(0, eq)), v = eq == std::string::npos ? "" : Decode(pair.substr(eq + 1));
      out[k] = v;
      if (amp == std::string::npos) break;
      from = amp + 1;
    }
    return out;
  }
  static std::string Decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i] == '+' ? ' ' : s[i];
      }
    }
    return out;
  }
  std::string Tokens() {
    ++issued_;
    access_ = "at-" + std::to_string(issued_);
    json::Object o;
    o.Set("access_token", access_).Set("token_type", "Bearer").Set("expires_in", accessLifetimeS);
    if (issueRefresh) {
      refresh_ = "rt-" + std::to_string(issued_);
      o.Set("refresh_token", refresh_);
    }
    return json::Compact(o);
  }

  StandinResponse Serve(const StandinRequest& r) {
    std::lock_guard<std::mutex> l(mu_);
    const std::string self = server_.url();
    if (r.path == "/.well-known/oauth-authorization-server") {
      json::Array grants;
      grants.push_back("refresh_token");
      if (offerDeviceGrant) grants.push_back("urn:ietf:params:oauth:grant-type:device_code");
      json::Object o;
      o.Set("issuer", self)
          .Set("device_authorization_endpoint", self + "/oauth/device")
          .Set("token_endpoint", self + "/oauth/token")
          .Set("grant_types_supported", std::move(grants));
      return Answer(200, json::Compact(o));
    }
    if (r.path == "/oauth/device") {
      json::Object o;
      o.Set("device_code", "dc-1")
          .Set("user_code", "WDJB-MJHT")
          .Set("verification_uri", self + "/device")
          .Set("verification_uri_complete", self + "/device?user_code=WDJB-MJHT")
          .Set("expires_in", codeLifetimeS)
          .Set("interval", 1);
      return Answer(200, json::Compact(o));
    }
    if (r.path == "/oauth/token") {
      auto form = Form(r.body);
      if (form["grant_type"] == "urn:ietf:params:oauth:grant-type:device_code") {
        if (polls_++ < pendingPolls) return Answer(400, R"({"error":"authorization_pending"})");
        if (!deviceEnding.empty()) return Answer(400, R"({"error":")" + deviceEnding + R"("})");
        return Answer(200, Tokens());
      }
      if (form["grant_type"] == "refresh_token") {
        if (revoked_ || form["refresh_token"] != refresh_) {
          // A used refresh token sent again revokes the grant.
          revoked_ = true;
          return Answer(400, R"({"error":"invalid_grant"})");
        }
        return Answer(200, Tokens());
      }
      return Answer(400, R"({"error":"unsupported_grant_type"})");
    }
    if (r.path == "/mcp") {
      if (checkBearer && r.Header("authorization") != "Bearer " + access_)
        return Answer(401, R"({"error":"invalid_token"})");
      if (mcp.empty()) return Answer(200, Outcome(0, "", "", false));
      MCPAnswer a = mcp.front();
      if (mcp.size() > 1) mcp.erase(mcp.begin());
      return Answer(a.status, a.body);
    }
    return Answer(404, R"({"error":{"code":"not_found","message":"no route"}})");
  }

  mutable std::mutex mu_;
  std::string refresh_, access_;
  int issued_ = 0;
  int polls_ = 0;
  bool revoked_ = false;
  RegistryStandin server_;
};

}  // namespace zv::testing
