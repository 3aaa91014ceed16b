/*
 * Drives the HTTP client against servers on the loopback interface, from parsing an address and
 * checking its transport to sending a request and reading the answer. Most tests give a local
 * server a handler, often one that returns exact response bytes, and compare the body or the error
 * that Do brings back. Failures are matched by error kind where callers can tell them apart, and
 * by message text elsewhere. Each test sets up its own servers.
 */
#include "platform/httpx/httpx.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/registry_standin.h"

namespace zv::httpx {
namespace {

using zv::testing::RegistryStandin;
using zv::testing::StandinRequest;
using zv::testing::StandinResponse;

// The text goes out as the complete answer, which lets a test send broken framing that a normal
// response would not have.
StandinResponse Raw(std::string text) {
  StandinResponse r;
  r.raw = true;
  r.body = std::move(text);
  return r;
}

// The default limit of 1 MiB is far above the bodies used here, so only tests that pass a smaller
// one meet it.
Result<Response> Get(const RegistryStandin& s, int64_t max_body = 1 << 20) {
  Request req;
  req.url = s.url() + "/x?q=1";
  req.max_body = max_body;
  req.timeout = std::chrono::milliseconds(5000);
  return Do(ctx::Context::Background(), req);
}

TEST(ParseURL, AcceptsHttpAddressesAndRefusesCredentials) {
  // Outer spaces and the fragment are dropped, scheme and host are lowered, and the target keeps
  // its query.
  auto u = ParseURL(" HTTPS://Registry.Example.org:8443/a/b?c=d#frag ");
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u.value().scheme, "https");
  EXPECT_EQ(u.value().host, "registry.example.org");
  EXPECT_EQ(u.value().port, 8443);
  EXPECT_EQ(u.value().target, "/a/b?c=d");
  EXPECT_EQ(u.value().Origin(), "https://registry.example.org:8443");
  // The brackets are not part of the host, and a missing path becomes "/".
  auto v6 = ParseURL("http://[::1]:9000");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6.value().host, "::1");
  EXPECT_EQ(v6.value().target, "/");
  // In order: another scheme, credentials, no host, a port above 65535, no scheme, and a space in
  // the target.
  for (const char* bad : {"ftp://h/x", "https://u:p@h/x", "https:///x", "https://h:99999/",
                          "registry.example.org", "https://h/a b"}) {
    EXPECT_FALSE(ParseURL(bad).ok()) << bad;
  }
}

TEST(CheckTransport, AllowsPlainHttpOnlyOnLoopback) {
  for (const char* ok : {"https://registry.example.org", "http://127.0.0.1:1", "http://127.8.0.1",
                         "http://localhost:5", "http://[::1]:5"}) {
    EXPECT_FALSE(CheckTransport(ParseURL(ok).value())) << ok;
  }
  for (const char* bad : {"http://registry.example.org", "http://10.0.0.1", "http://[::2]"}) {
    Error err = CheckTransport(ParseURL(bad).value());
    ASSERT_TRUE(err) << bad;
    EXPECT_NE(err.Message().find("must use https (plain http only on a loopback host)"),
              std::string::npos);
  }
}

TEST(Do, ReadsLengthChunkedAndClosedBodies) {
  // A body can end in three ways: by its length, by a zero chunk, or by the close of the
  // connection. The chunked case joins 3 and 2 bytes into "hello" and leaves out the chunk
  // extension and the trailer. The last case also has an interim 100 answer that must be skipped
  // before the real status is read.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;ext=1\r\nhel\r\n2\r\nlo\r\n0\r\nX-Trailer: t\r\n\r\n",
       "hello"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\nuntil close", "until close"},
  };
  for (const auto& [answer, want] : cases) {
    RegistryStandin s([&](const StandinRequest&) { return Raw(answer); });
    auto r = Get(s);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r.value().status, 200);
    EXPECT_EQ(r.value().body, want);
  }
}

TEST(Do, RefusesMalformedAndOversizedAnswers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SMTP ready\r\n\r\n", "malformed HTTP response"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "malformed chunk size"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'x'),
       "exceeds limit of 1024 bytes"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'x') +
           "\r\n0\r\n\r\n",
       "exceeds limit of 1024 bytes"},
      {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n", "header too large"},
  };
  for (const auto& [answer, want] : cases) {
    RegistryStandin s([&](const StandinRequest&) { return Raw(answer); });
    // Both oversized bodies hold 2048 bytes, the chunked one announced as hex 800, so each passes
    // the 1024 limit whether or not a length was declared.
    auto r = Get(s, 1024);
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_NE(r.error().Message().find(want), std::string::npos) << r.error().Message();
  }
}

