#include "kits/doctorchecks/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/registry_standin.h"
#include "support/scoped_env.h"
#include "support/test_ca.h"
#include "base/strutil/strutil.h"
#include "platform/netdiag/netdiag.h"
#include "support/testenv.h"

namespace zv::doctorchecks {
namespace {

using zv::testing::RegistryStandin;
using zv::testing::StandinRequest;
using zv::testing::StandinResponse;

constexpr const char* kAllowHint =
    "ask IT to allow HTTPS (port 443) to the Zolvane hosts, or set HTTPS_PROXY to your "
    "organization's proxy";
constexpr const char* kAddressHint =
    "if ZOLVANE_REGISTRY_URL or ZOLVANE_BINARY_UPDATE_URL is set, check that it names an Zolvane "
    "host; otherwise report the URL to Zolvane support";

// A port nothing listens on: bound, then released.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class NetworkCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                          "no_proxy", "ALL_PROXY", "all_proxy"})
      env_.Unset(v);
  }
  doctor::CheckResult Run(std::vector<remote_registry::Target> targets) {
    NetworkCheck c;
    c.Targets = std::move(targets);
    c.RegistryBase = "https://registry.zolvane.com";
    c.ReleaseBase = "https://releases.zolvane.com";
    doctor::CheckResult r;
    EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
    return r;
  }
  std::string Hosts() {
    return strutil::Join(netdiag::AllowlistHosts("https://registry.zolvane.com",
                                                 "https://releases.zolvane.com"),
                         ", ");
  }
  zv::testing::ScopedEnv env_;
};

TEST_F(NetworkCheckTest, ReachableAndNotFound) {
  RegistryStandin server([](const StandinRequest& req) {
    EXPECT_EQ(req.method, "HEAD");
    StandinResponse r;
    r.status = req.path == "/api/health" ? 200 : 404;
    r.body = "{}";
    return r;
  });
  doctor::CheckResult ok = Run({{"registry", server.url(), "/api/health", {}},
                                {"binary_updates", server.url() + "/channels/stable/x.json", "", {}}});
  EXPECT_EQ(ok.Status, "warn");
  EXPECT_EQ(ok.Evidence, "127.0.0.1: reachable (200); 127.0.0.1: endpoint not found (404) at " +
                             server.url() + "/channels/stable/x.json. Next: " + kAddressHint);
  EXPECT_EQ(ok.Details.at("proxy").as_string(), "");
  ASSERT_EQ(ok.Details.at("probes").as_array().size(), 2u);
  EXPECT_EQ(json::Encode(ok.Details.at("probes").as_array()[0]),
            R"({"role":"registry","host":"127.0.0.1","url":")" + server.url() +
                R"(/api/health","kind":"ok","status":200})");

  doctor::CheckResult both = Run({{"registry", server.url(), "/api/health", {}}});
  EXPECT_EQ(both.Status, "ok");
  EXPECT_EQ(both.Evidence, "127.0.0.1: reachable (200)");
}

TEST_F(NetworkCheckTest, RefusedPortNamesHostsToAllow) {
  const int port = ClosedPort();
  doctor::CheckResult r =
      Run({{"registry", "http://127.0.0.1:" + std::to_string(port), "/api/health", {}}});
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, std::string("127.0.0.1: connection refused; no proxy configured "
                                    "(HTTPS_PROXY unset). Next: ") +
                            kAllowHint + ". Hosts to allow: " + Hosts());
  EXPECT_EQ(r.Details.at("allowlist").as_array().size(), 3u);
}

TEST_F(NetworkCheckTest, UntrustedCertificate) {
  zv::testing::TempDir dir;
  zv::testing::WriteFile(dir.Join("empty.pem"), "");
  env_.Set("SSL_CERT_FILE", dir.Join("empty.pem"));
  env_.Set("SSL_CERT_DIR", dir.Join("none"));
  const zv::testing::TestCA ca = zv::testing::MakeTestCA({"localhost"});
  RegistryStandin server([](const StandinRequest&) { return StandinResponse{}; },
                         zv::testing::StandinTLS{ca.cert_pem, ca.key_pem});
  doctor::CheckResult r = Run({{"registry", server.url(), "/api/health", {}}});
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence,
            "127.0.0.1: untrusted TLS certificate (typical of a TLS-inspecting proxy); no proxy "
            "configured (HTTPS_PROXY unset). Next: add your organization's root certificate to the "
            "system certificate store (ask IT). Hosts to allow: " +
                Hosts());
}

TEST_F(NetworkCheckTest, ProxyAsksForCredentials) {
  RegistryStandin proxy([](const StandinRequest& req) {
    EXPECT_EQ(req.method, "CONNECT");
    StandinResponse r;
    r.status = 407;
    r.headers = {{"Proxy-Authenticate", "Basic realm=\"corp\""}};
    return r;
  });
  env_.Set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  doctor::CheckResult r = Run({{"registry", "https://registry.zolvane.test", "/api/health", {}}});
  EXPECT_EQ(r.Status, "warn");
  const std::string via = "http://127.0.0.1:" + std::to_string(proxy.port());
  EXPECT_EQ(r.Evidence,
            "registry.zolvane.test: proxy requires authentication; via proxy " + via +
                ". Next: include proxy credentials in HTTPS_PROXY (http://user:password@proxy:port) "
                "or use an authenticated proxy session. Hosts to allow: " +
                Hosts());
  EXPECT_EQ(r.Details.at("proxy").as_string(), via);
}

TEST_F(NetworkCheckTest, OfflineSkipsWithoutDetails) {
  NetworkCheck c;
  c.Offline = true;
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  EXPECT_EQ(r.Status, "skip");
  EXPECT_EQ(r.Evidence, "network check skipped (--offline)");
  EXPECT_TRUE(r.Details.empty());
}

TEST(NetworkResult, SharedHintsOnceAndStatusKinds) {
  using remote_registry::Probe;
  std::vector<Probe> probes = {
      {"registry", "registry.zolvane.com", "https://registry.zolvane.com/api/health", "dns", 0, ""},
      {"binary_updates", "releases.zolvane.com", "https://releases.zolvane.com/c", "timeout", 0, ""},
  };
  doctor::CheckResult r = NetworkResult(probes, {"a", "b"});
  EXPECT_EQ(r.Evidence, std::string("registry.zolvane.com: DNS lookup failed; releases.zolvane.com: "
                                    "timed out; no proxy configured (HTTPS_PROXY unset). Next: ") +
                            kAllowHint + ". Hosts to allow: a, b");

  httpx::Response resp;
  const std::vector<std::tuple<int, std::vector<int>, std::string>> statuses = {
      {200, {}, "ok"},          {302, {}, "ok"},        {404, {}, "not_found"},
      {403, {}, "filtered"},    {451, {}, "filtered"},  {407, {}, "proxy_auth_required"},
      {503, {}, "server_error"}, {418, {}, "unexpected_status"},
      {204, {200}, "unexpected_status"}, {404, {404}, "ok"},
  };
  for (const auto& [status, expect, kind] : statuses) {
    resp.status = status;
    EXPECT_EQ(remote_registry::ClassifyStatus(resp, expect), kind) << status;
  }
  resp.status = 403;
  resp.headers = {{"Server", "zolvane-edge"}};
  EXPECT_EQ(remote_registry::ClassifyStatus(resp, {}), "unexpected_status");
}

}  // namespace
}  // namespace zv::doctorchecks
