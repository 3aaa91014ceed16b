/*
 * Tests where connections may go, from the address rules up to whole requests. AddressAllowed
 * judges one address, DialOrder filters and orders what the resolver returned, and DialContext
 * races the survivors for the one host and port fixed by Target. ProxyFor decides whether a
 * request goes through a CONNECT tunnel instead. A fake resolver and loopback listeners stand in
 * for the network, so tests that really connect have to permit loopback. The last tests send
 * requests through a full client and check that refusals are neither retried nor worked around.
 */
#include "core/vendrasource/dialer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/vendrasource/registry_fixture.h"

namespace zv::vendrasource {
namespace {

using fixture::RegistryTest;
using fixture::StandinRequest;
using fixture::StandinResponse;

// A failed parse is recorded and an empty address returned, so that the remaining rows of a table
// still run.
IP Ip(const std::string& s) {
  std::optional<IP> ip = IP::Parse(s);
  EXPECT_TRUE(ip) << s;
  return ip.value_or(IP{});
}

TEST(AddressAllowedTest, RefusesEveryNonPublicAddress) {
  const std::vector<std::string> refused = {
      "0.0.0.0", "0.1.2.3", "10.0.0.5", "172.16.0.1", "172.31.255.255", "192.168.1.1", "169.254.169.254",
      "100.64.0.1", "100.127.255.255", "198.18.0.1", "198.19.255.255", "224.0.0.1", "239.255.255.255",
      "240.0.0.1", "255.255.255.255", "::", "fe80::1", "fc00::1", "fd12:3456::1", "ff02::1", "::5",
      "::ffff:10.0.0.1", "::ffff:192.168.0.1",
      // NAT64 and 6to4 of private and loopback addresses.
      "64:ff9b::a00:5", "64:ff9b::7f00:1", "2002:7f00:1::", "2002:a00:1::",
      // Local-use NAT64 whatever it carries.
      "64:ff9b:1::808:808"};
  for (const std::string& a : refused) {
    EXPECT_FALSE(AddressAllowed(Ip(a), false)) << a;
    // Permitting loopback must not open up any of these other ranges.
    EXPECT_FALSE(AddressAllowed(Ip(a), true)) << a << " with loopback allowed";
  }
  const std::vector<std::string> allowed = {"8.8.8.8", "203.0.113.7", "172.32.0.1", "100.128.0.1", "198.20.0.1",
                                            "2001:db8::1", "2606:4700::1111", "::ffff:203.0.113.7",
                                            "64:ff9b::808:808", "2002:808:808::"};
  for (const std::string& a : allowed) EXPECT_TRUE(AddressAllowed(Ip(a), false)) << a;
  // Loopback only when allowed; never through NAT64 or 6to4.
  for (const std::string a : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_FALSE(AddressAllowed(Ip(a), false)) << a;
    EXPECT_TRUE(AddressAllowed(Ip(a), true)) << a;
  }
  for (const std::string a : {"64:ff9b::7f00:1", "2002:7f00:1::"}) EXPECT_FALSE(AddressAllowed(Ip(a), true)) << a;
}

TEST(InterleaveTest, AlternatesFamiliesFromTheFirst) {
  const std::vector<IP> in = {Ip("2001:db8::a"), Ip("192.0.2.2"), Ip("192.0.2.3"), Ip("2001:db8::d")};
  // The IPv6 family leads because the first input is IPv6. Each family keeps its own order, so ::a
  // still comes before ::d and .2 before .3.
  const std::vector<IP> want = {Ip("2001:db8::a"), Ip("192.0.2.2"), Ip("2001:db8::d"), Ip("192.0.2.3")};
  EXPECT_EQ(InterleaveFamilies(in), want);
  const std::vector<IP> v4 = {Ip("192.0.2.1"), Ip("192.0.2.2")};
  EXPECT_EQ(InterleaveFamilies(v4), v4);
}

// A listening socket on 127.0.0.1 that accepts connections.
struct Listener {
  int fd = -1;
  int port = 0;
  // The port stays zero for bind, which makes the system choose a free one, and getsockname reads
  // it back. The kernel completes connections into the backlog by itself, so a dial succeeds even
  // when nothing calls accept.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd, 8);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

TEST(GuardedDialerTest, DialsOnlyPermittedAddressesOfTheConfiguredHost) {
  Listener l;
  auto resolver = std::make_shared<fixture::FakeResolver>();
  guardedDialer d;
  d.resolver = resolver;
  // Fixes the one host and port the dialer will serve, and has to come before the first dial.
  ASSERT_FALSE(d.Target("registry.test:" + std::to_string(l.port)));
  std::vector<std::string> observed;
  d.observe = [&](const std::string& net, const std::string& addr) { observed.push_back(net + " " + addr); };
  const ctx::Context bg = ctx::Context::Background();
  const std::string address = "registry.test:" + std::to_string(l.port);

  // The dialer does not allow loopback yet, and the only address is private, so nothing is left to
  // dial.
  resolver->Set("registry.test", {"10.0.0.5"});
  Result<int> only = d.DialContext(bg, "tcp", address);
  ASSERT_FALSE(only.ok());
  EXPECT_EQ(only.error().Message(), "vendrasource: refused: the configured host resolves only to refused addresses");
  ASSERT_NE(RefusedOf(only.error()), nullptr);

  // A private address beside a permitted one: the permitted one is dialled.
  resolver->Set("registry.test", {"10.0.0.5", "127.0.0.1"});
  d.allowLoopback = true;
  // Success yields a connected descriptor that the caller owns and has to close.
  Result<int> ok = d.DialContext(bg, "tcp", address);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  ::close(*ok);

  // The wrong port, the wrong host, and a string with no port at all. The resolver is not what
  // refuses them; the comparison with the target is.
  for (const std::string& other :
       std::vector<std::string>{"registry.test:1", "elsewhere.test:" + std::to_string(l.port), "nonsense"}) {
    Result<int> r = d.DialContext(bg, "tcp", other);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "vendrasource: refused: dial target is not the configured host") << other;
  }
  // Two dials to the configured host plus three to other targets: the observer hears of refused
  // dials too, and it is given the name as asked for, not the resolved address.
  EXPECT_EQ(observed.size(), 5u);
  EXPECT_EQ(observed.front(), "tcp " + address);

