/*
 * Carries out one HTTP/1.1 exchange per call on a connection of its own, plain or TLS, and returns
 * the parsed response. Do checks the URL and the transport rule, then has a Conn dial, tunnel
 * through a proxy if one is set, and handshake before the request is written. One Reader serves
 * both header and body, because bytes of the body may arrive together with the header. Once an
 * address is known, socket waits pass through a single polling loop that applies cancellation, the
 * deadline and the header or idle limit. Failures wrap shared sentinels, so callers can test the
 * kind of error without reading its text.
 */
#include "platform/httpx/httpx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "platform/httpx/resolve.h"

namespace zv::httpx {

const Error& ErrNoProgress() {
  static const Error e = Error::Sentinel("download made no progress");
  return e;
}

const Error& ErrNetwork() {
  static const Error e = Error::Sentinel("network failure");
  return e;
}

ZV_DEFINE_SENTINEL(ErrTLS, "tls failure")
ZV_DEFINE_SENTINEL(ErrBodyTooLarge, "response body too large")
ZV_DEFINE_SENTINEL(ErrShortBody, "response body shorter than declared")
ZV_DEFINE_SENTINEL(ErrHeaderTimeout, "timeout awaiting response headers")

namespace {

using Clock = std::chrono::steady_clock;
// Bounds a single header line, the sum of a response's header lines and the proxy's answer to
// CONNECT.
constexpr size_t kMaxHeaderBytes = 64 << 10;

std::string LowerErrno(int code) { return strutil::ToLower(std::strerror(code)); }

bool ParsePort(std::string_view s, int* out) {
  // Five digits keep v at 99999 or less, so it cannot overflow before the range test. *out is
  // written only on success.
  if (s.empty() || s.size() > 5) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v <= 0 || v > 65535) return false;
  *out = v;
  return true;
}

// Takes IPv6 without brackets, the form ParseURL stores. The buffer has the size of the larger
// family, so it serves both calls.
bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// One open connection, plain or TLS, on a non-blocking socket.
class Conn {
 public:
  Conn(const ctx::Context& ctx, std::string what, Clock::time_point deadline,
       std::chrono::milliseconds idle)
      : ctx_(ctx), what_(std::move(what)), deadline_(deadline), idle_(idle) {}
  ~Conn() {
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and the
    // close below is the only one.
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (sslctx_ != nullptr) SSL_CTX_free(sslctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would free the same TLS objects and close the same descriptor twice.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Error Connect(const URL& u, const Request& req) {
    std::string host = u.host;
    int port = u.port;
    // With a proxy only the dialled address changes; u keeps the real target for the tunnel and
    // for the certificate check. The handshake comes after the tunnel, so TLS runs to the target
    // and not to the proxy.
    if (!req.proxy.empty()) ZV_TRY_STATUS(SplitProxy(req.proxy, &host, &port));
    if (req.dial) {
      Result<int> fd = req.dial(ctx_, host, port, deadline_);
      if (!fd.ok()) return fd.error();
      // The Conn owns the descriptor from here on. It must be non-blocking, since the limits are
      // enforced only when a call returns EAGAIN and control reaches Wait.
      fd_ = *fd;
      last_progress_ = Clock::now();
    } else {
      ZV_TRY_STATUS(ConnectAny(host, port));
    }
    if (!req.proxy.empty()) ZV_TRY_STATUS(Tunnel(u));
    if (u.scheme == "https") return Handshake(u, req);
    return {};
  }

  // Connects to the first address of host that answers.
  Error ConnectAny(const std::string& host, int port) {
    auto addrs = Resolve(ctx_, host, port, deadline_);
    if (!addrs.ok()) {
      // A failed lookup is reported as a network failure; any other error from Resolve is passed
      // on with its own identity.
      if (!errors::Is(addrs.error(), ErrLookup())) return addrs.error();
      return NetErr(fmt::format("lookup {}: {}", host, addrs.error().Message()));
    }
    // Holds the error of the latest attempt, so when every address fails the last failure is
    // returned. An empty list leaves it unset, which the fd_ test below catches.
    Error last;
    for (const Address& a : *addrs) {
      last = ConnectOne(a);
      if (!last) break;
    }
    if (last) return last;
    if (fd_ < 0) return NetErr(fmt::format("dial {}: no address", host));
    return {};
  }

  // Connects to one address; the socket is handed to the caller.
  Result<int> DialOne(const Address& a) {
    ZV_TRY_STATUS(ConnectOne(a));
    int fd = fd_;
    // Gives up ownership; otherwise the destructor would close the descriptor just handed out.
    fd_ = -1;
    return fd;
  }

  // Starts the wait for the response header: until it is complete, reads
  // are bounded by the header limit rather than the idle one.
  void StartHeader(std::chrono::milliseconds limit) {
    // A limit of zero leaves the header deadline unset, and the idle limit then covers the header
    // as well.
    if (limit.count() > 0) header_deadline_ = Clock::now() + limit;
  }
  void EndHeader() {
    header_deadline_.reset();
    // Restarts the idle clock so that the body begins with its full allowance.
    last_progress_ = Clock::now();
  }

  Error WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_ != nullptr) {
        // SSL_write takes an int length, so large data goes out in pieces of at most 1 MiB.
        int r =
            SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
        if (r <= 0) {
          int e = SSL_get_error(ssl_, r);
          if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
            // TLS may need to read before it can write, so the direction to wait for comes from
            // the error. Writes pass false, which leaves the idle and header limits out.
            ZV_TRY_STATUS(Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, false));
            // data is unchanged here, so the retry repeats the same buffer and length, as OpenSSL
            // requires after an incomplete write.
            continue;
          }
          return NetErr("write: tls: " + SSLText());
        }
        n = r;
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the process.
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            ZV_TRY_STATUS(Wait(POLLOUT, false));
            continue;
          }
          return NetErr("write: " + LowerErrno(errno));
        }
      }
      // The socket may accept only part of the data; the loop goes on with the rest.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Reads at least one byte, or 0 at the end of the stream.
  Result<size_t> ReadSome(char* buf, size_t n) {
    for (;;) {
      if (ssl_ != nullptr) {
        int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 20)));
        if (r > 0) return MarkProgress(static_cast<size_t>(r));
        int e = SSL_get_error(ssl_, r);
        // The peer closed the TLS stream in an orderly way, which counts as the end of the data.
        if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          ZV_TRY_STATUS(Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, true));
          continue;
        }
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return size_t{0};
        return NetErr("read: tls: " + SSLText());
      }
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r > 0) return MarkProgress(static_cast<size_t>(r));
      if (r == 0) return size_t{0};
      // An interrupted call also goes through Wait, so cancellation and limits are looked at
      // before the retry.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        ZV_TRY_STATUS(Wait(POLLIN, true));
        continue;
      }
      return NetErr("read: " + LowerErrno(errno));
    }
  }

  Error NetErr(const std::string& detail) const {
    return Error::Wrapping(fmt::format("{}: {}", what_, detail), {ErrNetwork()});
  }

 private:
  size_t MarkProgress(size_t n) {
    last_progress_ = Clock::now();
    return n;
  }

  // Waits for the socket in short slices so that a cancelled context, the
  // overall deadline and the idle limit are each noticed promptly.
  Error Wait(short events, bool reading) {
    for (;;) {
      // Cancellation and limits are tested before the poll, so a socket that is always ready
      // cannot outrun them.
      if (Error err = ctx_.Err()) return err;
      Clock::time_point now = Clock::now();
      if (now >= deadline_) return NetErr("i/o timeout");
      // While a header deadline is set the idle limit is not consulted, so a slow answer is judged
      // by the header limit alone.
      if (reading && header_deadline_) {
        if (now >= *header_deadline_)
          return Error::Wrapping(fmt::format("{}: timeout awaiting response headers", what_),
                                 {ErrNetwork(), ErrHeaderTimeout()});
      } else if (reading && idle_.count() > 0 && now - last_progress_ >= idle_) {
        // A stall wraps ErrNoProgress without ErrNetwork, so a test for network failures does not
        // match it.
        return Error::Wrapping(fmt::format("{}: {}", what_, ErrNoProgress().Message()),
                               {ErrNoProgress()});
      }
      pollfd p{fd_, events, 0};
      // The 50 ms slice bounds how long a cancellation can go unnoticed.
      int rc = ::poll(&p, 1, 50);
      // An error or hang-up on the socket also makes poll return above zero; the caller's next
      // socket call then brings out the cause.
      if (rc > 0) return {};
      if (rc < 0 && errno != EINTR) return NetErr("poll: " + LowerErrno(errno));
    }
  }

  Error ConnectOne(const Address& a) {
    int fd = ::socket(a.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return NetErr("socket: " + LowerErrno(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0 &&
        errno != EINPROGRESS) {
      // Saved first, because close may change errno.
      int e = errno;
      ::close(fd);
      return NetErr("dial: " + LowerErrno(e));
    }
    // Must be set before Wait, which polls fd_. The failure paths below close it and put back -1,
    // so the next address starts afresh.
    fd_ = fd;
    if (Error err = Wait(POLLOUT, false)) {
      ::close(fd_);
      fd_ = -1;
      return err;
    }
    // A non-blocking connect turns writable when it succeeds and when it fails, so SO_ERROR has to
    // tell which it was.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      ::close(fd_);
      fd_ = -1;
      return NetErr("dial: " + LowerErrno(soerr));
    }
    // Header and body are written separately; without this the body could be held back until the
    // header is acknowledged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    last_progress_ = Clock::now();
    return {};
  }

  static Error SplitProxy(const std::string& proxy, std::string* host, int* port) {
    // Searching from the right keeps the colons of an IPv6 address in the host: "[::1]:8080" gives
    // port 8080 and, once the brackets are removed, host "::1".
    size_t colon = proxy.rfind(':');
    if (colon == std::string::npos || !ParsePort(proxy.substr(colon + 1), port))
      return Error::New(fmt::format("http: proxy {} is not host:port", strutil::Quote(proxy)));
    *host = proxy.substr(0, colon);
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    return {};
  }

  // Asks the proxy for a tunnel to the URL's host; the proxy's answer is
  // read a byte at a time so that nothing of the tunnel is taken with it.
  Error Tunnel(const URL& u) {
    const std::string authority = u.Origin().substr(u.scheme.size() + 3);
    // Origin leaves out a default port, but CONNECT needs one. The search starts after "]" so that
    // colons inside an IPv6 literal are not taken for a port; without a bracket, npos + 1 wraps to
    // 0 and the whole text is searched.
    const std::string target = authority.find(':', authority.rfind(']') + 1) == std::string::npos
                                   ? fmt::format("{}:{}", authority, u.port)
                                   : authority;
    ZV_TRY_STATUS(WriteAll(fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n\r\n", target, target)));
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > kMaxHeaderBytes) return NetErr("proxy: response header too large");
      char c;
      ZV_ASSIGN_OR_RETURN(size_t n, ReadSome(&c, 1));
      if (n == 0) return NetErr("proxy: connection closed before its answer");
      head.push_back(c);
    }
    std::vector<std::string> parts = strutil::Split(head.substr(0, head.find("\r\n")), " ");
    const std::string status_line = head.substr(0, head.find("\r\n"));
    // A proxy asking for credentials is told apart from one refusing the
    // host, whatever reason phrase it sends: the fixes differ.
    if (parts.size() >= 2 && strutil::HasPrefix(parts[0], "HTTP/1.") && parts[1] == "407")
      return NetErr(fmt::format("proxy authentication required: {}", status_line));
    // Any three-character status starting with 2 opens the tunnel.
    if (parts.size() < 2 || !strutil::HasPrefix(parts[0], "HTTP/1.") || parts[1].size() != 3 || parts[1][0] != '2')
      return NetErr(fmt::format("proxy refused the tunnel: {}", status_line));
    return {};
  }

  // Wraps both sentinels, so a test for either network or TLS failures matches.
  Error TLSErr(const std::string& detail) const {
    return Error::Wrapping(fmt::format("{}: {}", what_, detail), {ErrNetwork(), ErrTLS()});
  }

  Error LoadRoots(const std::string& pem) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return NetErr("tls: " + SSLText());
    // The context owns the store from here on, so no path below frees it. The store is new, so the
    // given certificates replace the system's roots instead of adding to them.
    SSL_CTX_set_cert_store(sslctx_, store);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      // The store holds its own reference, so this drops only the one from the PEM reader.
      X509_free(cert);
    }
    BIO_free(bio);
    // The loop ends on a failed read, even at the normal end of the data. The error this leaves in
    // the queue would confuse later SSL_get_error calls.
    ERR_clear_error();
    if (added == 0) return Error::New("http: the given root certificates hold no certificate");
    return {};
  }

  Error Handshake(const URL& u, const Request& req) {
    sslctx_ = SSL_CTX_new(TLS_client_method());
    if (sslctx_ == nullptr) return NetErr("tls: " + SSLText());
    SSL_CTX_set_min_proto_version(sslctx_, TLS1_2_VERSION);
    if (req.root_pem.empty()) {
      SSL_CTX_set_default_verify_paths(sslctx_);
    } else {
      ZV_TRY_STATUS(LoadRoots(req.root_pem));
    }
    SSL_CTX_set_verify(sslctx_, SSL_VERIFY_PEER, nullptr);
    const Clock::time_point outer = deadline_;
    // Wait reads deadline_, so narrowing it for a while is enough to limit the handshake. With 30
    // s left and a limit of 10 s it gets 10 s; with 5 s left it keeps 5 s. The old value is put
    // back on failure too.
    if (req.handshake_timeout.count() > 0) deadline_ = std::min(deadline_, Clock::now() + req.handshake_timeout);
    Error err = HandshakeWithin(u);
    deadline_ = outer;
    return err;
  }

  Error HandshakeWithin(const URL& u) {
    ssl_ = SSL_new(sslctx_);
    if (ssl_ == nullptr) return NetErr("tls: " + SSLText());
    SSL_set_fd(ssl_, fd_);
    // An address is matched against the certificate's IP entries and sends no server name, since
    // that extension carries DNS names only.
    if (IsIPLiteral(u.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), u.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, u.host.c_str());
      // Ties the certificate to this host. Chain verification alone would accept a valid
      // certificate issued for another name.
      SSL_set1_host(ssl_, u.host.c_str());
    }
    for (;;) {
      int r = SSL_connect(ssl_);
      if (r == 1) return {};
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        ZV_TRY_STATUS(Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, false));
        continue;
      }
      // Asked first, so that a refused certificate is reported with its cause and not as a general
      // handshake failure.
      long vr = SSL_get_verify_result(ssl_);
      if (vr != X509_V_OK) {
        return TLSErr(fmt::format("tls: x509: {}", X509_verify_cert_error_string(vr)));
      }
      // A reset or an end of the stream is the network's; anything the TLS
      // layer itself refused (an alert, bytes that are not TLS) is the peer's.
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return NetErr("tls: handshake: connection closed");
      return TLSErr("tls: handshake: " + SSLText());
    }
  }

  static std::string SSLText() {
    // Takes the oldest queued error and then empties the queue, so a second call for the same
    // failure would have nothing left to report.
    unsigned long e = ERR_get_error();
    if (e == 0) return "connection closed";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
  }

  // Held by reference, so the context must outlive the connection.
  const ctx::Context& ctx_;
  std::string what_;
  Clock::time_point deadline_;
  std::chrono::milliseconds idle_;
  Clock::time_point last_progress_ = Clock::now();
  // Set only between StartHeader and EndHeader; its presence selects which limit Wait applies to
  // reads.
  std::optional<Clock::time_point> header_deadline_;
  // -1 means that no socket is owned.
  int fd_ = -1;
  SSL_CTX* sslctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Buffered reading over a connection.
