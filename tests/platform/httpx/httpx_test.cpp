#include "platform/httpx/httpx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/registry_standin.h"

namespace zv::httpx {
namespace {

using zv::testing::RegistryStandin;
using zv::testing::StandinRequest;
using zv::testing::StandinResponse;

StandinResponse Raw(std::string text) {
  StandinResponse r;
  r.raw = true;
  r.body = std::move(text);
  return r;
}

Result<Response> Get(const RegistryStandin& s, int64_t max_body = 1 << 20) {
  Request req;
  req.url = s.url() + "/x?q=1";
  req.max_body = max_body;
  req.timeout = std::chrono::milliseconds(5000);
  return Do(ctx::Context::Background(), req);
}

TEST(ParseURL, AcceptsHttpAddressesAndRefusesCredentials) {
  auto u = ParseURL(" HTTPS://Registry.Example.org:8443/a/b?c=d#frag ");
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u.value().scheme, "https");
  EXPECT_EQ(u.value().host, "registry.example.org");
  EXPECT_EQ(u.value().port, 8443);
  EXPECT_EQ(u.value().target, "/a/b?c=d");
  EXPECT_EQ(u.value().Origin(), "https://registry.example.org:8443");
  auto v6 = ParseURL("http://[::1]:9000");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6.value().host, "::1");
  EXPECT_EQ(v6.value().target, "/");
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
    auto r = Get(s, 1024);
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_NE(r.error().Message().find(want), std::string::npos) << r.error().Message();
  }
}

TEST(Do, SendsTheRequestAndReportsARefusedConnection) {
  RegistryStandin s([](const StandinRequest& req) {
    StandinResponse r;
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

  req.headers = {{"X-Bad", "a\r\nInjected: 1"}};
  EXPECT_FALSE(Do(ctx::Context::Background(), req).ok());

  const std::string url = s.url();
  s.Stop();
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
