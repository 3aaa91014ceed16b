/*
 * Checks the fetching and decoding shared by the usage providers, and the token bucket that limits
 * a caller's rate. Fetch runs either against a local server whose handler picks a response by
 * path, or against a replaced o.http that counts calls or fails. Failures come back as an Error
 * from which Of() recovers the ProviderError with its reason, status and retry delay. The clock is
 * fixed at kNow, so dates in headers turn into exact durations.
 */
#include "insight/usageprovider/usageprovider.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ratelimit/ratelimit.h"
#include "support/registry_standin.h"

namespace zv::usageprovider {
namespace {

using zv::testing::RegistryStandin;
using zv::testing::StandinRequest;
using zv::testing::StandinResponse;
using namespace std::chrono_literals;

ctx::Context Bg() { return ctx::Context::Background(); }

const Time kNow = Time(std::chrono::seconds(1790150400));  // 2026-09-23T08:00:00Z

Options Opts() {
  Options o;
  o.userAgent = "zv-test/1";
  // A Retry-After given as a date is measured from this clock, so a fixed value makes the delay
  // exact.
  o.now = [] { return kNow; };
  return o;
}

httpx::Request Get(const std::string& url) {
  httpx::Request r;
  r.url = url;
  // The caller sets its own agent in lower case to show that Fetch replaces it with the one from
  // Options.
  r.headers = {{"user-agent", "caller"}, {"Authorization", "Bearer t"}};
  return r;
}

TEST(ProviderFetch, StatusesBecomeReasons) {
  RegistryStandin server([](const StandinRequest& req) {
    StandinResponse r;
    if (req.path == "/ok") r.body = R"({"x":1})";
    // 4096 bytes more than the body limit of 1048576.
    if (req.path == "/big") r.body = std::string(1048576 + 4096, 'a');
    if (req.path == "/denied") r.status = 403;
    if (req.path == "/gone") r.status = 401;
    if (req.path == "/empty") r.status = 204;
    if (req.path == "/moved") {
      // A raw body is the whole response, status line and headers included, which lets the handler
      // send Location and Retry-After.
      r.raw = true;
      r.body = "HTTP/1.1 302 Found\r\nLocation: https://example.invalid/\r\nContent-Length: 0\r\n\r\n";
    }
    if (req.path == "/slow") {
      r.raw = true;
      r.body = "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 120\r\nContent-Length: 0\r\n\r\n";
    }
    if (req.path == "/later") {
      r.raw = true;
      r.body =
          "HTTP/1.1 429 Too Many Requests\r\nRetry-After: Wed, 23 Sep 2026 08:01:00 GMT\r\n"
          "Content-Length: 0\r\n\r\n";
    }
    if (req.path == "/boom") r.status = 500;
    return r;
  });
  auto ok = Fetch(Bg(), Get(server.url() + "/ok"), Opts());
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->body, R"({"x":1})");
  EXPECT_EQ(server.requests().back().Header("user-agent"), "zv-test/1");
  // An oversized body is cut at the limit and still counts as a success.
  EXPECT_EQ(Fetch(Bg(), Get(server.url() + "/big"), Opts())->body.size(), 1048576u);