class Reader {
 public:
  explicit Reader(Conn& c) : c_(c) {}

  // Ensures at least n bytes are buffered; false at a premature end.
  Result<bool> Fill(size_t n) {
    while (buf_.size() - pos_ < n) {
      ZV_ASSIGN_OR_RETURN(bool more, More());
      if (!more) return false;
    }
    return true;
  }

  Result<bool> More() {
    // Storage is reclaimed only once every byte has been consumed, so unread data is never moved
    // to the front.
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    char tmp[16384];
    ZV_ASSIGN_OR_RETURN(size_t n, c_.ReadSome(tmp, sizeof tmp));
    if (n == 0) return false;
    buf_.append(tmp, n);
    return true;
  }

  // A line ending in CRLF (returned without it), bounded by limit bytes.
  Result<std::optional<std::string>> Line(size_t limit) {
    for (;;) {
      // The search restarts at the unread data after each read, so a CRLF split between two reads
      // is still found.
      size_t at = buf_.find("\r\n", pos_);
      if (at != std::string::npos) {
        std::string line = buf_.substr(pos_, at - pos_);
        pos_ = at + 2;
        return std::optional<std::string>(std::move(line));
      }
      // Keeps a peer that never ends its line from growing the buffer without bound.
      if (buf_.size() - pos_ > limit) return c_.NetErr("response header too large");
      ZV_ASSIGN_OR_RETURN(bool more, More());
      // No value means that the stream ended before a full line; an empty line is returned as an
      // empty string.
      if (!more) return std::optional<std::string>();
    }
  }