  // A development host takes the loopback addresses only, never a public one.
  resolver->Set("registry.test", {"203.0.113.7", "::1", "127.0.0.1", "64:ff9b::7f00:1"});
  // This drops the public address and also 64:ff9b::7f00:1, which merely embeds 127.0.0.1. The
  // remaining two keep the resolver's order.
  d.loopbackOnly = true;
  Result<std::vector<IP>> order = d.DialOrder(bg, "registry.test");
  ASSERT_TRUE(order.ok()) << order.error().Message();
  EXPECT_EQ(*order, (std::vector<IP>{Ip("::1"), Ip("127.0.0.1")}));
  // A mapped address is dialled in its IPv4 form.
  d.loopbackOnly = false;
  resolver->Set("registry.test", {"::ffff:203.0.113.7"});
  EXPECT_EQ(*d.DialOrder(bg, "registry.test"), std::vector<IP>{Ip("203.0.113.7")});
}

TEST(GuardedDialerTest, RaceFallsThroughAFailedAddress) {
  Listener l;
  auto resolver = std::make_shared<fixture::FakeResolver>();
  guardedDialer d;
  d.resolver = resolver;
  d.allowLoopback = true;
  ASSERT_FALSE(d.Target("registry.test:" + std::to_string(l.port)));
  // ::1 has nothing listening on the port (the listener is IPv4 only), so
  // its dial fails and the next address starts at once.
  resolver->Set("registry.test", {"::1", "127.0.0.1"});
  Result<int> fd = d.DialContext(ctx::Context::Background(), "tcp", "registry.test:" + std::to_string(l.port));
  ASSERT_TRUE(fd.ok()) << fd.error().Message();
  // The family of the peer tells which of the two addresses won the race.
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  ::getpeername(*fd, reinterpret_cast<sockaddr*>(&peer), &len);
  EXPECT_EQ(peer.ss_family, AF_INET);
  ::close(*fd);
}

TEST(ProxyTest, ChoosesARefusesAndAddresses) {
  zv::testing::ScopedEnv env;
  // Clears the proxy settings of the machine running the test, in both spellings, as they would
  // change the results.
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) env.Unset(v);
  // Two layers are unwrapped here: the result is no error, and the optional inside it is empty,
  // which means a direct connection.
  EXPECT_FALSE(*ProxyFor("registry.example"));

