// An authorization server stand-in on 127.0.0.1 (metadata, token and
// revocation endpoints), a browser stand-in that follows the authorization
// URL to the redirect, in-memory and file-backed vaults, and a Linker wired
// to them with a clock the test moves.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "core/vendrasource/link.h"
#include "core/vendrasource/linkoauth.h"
#include "install/harnessconfig/url.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"
#include "secrets/secrets/errors.h"
#include "support/registry_standin.h"
#include "support/testenv.h"

namespace zv::vendrasource::linkfixture {

using testing::StandinRequest;
using testing::StandinResponse;

// The static lives until the process ends, so callers may keep the reference.
inline const ctx::Context& Bg() {
  static const ctx::Context bg = ctx::Context::Background();
  return bg;
}

// Decodes the form and returns the first value of that name. An absent name and an empty value
// both give "", so a test cannot tell them apart with this.
inline std::string Param(const std::string& form, const std::string& name) {
  for (const auto& [k, v] : harnessconfig::QueryValues(form))
    if (k == name) return v;
  return "";
}

// An unsigned JWT with these claims (the client reads, never verifies).
inline std::string Jwt(const json::Object& claims) {
  // Three parts joined by dots, as a JWT needs; the last is a fixed text, so a reader that
  // verified signatures would refuse the token.
  return Base64Url(R"({"alg":"none"})") + "." + Base64Url(json::Compact(json::Value(claims))) + ".sig";
}

// The nonce has no meaning to the client; it only makes tokens with equal claims differ as text.
// The exp claim of 4000000000 lies far beyond the fixture's clock, so the expiry a test works with
// is the one from expires_in or Seed.
inline std::string AccessFor(const std::string& issuer, const std::string& sub = "acct-1",
                             const std::string& nonce = "1") {
  return Jwt({{"iss", issuer}, {"aud", RegistryResource()}, {"sub", sub}, {"exp", 4000000000LL}, {"n", nonce}});
}

inline StandinResponse JSON(int status, const json::Value& body) {
  return {status, "application/json", json::Compact(body)};
}

// Secrets by name in memory; Set can be made to fail.
class MemoryVault : public Vault {
 public:
  // Removing a name that is not there succeeds, the same as in FileVault.
  Error Delete(const ctx::Context&, const std::string& name) override {
    std::lock_guard<std::mutex> g(mu_);
    if (deleteFails) return Error::New("keychain refused the removal");
    values_.erase(name);
    return {};
  }
  Result<std::string> Get(const ctx::Context&, const std::string& name) override {
    std::lock_guard<std::mutex> g(mu_);
    // Counted before the failure check, so a read that fails is still seen by gets().
    ++gets_;
    if (getFails) return Error::New("keychain is locked");
    auto it = values_.find(name);
    // A missing secret has its own error, distinct from the locked keychain above, so code under
    // test can tell "not linked" from "cannot look".
    if (it == values_.end()) return secrets::ErrRefNotFound();
    return it->second;
  }
  Error Set(const ctx::Context&, const std::string& name, std::string_view value) override {
    std::lock_guard<std::mutex> g(mu_);
    if (setFails) return Error::New("keychain refused the write");
    values_[name] = std::string(value);
    return {};
  }
  // Lets a test look into the vault without passing the failure switches or raising the read
  // count. Assertions on gets() would otherwise be disturbed by the test's own reads.
  std::optional<std::string> Value(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void Put(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> g(mu_);
    values_[name] = value;
  }
  int gets() {
    std::lock_guard<std::mutex> g(mu_);
    return gets_;
  }
  // Atomic because tests flip them without taking the mutex, while another thread may be inside a
  // vault call.
  std::atomic<bool> setFails{false}, getFails{false}, deleteFails{false};

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
  int gets_ = 0;
};

// Secrets as files of one folder, shared by processes.
class FileVault : public Vault {
 public:
  explicit FileVault(std::string dir) : dir_(std::move(dir)) { (void)fsutil::MkdirAll(dir_, 0700); }
  // The result of unlink is dropped, so a missing file counts as removed, and so does one that
  // could not be removed.
  Error Delete(const ctx::Context&, const std::string& name) override {
    (void)::unlink((dir_ + "/" + name).c_str());
    return {};
  }
  Result<std::string> Get(const ctx::Context&, const std::string& name) override {
    // Two layers: the Result fails when the file cannot be read, while an empty optional means
    // there is no such file and becomes ErrRefNotFound.
    Result<std::optional<std::string>> v = fsutil::ReadRegularIfPresent(dir_ + "/" + name);
    if (!v.ok()) return v.error();
    if (!*v) return secrets::ErrRefNotFound();
    return **v;
  }
  Error Set(const ctx::Context&, const std::string& name, std::string_view value) override {
    // The atomic write keeps another process from reading half a credential; 0600 keeps the file
    // to its owner.
    return fsutil::WriteFileAtomic(dir_ + "/" + name, value, 0600);
  }