  // The view points into buf_ and must not be used after the next More, which may clear or
  // reallocate it.
  std::string_view Available() const { return std::string_view(buf_).substr(pos_); }
  // n must not exceed what Available returned; a position past the end would make the next substr
  // throw.
  void Consume(size_t n) { pos_ += n; }

 private:
  Conn& c_;
  std::string buf_;
  // Bytes before pos_ are consumed, those from pos_ on are unread.
  size_t pos_ = 0;
};

std::string RedactedURL(const std::string& url) {
  size_t q = url.find_first_of("?#");
  return q == std::string::npos ? url : url.substr(0, q);
}

Error BodyTooLarge(int64_t limit) {
  return Error::Wrapping(fmt::format("http: response body exceeds limit of {} bytes", limit), {ErrBodyTooLarge()});
}

// Ends the read of a body cut at its limit (Request::truncate_body).
const Error& BodyCut() {
  static const Error e = Error::Sentinel("httpx: body cut at its limit");
  return e;
}

// Picks the framing in a fixed order: chunked encoding, then a declared length, then reading until
// the peer closes. A Content-Length next to chunked encoding is therefore ignored.
Error ReadBody(Reader& r, Conn& c, Response* resp, int64_t limit, bool truncate,
               std::atomic<int64_t>* received,
               const std::function<Error(std::string_view)>& sink) {
  // Bytes of the body so far, kept or handed to the sink.
  int64_t got = 0;
  auto append = [&](std::string_view chunk) -> Error {
    // Counted before the limit is applied, so the counter can end above the number of bytes kept.
    if (received != nullptr) received->fetch_add(static_cast<int64_t>(chunk.size()));
    if (got + static_cast<int64_t>(chunk.size()) > limit) {
      if (!truncate) return BodyTooLarge(limit);
      // With a limit of 100, 90 bytes so far and a chunk of 30, the first 10 are kept. A chunk of
      // exactly 10 does not come here and raises no error.
      chunk = chunk.substr(0, static_cast<size_t>(limit - got));
      got = limit;
      if (sink) {
        ZV_TRY_STATUS(sink(chunk));
      } else {
        resp->body.append(chunk);
      }
      // Travels as an error to unwind the read loops; Do turns it back into success.
      return BodyCut();
    }
    got += static_cast<int64_t>(chunk.size());
    if (sink) return sink(chunk);
    resp->body.append(chunk);
    return {};
  };
  const std::string te = strutil::ToLower(resp->Header("Transfer-Encoding"));
  if (strutil::Contains(te, "chunked")) {
    for (;;) {
      ZV_ASSIGN_OR_RETURN(auto line, r.Line(1024));
      if (!line) return c.NetErr("unexpected end of chunked body");
      // Drops chunk extensions: "1a;x=1" leaves "1a", a chunk of 26 bytes.
      std::string size_text = line->substr(0, line->find(';'));
      size_text = std::string(strutil::TrimSpace(size_text));
      // Fifteen hex digits stay below 2^60, so stoll cannot overflow.
      if (size_text.empty() || size_text.size() > 15 ||
          size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return c.NetErr("malformed chunk size");
      }
      int64_t size = std::stoll(size_text, nullptr, 16);
      if (size == 0) {
        // Trailers, then the final empty line.
        for (;;) {
          ZV_ASSIGN_OR_RETURN(auto t, r.Line(kMaxHeaderBytes));
          // Trailer lines are read and dropped. An end of stream is accepted too, as the zero
          // chunk has already completed the body.
          if (!t || t->empty()) return {};
        }
      }
      // Refuses on the announced size, before any data of the chunk is read.
      if (!truncate && got + size > limit)
        return BodyTooLarge(limit);
      int64_t left = size;
      while (left > 0) {
        if (r.Available().empty()) {
          ZV_ASSIGN_OR_RETURN(bool more, r.More());
          if (!more) return c.NetErr("unexpected end of chunked body");
        }
        std::string_view a = r.Available();
        // Takes no more than the chunk holds, since the buffer may already contain the next size
        // line.
        size_t take = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(a.size())));
        ZV_TRY_STATUS(append(a.substr(0, take)));
        r.Consume(take);
        left -= static_cast<int64_t>(take);
      }
      // The chunk's data must be followed at once by CRLF, which reads as an empty line.
      ZV_ASSIGN_OR_RETURN(auto end, r.Line(2));
      if (!end || !end->empty()) return c.NetErr("malformed chunk end");
    }
  }
  const std::string cl = std::string(strutil::TrimSpace(resp->Header("Content-Length")));
  if (!cl.empty()) {
    // Eighteen digits always fit in an int64_t, so stoll below cannot throw.
    if (cl.size() > 18 || cl.find_first_not_of("0123456789") != std::string::npos) {
      return c.NetErr("malformed content length");
    }
    int64_t want = std::stoll(cl);
    if (!truncate && want > limit) return BodyTooLarge(limit);
    // A declared length is kept in one allocation, not grown into by
    // doubling (a 32 MiB download would otherwise copy and touch twice that).
    if (!sink && want > 0) resp->body.reserve(static_cast<size_t>(std::min(want, limit)));
    while (got < want) {
      if (r.Available().empty()) {
        ZV_ASSIGN_OR_RETURN(bool more, r.More());
        if (!more)
          return Error::Wrapping(c.NetErr("unexpected EOF before the end of the body").Message(),
                                 {ErrNetwork(), ErrShortBody()});
      }
      std::string_view a = r.Available();
      // Bytes past the declared length are left in the buffer and do not become part of the body.
      size_t take = static_cast<size_t>(std::min<int64_t>(
          want - got, static_cast<int64_t>(a.size())));
      ZV_TRY_STATUS(append(a.substr(0, take)));
      r.Consume(take);
    }
    return {};
  }
  for (;;) {
    std::string_view a = r.Available();
    // Runs before the first read because the start of the body may have been buffered along with
    // the header. Here the end of the stream is the normal end of the body.
    ZV_TRY_STATUS(append(a));
    r.Consume(a.size());
    ZV_ASSIGN_OR_RETURN(bool more, r.More());
    if (!more) return {};
  }
}

}  // namespace

