/*
 * Turns a host name into connected sockets and checks the addresses a direct dial would use.
 * Target must run first on a guardedDialer, because DialContext compares the requested address
 * with the hostname and port it stores. A direct dial then goes through DialOrder, which resolves,
 * filters and interleaves, and on to Race, which connects to entries of that list in threads
 * without a second lookup. When proxyAddr is set, DialContext instead resolves the proxy and tries
 * its addresses one after another, with no address filter. Refusals carry a refusedError, so
 * callers can tell them from network failures.
 */
#include "core/vendrasource/dialer.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/strutil/strutil.h"

namespace zv::vendrasource {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool HasPrefix(const IP& ip, std::initializer_list<uint8_t> prefix, int bits) {
  const std::vector<uint8_t> p(prefix);
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8, bit = 7 - i % 8;
    if (((p[byte] >> bit) & 1) != ((ip.b[byte] >> bit) & 1)) return false;
  }
  return true;
}

// The last twelve bytes stay zero, which keeps operator== meaningful, since it compares all
// sixteen.
IP V4(const uint8_t* four) {
  IP ip;
  ip.v4 = true;
  std::memcpy(ip.b.data(), four, 4);
  return ip;
}

// ::ffff:a.b.c.d stands for a.b.c.d.
IP Unmap(const IP& ip) {
  if (!ip.v4 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.b.begin())) return V4(ip.b.data() + 12);
  return ip;
}

bool V4Private(const IP& ip) {
  return HasPrefix(ip, {10}, 8) || HasPrefix(ip, {172, 16}, 12) || HasPrefix(ip, {192, 168}, 16);
}

bool V4Allowed(const IP& ip) {
  if (HasPrefix(ip, {0}, 8) || HasPrefix(ip, {224}, 4) || HasPrefix(ip, {169, 254}, 16) ||
      HasPrefix(ip, {240}, 4) || V4Private(ip))
    return false;
  // Shared address space (carrier NAT) and the benchmark networks.
  return !HasPrefix(ip, {100, 64}, 10) && !HasPrefix(ip, {198, 18}, 15);
}

bool V6Allowed(const IP& ip) {
  // The 7-bit test covers both fc and fd as first byte, since they differ only in the last bit.
  if (HasPrefix(ip, {0xff}, 8) || HasPrefix(ip, {0xfe, 0x80}, 10) || HasPrefix(ip, {0xfc}, 7)) return false;
  // The IPv4-compatible range (:: and ::1 among it) and local-use NAT64.
  if (HasPrefix(ip, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 96) || HasPrefix(ip, {0, 0x64, 0xff, 0x9b, 0, 1}, 48))
    return false;
  // NAT64 and 6to4 carry an IPv4 address that is what is really reached.
  if (HasPrefix(ip, {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return AddressAllowed(V4(ip.b.data() + 12), false);
  if (HasPrefix(ip, {0x20, 0x02}, 16)) return AddressAllowed(V4(ip.b.data() + 2), false);
  return true;
}

httpx::Address ToAddress(const IP& ip, uint16_t port) {
  httpx::Address a;
  if (ip.v4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&a.addr);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, ip.b.data(), 4);
    a.len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, ip.b.data(), 16);
    a.len = sizeof(sockaddr_in6);
  }
  return a;
}

Clock::time_point LookupDeadline(const ctx::Context& ctx) {
  const Clock::time_point cap = Clock::now() + std::chrono::seconds(30);
  const auto dl = ctx.Deadline();
  return dl && *dl < cap ? *dl : cap;
}

class SystemResolver : public Resolver {
 public:
  Result<std::vector<IP>> LookupNetIP(const ctx::Context& ctx, const std::string& /*network*/,
                                      const std::string& host) override {
    // Port 0 is enough because IP::From drops the port and ToAddress sets the real one when
    // dialing.
    ZV_ASSIGN_OR_RETURN(std::vector<httpx::Address> addrs, httpx::Resolve(ctx, host, 0, LookupDeadline(ctx)));
    std::vector<IP> out;
    for (const httpx::Address& a : addrs) out.push_back(IP::From(a));
    return out;
  }
};

std::string JoinHostPort(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// An unbracketed address with more than one colon is rejected, so "::1" fails while "[::1]:443"
// gives "::1" and "443". The outputs are left untouched on failure, and the port text is not
// checked.
bool SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    *host = address.substr(1, close - 1);
    *port = address.substr(close + 2);
    return true;
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || address.find(':') != colon) return false;
  *host = address.substr(0, colon);
  *port = address.substr(colon + 1);
  return true;
}

// What the raced dials report.
struct RaceState {
  // Guards results. Each dial thread pushes one entry under it, success or failure, which lets
  // Race count down its running dials.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Result<int>> results;
};

}  // namespace

std::optional<IP> IP::Parse(std::string_view text) {
  const std::string t(text);
  IP ip;
  if (inet_pton(AF_INET, t.c_str(), ip.b.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, t.c_str(), ip.b.data()) == 1) return ip;
  return std::nullopt;
}