 private:
  std::string dir_;
};

// The authorization server. Each grant hands out a fresh access token; a
// refresh rotates the refresh token unless keepRefresh, and a spent
// refresh token is refused with invalid_grant, as real servers do.
class OAuthStandin {
 public:
  using TokenFunc = std::function<StandinResponse(const StandinRequest&)>;
  OAuthStandin() {
    // The handler captures this, so the object has to stay where it was built. The issuer is known
    // only after the server is up, since it is the server's own URL.
    server_ = std::make_unique<testing::RegistryStandin>([this](const StandinRequest& r) { return Handle(r); });
    std::lock_guard<std::mutex> g(mu);
    issuer = server_->url();
  }
  std::vector<StandinRequest> requests() const { return server_->requests(); }
  // With an empty grant every request to the path counts; otherwise only those whose form names
  // that grant_type.
  int count(const std::string& path, const std::string& grant = "") const {
    int n = 0;
    for (const StandinRequest& r : requests())
      if (r.path == path && (grant.empty() || Param(r.body, "grant_type") == grant)) ++n;
    return n;
  }
  void Issue(const std::string& refresh) {
    Set([&](OAuthStandin& o) { o.live.insert(refresh); });
  }
  // Changes the settings below under the server's lock (its handler
  // threads read them).
  void Set(const std::function<void(OAuthStandin&)>& change) {
    // The change runs with the lock held and the mutex is not recursive. Calling Issue, OnToken,
    // Revoked or LastVerifier from inside it would deadlock; write the fields directly.
    std::lock_guard<std::mutex> g(mu);
    change(*this);
  }
  // When set, answers every token request (called without the lock).
  void OnToken(TokenFunc fn) {
    std::lock_guard<std::mutex> g(mu);
    onToken_ = std::move(fn);
  }
  std::vector<std::string> Revoked() {
    std::lock_guard<std::mutex> g(mu);
    return revoked;
  }
  std::string LastVerifier() {
    std::lock_guard<std::mutex> g(mu);
    return lastVerifier;
  }

  std::string issuer;  // written once, before any request
  std::mutex mu;
  // Metadata settings.
  bool s256 = true;
  std::string revocationEndpoint;  // empty: on the issuer
  std::string metadataIssuer;      // empty: the issuer
  bool keepRefresh = false;        // refresh answers carry no refresh token
  bool noRefresh = false;          // the code grant issues no refresh token
  std::string scope = "vendra-kits:read";
  std::string sub = "acct-1";
  int expiresIn = 3600;
  // A token enters at a code grant, at a rotation or through Issue, and leaves when it is rotated
  // away or revoked.
  std::set<std::string> live;  // refresh tokens the server accepts
  std::vector<std::string> revoked;
  std::string lastVerifier;