std::string URL::Origin() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  return default_port ? fmt::format("{}://{}", scheme, h)
                      : fmt::format("{}://{}:{}", scheme, h, port);
}

Result<URL> ParseURL(std::string_view text) {
  std::string_view s = strutil::TrimSpace(text);
  auto bad = [&](std::string_view why) {
    return Error::New(fmt::format("invalid URL {}: {}", strutil::Quote(s), why));
  };
  size_t sep = s.find("://");
  if (sep == std::string_view::npos) return bad("missing scheme");
  URL u;
  u.scheme = strutil::ToLower(s.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") return bad("scheme must be http or https");
  std::string_view rest = s.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return bad("user information is not allowed");
  // The fragment is for the client alone and is not sent.
  if (size_t h = tail.find('#'); h != std::string_view::npos) tail = tail.substr(0, h);
  // The request line needs a path, so an empty tail becomes "/" and "?q=1" becomes "/?q=1".
  u.target = tail.empty() || tail[0] != '/' ? "/" + std::string(tail) : std::string(tail);
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    // "[::1]:8443" gives host "::1" and leaves ":8443", from which the port is taken.
    size_t close = host.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 literal");
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("malformed host");
      port = after.substr(1);
    }
  } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  if (host.empty()) return bad("missing host");
  for (char c : host) {
    // The host is copied into the Host and CONNECT lines, where a space or line break would change
    // the request.
    if (static_cast<unsigned char>(c) <= 32 || c == '/' || c == '\\') return bad("malformed host");
  }
  u.host = strutil::ToLower(host);
  if (port.empty()) {
    u.port = u.scheme == "https" ? 443 : 80;
  } else if (!ParsePort(port, &u.port)) {
    return bad("malformed port");
  }
  for (char c : u.target) {
    // The target goes into the request line as it stands, so spaces and control characters must
    // already be percent-encoded.
    if (static_cast<unsigned char>(c) <= 32 || c == 127) return bad("malformed path");
  }
  return u;
}