  env.Set("HTTPS_PROXY", "socks5://proxy.example:1080");
  // An unusable proxy is an error and not an empty optional, so a caller can't mistake it for
  // permission to connect directly.
  Result<std::optional<httpx::ProxyURL>> socks = ProxyFor("registry.example");
  ASSERT_FALSE(socks.ok());
  EXPECT_EQ(socks.error().Message(), "vendrasource: refused: proxy scheme \"socks5\" is not a CONNECT tunnel");

  env.Set("HTTPS_PROXY", "http://proxy.example");
  Result<std::optional<httpx::ProxyURL>> http = ProxyFor("registry.example");
  ASSERT_TRUE(http.ok() && *http);
  // A missing port follows from the scheme, 80 for http and 443 for https, and an IPv6 host gets
  // brackets so that its colons stay apart from the port.
  EXPECT_EQ(ProxyAddress(**http), "proxy.example:80");
  EXPECT_EQ(ProxyAddress(httpx::ProxyURL{"https", "proxy.example", ""}), "proxy.example:443");
  EXPECT_EQ(ProxyAddress(httpx::ProxyURL{"http", "::1", "3128"}), "[::1]:3128");

  env.Set("HTTPS_PROXY", "http://:3128");
  Result<std::optional<httpx::ProxyURL>> nohost = ProxyFor("registry.example");
  ASSERT_FALSE(nohost.ok());
  EXPECT_EQ(nohost.error().Message(), "vendrasource: refused: the proxy has no host");

  env.Set("HTTPS_PROXY", "http://proxy example:80");
  Result<std::optional<httpx::ProxyURL>> bad = ProxyFor("registry.example");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "vendrasource: refused: the proxy configuration does not parse");

  // A proxy given without a scheme is accepted, as the second loop below shows.
  env.Set("HTTPS_PROXY", "proxy.example:3128");
  // An entry matches as the exact host, as a parent domain with or without its leading dot, or as
  // "*". It may stand in a list with spaces and may name port 443.
  for (const std::string np : {"registry.example", ".example", "example", "*", "other.test, registry.example:443"}) {
    env.Set("NO_PROXY", np);
    EXPECT_FALSE(*ProxyFor("registry.example")) << np;
  }
  // The port 8443 does not match because the host is taken at 443. The last entry ends with the
  // host's name, but the host would have to end with the entry.
  for (const std::string np : {"other.example", "registry.example:8443", "xregistry.example"}) {
    env.Set("NO_PROXY", np);
    EXPECT_TRUE(*ProxyFor("registry.example")) << np;
  }
}

