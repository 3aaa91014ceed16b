#include "platform/httpx/resolve.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/strutil/strutil.h"

namespace zv::httpx {

const Error& ErrLookup() {
  static const Error e = Error::Sentinel("host lookup failed");
  return e;
}

namespace {

using Clock = std::chrono::steady_clock;

Error LookupErr(std::string why) { return Error::Wrapping(std::move(why), {ErrLookup()}); }

Address V4(const in_addr& a, int port) {
  Address out;
  auto* sin = reinterpret_cast<sockaddr_in*>(&out.addr);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(static_cast<uint16_t>(port));
  sin->sin_addr = a;
  out.len = sizeof(sockaddr_in);
  return out;
}

Address V6(const in6_addr& a, int port) {
  Address out;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.addr);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(static_cast<uint16_t>(port));
  sin6->sin6_addr = a;
  out.len = sizeof(sockaddr_in6);
  return out;
}

// What the answer callback leaves for the waiting loop. c-ares calls it
// exactly once per query: with the answer, or with ARES_EDESTRUCTION when
// the channel is torn down first.
struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  ares_addrinfo* res = nullptr;
};

void OnAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* a = static_cast<Answer*>(arg);
  a->done = true;
  a->status = status;
  a->res = res;
}

// The channel and the answer together, so that every way out of the wait
// (answer, cancellation, deadline) destroys the channel while the answer it
// may still write to is alive, and frees whatever answer arrived.
struct Query {
  ares_channel channel = nullptr;
  Answer answer;
  ~Query() {
    if (channel != nullptr) ares_destroy(channel);
    if (answer.res != nullptr) ares_freeaddrinfo(answer.res);
  }
};

// Waits on the channel's sockets in short slices, so that a cancelled
// context and the deadline are each noticed promptly, as the connection's
// own waits do.
Error Pump(const ctx::Context& ctx, Query& q, Clock::time_point deadline) {
  while (!q.answer.done) {
    if (Error err = ctx.Err()) return err;
    if (Clock::now() >= deadline) return LookupErr("i/o timeout");
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(q.channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev != 0) fds[n++] = pollfd{socks[i], ev, 0};
    }
    timeval slice{0, 50 * 1000};
    timeval wait{};
    timeval* tv = ares_timeout(q.channel, &slice, &wait);
    int ms = static_cast<int>(tv->tv_sec * 1000 + tv->tv_usec / 1000);
    int rc = ::poll(fds, n, ms);
    if (rc < 0 && errno != EINTR) {
      return LookupErr(std::string("poll: ") + strutil::ToLower(std::strerror(errno)));
    }
    if (rc <= 0) {
      // Nothing to read: lets c-ares retry or give up on the queries whose
      // own time has run out.
      ares_process_fd(q.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < n && !q.answer.done; ++i) {
      if (fds[i].revents == 0) continue;
      bool r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      bool w = (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
      ares_process_fd(q.channel, r ? fds[i].fd : ARES_SOCKET_BAD, w ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  return {};
}

}  // namespace

Result<std::vector<Address>> Resolve(const ctx::Context& ctx, const std::string& host, int port,
                                     Clock::time_point deadline, const std::string& servers) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return std::vector<Address>{V4(v4, port)};
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::vector<Address>{V6(v6, port)};
  // Plain http is allowed to "localhost" because it is this machine: the
  // name must therefore never be taken to another address by a hosts file
  // or a name server.
  if (strutil::ToLower(host) == "localhost") {
    in_addr lo4{};
    lo4.s_addr = htonl(INADDR_LOOPBACK);
    return std::vector<Address>{V4(lo4, port), V6(in6addr_loopback, port)};
  }

  static const int init_status = ares_library_init(ARES_LIB_INIT_ALL);
  if (init_status != ARES_SUCCESS) {
    return LookupErr(strutil::ToLower(ares_strerror(init_status)));
  }
  Query q;
  // The name servers, search domains and retry times of /etc/resolv.conf;
  // the overall deadline bounds the whole wait whatever they say.
  if (int rc = ares_init(&q.channel); rc != ARES_SUCCESS) {
    q.channel = nullptr;
    return LookupErr(strutil::ToLower(ares_strerror(rc)));
  }
  if (!servers.empty()) {
    if (int rc = ares_set_servers_ports_csv(q.channel, servers.c_str()); rc != ARES_SUCCESS) {
      return LookupErr("name servers " + servers + ": " + strutil::ToLower(ares_strerror(rc)));
    }
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_ENVHOSTS;
  // No service name: the port is numeric already and is filled in below, so
  // no services database is read either.
  ares_getaddrinfo(q.channel, host.c_str(), nullptr, &hints, OnAnswer, &q.answer);
  ZV_TRY_STATUS(Pump(ctx, q, deadline));

  int status = q.answer.status;
  if (status == ARES_ENOTFOUND || status == ARES_ENODATA || status == ARES_ENONAME) {
    return LookupErr("no such host");
  }
  if (status != ARES_SUCCESS) return LookupErr(strutil::ToLower(ares_strerror(status)));
  std::vector<Address> out;
  for (ares_addrinfo_node* n = q.answer.res != nullptr ? q.answer.res->nodes : nullptr; n != nullptr;
       n = n->ai_next) {
    if (n->ai_family == AF_INET && n->ai_addrlen >= sizeof(sockaddr_in)) {
      out.push_back(V4(reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr, port));
    } else if (n->ai_family == AF_INET6 && n->ai_addrlen >= sizeof(sockaddr_in6)) {
      Address a = V6(reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr, port);
      reinterpret_cast<sockaddr_in6*>(&a.addr)->sin6_scope_id =
          reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_scope_id;
      out.push_back(a);
    }
  }
  if (out.empty()) return LookupErr("no such host");
  return out;
}

}  // namespace zv::httpx