bool IsLoopbackHost(std::string_view host) {
  if (strutil::ToLower(host) == "localhost") return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

Error CheckTransport(const URL& url) {
  if (url.scheme == "https") return {};
  if (IsLoopbackHost(url.host)) return {};
  return Error::New(fmt::format("{} must use https (plain http only on a loopback host)",
                                strutil::Quote(url.Origin())));
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text) {
  const std::string t(text);
  for (const char* layout :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Cleared for each layout, because a failed attempt may leave some fields filled in.
    struct tm tm = {};
    const char* end = ::strptime(t.c_str(), layout, &tm);
    // The layout must use up the whole text; anything left over rejects it.
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC, so the local time zone has no effect.
    return std::chrono::system_clock::time_point(std::chrono::seconds(::timegm(&tm)));
  }
  return std::nullopt;
}

ErrorBody ParseErrorBody(std::string_view body) {
  auto doc = json::Decode(body);
  if (!doc.ok()) return {};
  const json::Value* e = doc.value().Get("error");
  // Accepts both {"error": {"code": ...}} and the same fields at the top level. An "error" that is
  // not an object, such as a string, falls back to the top level.
  const json::Value& src = e != nullptr && e->is_object() ? *e : doc.value();
  return {src.GetString("code"), src.GetString("message")};
}

std::string Response::Header(std::string_view name) const {
  const std::string want = strutil::ToLower(name);
  // With repeated headers the first one wins. An absent header and an empty one both give an empty
  // string.
  for (const auto& [k, v] : headers) {
    if (strutil::ToLower(k) == want) return v;
  }
  return "";
}

Result<Response> Do(const ctx::Context& ctx, const Request& req) {
  ZV_ASSIGN_OR_RETURN(URL u, ParseURL(req.url));
  ZV_TRY_STATUS(CheckTransport(u));
  if (Error err = ctx.Err()) return err;
  // A timeout of zero means no deadline; the largest time point lets the comparisons in Wait stay
  // as they are.
  Clock::time_point deadline =
      req.timeout.count() > 0 ? Clock::now() + req.timeout : Clock::time_point::max();
  Conn conn(ctx, fmt::format("{} {}", req.method, RedactedURL(req.url)), deadline, req.idle);
  ZV_TRY_STATUS(conn.Connect(u, req));

  // "Connection: close" asks the server to end the stream after its answer, which a body without a
  // declared length depends on.
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", req.method,
                                 u.target, u.Origin().substr(u.scheme.size() + 3));
  bool has_ua = false;
  for (const auto& [k, v] : req.headers) {
    // A line break would let a value start another header, and a colon would move the end of the
    // name.
    if (k.find_first_of("\r\n:") != std::string::npos ||
        v.find_first_of("\r\n") != std::string::npos)
      return Error::New("http: header names and values must not hold line breaks");
    if (strutil::ToLower(k) == "user-agent") has_ua = true;
    head += k + ": " + v + "\r\n";
  }
  if (!has_ua) head += "User-Agent: zv\r\n";
  // POST and PUT state a length of 0 for an empty body, so the server does not wait for one.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    head += fmt::format("Content-Length: {}\r\n", req.body.size());
  }
  head += "\r\n";
  ZV_TRY_STATUS(conn.WriteAll(head));
  if (!req.body.empty()) ZV_TRY_STATUS(conn.WriteAll(req.body));

  // Started after the request is fully written, so a slow upload does not use up the header limit.
  conn.StartHeader(req.header_timeout);
  Reader r(conn);
  Response resp;
  for (;;) {
    ZV_ASSIGN_OR_RETURN(auto status, r.Line(kMaxHeaderBytes));
    if (!status) return conn.NetErr("connection closed before a response");
    // "HTTP/1.1 200 OK"
    std::vector<std::string> parts = strutil::Split(*status, " ");
    if (parts.size() < 2 || !strutil::HasPrefix(parts[0], "HTTP/1.") || parts[1].size() != 3 ||
        parts[1].find_first_not_of("0123456789") != std::string::npos) {
      return conn.NetErr("malformed HTTP response");
    }
    resp.status = std::stoi(parts[1]);
    // Finds the second space, so the reason keeps its own: in "HTTP/1.1 404 Not Found" it is at
    // index 12 and "Not Found" follows. Without a second space the reason is empty.
    size_t reason_at = status->find(' ', status->find(' ') + 1);
    resp.reason = reason_at == std::string::npos ? "" : status->substr(reason_at + 1);
    // Drops the headers of an interim answer so that they do not mix with the final ones.
    resp.headers.clear();
    size_t header_bytes = 0;
    for (;;) {
      ZV_ASSIGN_OR_RETURN(auto line, r.Line(kMaxHeaderBytes));
      if (!line) return conn.NetErr("connection closed inside the response header");
      if (line->empty()) break;
      // Line bounds each line by itself; this sum bounds the header as a whole.
      header_bytes += line->size();
      if (header_bytes > kMaxHeaderBytes) return conn.NetErr("response header too large");
      size_t colon = line->find(':');
      if (colon == std::string::npos) return conn.NetErr("malformed response header");
      resp.headers.emplace_back(line->substr(0, colon),
                                std::string(strutil::TrimSpace(line->substr(colon + 1))));
    }
    // Interim answers (100 Continue and the like) precede the real one.
    if (resp.status >= 100 && resp.status < 200) continue;
    break;
  }
  conn.EndHeader();
  // A HEAD answer, like a 204 or 304, carries no body whatever its
  // Content-Length says.
  if (resp.status == 204 || resp.status == 304 || req.method == "HEAD") return resp;
  // Only a 2xx body goes to the sink. Any other body is kept in resp.body, where the caller can
  // read the server's error.
  const bool sink = req.body_sink && resp.status >= 200 && resp.status <= 299;
  // Runs before any of the body is delivered, and an error from it ends the request.
  if (sink && req.head_sink) ZV_TRY_STATUS(req.head_sink(resp));
  if (Error e = ReadBody(r, conn, &resp, req.max_body, req.truncate_body, req.received,
                         sink ? req.body_sink : std::function<Error(std::string_view)>());
      e && !(req.truncate_body && errors::Is(e, BodyCut())))
    return e;
  return resp;
}

Result<int> Dial(const ctx::Context& ctx, const Address& addr, Clock::time_point deadline) {
  // Used only to name the address in error messages.
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = addr.addr.ss_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&addr.addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&addr.addr)->sin6_addr);
  inet_ntop(addr.addr.ss_family, raw, text, sizeof text);
  // An idle limit of zero switches that check off, leaving the deadline and the context to end the
  // attempt.
  Conn conn(ctx, fmt::format("dial {}", text), deadline, std::chrono::milliseconds(0));
  return conn.DialOne(addr);
}

}  // namespace zv::httpx