 private:
  StandinResponse Handle(const StandinRequest& r) {
    // A unique_lock rather than a guard, because the token branch has to release it before calling
    // the test's function.
    std::unique_lock<std::mutex> g(mu);
    if (r.path == "/.well-known/oauth-authorization-server") {
      // The list is never empty: switching s256 off leaves "plain", so the client has to look for
      // S256 itself and not just for the member.
      json::Array methods{std::string("plain")};
      if (s256) methods.push_back(std::string("S256"));
      return JSON(200, json::Object{{"issuer", metadataIssuer.empty() ? issuer : metadataIssuer},
                                    {"authorization_endpoint", issuer + "/oauth/authorize"},
                                    {"token_endpoint", issuer + "/oauth/token"},
                                    {"revocation_endpoint",
                                     revocationEndpoint.empty() ? issuer + "/oauth/revoke" : revocationEndpoint},
                                    {"code_challenge_methods_supported", methods},
                                    {"unknown_member", 1}});
    }
    if (r.path == "/oauth/token") {
      if (onToken_) {
        // Copied while locked, since OnToken may replace the function at any time. It then runs
        // unlocked, so it may call Set or make requests of its own without blocking the server.
        TokenFunc fn = onToken_;
        g.unlock();
        return fn(r);
      }
      return Token(r);
    }
    if (r.path == "/oauth/revoke") {
      // Recorded whether or not the token was live, so Revoked() shows what the client sent, not
      // what had an effect.
      revoked.push_back(Param(r.body, "token"));
      live.erase(Param(r.body, "token"));
      return {200, "application/json", "{}"};
    }
    return {404, "text/plain", "no"};
  }

  // With the lock held.
  StandinResponse Token(const StandinRequest& r) {
    const std::string grant = Param(r.body, "grant_type");
    // The serial rises on every call, refused ones included, so numbers can skip. A code grant
    // gives rt-1; refreshing with it gives rt-2 and spends rt-1; presenting rt-1 again uses up 3
    // and is refused; refreshing with rt-2 then gives rt-4.
    json::Object out{{"access_token", AccessFor(issuer, sub, std::to_string(++serial_))},
                     {"token_type", "bearer"},
                     {"expires_in", expiresIn},
                     {"scope", scope}};
    if (grant == "authorization_code") {
      lastVerifier = Param(r.body, "code_verifier");
      if (!noRefresh) {
        const std::string rt = "rt-" + std::to_string(serial_);
        live.insert(rt);
        out.Set("refresh_token", rt);
      }
      return JSON(200, out);
    }
    // Any grant other than authorization_code is handled as a refresh.
    const std::string presented = Param(r.body, "refresh_token");
    if (live.count(presented) == 0)
      return JSON(400, json::Object{{"error", "invalid_grant"}, {"error_description", "the refresh token is spent"}});
    if (!keepRefresh) {
      // The old token goes before the new one is added, so one link has one live refresh token at
      // a time. With keepRefresh the presented token stays valid and the answer does not mention
      // it.
      live.erase(presented);
      const std::string rt = "rt-" + std::to_string(serial_);
      live.insert(rt);
      out.Set("refresh_token", rt);
    }
    return JSON(200, out);
  }

  TokenFunc onToken_;
  // Declared after the mutex, the settings and the token function, and so destroyed before them,
  // while the state its handler uses still exists.
  std::unique_ptr<testing::RegistryStandin> server_;
  int serial_ = 0;
};

// What the browser stand-in saw and got.
struct BrowserVisit {
  std::string url;
  std::map<std::string, std::string> params;
  int status = 0;
  std::string body;
};

// GETs url (the loopback redirect) and returns the answer.
inline BrowserVisit Visit(const std::string& url, const std::string& method = "GET") {
  httpx::Request req;
  req.method = method;
  req.url = url;
  BrowserVisit v;
  v.url = url;
  Result<httpx::Response> resp = httpx::Do(Bg(), req);
  // When no answer came, status stays 0 and the body empty, so a test on the status also catches a
  // refused connection.
  if (resp.ok()) {
    v.status = resp->status;
    v.body = resp->body;
  }
  return v;
}

inline std::map<std::string, std::string> QueryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  const size_t q = url.find('?');
  if (q == std::string::npos) return out;
  // emplace keeps the first value of a repeated name, in line with Param.
  for (const auto& [k, v] : harnessconfig::QueryValues(url.substr(q + 1))) out.emplace(k, v);
  return out;
}

class LinkTest : public ::testing::Test {
 protected:
  LinkTest() {
    home = tmp.Join("home");
    (void)fsutil::MkdirAll(home, 0700);
  }