// A CONNECT proxy that tunnels to 127.0.0.1 and records what it was asked.
class ConnectProxy {
 public:
  ConnectProxy() {
    // Started in the constructor's body, when the listener, flag and mutex that Serve uses already
    // exist.
    thread_ = std::thread([this] { Serve(); });
  }
  ~ConnectProxy() {
    // The flag must be set before the join, since Serve loops until it sees it. An idle tunnel can
    // hold the join up until Pump's five-second wait runs out.
    stop_ = true;
    thread_.join();
  }
  int port() const { return l_.port; }
  std::vector<std::string> asked() {
    // The serving thread appends to the list while tests read it, so a copy is returned under the
    // lock.
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{l_.fd, POLLIN, 0};
      // The 20 ms limit brings the loop back to check the stop flag even when nobody connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(l_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The head is read one byte at a time so as to stop exactly at the blank line. Any bytes
      // after it belong to the tunnel and must be left for Pump.
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1) head.push_back(ch);
      const std::string line = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard<std::mutex> lock(mu_);
        asked_.push_back(line);
      }
      // "CONNECT host:port HTTP/1.1": the port of the target, always on 127.0.0.1.
      const std::string target = line.substr(8, line.rfind(' ') - 8);
      // "CONNECT " has 8 characters, so "CONNECT registry.test:4000 HTTP/1.1" gives the target
      // "registry.test:4000" and the port 4000.
      const int port = std::stoi(target.substr(target.rfind(':') + 1));
      int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::send(c, "HTTP/1.1 502 Bad Gateway\r\n\r\n", 28, MSG_NOSIGNAL);
      } else {
        ::send(c, "HTTP/1.1 200 Connection established\r\n\r\n", 39, MSG_NOSIGNAL);
        Pump(c, up);
      }
      ::close(up);
      ::close(c);
    }
  }
  // Copies bytes both ways on a single thread until either side closes or fails, or until nothing
  // arrives for five seconds. The caller closes both descriptors.
  static void Pump(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    for (;;) {
      if (::poll(fds, 2, 5000) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        // Any event leads to a read, including a hang-up, for which recv returns zero or an error
        // and ends the tunnel.
        if (fds[i].revents == 0) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
  }

  Listener l_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::thread thread_;
};

TEST_F(RegistryTest, ARequestTunnelsThroughAConnectProxy) {
  ConnectProxy proxy;
  env_.Set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  Route("/api/v1/ping", {200, "application/json", "{}"});
  std::vector<std::string> dialled;
  std::unique_ptr<Client> c = NewClient(nullptr, [&](ClientOptions& o) {
    o.Observe = [&](const std::string&, const std::string& addr) { dialled.push_back(addr); };
  });
  Result<response> r = c->get(ctx::Context::Background(), "", "/api/v1/ping", 1024, false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The proxy is asked for the registry by name, while the client's own dialer connected only to
  // the proxy's address.
  EXPECT_EQ(proxy.asked(), std::vector<std::string>{"CONNECT " + host() + " HTTP/1.1"});
  EXPECT_EQ(dialled, std::vector<std::string>{"127.0.0.1:" + std::to_string(proxy.port())});
  // The registry name was never looked up by the client: the proxy reached it.
  EXPECT_EQ(resolver_->lookups(), 0);
}

TEST_F(RegistryTest, ANonConnectProxyFailsEveryRequestBeforeSending) {
  env_.Set("HTTPS_PROXY", "socks5://127.0.0.1:1080");
  // Building the client succeeds despite the bad proxy; the refusal comes with the request. The
  // loop asks twice to show that it persists.
  std::unique_ptr<Client> c = NewClient();
  ASSERT_TRUE(c);
  for (int i = 0; i < 2; ++i) {
    Result<response> r = c->get(ctx::Context::Background(), "", "/api/v1/keys", 1024, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(skillsource::CodeOf(r.error()), "source.untrusted");
    EXPECT_EQ(r.error().Message(),
              "source.untrusted: vendrasource: refused: proxy scheme \"socks5\" is not a CONNECT tunnel");
  }
  // No request arrived and no name was looked up, so the client did not fall back to a direct
  // connection.
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(resolver_->lookups(), 0);
}

TEST_F(RegistryTest, TLSFailuresAreUntrustedAndNotRetried) {
  Route("/api/v1/ping", {200, "application/json", "{}"});
  // Roots that do not hold the stand-in's authority.
  const std::string otherRoots = zv::testing::MakeTestCA({"registry.test"}).ca_pem;
  std::unique_ptr<Client> c = NewClient(nullptr, [&](ClientOptions& o) { o.RootCAs = otherRoots; });
  Result<response> r = c->get(ctx::Context::Background(), "", "/api/v1/ping", 1024, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(skillsource::CodeOf(r.error()), "source.untrusted");
  EXPECT_NE(r.error().Message().find("TLS verification failed: "), std::string::npos) << r.error().Message();
  EXPECT_TRUE(sleeps().empty());
  EXPECT_TRUE(requests().empty());
}

TEST_F(RegistryTest, ARedirectIsNeverFollowed) {
  // The location leads to a route that would answer 200, so a client that followed it would
  // succeed and fail this test.
  Route("/api/v1/keys", StandinResponse{302, "text/plain", "", false, 0, false, {{"Location", "/api/v1/elsewhere"}}});
  Route("/api/v1/elsewhere", {200, "application/json", R"({"revoked":[]})"});
  std::unique_ptr<Client> c = NewClient();
  Result<response> r = c->get(ctx::Context::Background(), "", "/api/v1/keys", 1024, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "source.untrusted: Vendra answered 302: unexpected status");
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(requestsTo("/api/v1/elsewhere"), 0u);
}

}  // namespace
}  // namespace zv::vendrasource
