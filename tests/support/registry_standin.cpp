/*
 * Serves HTTP/1.1 on a loopback port, plain or over TLS, with answers made by a handler function.
 * An acceptor thread starts a worker for each connection it accepts; the worker reads one request,
 * records it, calls the handler, sends the answer and closes. Workers run side by side, so the
 * handler may be called from several threads at once. mu_ guards the recorded requests and the
 * worker list, while stopping_ and cv_ wake stalled answers when Stop is called.
 */
#include "support/registry_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cctype>
#include <cstring>

namespace zv::testing {

namespace {

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 302:
      return "Found";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// One accepted connection, plain or TLS.
struct Io {
  int fd = -1;
  SSL* ssl = nullptr;
  // Io owns the descriptor and the TLS state, so an early return in Handle closes them too. The
  // TLS close notice has to go out before the socket's write side is shut.
  ~Io() {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
  ssize_t Send(const char* data, size_t n) {
    if (ssl != nullptr) return SSL_write(ssl, data, static_cast<int>(n));
    return ::send(fd, data, n, MSG_NOSIGNAL);
  }
  ssize_t Recv(char* data, size_t n) {
    if (ssl != nullptr) return SSL_read(ssl, data, static_cast<int>(n));
    return ::recv(fd, data, n, 0);
  }
  // Bytes that OpenSSL has already decrypted no longer show up in poll on the socket. Without this
  // check ReadUntil could wait out its 5 seconds with data at hand.
  bool Pending() const { return ssl != nullptr && SSL_pending(ssl) > 0; }
};

bool SendAll(Io& io, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = io.Send(data.data() + off, data.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until pred holds on the buffer, a 5-second silence, or the end.
bool ReadUntil(Io& io, std::string* buf, const std::function<bool(const std::string&)>& pred) {
  while (!pred(*buf)) {
    pollfd p{io.fd, POLLIN, 0};
    if (!io.Pending() && ::poll(&p, 1, 5000) <= 0) return false;
    char tmp[8192];
    ssize_t n = io.Recv(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf->append(tmp, static_cast<size_t>(n));
    // Caps the buffer at about 8 MiB, so a peer that keeps sending can't grow it without end.
    if (buf->size() > (8u << 20)) return false;
  }
  return true;
}

}  // namespace

std::string StandinRequest::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

std::string StandinRequest::Param(const std::string& name) const {
  size_t pos = 0;
  // For the query "a=1&b=2" and the name "b", the first part ends at 3, pos becomes 4 and the
  // second part gives "2". Values are returned as sent, without percent-decoding, and an absent
  // name looks the same as an empty value.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = part.find('=');
    if (part.substr(0, eq) == name) return eq == std::string::npos ? "" : part.substr(eq + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

RegistryStandin::RegistryStandin(Handler handler, int max_requests, std::chrono::seconds lifetime)
    : handler_(std::move(handler)),
      max_requests_(max_requests),
      end_(std::chrono::steady_clock::now() + lifetime) {
  Listen();
}

RegistryStandin::RegistryStandin(Handler handler, const StandinTLS& tls, int max_requests,
                                 std::chrono::seconds lifetime)
    : handler_(std::move(handler)),
      max_requests_(max_requests),
      end_(std::chrono::steady_clock::now() + lifetime) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert = BIO_new_mem_buf(tls.cert_pem.data(), static_cast<int>(tls.cert_pem.size()));
  BIO* key = BIO_new_mem_buf(tls.key_pem.data(), static_cast<int>(tls.key_pem.size()));
  X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, x);
  SSL_CTX_use_PrivateKey(ctx, k);
  // The context holds its own references to the certificate and key, so these can be released
  // here.
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cert);
  BIO_free(key);
  // Must be set before Listen, which starts the thread whose workers read it to choose between
  // plain and TLS.
  tls_ctx_ = ctx;
  Listen();
}

void RegistryStandin::Listen() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below finds out which one.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    // After a failed bind or listen no thread is started, and -1 keeps Stop from closing the
    // descriptor again.
    listen_fd_ = -1;
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Serve(); });
}

RegistryStandin::~RegistryStandin() {
  Stop();
  if (tls_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
}

std::string RegistryStandin::url() const {
  return std::string(tls_ctx_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void RegistryStandin::Stop() {
  {
    // The flag is set under the lock so that WaitStopped can't check it, miss the notify and then
    // sleep on.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The acceptor is joined first, since it is what adds workers; after that the list can't grow.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The workers are moved out and joined without the lock, because they take mu_ themselves and
    // joining them under it could deadlock. A second Stop finds an empty list and a descriptor of
    // -1, and does nothing more.
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

std::vector<StandinRequest> RegistryStandin::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool RegistryStandin::WaitStopped(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // True when Stop was called, false when d passed first.
  return cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void RegistryStandin::Serve() {
  int served = 0;
  // The limit counts accepted connections, including those that never send a full request.
  while (!stopping_ && served < max_requests_ && std::chrono::steady_clock::now() < end_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit is how soon the loop notices stopping_ or the end of its lifetime when
    // nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++served;
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, fd] { Handle(fd); });
  }
  // Refuse further connections at once rather than leaving them queued.
  ::shutdown(listen_fd_, SHUT_RDWR);
}

void RegistryStandin::Handle(int fd) {
  Io io;
  io.fd = fd;
  if (tls_ctx_ != nullptr) {
    // SSL_accept and SSL_read block on the socket by themselves, outside ReadUntil's poll, so the
    // 5-second limit is set on the socket as well.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    io.ssl = SSL_new(static_cast<SSL_CTX*>(tls_ctx_));
    SSL_set_fd(io.ssl, fd);
    if (SSL_accept(io.ssl) != 1) return;
  }
  std::string buf;
  if (!ReadUntil(io, &buf,
                 [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }))
    return;
  size_t head_end = buf.find("\r\n\r\n");
  std::string head = buf.substr(0, head_end);
  StandinRequest req;
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  // For "GET /a?x=1 HTTP/1.1" sp1 is 3 and sp2 is 10, so the target is the 6 characters from 4 on,
  // later split into the path "/a" and the query "x=1".
  std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Names are stored in lower case, which is why Header takes a lower-case name. When a header
      // is repeated, the last value wins.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = line.find_first_not_of(' ', colon + 1);
      req.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = e + 2;
  }
  size_t want = 0;
  if (std::string cl = req.Header("content-length"); !cl.empty()) want = std::stoul(cl);
  // Part of the body may have arrived with the head, so the test is on the whole buffer: with
  // head_end 100 and a length of 20 it needs 124 bytes. Without a body it holds at once and
  // nothing more is read.
  ReadUntil(io, &buf, [&](const std::string& b) { return b.size() >= head_end + 4 + want; });
  req.body = buf.substr(head_end + 4, want);
  {
    // Recorded before the answer is sent, so a client that has its answer will find its request in
    // requests(). The lock is released before the handler runs, which lets the handler call
    // requests() itself.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
  }
  StandinResponse resp = handler_(req);
  // A raw answer goes out exactly as the handler wrote it, with no status line or headers added.
  if (resp.raw) {
    SendAll(io, resp.body);
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) +
                    "\r\nContent-Type: " + resp.content_type +
                    "\r\nContent-Length: " + std::to_string(resp.body.size()) + "\r\n";
  for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (resp.stall) {
    // Content-Length already promises the full body: with 10 bytes and a stall_after of 4 the
    // client gets 4 and waits for 6 more. The connection then stays open until Stop or the end of
    // the server's lifetime.
    out += resp.body.substr(0, resp.stall_after);
    SendAll(io, out);
    WaitStopped(std::chrono::duration_cast<std::chrono::milliseconds>(
        end_ - std::chrono::steady_clock::now()));
  } else {
    out += resp.body;
    SendAll(io, out);
  }
}

}  // namespace zv::testing