  // Each call makes a fresh Linker over the same home, issuer and vault unless another vault is
  // given. Stored state carries over, but anything a Linker holds in memory does not.
  std::shared_ptr<Linker> NewLinked(std::shared_ptr<Vault> v = nullptr) {
    LinkConfig cfg;
    cfg.Home = home;
    cfg.Issuer = oauth.issuer;
    cfg.Vault = v ? v : vault;
    // The clock is read under its own mutex, so a Linker may ask for the time from another thread.
    cfg.Now = [this] {
      std::lock_guard<std::mutex> g(clockMu);
      return now;
    };
    cfg.Warn = [this](const std::string& w) {
      std::lock_guard<std::mutex> g(clockMu);
      warnings.push_back(w);
    };
    return NewLinker(std::move(cfg));
  }

  // An opener that approves at once: the redirect with the server's code
  // and the state of the authorization URL.
  LinkOptions Approve(std::function<void(const std::string&, const std::map<std::string, std::string>&)> more = {}) {
    LinkOptions o;
    o.Timeout = std::chrono::seconds(30);
    // The extra step runs first, so a test can send wrong requests before the right one. Visit
    // then waits for the redirect's answer, which means the opener returns only after the approval
    // was handled. It captures this, so the options must not outlive the test.
    o.OpenURL = [this, more](const std::string& url) {
      authURL = url;
      auto q = QueryOf(url);
      if (more) more(url, q);
      visit = Visit(q["redirect_uri"] + "?code=good-code&state=" + q["state"]);
    };
    return o;
  }

  // Stores a link as Link would, with the access token ending at expires.
  void Seed(const std::string& refresh, int64_t expires, const std::string& access = "") {
    // The server has to know the refresh token first, or the first refresh of the seeded link
    // would be refused as spent. A failed ASSERT here only leaves Seed, not the test that called
    // it.
    oauth.Issue(refresh);
    Linker::record r{std::string(kLinkLinked), oauth.issuer, ClientId(oauth.issuer), RegistryResource(), "acct-1",
                     "vendra-kits:read", "2026-05-01T10:00:00Z", "", ""};
    ASSERT_FALSE(NewLinked()->WriteLinkRecord(r));
    // The nonce "seed" can never equal a serial number, so a test can tell the seeded access token
    // from one the server handed out.
    Linker::credential c{refresh, access.empty() ? AccessFor(oauth.issuer, "acct-1", "seed") : access, expires};
    ASSERT_FALSE(NewLinked()->WriteCredential(Bg(), c));
  }

  int64_t NowUnix() const { return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(); }
  std::string RecordText() const { return testing::ReadFile(home + "/" + std::string(kLinkRecordPath)); }
  bool RecordExists() const { return ::access((home + "/" + std::string(kLinkRecordPath)).c_str(), F_OK) == 0; }

  testing::TempDir tmp;
  std::string home;
  OAuthStandin oauth;
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  // Guards both now and warnings, the two fields that the Linker's callbacks touch.
  std::mutex clockMu;
  SystemTime now = SystemTime(std::chrono::seconds(1780000000));
  std::vector<std::string> warnings;
  std::string authURL;
  BrowserVisit visit;
};

}  // namespace zv::vendrasource::linkfixture
