/*
 * Exercises host lookup and HTTPS requests against data that lives inside the test process. A
 * hosts file in a temporary directory, named through CARES_HOSTS, supplies the names. A small UDP
 * server counts the queries that reach it, so a test can tell an answer from the file from one
 * that needed the network. A TLS server with a fresh self-signed certificate echoes the Host
 * header, which shows what a full request sent. Both servers bind a port picked by the kernel and
 * serve from their own thread, which their destructor stops and joins before the socket is closed.
 */
#include "platform/httpx/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/httpx/httpx.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::httpx {
namespace {

using Clock = std::chrono::steady_clock;
using zv::testing::ScopedEnv;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Gives "ip/port". The slash keeps the port apart from the colons of an IPv6 address, so port 8080
// on ::1 becomes "::1/8080". A family other than AF_INET is read as IPv6.
std::string Text(const Address& a) {
  // INET6_ADDRSTRLEN is large enough for both families. The zero fill leaves an empty string if
  // inet_ntop writes nothing.
  char buf[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (a.addr.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&a.addr);
    inet_ntop(AF_INET, &s->sin_addr, buf, sizeof buf);
    port = ntohs(s->sin_port);
  } else {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&a.addr);
    inet_ntop(AF_INET6, &s->sin6_addr, buf, sizeof buf);
    port = ntohs(s->sin6_port);
  }
  return std::string(buf) + "/" + std::to_string(port);
}

// Keeps the order of the input, so comparing two lists also checks the order of the addresses. A
// test that does not care about order has to sort first.
std::vector<std::string> Texts(const std::vector<Address>& v) {
  std::vector<std::string> out;
  for (const Address& a : v) out.push_back(Text(a));
  return out;
}

// Computed anew at each call, so a slow earlier step in a test does not eat into the five seconds
// of a later lookup.
Clock::time_point Soon() { return Clock::now() + std::chrono::seconds(5); }

// A UDP socket on 127.0.0.1 that plays a name server: silent, or answering
// every query "no such name".
class FakeNameServer {
 public:
  explicit FakeNameServer(bool answer) : answer_(answer) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays zero in this zeroed struct, so bind lets the kernel pick a free one and
    // getsockname writes it back. Tests can then run side by side without agreeing on a port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because Serve uses the bound socket from its first step.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeNameServer() {
    // The thread must have ended before the descriptor is closed; otherwise it could poll a number
    // that has since been given to another file.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit is what lets the loop notice stop_ when no query arrives, and so bounds
      // the wait of join in the destructor.
      if (::poll(&p, 1, 20) <= 0) continue;
      unsigned char buf[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // A DNS header is 12 bytes long. A shorter datagram is no query, is not counted, and would
      // not hold the flag bytes changed below.
      if (n < 12) continue;
      ++queries_;
      if (!answer_) continue;
      // The query itself is turned into the reply: its id and question go back unchanged, which a
      // resolver needs to match the two. Setting the top bit of byte 2 marks a response, and byte
      // 3 becomes 0x83, whose low four bits hold the result code 3.
      buf[2] |= 0x80;                       // a response
      buf[3] = static_cast<unsigned char>(0x80 | 3);  // recursion available, NXDOMAIN
      ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  bool answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Atomic because the serving thread adds to it while the test thread reads it.
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST(HostLookup, LiteralsAndLocalhostNeedNoLookup) {
  TempDir dir;
  // A hosts file that would send localhost elsewhere: it must not be read.
  WriteFile(dir.Join("hosts"), "192.0.2.7 localhost LOCALHOST\n");
  ScopedEnv env;
  env.Set("CARES_HOSTS", dir.Join("hosts"));
  // The expected order counts here: localhost must give the IPv4 loopback before the IPv6 one, in
  // whatever case the name is written.
  struct Case {
    const char* host;
    std::vector<std::string> want;
  } cases[] = {
      {"127.0.0.1", {"127.0.0.1/8080"}},
      {"192.0.2.1", {"192.0.2.1/8080"}},
      {"::1", {"::1/8080"}},
      {"2001:db8::5", {"2001:db8::5/8080"}},
      {"localhost", {"127.0.0.1/8080", "::1/8080"}},
      {"LocalHost", {"127.0.0.1/8080", "::1/8080"}},
  };
  for (const Case& c : cases) {
    // A name server that would answer nothing: none is asked.
    auto r = Resolve(ctx::Context::Background(), c.host, 8080, Soon(), "127.0.0.1:9");
    ASSERT_TRUE(r.ok()) << c.host << ": " << r.error().Message();
    EXPECT_EQ(Texts(*r), c.want) << c.host;
  }
}

TEST(HostLookup, ReadsTheHostsFile) {
  TempDir dir;
  WriteFile(dir.Join("hosts"),
            "# test names\n"
            "127.0.0.1   registry.zv.test  reg\n"
            "::1         six.zv.test\n"
            "127.0.0.5   both.zv.test\n"
            "::1         both.zv.test\n");
  ScopedEnv env;
  env.Set("CARES_HOSTS", dir.Join("hosts"));
  // Answers "no such name" rather than staying silent, so a name that missed the file would fail
  // quickly and leave a count above zero.
  FakeNameServer dns(/*answer=*/true);
  auto a = Resolve(ctx::Context::Background(), "registry.zv.test", 443, Soon(), dns.address());
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(Texts(*a), std::vector<std::string>{"127.0.0.1/443"});
  // The file spells the alias in lower case; the upper-case query shows that names match without
  // regard to case, and that a second name on a line works like the first.
  auto alias = Resolve(ctx::Context::Background(), "REG", 80, Soon(), dns.address());
  ASSERT_TRUE(alias.ok()) << alias.error().Message();
  EXPECT_EQ(Texts(*alias), std::vector<std::string>{"127.0.0.1/80"});
  auto six = Resolve(ctx::Context::Background(), "six.zv.test", 80, Soon(), dns.address());
  ASSERT_TRUE(six.ok()) << six.error().Message();
  EXPECT_EQ(Texts(*six), std::vector<std::string>{"::1/80"});
  auto both = Resolve(ctx::Context::Background(), "both.zv.test", 80, Soon(), dns.address());
  ASSERT_TRUE(both.ok()) << both.error().Message();
  auto got = Texts(*both);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.5/80", "::1/80"}));
  // Every answer came from the file.
  EXPECT_EQ(dns.queries(), 0);
}

TEST(HostLookup, ReportsAMissingNameAndBoundsTheWait) {
  TempDir dir;
  WriteFile(dir.Join("hosts"), "127.0.0.1 other.zv.test\n");
  ScopedEnv env;
  env.Set("CARES_HOSTS", dir.Join("hosts"));

  FakeNameServer nx(/*answer=*/true);
  auto missing = Resolve(ctx::Context::Background(), "missing.zv.test", 80, Soon(), nx.address());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(errors::Is(missing.error(), ErrLookup()));
  EXPECT_EQ(missing.error().Message(), "no such host");
  EXPECT_GT(nx.queries(), 0);

  FakeNameServer silent(/*answer=*/false);
  // The server receives the query but never replies, so the 200 ms deadline is what ends the call.
  auto late = Resolve(ctx::Context::Background(), "missing.zv.test", 80,
                      Clock::now() + std::chrono::milliseconds(200), silent.address());
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(errors::Is(late.error(), ErrLookup()));
  EXPECT_EQ(late.error().Message(), "i/o timeout");

  auto c = ctx::WithCancel(ctx::Context::Background());
  // Cancels from another thread because Resolve blocks this one. At 100 ms the cancellation comes
  // well before the five-second deadline, so the two causes cannot be mixed up.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.cancel();
  });
  auto cancelled = Resolve(c.ctx, "missing.zv.test", 80, Soon(), silent.address());
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  // Cancellation must surface as the context's own error, so callers can tell a request that was
  // given up from a name that failed to resolve.
  EXPECT_FALSE(errors::Is(cancelled.error(), ErrLookup()));
  EXPECT_TRUE(errors::Is(cancelled.error(), c.ctx.Err())) << cancelled.error().Message();
}