TEST(Do, SendsTheRequestAndReportsARefusedConnection) {
  RegistryStandin s([](const StandinRequest& req) {
    StandinResponse r;
    // Echoing every part lets one comparison check method, path, query, header and body together.
    r.body =
        req.method + " " + req.path + "?" + req.query + " " + req.Header("x-test") + " " + req.body;
    return r;
  });
  Request req;
  req.method = "POST";
  req.url = s.url() + "/api/echo?a=b";
  req.headers = {{"X-Test", "yes"}};
  req.body = "{}";
  auto r = Do(ctx::Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r.value().body, "POST /api/echo?a=b yes {}");
  EXPECT_EQ(r.value().Header("content-type"), "application/json");

  // The line break would start a header of its own on the wire, so the request has to fail.
  req.headers = {{"X-Bad", "a\r\nInjected: 1"}};
  EXPECT_FALSE(Do(ctx::Context::Background(), req).ok());

  const std::string url = s.url();
  s.Stop();
  // The bad header must go first, or Do would fail on it again and never reach the closed port.
  req.headers.clear();
  req.url = url + "/gone";
  auto gone = Do(ctx::Context::Background(), req);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(errors::Is(gone.error(), ErrNetwork()));
  EXPECT_NE(gone.error().Message().find("connection refused"), std::string::npos)
      << gone.error().Message();
}

}  // namespace
}  // namespace zv::httpx

namespace zv::httpx {
namespace {

TEST(Do, HeaderTimeoutShortBodyAndProgress) {
  // A listener that never answers: the header limit ends the wait (the
  // kernel completes the connection without an accept).
  int quiet = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one, and getsockname reads it back for the
  // address below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(quiet, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(quiet, 4), 0);
  ::getsockname(quiet, reinterpret_cast<sockaddr*>(&a), &len);
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
  req.timeout = std::chrono::milliseconds(5000);
  // Far below the 5000 ms for the whole request, so this limit is the one that ends the wait.
  req.header_timeout = std::chrono::milliseconds(200);
  Result<Response> r = Do(ctx::Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrHeaderTimeout())) << r.error().Message();
  // One error matches both kinds: callers may test for the exact cause or just for a network
  // failure.
  EXPECT_TRUE(errors::Is(r.error(), ErrNetwork()));
  ::close(quiet);

  // A body shorter than its declared length.
  RegistryStandin shorter([](const StandinRequest&) { return Raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"); });
  Result<Response> s = Get(shorter);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(errors::Is(s.error(), ErrShortBody())) << s.error().Message();

  // A body over the limit is marked, and received bytes are counted.
  RegistryStandin big([](const StandinRequest&) { return StandinResponse{200, "text/plain", std::string(100, 'x')}; });
  // The limit is one byte below the 100 sent, so an off-by-one in the check would show.
  EXPECT_TRUE(errors::Is(Get(big, 99).error(), ErrBodyTooLarge()));
  // The request holds only a pointer to this counter, so it must outlive the call. Just body bytes
  // are added: the headers are not in the 100.
  std::atomic<int64_t> received{0};
  Request counted;
  counted.url = big.url() + "/x";
  counted.received = &received;
  ASSERT_TRUE(Do(ctx::Context::Background(), counted).ok());
  EXPECT_EQ(received.load(), 100);
}

TEST(Do, DialHookOpensTheConnection) {
  RegistryStandin s([](const StandinRequest&) { return StandinResponse{200, "text/plain", "hi"}; });
  std::vector<std::string> asked;
  Request req;
  req.url = "http://localhost:" + std::to_string(s.port()) + "/x";
  req.dial = [&](const ctx::Context& ctx, const std::string& host, int port, std::chrono::steady_clock::time_point dl) {
    asked.push_back(host + ":" + std::to_string(port));
    Address a;
    auto* sin = reinterpret_cast<sockaddr_in*>(&a.addr);
    sin->sin_family = AF_INET;
    // Port and address are stored in network byte order.
    sin->sin_port = htons(static_cast<uint16_t>(port));
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.len = sizeof(sockaddr_in);
    return Dial(ctx, a, dl);
  };
  Result<Response> r = Do(ctx::Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->body, "hi");
  // Exactly one call is expected, so the client neither retries nor dials on its own first.
  EXPECT_EQ(asked, std::vector<std::string>{"localhost:" + std::to_string(s.port())});
  // A refusing hook's error is the request's.
  req.dial = [](const ctx::Context&, const std::string&, int, std::chrono::steady_clock::time_point) -> Result<int> {
    return Error::New("not this one");
  };
  // The message must match in full: the hook's error comes back with nothing put before it.
  EXPECT_EQ(Do(ctx::Context::Background(), req).error().Message(), "not this one");
}

}  // namespace
}  // namespace zv::httpx
