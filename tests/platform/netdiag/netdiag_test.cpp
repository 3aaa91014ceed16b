/*
 * Checks how failed downloads are explained to a user: error text is sorted into a short kind,
 * network errors are wrapped with the host and that kind, and the hosts to allow through a
 * firewall are listed. Wrap relies on the same kinds that ClassifyText yields, and decides by the
 * error's cause whether to wrap at all.
 */
#include "platform/netdiag/netdiag.h"

#include <gtest/gtest.h>

#include "platform/httpx/httpx.h"

namespace zv::netdiag {
namespace {

TEST(NetDiag, ClassifiesByFirstMarker) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"proxyconnect tcp: dial", "proxy_unreachable"},
      {"Proxy Authentication Required", "proxy_auth_required"},
      {"x509: certificate has expired or is not yet valid", "tls_expired"},
      {"certificate verify failed", "tls_untrusted"},
      {"lookup releases.example: no such host", "dns"},
      {"dial: connection refused", "connection_refused"},
      {"read: connection reset by peer", "connection_reset"},
      {"connect: network is unreachable", "network_unreachable"},
      {"GET x: timed out after 60s", "timeout"},
      {"tls: handshake failure", "tls"},
      {"something else", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyText(c.text), c.want) << c.text;
}

TEST(NetDiag, WrapsNetworkFailuresOnly) {
  // The ErrNetwork cause is what makes this error eligible for wrapping; its text only supplies
  // the kind.
  Error net = Error::Wrapping("GET https://r.example/x: dial: connection refused", {httpx::ErrNetwork()});
  Error w = netdiag::Wrap(net, "https://r.example/x?token=secret");
  const UnreachableError* u = errors::As<UnreachableError>(w);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Host, "r.example");
  EXPECT_EQ(u->Kind, "connection_refused");
  EXPECT_TRUE(errors::Is(w, httpx::ErrNetwork()));
  EXPECT_EQ(netdiag::Wrap(w, "https://r.example/x").Message(), w.Message());  // not twice
  // No network cause here, so no UnreachableError is added, yet the query string must still vanish
  // from the message.
  Error plain = Error::New("GET https://r.example/x?token=secret: bad answer");
  Error kept = netdiag::Wrap(plain, "https://r.example/x?token=secret");
  EXPECT_EQ(errors::As<UnreachableError>(kept), nullptr);
  EXPECT_EQ(kept.Message().find("secret"), std::string::npos) << kept.Message();
}

TEST(NetDiag, AllowlistHostsInOrderWithoutDuplicates) {
  // User info, port and path are dropped from the URLs, and the storage wildcard sits between the
  // two hosts. Text that is no URL adds nothing.
  EXPECT_EQ(AllowlistHosts("https://user:pw@registry.example:8443/x", "https://releases.example"),
            (std::vector<std::string>{"registry.example", "*.r2.cloudflarestorage.com",
                                      "releases.example"}));
  EXPECT_EQ(AllowlistHosts("not a url", "https://registry.example"),
            (std::vector<std::string>{"*.r2.cloudflarestorage.com", "registry.example"}));
}

}  // namespace
}  // namespace zv::netdiag
