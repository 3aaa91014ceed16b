// The default resolver and dialer: the C library's resolver, and a TCP
// connect that gives up when its context ends.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fcntl.h>

#include <cstring>

#include "platform/egress/internal.h"

namespace zv::egress {

namespace {

// DialTCP sleeps in poll for at most this long before it looks at its context again, so a
// cancelled or timed-out dial ends within about 20 ms.
constexpr int kDialPollMs = 20;

class SystemResolverImpl final : public Resolver {
 public:
  Result<std::vector<std::string>> LookupNetIP(const ctx::Context& ctx, std::string_view,
                                               std::string_view host) override {
    if (Error e = ctx.Err()) return e;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo lists an address once for each type; asking for streams
    // avoids the repeats.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &res);
    if (rc != 0) return Errorf("egress: resolve {}: {}", host, ::gai_strerror(rc));
    std::vector<std::string> out;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* at = ai->ai_family == AF_INET
                           ? static_cast<const void*>(
                                 &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                           : static_cast<const void*>(
                                 &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
      // An address that cannot be put into text is left out, so the list may come back empty;
      // HandlerImpl::Connect treats that as a failed lookup.
      if (::inet_ntop(ai->ai_family, at, buf, sizeof buf) != nullptr) out.emplace_back(buf);
    }
    ::freeaddrinfo(res);
    return out;
  }
};

}  // namespace

std::shared_ptr<Resolver> SystemResolver() { return std::make_shared<SystemResolverImpl>(); }

Result<int> DialTCP(const ctx::Context& ctx, std::string_view, std::string_view address) {
  std::string host, port;
  // The port is checked against 65535 before stoi and the cast to unsigned short. The host must
  // then parse as an address, so no name is looked up here.
  if (!SplitHostPort(address, &host, &port) || !CanonicalPort(port, 65535))
    return Errorf("egress: dial {}: not an address and port", address);
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  if (ec) return Errorf("egress: dial {}: {}", address, ec.message());
  boost::asio::ip::tcp::endpoint ep(ip, static_cast<unsigned short>(std::stoi(port)));
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errorf("egress: dial {}: {}", address, std::strerror(errno));
  auto fail = [&](int err) {
    ::close(fd);
    return Errorf("egress: dial {}: {}", address, std::strerror(err));
  };
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect. The loop then waits for an event
    // and starts over when poll times out or is interrupted by a signal.
    if (errno != EINPROGRESS) return Result<int>(fail(errno));
    for (;;) {
      if (Error e = ctx.Err()) {
        ::close(fd);
        return e;
      }
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, kDialPollMs);
      if (n < 0 && errno != EINTR) return Result<int>(fail(errno));
      if (n > 0) break;
    }
    // An event only means that the attempt has ended, refused or open alike; SO_ERROR tells the
    // two apart.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Result<int>(fail(err));
  }
  int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking mode was needed for the bounded connect only; the caller gets a blocking
  // descriptor and owns it.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace zv::egress
