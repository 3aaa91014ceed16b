/*
 * Covers two exchanges in which no ordinary body follows: a HEAD answer that only announces a
 * length, and a proxy that refuses the tunnel for an https address. Each test runs a local server
 * whose handler shapes the answer, then sends one request through Do.
 */
#include <gtest/gtest.h>

#include "base/errors/error.h"
#include "platform/httpx/httpx.h"
#include "platform/netdiag/netdiag.h"
#include "support/registry_standin.h"

namespace zv::httpx {
namespace {

using zv::testing::RegistryStandin;
using zv::testing::StandinRequest;
using zv::testing::StandinResponse;

TEST(HTTPHead, AnswerWithContentLengthEndsWithoutABody) {
  RegistryStandin server([](const StandinRequest& req) {
    StandinResponse r;
    r.body = req.method == "HEAD" ? "" : "a body";
    // A HEAD answer names the length a GET would carry, and sends none.
    if (req.method == "HEAD") {
      // With raw set, the body text is the whole answer, status line and headers included.
      r.raw = true;
      r.body = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n";
    }
    return r;
  });
  Request req;
  req.method = "HEAD";
  req.url = server.url() + "/x";
  req.idle = std::chrono::milliseconds(3000);
  // A client that waited for the 5000 announced bytes would fail here, as none are sent.
  auto r = Do(ctx::Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->Header("Content-Length"), "5000");
}

TEST(HTTPProxy, TunnelRefusalsAreToldApart) {
  struct Case {
    int status;
    const char* kind;
  };
  for (const Case& c : {Case{407, "proxy_auth_required"}, Case{403, "proxy_refused"}}) {
    RegistryStandin proxy([&](const StandinRequest&) {
      StandinResponse r;
      r.status = c.status;
      return r;
    });
    Request req;
    // The proxy refuses before any tunnel exists, so this host is never contacted.
    req.url = "https://registry.zv.test/x";
    req.proxy = "127.0.0.1:" + std::to_string(proxy.port());
    req.timeout = std::chrono::milliseconds(5000);
    auto r = Do(ctx::Context::Background(), req);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(errors::Is(r.error(), ErrNetwork()));
    // The kind is worked out from the message text alone, so the wording of the error has to keep
    // 407 and 403 apart.
    EXPECT_EQ(netdiag::ClassifyText(r.error().Message()), c.kind) << r.error().Message();
  }
}

}  // namespace
}  // namespace zv::httpx
