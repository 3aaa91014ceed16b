// A registry client against an HTTPS registry stand-in: a test authority
// made for the run, a fake resolver that names the stand-in
// "registry.test", a fixed clock the test moves, recorded sleeps, and a
// signing key of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/vendrasource/client.h"
#include "core/vendrasource/manifest_fixture.h"
#include "platform/httpx/resolve.h"
#include "support/registry_standin.h"
#include "support/scoped_env.h"
#include "support/test_ca.h"
#include "support/testenv.h"

namespace zv::vendrasource::fixture {

using zv::testing::StandinRequest;
using zv::testing::StandinResponse;

// Counts each lookup, failed ones included, so a test can show that a refused reference did not
// even reach name resolution.
class FakeResolver : public Resolver {
 public:
  Result<std::vector<IP>> LookupNetIP(const ctx::Context&, const std::string&, const std::string& host) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++lookups_;
    auto it = names_.find(host);
    if (it == names_.end()) return Error::Wrapping("lookup " + host + ": no such host", {httpx::ErrLookup()});
    return it->second;
  }
  void Set(const std::string& host, const std::vector<std::string>& ips) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<IP>& list = names_[host];
    // Set replaces the addresses of a name already known rather than adding to them.
    list.clear();
    // Each string must be a valid address literal, since the parse result is used unchecked.
    for (const std::string& ip : ips) list.push_back(*IP::Parse(ip));
  }
  // The name then fails to resolve, as when the network is gone.
  void Remove(const std::string& host) {
    std::lock_guard<std::mutex> lock(mu_);
    names_.erase(host);
  }
  int lookups() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lookups_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<IP>> names_;
  int lookups_ = 0;
};

// A token source that hands out its tokens in turn and records what the
// client called invalid.
class RotatingTokens : public TokenSource, public TokenInvalidator {
 public:
  explicit RotatingTokens(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}
  // The index stops at the last token. With two tokens, no invalidation gives the first, one gives
  // the second, and further ones keep giving the second. The list must not be empty.
  Result<std::string> Token(const ctx::Context&) override { return tokens_[std::min(next_, tokens_.size() - 1)]; }
  void Invalidate(const std::string& token) override {
    invalidated.push_back(token);
    // Moves on whichever token was named; the argument is recorded but not compared with the
    // current one.
    ++next_;
  }
  std::vector<std::string> invalidated;

 private:
  std::vector<std::string> tokens_;
  size_t next_ = 0;
};

class RegistryTest : public ::testing::Test {
 protected:
  using Handler = std::function<StandinResponse(const StandinRequest&)>;

  RegistryTest() {
    env_.Set("ZOLVANE_VENDRA", "1");
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                          "ZOLVANE_VENDRA_HOST", "ZOLVANE_VENDRA_DEV_TOKEN"})
      env_.Unset(v);
    resolver_->Set("registry.test", {"127.0.0.1"});
  }

  std::string host() const { return "registry.test:" + std::to_string(server_.port()); }
  std::string cacheDir() const { return home_.home() + "/vendra-cache"; }

  // The handler takes precedence over the routes. It runs with mu_ held, so it must not call
  // Serve, Route or sleeps(), which would lock the same mutex again.
  void Serve(Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(h);
  }
  // Answers path (without the query) with the response; others get 404.
  void Route(const std::string& path, StandinResponse resp) {
    std::lock_guard<std::mutex> lock(mu_);
    // A second call for the same path replaces its answer, which lets a test change what the
    // registry says halfway through.
    routes_[path] = std::move(resp);
  }
  std::vector<StandinRequest> requests() const { return server_.requests(); }
  size_t requestsTo(const std::string& path) const {
    size_t n = 0;
    // The path is compared as it was sent, so escaped characters must be escaped in the argument
    // too.
    for (const StandinRequest& r : server_.requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  ClientOptions Options() const {
    ClientOptions o;
    o.AllowLoopback = true;
    o.Keys = signer_.Keys();
    o.RootCAs = ca_.ca_pem;
    o.Resolver = resolver_;
    // Records the wait and returns at once, without moving the clock. The lambda holds this, so a
    // client must not outlive the fixture.
    o.Sleep = [this](const ctx::Context&, std::chrono::nanoseconds d) {
      std::lock_guard<std::mutex> lock(mu_);
      sleeps_.push_back(d);
      return Error();
    };
    return o;
  }

  std::unique_ptr<Client> NewClient(std::shared_ptr<TokenSource> tokens = nullptr,
                                    const std::function<void(ClientOptions&)>& tweak = {}, TraceFunc trace = {}) {
    ClientOptions o = Options();
    // Runs after the defaults are filled in, so a test can override any of them, for instance
    // empty the trusted keys.
    if (tweak) tweak(o);
    Result<std::unique_ptr<Client>> c =
        New(host(), std::move(tokens), cacheDir(), 0, std::chrono::seconds(20),
            [this] { return SystemTime(std::chrono::seconds(clock_.load())); }, std::move(trace), o);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  void Advance(int64_t seconds) { clock_ += seconds; }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

  // A signed manifest of identity@version (the fixture's files).
  std::string Manifest(const std::string& identity = "@acme/tool", const std::string& version = "1.2.3",
                       const std::function<void(json::Object&)>& change = {}) const {
    json::Object m = Consistent();
    m.Set("identity", identity);
    m.Set("version", version);
    // The handle is the part between the at sign and the slash: for "@acme/tool" the slash is at
    // index 5, so four characters from index 1 give "acme".
    m.Set("publisher", json::Object{{"handle", identity.substr(1, identity.find('/') - 1)}, {"verifiedBy", "github"}});
    // Must come before Sign, so that a changed manifest still carries a valid signature and gets
    // refused for the change itself.
    if (change) change(m);
    signer_.Sign(m);
    return Encode(m);
  }
  // Manifest does not touch releaseDigest itself, so manifests of different versions share this
  // digest unless change sets another.
  std::string ReleaseDigest() const { return Consistent().Find("releaseDigest")->as_string(); }

  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  const zv::testing::TestCA ca_ = zv::testing::MakeTestCA({"registry.test"});
  const Signer signer_;
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  std::atomic<int64_t> clock_{1767225600};

 private:
  // Holds the lock while answering, so a request sees a route either before or after a change by
  // the test, not during it.
  StandinResponse Respond(const StandinRequest& r) {
    std::lock_guard<std::mutex> lock(mu_);
    if (handler_) return handler_(r);
    auto it = routes_.find(r.path);
    if (it != routes_.end()) return it->second;
    return StandinResponse{404, "application/json", R"({"error":{"code":"not_found"}})"};
  }

  mutable std::mutex mu_;
  Handler handler_;
  std::map<std::string, StandinResponse> routes_;
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
  // Declared last because its callback uses the mutex, handler and routes, and its certificate
  // comes from ca_: they are built before the server starts and destroyed after it stops.
  zv::testing::RegistryStandin server_{[this](const StandinRequest& r) { return Respond(r); },
                                       zv::testing::StandinTLS{ca_.cert_pem, ca_.key_pem}};
};

}  // namespace zv::vendrasource::fixture
