// The guarded dialer: the registry client connects only to the host it was
// built for, and only to that host's public addresses, so a registry name
// that resolves into the user's own network (a rebinding attack, a hostile
// resolver) reaches nothing there. With a proxy only the proxy is dialled;
// the public-address rule then holds for the proxy's own connection only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/httpx/httpx.h"
#include "platform/httpx/proxyenv.h"

namespace zv::vendrasource {

// One IP address; an IPv4 address keeps its 4 bytes in the first four.
struct IP {
  bool v4 = false;
  std::array<uint8_t, 16> b{};
  static std::optional<IP> Parse(std::string_view text);
  static IP From(const httpx::Address& a);
  std::string String() const;
  bool operator==(const IP& o) const = default;
};

// Name resolution of the dialer; the default asks c-ares (httpx::Resolve).
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Result<std::vector<IP>> LookupNetIP(const ctx::Context& ctx, const std::string& network,
                                              const std::string& host) = 0;
};
// Formerly `systemResolver`.
std::shared_ptr<Resolver> NewSystemResolver();

// "vendrasource: refused: <reason>": a dial or proxy the guard refused.
struct refusedError {
  std::string reason;
};
Error Refused(std::string reason);
const refusedError* RefusedOf(const Error& err);

// Whether one address may be dialled.
bool AddressAllowed(const IP& ip, bool allowLoopback);
bool IsLoopback(const IP& ip);

// Alternates the families, starting with the first address's.
std::vector<IP> InterleaveFamilies(const std::vector<IP>& addresses);

class guardedDialer {
 public:
  std::string hostname;  // lower case, IPv6 without brackets
  uint16_t port = 443;
  std::string proxyAddr;  // "host:port" or empty
  std::shared_ptr<Resolver> resolver;
  bool allowLoopback = false;
  bool loopbackOnly = false;
  std::function<void(const std::string& network, const std::string& address)> observe;
  // The stagger between raced dials (300 ms) and one dial's limit (10 s).
  std::chrono::milliseconds stagger{300};
  std::chrono::milliseconds dialLimit{10000};

  // Sets hostname and port from a normalised host ("name" or "name:port").
  Status Target(const std::string& host);
  // A connected non-blocking socket for "host:port", or a refusal.
  Result<int> DialContext(const ctx::Context& ctx, const std::string& network, const std::string& address) const;
  // The addresses of host that may be dialled, in dial order.
  Result<std::vector<IP>> DialOrder(const ctx::Context& ctx, const std::string& host) const;

 private:
  Result<int> Race(const ctx::Context& ctx, const std::vector<IP>& order) const;
};

// The proxy for "https://" + host: none, its URL, or a refusal.
Result<std::optional<httpx::ProxyURL>> ProxyFor(const std::string& host);
// The proxy's "host:port", its port defaulted by scheme.
std::string ProxyAddress(const httpx::ProxyURL& proxy);

// "host:port", an IPv6 host in brackets.
std::string joinHostPort(const std::string& host, int port);

// Whether a transport failure is the peer failing TLS.
bool IsTlsFailure(const Error& err);

}  // namespace zv::vendrasource