// A self-signed certificate for one name, and a TLS server on 127.0.0.1
// that answers one request with the Host header it was sent.
class TlsStandin {
 public:
  TlsStandin(const std::string& name, const std::string& cert_path) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // Versions count from zero, so 2 means X.509 v3, the version that carries extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from one hour ago until 86400 seconds, one day, from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, subject);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The certificate stands as both issuer and subject, since it signs itself.
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    const std::string san = "DNS:" + name;
    for (auto [nid, value] : {std::pair<int, const char*>{NID_basic_constraints, "critical,CA:TRUE"},
                              {NID_subject_alt_name, san.c_str()}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      // X509_add_ext stores a copy, so the extension is freed right after.
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signed last, because the signature covers the name, dates, key and extensions set above.
    X509_sign(cert, key, EVP_sha256());
    FILE* f = std::fopen(cert_path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);

    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The SSL_CTX holds its own references to the certificate and key, so the local ones can be
    // dropped.
    X509_free(cert);
    EVP_PKEY_free(key);

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TlsStandin() {
    // The context is freed only after the join, since Serve makes an SSL object from it for each
    // connection.
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!stop_ && Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Bounds a read from a client that connects and then sends nothing, which would otherwise
      // hold the thread and the join in the destructor.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // A client that refuses the certificate can make the handshake fail here. The connection is
      // then dropped and the loop goes on to the next one.
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[1024];
        // One read may bring only part of the headers, so the text is gathered until the blank
        // line that ends them.
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        std::string host;
        if (size_t h = req.find("\r\nHost: "); h != std::string::npos) {
          // The 8 is the length of "\r\nHost: ", so the value runs from there up to the next line
          // end. Without such a header the host stays empty and the body is just "host=".
          host = req.substr(h + 8, req.find("\r\n", h + 8) - h - 8);
        }
        std::string body = "host=" + host;
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(HostLookup, ARequestReachesANameFromTheHostsFile) {
  TempDir dir;
  WriteFile(dir.Join("hosts"), "127.0.0.1 registry.zv.test\n");
  // Its constructor writes cert.pem, so the server has to exist before the request that reads that
  // file as its trust store.
  TlsStandin server("registry.zv.test", dir.Join("cert.pem"));
  ScopedEnv env;
  env.Set("CARES_HOSTS", dir.Join("hosts"));
  // The server's own certificate is the only one trusted.
  env.Set("SSL_CERT_FILE", dir.Join("cert.pem"));
  // This directory is never created, so it adds no certificates to the one in cert.pem.
  env.Set("SSL_CERT_DIR", dir.Join("none"));
  Request req;
  req.url = "https://registry.zv.test:" + std::to_string(server.port()) + "/x";
  req.timeout = std::chrono::milliseconds(10000);
  auto r = Do(ctx::Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  // The Host header carries the port because it is not the default one for https.
  EXPECT_EQ(r->body, "host=registry.zv.test:" + std::to_string(server.port()));

  req.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/x";
  // A literal address still reaches the server, but its certificate names
  // another host: the name check is not skipped with the lookup.
  auto literal = Do(ctx::Context::Background(), req);
  ASSERT_FALSE(literal.ok());
  EXPECT_TRUE(errors::Is(literal.error(), ErrNetwork()));
}

}  // namespace
}  // namespace zv::httpx