IP IP::From(const httpx::Address& a) {
  if (a.addr.ss_family == AF_INET)
    return V4(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_addr));
  IP ip;
  std::memcpy(ip.b.data(), &reinterpret_cast<const sockaddr_in6*>(&a.addr)->sin6_addr, 16);
  return ip;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, b.data(), buf, sizeof buf);
  return buf;
}

std::shared_ptr<Resolver> NewSystemResolver() { return std::make_shared<SystemResolver>(); }

Error Refused(std::string reason) {
  std::string msg = "vendrasource: refused: " + reason;
  return Error::Typed<refusedError>(std::move(msg), refusedError{std::move(reason)});
}

const refusedError* RefusedOf(const Error& err) { return errors::As<refusedError>(err); }

bool IsLoopback(const IP& given) {
  const IP ip = Unmap(given);
  if (ip.v4) return ip.b[0] == 127;
  static const IP one = *IP::Parse("::1");
  return ip == one;
}

bool AddressAllowed(const IP& given, bool allowLoopback) {
  const IP ip = Unmap(given);
  // Loopback must be decided before the range checks, since V6Allowed would refuse ::1 even when
  // allowLoopback is set.
  if (IsLoopback(ip)) return allowLoopback;
  if (ip.v4) {
    static const IP broadcast = *IP::Parse("255.255.255.255");
    return !(ip == broadcast) && V4Allowed(ip);
  }
  return V6Allowed(ip);
}

// Order within a family is kept: v6a, v6b, v4a becomes v6a, v4a, v6b. Once one family runs out,
// the rest of the other follows.
std::vector<IP> InterleaveFamilies(const std::vector<IP>& addresses) {
  if (addresses.empty()) return {};
  std::vector<IP> first, other;
  for (const IP& ip : addresses) (ip.v4 == addresses.front().v4 ? first : other).push_back(ip);
  std::vector<IP> out;
  for (size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

Status guardedDialer::Target(const std::string& host) {
  auto invalid = [&] { return Error::New(fmt::format("vendrasource: host {} has an invalid port", strutil::Quote(host))); };
  std::string name = host, portText;
  bool hasPort = false;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return invalid();
    name = host.substr(1, close - 1);
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return invalid();
      portText = host.substr(close + 2);
      hasPort = true;
    }
  } else if (size_t colon = host.find(':'); colon != std::string::npos) {
    name = host.substr(0, colon);
    portText = host.substr(colon + 1);
    hasPort = true;
  }
  int p = 443;
  if (hasPort) {
    // Five digits at most keep std::stoi from overflowing; the range test then rejects 0 and
    // values such as 70000.
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
        (p = std::stoi(portText)) < 1 || p > 65535)
      return invalid();
  }
  // The fields are written only after every check, so a failed call leaves the dialer as it was.
  hostname = strutil::ToLower(name);
  port = static_cast<uint16_t>(p);
  return {};
}

Result<std::vector<IP>> guardedDialer::DialOrder(const ctx::Context& ctx, const std::string& host) const {
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  std::vector<IP> found;
  // A literal address skips the resolver but still passes through the filter below.
  if (std::optional<IP> literal = IP::Parse(bare)) {
    found.push_back(*literal);
  } else {
    ZV_ASSIGN_OR_RETURN(found, resolver->LookupNetIP(ctx, "ip", bare));
  }
  std::vector<IP> kept;
  for (const IP& ip : found) {
    // loopbackOnly needs allowLoopback as well: without it AddressAllowed already drops loopback
    // and no address passes. Refused addresses are dropped singly, so one allowed address is
    // enough to go on.
    if (!AddressAllowed(ip, allowLoopback) || (loopbackOnly && !IsLoopback(ip))) continue;
    // Unmapping makes a mapped address count as IPv4 in the interleaving and dial over AF_INET.
    kept.push_back(Unmap(ip));
  }
  if (kept.empty()) return Refused("the configured host resolves only to refused addresses");
  return InterleaveFamilies(kept);
}

Result<int> guardedDialer::DialContext(const ctx::Context& ctx, const std::string& network,
                                       const std::string& address) const {
  if (observe) observe(network, address);
  if (!proxyAddr.empty()) {
    if (strutil::ToLower(address) != strutil::ToLower(proxyAddr)) return Refused("with a proxy, only the proxy is dialed");
    std::string host, portText;
    SplitHostPort(address, &host, &portText);
    // One deadline is shared by the lookup and the attempts on all of the proxy's addresses.
    const Clock::time_point deadline = Clock::now() + dialLimit;
    ZV_ASSIGN_OR_RETURN(std::vector<httpx::Address> addrs, httpx::Resolve(ctx, host, std::stoi(portText), deadline));
    Error first;
    for (const httpx::Address& a : addrs) {
      Result<int> fd = httpx::Dial(ctx, a, deadline);
      if (fd.ok()) return fd;
      if (!first) first = fd.error();
    }
    return first;
  }
  std::string host, portText;
  // Only the requested host is lowered, so hostname must already be lower case, as Target leaves
  // it.
  if (!SplitHostPort(address, &host, &portText) || strutil::ToLower(host) != hostname ||
      portText != std::to_string(port))
    return Refused("dial target is not the configured host");
  ZV_ASSIGN_OR_RETURN(std::vector<IP> order, DialOrder(ctx, host));
  return Race(ctx, order);
}