  struct Case {
    std::string path, reason, text;
    int status;
    std::chrono::nanoseconds retry;
  };
  // 401 and 403 share one reason but keep their own status. A 204 is a failure despite being a 2xx
  // code, and a redirect is refused, not followed. Both Retry-After forms are read: 120 as
  // seconds, and 08:01:00 as 60 seconds after kNow.
  const Case cases[] = {
      {"/denied", "unauthorized", "unauthorized: endpoint returned 403", 403, 0s},
      {"/gone", "unauthorized", "unauthorized: endpoint returned 401", 401, 0s},
      {"/empty", "endpoint_error", "endpoint_error: endpoint returned 204", 204, 0s},
      {"/moved", "endpoint_error", "endpoint_error: redirect refused", 302, 0s},
      {"/slow", "rate_limited", "rate_limited", 429, 120s},
      {"/later", "rate_limited", "rate_limited", 429, 60s},
      {"/boom", "endpoint_error", "endpoint_error: endpoint returned 500", 500, 0s},
  };
  for (const Case& c : cases) {
    auto r = Fetch(Bg(), Get(server.url() + c.path), Opts());
    ASSERT_FALSE(r.ok()) << c.path;
    const ProviderError* pe = Of(r.error());
    // Stops the test before the pointer is used, in case the error carries no ProviderError.
    ASSERT_NE(pe, nullptr) << c.path;
    EXPECT_EQ(pe->Reason, c.reason) << c.path;
    EXPECT_EQ(pe->Status, c.status) << c.path;
    EXPECT_EQ(pe->RetryAfter, c.retry) << c.path;
    EXPECT_EQ(r.error().Message(), c.text) << c.path;
  }
}

TEST(ProviderFetch, NothingIsSentWithoutAUserAgentOrToAPlainRemoteHost) {
  int calls = 0;
  Options o = Opts();
  o.http = [&](const ctx::Context&, const httpx::Request&) -> Result<httpx::Response> {
    ++calls;
    return httpx::Response{};
  };
  // Another scheme, plain http to a remote host, and a URL without a host are all refused with the
  // same message.
  for (const char* url : {"ftp://example.com/x", "http://example.com/usage", "/relative"}) {
    auto r = Fetch(Bg(), Get(url), o);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(Of(r.error())->Reason, "endpoint_error");
    EXPECT_EQ(Of(r.error())->Message, "refusing a non-http endpoint") << url;
  }
  Options noAgent = o;
  noAgent.userAgent.clear();
  EXPECT_EQ(Fetch(Bg(), Get("https://example.com/"), noAgent).error().Message(),
            "endpoint_error: user agent not configured");
  // Covers the three refused URLs and the missing agent: the checks have to come before the
  // transport is used.
  EXPECT_EQ(calls, 0);
  // A transport failure is an endpoint error carrying the failure.
  o.http = [](const ctx::Context&, const httpx::Request&) -> Result<httpx::Response> {
    return Error::New("connect: connection refused");
  };
  auto down = Fetch(Bg(), Get("https://example.com/"), o);
  EXPECT_EQ(down.error().Message(), "endpoint_error: connect: connection refused");
}

TEST(ProviderRecords, RetryAfterAndAuthReasons) {
  EXPECT_EQ(RetryAfter("120", kNow), 120s);
  EXPECT_EQ(RetryAfter("0", kNow), 0s);
  // Negative seconds and dates in the past give zero, so a caller never waits a negative time.
  EXPECT_EQ(RetryAfter("-5", kNow), 0s);
  EXPECT_EQ(RetryAfter("Wed, 23 Sep 2026 07:00:00 GMT", kNow), 0s);
  // The older RFC 850 and asctime date forms are read too: 08:00:30 is 30 seconds after kNow and
  // 08:02:00 is 120.
  EXPECT_EQ(RetryAfter("Wednesday, 23-Sep-26 08:00:30 GMT", kNow), 30s);
  EXPECT_EQ(RetryAfter("Wed Sep 23 08:02:00 2026", kNow), 120s);
  // The expired token error is wrapped in more text, so the mapping has to find the cause inside
  // the error rather than compare messages.
  const std::pair<Error, const char*> auth[] = {
      {usagecreds::ErrKeychainDenied(), "keychain_denied"},
      {Errorf("{} (expired at x)", usagecreds::ErrTokenExpired()), "token_expired"},
      {usagecreds::ErrUnreadableCredential(), "credential_unreadable"},
      {usagecreds::ErrNoCredential(), "no_credential"},
  };
  for (const auto& [err, reason] : auth) EXPECT_EQ(Of(FromAuthError(err))->Reason, reason);
  EXPECT_EQ(ReasonMessage("rate_limited"),
            "The provider asked us to slow down; showing the last cached values.");
  // An unknown reason falls back to a general text.
  EXPECT_EQ(ReasonMessage("whatever"),
            "Provider-reported usage is unavailable; showing local counts.");
  EXPECT_EQ(ScopedModelName(" Claude Opus 4.6 "), "Claude Opus 4.6");
  // A name that is empty, 41 characters long, or contains an underscore, a slash or a non-ASCII
  // letter is rejected by returning an empty string.
  for (const std::string& bad : {std::string(""), std::string(41, 'a'), std::string("a_b"),
                                std::string("a/b"), std::string("Opüs")})
    EXPECT_EQ(ScopedModelName(bad), "") << bad;
  EXPECT_TRUE(IsScopedWeekWindow(ScopedWeekWindow("Opus")));
  // The prefix alone names no model, so it is not a scoped window.
  EXPECT_FALSE(IsScopedWeekWindow("week:"));
}

TEST(ProviderRecords, LenientTimesAndNumbers) {
  // Keeps each decoded value alive for the pointer the readers take.
  std::vector<std::unique_ptr<json::Value>> kept;
  auto v = [&](const char* text) -> const json::Value& {
    // The heap allocation keeps each value's address fixed when the vector grows, so references
    // returned earlier stay valid.
    kept.push_back(std::make_unique<json::Value>(*json::Decode(text)));
    return *kept.back();
  };
  // Zero, negative and unreadable input all become the epoch, which stands for "no time".
  for (const char* zero : {"null", "\"\"", "\"   \"", "true", "0", "-4", "\"soon\""})
    EXPECT_EQ(FlexTime(&v(zero)).time_since_epoch().count(), 0) << zero;
  EXPECT_EQ(FlexTime(&v("1790150400")), kNow);
  EXPECT_EQ(FlexTime(&v("\"1790150400\"")), kNow);
  // The unit is guessed from the size: up to 1000000000000 the number is seconds, and one more is
  // taken as milliseconds.
  EXPECT_EQ(FlexTime(&v("1000000000000")), Time(std::chrono::seconds(1000000000000LL)));
  EXPECT_EQ(FlexTime(&v("1000000000001")), Time(std::chrono::milliseconds(1000000000001LL)));
  // 10:00 at +02:00 is 08:00 UTC, which is kNow, and the half second is kept.
  EXPECT_EQ(FlexTime(&v("\"2026-09-23T10:00:00.5+02:00\"")), kNow + 500ms);
  for (const char* good : {"42.5", "\"42.5\"", "\" 42.5 \""}) {
    FlexNumber n = ReadFlexNumber(&v(good));
    EXPECT_TRUE(n.Valid) << good;
    EXPECT_EQ(n.Value, 42.5) << good;
  }
  // "NaN" is refused although it names a floating-point value. Value stays 0 on failure, so
  // callers need Valid to tell it from a real zero.
  for (const char* bad : {"\"\"", "null", "\"abc\"", "\"NaN\""}) {
    FlexNumber n = ReadFlexNumber(&v(bad));
    EXPECT_FALSE(n.Valid) << bad;
    EXPECT_EQ(n.Value, 0) << bad;
  }
}

TEST(RateLimit, ABucketRefillsOnePerIntervalAndIgnoresABackwardClock) {
  Time now = kNow;
  // Starts full with three tokens and regains one per minute.
  ratelimit::Bucket b(3, 1min, [&] { return now; });
  EXPECT_TRUE(b.Allow());
  EXPECT_TRUE(b.Allow());
  EXPECT_TRUE(b.Allow());
  EXPECT_FALSE(b.Allow());
  EXPECT_EQ(b.NextAllowedIn(), std::chrono::nanoseconds(1min));
  now += 30s;
  // Half the interval has passed, so half a token is back and 30 seconds remain.
  EXPECT_EQ(b.NextAllowedIn(), std::chrono::nanoseconds(30s));
  now -= 20s;  // backwards: nothing added, the last reading kept
  EXPECT_EQ(b.NextAllowedIn(), std::chrono::nanoseconds(30s));
  // The clock now stands at kNow + 60s (30 - 20 + 50). The last reading kept was kNow + 30s, so 30
  // new seconds complete exactly one token, and the second Allow() fails.
  now += 50s;
  EXPECT_TRUE(b.Allow());
  EXPECT_FALSE(b.Allow());
}

}  // namespace
}  // namespace zv::usageprovider
