// The egress proxy: a sandboxed script's only way to the network.
//
// An HTTP/1.1 proxy that understands nothing but CONNECT for a host name
// and port on an allowlist. It resolves the name itself and refuses the
// connection when any answer is not a public unicast address (so a name
// cannot be pointed at the machine or its network), dials the first answer
// that opens, and relays bytes both ways under byte budgets shared by all
// its tunnels, an idle time-out and a total time limit. Every handled
// connection leaves one log entry; a refused host name is logged only as a
// short digest and its length, never in clear.
//
// The request head is read with Beast's parser, limited to 8,192 bytes, so
// no hand-written HTTP parser faces the client. Each admitted connection
// runs on its own thread with its own Asio loop; resolution and dialling go
// through the Resolver and DialFunc given in Options, so tests and the
// platform decide how names are looked up and sockets opened.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::egress {

// Outcome codes of a handled connection.
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kBadRequest = "egress.bad_request";
inline constexpr const char* kHeaderTimeout = "egress.header_timeout";
inline constexpr const char* kHostNotAllowed = "egress.host_not_allowed";
inline constexpr const char* kResolveFailed = "egress.resolve_failed";
inline constexpr const char* kAddressRefused = "egress.address_refused";
inline constexpr const char* kDialFailed = "egress.dial_failed";
inline constexpr const char* kClosed = "egress.closed";
inline constexpr const char* kIdleTimeout = "egress.idle_timeout";
inline constexpr const char* kTimeLimit = "egress.time_limit";
inline constexpr const char* kByteLimit = "egress.byte_limit";

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of host (a fully qualified name ending in "."), as text.
  // network is "ip". An implementation should give up once ctx is done.
  virtual Result<std::vector<std::string>> LookupNetIP(const ctx::Context& ctx,
                                                       std::string_view network,
                                                       std::string_view host) = 0;
};

// Opens a connected stream socket to address ("1.2.3.4:443", "[2001:db8::1]:443")
// and returns its descriptor, which the proxy then owns. network is "tcp".
using DialFunc = std::function<Result<int>(const ctx::Context& ctx, std::string_view network,
                                           std::string_view address)>;

struct Options {
  std::vector<std::string> Hosts;  // "name:port" entries; empty allows nothing
  std::shared_ptr<egress::Resolver> Resolver;  // default: the system resolver
  DialFunc Dial;                       // default: a plain TCP dialer
  // Zero or less takes the default.
  int MaxConnections = 0;  // 64, over the proxy's life
  int MaxConcurrent = 0;   // 16 handlers at one time
  int64_t MaxBytesUp = 0;    // 16 MiB, all tunnels together
  int64_t MaxBytesDown = 0;  // 64 MiB, all tunnels together
  std::chrono::nanoseconds HeaderTimeout{0};  // 10 s; also the success line's write limit
  std::chrono::nanoseconds DialTimeout{0};    // 10 s for resolution and every dial
  std::chrono::nanoseconds IdleTimeout{0};    // 60 s without a byte either way
  std::chrono::nanoseconds MaxDuration{0};    // 30 min for one tunnel
  std::chrono::nanoseconds CloseTimeout{0};   // 5 s that Close waits for handlers
};

struct Entry {
  std::string Target;         // the allowlisted name:port
  std::string RefusedSHA256;  // first 12 hex digits of SHA-256 of a refused host
  int RefusedLength = 0;
  std::string Port;     // a refused target's canonical port
  std::string Address;  // the dialled address and port, or the refused address
  std::string Outcome;
  int64_t BytesUp = 0;
  int64_t BytesDown = 0;
  int64_t DurationMS = 0;

  json::Value ToJSON() const;
};

struct Log {
  std::vector<Entry> Entries;  // in the order the handlers finished
  int Refused = 0;             // connections closed at admission, unanswered
  int AcceptErrors = 0;

  json::Value ToJSON() const;
};

// Whether the proxy may connect to this IP address (text form).
bool Public(std::string_view address);

struct ConnectRequest {
  std::string target;  // lower-cased; empty when no head could be read
  std::string code;    // empty when the request is acceptable
};

// Judges one complete request head (the bytes up to and including the
// blank line; more may follow). Only "CONNECT host:port HTTP/1.x" without
// a body or transfer coding is acceptable.
ConnectRequest ReadConnect(std::string_view head);

// Checks one allowlist entry: a lower-case dotted name and a canonical port.
Error CheckAuthority(std::string_view entry);

struct ProxyState;

class Proxy {
 public:
  // Fails on the first bad allowlist entry; nothing is served then.
  static Result<std::unique_ptr<Proxy>> New(Options options);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Serves a listening stream socket (TCP or Unix; the proxy owns the
  // descriptor) until the proxy closes, then returns no error; returns the
  // listener's failure when it breaks. May run for several listeners.
  Error Serve(int listener_fd);

  // Stops serving, ends every tunnel ("egress.closed") and waits at most
  // CloseTimeout for the handlers. May be called again.
  Error Close();

  // A copy of the log, at any time.
  egress::Log Log() const;

 private:
  explicit Proxy(std::shared_ptr<ProxyState> state) : state_(std::move(state)) {}
  std::shared_ptr<ProxyState> state_;
};

// The defaults: getaddrinfo, and a TCP connect bounded by ctx.
std::shared_ptr<Resolver> SystemResolver();
Result<int> DialTCP(const ctx::Context& ctx, std::string_view network, std::string_view address);

}  // namespace zv::egress