// Starts a dial of the next address every stagger, or at once when a
// running one failed; the first connection wins and every other is closed.
Result<int> guardedDialer::Race(const ctx::Context& ctx, const std::vector<IP>& order) const {
  auto st = std::make_shared<RaceState>();
  ctx::Cancellable child = ctx::WithCancel(ctx);
  std::vector<std::thread> dials;
  size_t next = 0, running = 0;
  Clock::time_point lastStart;
  auto start = [&] {
    const httpx::Address addr = ToAddress(order[next++], port);
    const Clock::time_point deadline = Clock::now() + dialLimit;
    ++running;
    lastStart = Clock::now();
    // Everything is captured by value, so the thread uses no local of Race. The dial itself runs
    // without the lock.
    dials.emplace_back([st, c = child.ctx, addr, deadline] {
      Result<int> fd = httpx::Dial(c, addr, deadline);
      std::lock_guard<std::mutex> lock(st->mu);
      st->results.push_back(std::move(fd));
      st->cv.notify_all();
    });
  };
  // Ends every dial still running and closes what connected late.
  auto finish = [&] {
    // Must be called with the mutex released: each thread needs it to push its result, so joining
    // while holding it would hang. After the joins the results can be read without it.
    child.cancel();
    for (std::thread& t : dials) t.join();
    for (Result<int>& r : st->results)
      if (r.ok()) ::close(*r);
  };
  Error first;
  std::unique_lock<std::mutex> lock(st->mu);
  lock.unlock();
  start();
  lock.lock();
  for (;;) {
    if (st->results.empty()) {
      const bool canStart = next < order.size() && !child.ctx.Done();
      if (running == 0 && !canStart) break;
      const Clock::time_point due = lastStart + stagger;
      if (canStart && Clock::now() >= due) {
        lock.unlock();
        start();
        lock.lock();
        continue;
      }
      // The short wait makes the loop look at the context again, as cancelling it does not itself
      // signal cv. With a 300 ms stagger the next start is due 300 ms after the last; when nothing
      // can start, only the 50 ms bound applies.
      const Clock::time_point wake = std::min(canStart ? due : Clock::time_point::max(),
                                              Clock::now() + std::chrono::milliseconds(50));
      st->cv.wait_until(lock, wake);
      continue;
    }
    Result<int> r = std::move(st->results.front());
    st->results.pop_front();
    --running;
    if (r.ok()) {
      lock.unlock();
      // The winner has already left the queue, so finish closes only the other sockets.
      finish();
      return r;
    }
    if (!first) first = r.error();
    if (next < order.size() && !child.ctx.Done()) {
      lock.unlock();
      start();
      lock.lock();
    }
  }
  lock.unlock();
  finish();
  // The first dial error takes precedence over the context's own error, which is reported only
  // when no dial failed.
  if (first) return first;
  if (Error e = ctx.Err()) return e;
  return Error::New("vendrasource: no address was dialed");
}

Result<std::optional<httpx::ProxyURL>> ProxyFor(const std::string& host) {
  guardedDialer d;
  if (Status e = d.Target(host)) return e;
  Result<std::optional<httpx::ProxyURL>> p = httpx::ProxyFromEnvironment("https", d.hostname, d.port);
  if (!p.ok()) return Refused("the proxy configuration does not parse");
  if (!*p) return p;
  if ((*p)->scheme != "http" && (*p)->scheme != "https")
    return Refused(fmt::format("proxy scheme {} is not a CONNECT tunnel", strutil::Quote((*p)->scheme)));
  if ((*p)->host.empty()) return Refused("the proxy has no host");
  // The transport opens a plain connection to the proxy; a proxy reached
  // over TLS itself would need TLS inside TLS, which it does not offer.
  if ((*p)->scheme == "https") return Refused("a proxy reached over https is not supported; use an http:// proxy");
  return p;
}

// Builds the same bracketed form as joinHostPort, because DialContext compares addresses as text.
// Host "proxy" with scheme http and no port gives "proxy:80".
std::string ProxyAddress(const httpx::ProxyURL& proxy) {
  const std::string port = !proxy.port.empty() ? proxy.port : proxy.scheme == "https" ? "443" : "80";
  return proxy.host.find(':') != std::string::npos ? "[" + proxy.host + "]:" + port : proxy.host + ":" + port;
}

bool IsTlsFailure(const Error& err) { return errors::Is(err, httpx::ErrTLS()); }

std::string joinHostPort(const std::string& host, int port) { return JoinHostPort(host, port); }

}  // namespace zv::vendrasource
