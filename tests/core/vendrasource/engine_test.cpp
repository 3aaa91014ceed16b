/*
 * Drives the client's request path against the fixture's registry and checks which failures are
 * retried, remembered, answered from cache or turned into a coded error. A test programs the
 * answers with Route or Serve, calls get or DoRequest, then compares the result with the logged
 * requests and sleeps and with the trace events. Those logs run on through a whole test, so later
 * steps compare against an earlier count or a running total. Advance moves the time by which cache
 * age and the offline mark are measured. The last test needs no registry and checks only how trace
 * events print.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "core/vendrasource/client.h"
#include "core/vendrasource/registry_fixture.h"

namespace zv::vendrasource {
namespace {

using namespace std::chrono_literals;
using fixture::RegistryTest;
using fixture::StandinRequest;
using fixture::StandinResponse;

const ctx::Context& Bg() {
  static const ctx::Context bg = ctx::Context::Background();
  return bg;
}

StandinResponse Status(int status, std::string body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
  StandinResponse r{status, "application/json", std::move(body)};
  r.headers = std::move(headers);
  return r;
}

// Answers the requests in turn with the given responses (the last repeats).
struct Sequence {
  // Must hold at least one answer before the first call: with none, size() - 1 wraps to the
  // largest size_t and the index is out of range.
  std::vector<StandinResponse> answers;
  std::atomic<size_t> next{0};
  StandinResponse operator()(const StandinRequest&) {
    // The atomic post-increment gives overlapping calls different indexes. With three answers,
    // calls take 0, 1 and 2, and a fourth gets 3, which min brings back to 2.
    const size_t i = next++;
    return answers[std::min(i, answers.size() - 1)];
  }
};

TEST_F(RegistryTest, RetriesOfflineAnswersWithBackoffAndReportsEachAttempt) {
  auto seq = std::make_shared<Sequence>();
  seq->answers = {Status(503), Status(503), Status(200, "hello")};
  Serve([seq](const StandinRequest& r) { return (*seq)(r); });
  std::vector<TraceEvent> events;
  std::mutex mu;
  std::unique_ptr<Client> c = NewClient(nullptr, {}, [&](const TraceEvent& e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(e);
  });
  Result<response> r = c->get(Bg(), "", "/api/v1/x", 1024, false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->body, "hello");
  std::vector<std::string> kinds;
  for (const TraceEvent& e : events) {
    // How many waiting notices come depends on how long an answer takes, so they are left out to
    // keep the sequence fixed.
    if (e.Kind == TraceKind::Waiting) continue;
    kinds.push_back(e.Kind == TraceKind::Attempt ? "attempt" : e.Kind == TraceKind::Done ? "done" : "retry");
  }
  // Done closes a failed attempt too, and retry follows it, so two 503s and a 200 give three
  // attempt/done pairs with a retry between them.
  EXPECT_EQ(kinds, (std::vector<std::string>{"attempt", "done", "retry", "attempt", "done", "retry", "attempt", "done"}));
  EXPECT_EQ(events.back().Bytes, 5);
  const auto waits = sleeps();
  // Three attempts have two gaps. Only ranges are asserted: 125 up to 250 ms for the first wait,
  // and both bounds doubled for the second.
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_GE(waits[0], 125ms);
  EXPECT_LT(waits[0], 250ms);
  EXPECT_GE(waits[1], 250ms);
  EXPECT_LT(waits[1], 500ms);
  EXPECT_EQ(requests().size(), 3u);
  EXPECT_EQ(requests()[0].Header("user-agent"), "zolvane-vendra");
}

TEST_F(RegistryTest, RetryAfterIsHonouredUpToItsCap) {
  struct Case {
    std::string hint;
    int requests;
    std::optional<std::chrono::nanoseconds> wait;  // nullopt: the back-off
    std::string tail;                              // of the final failure
  };
  // A hint of 0 leaves the normal back-off in place, while 3 and 10 replace it exactly, 10 being
  // still inside the cap. A hint over the cap, a negative one or one that is not a number ends the
  // call after one request, and all three share the same wording.
  const std::vector<Case> cases = {
      {"0", 3, std::nullopt, "Vendra answered 503"},
      {"3", 3, 3s, "Vendra answered 503"},
      {"10", 3, 10s, "Vendra answered 503"},
      {"11", 1, std::nullopt, "Vendra answered 503: retry hint \"11\" exceeds the 10s wait cap"},
      {"-1", 1, std::nullopt, "Vendra answered 503: retry hint \"-1\" exceeds the 10s wait cap"},
      {"soon", 1, std::nullopt, "Vendra answered 503: retry hint \"soon\" exceeds the 10s wait cap"},
  };
  for (const Case& k : cases) {
    Route("/api/v1/x", Status(503, "", {{"Retry-After", k.hint}}));
    const size_t before = requests().size();
    const size_t slept = sleeps().size();
    // Each case needs its own client: exhausted 503s mark a client offline, and for the next 60
    // seconds it would return the old failure without sending anything.
    std::unique_ptr<Client> c = NewClient();
    Result<response> r = c->get(Bg(), "", "/api/v1/x", 1024, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "source.offline: " + k.tail) << k.hint;
    EXPECT_EQ(requests().size() - before, static_cast<size_t>(k.requests)) << k.hint;
    const auto waits = sleeps();
    // Sleeps lie only between requests, so a single request means none and the loop below has
    // nothing to check.
    ASSERT_EQ(waits.size() - slept, static_cast<size_t>(k.requests - 1)) << k.hint;
    for (size_t i = slept; i < waits.size(); ++i) {
      if (k.wait) {
        EXPECT_EQ(waits[i], *k.wait) << k.hint;
      } else {
        EXPECT_LT(waits[i], 500ms) << k.hint;
      }
    }
  }
}

TEST_F(RegistryTest, AnInvalidTokenIsRenewedOnce) {
  // Only tok-3 is accepted, which leaves the first call one renewal short: tok-1 is refused, tok-2
  // takes its place and is refused as well.
  Serve([](const StandinRequest& r) {
    if (r.Header("authorization") == "Bearer tok-3") return Status(200, "ok");
    return Status(401, R"({"error":{"code":"invalid_token"}})");
  });
  auto tokens = std::make_shared<fixture::RotatingTokens>(std::vector<std::string>{"tok-1", "tok-2", "tok-3"});
  std::unique_ptr<Client> c = NewClient(tokens);
  Result<response> r = c->get(Bg(), "tok-1", "/api/v1/x", 1024, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "source.unauthorized: Vendra answered 401 invalid_token: the configured Vendra token was refused");
  // One renewal: the first token and the renewed one, nothing after.
  EXPECT_EQ(tokens->invalidated, std::vector<std::string>{"tok-1"});
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(requests()[1].Header("authorization"), "Bearer tok-2");

  // A renewed token that works answers, recorded with the token used.
  Serve([](const StandinRequest& r) {
    if (r.Header("authorization") == "Bearer tok-3") return Status(200, "ok");
    return Status(401, R"({"error":{"code":"invalid_token"}})");
  });
  // Starting from tok-2, the single renewal reaches tok-3. The response must name the token that
  // worked rather than the one passed in, and its fingerprint must match that token.
  Result<response> ok = c->get(Bg(), "tok-2", "/api/v1/x", 1024, false);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->token, "tok-3");
  EXPECT_EQ(ok->fingerprint, CredentialFingerprint(host(), "tok-3"));

  // A 401 without that code is never renewed.
  Serve([](const StandinRequest&) { return Status(401, R"({"error":{"code":"expired"}})"); });
  const size_t before = requests().size();
  EXPECT_FALSE(c->get(Bg(), "tok-3", "/api/v1/x", 1024, false).ok());
  EXPECT_EQ(requests().size() - before, 1u);
  EXPECT_EQ(tokens->invalidated.size(), 2u);
}

TEST_F(RegistryTest, BodyCapIsExact) {
  Route("/api/v1/x", Status(200, std::string(100, 'x')));
  std::unique_ptr<Client> c = NewClient();
  // The cap is inclusive: 100 bytes pass a cap of 100 and fail one of 99.
  Result<response> exact = c->get(Bg(), "", "/api/v1/x", 100, false);
  ASSERT_TRUE(exact.ok()) << exact.error().Message();
  EXPECT_EQ(exact->body.size(), 100u);
  Result<response> over = c->get(Bg(), "", "/api/v1/x", 99, false);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "source.untrusted: response body exceeds its size cap");
  EXPECT_TRUE(errors::Is(over.error(), ErrBodyCap()));
}

TEST_F(RegistryTest, AStalledBodyIsCutAndRetried) {
  StandinResponse stalled = Status(200, "partial body");
  // The answer stalls after 3 of its 12 body bytes, so the client already has a 200 and part of a
  // body when the stall limit ends the attempt.
  stalled.stall = true;
  stalled.stall_after = 3;
  Route("/api/v1/x", stalled);
  std::vector<TraceEvent> events;
  std::mutex mu;
  std::unique_ptr<Client> c = NewClient(
      nullptr,
      [](ClientOptions& o) {
        // The notice interval must be shorter than the stall limit, or the attempt would be cut
        // before a notice is due.
        o.Stall = 200ms;
        o.WaitNotice = 50ms;
      },
      [&](const TraceEvent& e) {
        std::lock_guard<std::mutex> lock(mu);
        events.push_back(e);
      });
  Result<response> r = c->get(Bg(), "", "/api/v1/x", 1024, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "source.offline: Vendra sent no response data for 200ms");
  // A stall counts as offline although the status was 200, so it gets all three attempts.
  EXPECT_EQ(requests().size(), 3u);
  // Waiting notices come only between an attempt and its end, and count
  // what arrived.
  bool open = false;
  int waiting = 0;
  for (const TraceEvent& e : events) {
    if (e.Kind == TraceKind::Attempt) open = true;
    if (e.Kind == TraceKind::Done) open = false;
    if (e.Kind != TraceKind::Waiting) continue;
    ++waiting;
    EXPECT_TRUE(open) << e.String();
    EXPECT_LE(e.Received, 3);
  }
  EXPECT_GT(waiting, 0);
  // The last attempt ends in Done with no Retry after it, and that event carries the same error
  // text the caller receives.
  EXPECT_EQ(events.back().Kind, TraceKind::Done);
  EXPECT_EQ(events.back().Err.Message(), r.error().Message());
}

TEST_F(RegistryTest, OfflineMarkRefusesAtOnceThenServesStaleCopies) {
  Route("/api/v1/x", Status(503));
  std::unique_ptr<Client> c = NewClient();
  // A cached copy stored 10 minutes ago: too old to be fresh.
  response cached;
  cached.body = "old";
  // Cached entries are kept per credential; "anonymous" is where a request with an empty token
  // looks.
  c->MetaPut("/api/v1/x", "/api/v1/x", "anonymous", cached);
  Advance(600);

  Result<response> first = c->get(Bg(), "", "/api/v1/x", 1024, false);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(requests().size(), 3u);

  // Within 60 seconds: the same failure, nothing sent.
  Advance(59);
  Result<response> again = c->get(Bg(), "", "/api/v1/x", 1024, false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), first.error().Message());
  // Accepts a cached copy that is past its fresh age. While the client is marked offline, such a
  // request returns the copy, flagged stale, instead of the remembered failure.
  request staleOK;
  staleOK.path = "/api/v1/x";
  staleOK.limit = 1024;
  staleOK.cache = true;
  staleOK.stale = true;
  staleOK.attempts = 1;
  Result<response> stale = c->DoRequest(Bg(), staleOK);
  ASSERT_TRUE(stale.ok()) << stale.error().Message();
  EXPECT_TRUE(stale->stale);
  EXPECT_EQ(stale->body, "old");
  // The mark applies to the whole client and not to one path: a path not asked for before is
  // refused too, and with no copy to fall back on it gets the first failure's message.
  staleOK.path = "/api/v1/uncached";
  Result<response> none = c->DoRequest(Bg(), staleOK);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), first.error().Message());
  EXPECT_EQ(requests().size(), 3u);

  // After 60 seconds the registry is asked again, and a success clears it.
  Advance(1);
  Route("/api/v1/x", Status(200, "new"));
  Result<response> back = c->get(Bg(), "", "/api/v1/x", 1024, false);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->body, "new");
}

TEST_F(RegistryTest, AnOptionalRequestDoesNotMarkOffline) {
  Route("/api/v1/x", Status(503));
  std::unique_ptr<Client> c = NewClient();
  request opt;
  opt.path = "/api/v1/x";
  opt.limit = 1024;
  opt.attempts = 1;
  // The flag keeps this 503 from being remembered: OfflineFailure stays empty, and the get below
  // goes out at once with no Advance first.
  opt.optional = true;
  EXPECT_FALSE(c->DoRequest(Bg(), opt).ok());
  EXPECT_FALSE(c->OfflineFailure());
  Route("/api/v1/x", Status(200, "up"));
  EXPECT_TRUE(c->get(Bg(), "", "/api/v1/x", 1024, false).ok());
}

TEST_F(RegistryTest, FreshCacheServesUnlessLargerThanTheCap) {
  Route("/api/v1/x", Status(200, "network"));
  std::unique_ptr<Client> c = NewClient();
  response big;
  // No time passes after storing, so the copy is fresh in both calls and only the cap differs. At
  // 50 the 50-byte copy is served without a request; at 49 it is passed over, not reported as too
  // large, and the registry is asked.
  big.body = std::string(50, 'c');
  c->MetaPut("/api/v1/x", "/api/v1/x", "anonymous", big);
  Result<response> hit = c->get(Bg(), "", "/api/v1/x", 50, true);
  ASSERT_TRUE(hit.ok());
  EXPECT_TRUE(hit->cached);
  EXPECT_TRUE(requests().empty());
  Result<response> miss = c->get(Bg(), "", "/api/v1/x", 49, true);
  ASSERT_TRUE(miss.ok()) << miss.error().Message();
  EXPECT_EQ(miss->body, "network");
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(RegistryTest, StatusTable) {
  struct Case {
    int status;
    std::string body;
    std::string token;
    std::string want;
  };
  const std::string advice =
      "link your account with `zv skills link`, or store a Vendra API key with `zv secrets set VENDRA_TOKEN`";
  // The advice is added only when no token was sent. An error code in the body can turn a 403 into
  // revoked, while a malformed one such as "Bad Code" is left out of the text. A body of 70000
  // bytes is over the error-body cap: a 403 then keeps its normal meaning without a code, but a
  // 500 reports the oversize body itself.
  const std::vector<Case> cases = {
      {403, R"({"error":{"code":"release_quarantined"}})", "t", "source.revoked: Vendra answered 403 release_quarantined"},
      {403, R"({"error":{"code":"publisher_revoked"}})", "t", "source.revoked: Vendra answered 403 publisher_revoked"},
      {403, "", "", "source.unauthorized: Vendra answered 403: no Vendra credential was sent; " + advice},
      {403, R"({"error":{"code":"forbidden"}})", "t", "source.unauthorized: Vendra answered 403 forbidden"},
      {403, std::string(70000, ' '), "t", "source.unauthorized: Vendra answered 403"},
      {404, "", "t", "source.not_found: Vendra answered 404: no such release is visible"},
      {404, "", "", "source.not_found: Vendra answered 404: no such release is visible; a private release needs a "
                    "Vendra credential: " + advice},
      {410, "", "t", "source.revoked: Vendra answered 410"},
      {400, R"({"error":{"code":"Bad Code"}})", "t", "source.untrusted: Vendra answered 400: unexpected status"},
      {500, std::string(70000, ' '), "t", "source.untrusted: Vendra answered 500 with an error body over its size cap"},
  };
  for (const Case& k : cases) {
    Route("/api/v1/x", Status(k.status, k.body));
    std::unique_ptr<Client> c = NewClient();
    Result<response> r = c->get(Bg(), k.token, "/api/v1/x", 1024, false);
    ASSERT_FALSE(r.ok()) << k.status;
    EXPECT_EQ(r.error().Message(), k.want);
  }
  Route("/api/v1/x", Status(403, R"({"error":{"code":"account_not_linked"}})"));
  Result<response> unlinked = NewClient()->get(Bg(), "t", "/api/v1/x", 1024, false);
  ASSERT_FALSE(unlinked.ok());
  EXPECT_EQ(skillsource::CodeOf(unlinked.error()), "source.unauthorized");
  EXPECT_NE(unlinked.error().Message().find("not linked to a Vendra account"), std::string::npos);
}

TEST_F(RegistryTest, AnswerHeadersAreChecked) {
  std::unique_ptr<Client> c = NewClient();
  Route("/api/v1/x", Status(200, "{}", {{"Content-Encoding", "gzip"}}));
  Result<response> gz = c->get(Bg(), "", "/api/v1/x", 1024, false);
  ASSERT_FALSE(gz.ok());
  EXPECT_EQ(gz.error().Message(), "source.untrusted: response uses content encoding \"gzip\"");

  // Header names compare without regard to case, so these two are one repeated header, accepted
  // because the values agree.
  Route("/api/v1/x", Status(200, "{}", {{"X-Vendra-Release-State", "published"}, {"x-vendra-release-state", "published"}}));
  EXPECT_TRUE(c->get(Bg(), "", "/api/v1/x", 1024, false).ok());
  // Both headers conflict, but the error names one. Release-State is the first to show a second
  // value and also sorts before Version, so either order gives this message.
  Route("/api/v1/x", Status(200, "{}", {{"X-Vendra-Version", "1"}, {"X-Vendra-Release-State", "published"},
                                        {"X-Vendra-Release-State", "yanked"}, {"X-Vendra-Version", "2"}}));
  Result<response> differ = c->get(Bg(), "", "/api/v1/x", 1024, false);
  ASSERT_FALSE(differ.ok());
  EXPECT_EQ(differ.error().Message(), "source.untrusted: header X-Vendra-Release-State is repeated with differing values");
}

TEST_F(RegistryTest, ABodyShorterThanDeclaredIsUntrusted) {
  StandinResponse cut;
  // With raw set, body is the complete HTTP message. It declares 10 bytes, sends 3 and closes. The
  // failure counts as untrusted, not offline, so it is not retried.
  cut.raw = true;
  cut.body = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc";
  Route("/api/v1/x", cut);
  Result<response> r = NewClient()->get(Bg(), "", "/api/v1/x", 1024, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "source.untrusted: response body is shorter than declared");
  EXPECT_EQ(requests().size(), 1u);
}

// No failure text carries the token the request was made with.
TEST_F(RegistryTest, TheTokenNeverShowsInAnError) {
  const std::string secret = "vt_secret_token_123";
  class Failing : public TokenSource {
   public:
    explicit Failing(std::string t) : t_(std::move(t)) {}
    Result<std::string> Token(const ctx::Context&) override {
      return Error::New("backend refused " + t_ + " for this caller");
    }

   private:
    std::string t_;
  };
  std::unique_ptr<Client> failing = NewClient(std::make_shared<Failing>(secret));
  Result<std::string> t = failing->token(Bg());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(skillsource::CodeOf(t.error()), "source.unauthorized");
  EXPECT_EQ(t.error().Message().rfind("source.unauthorized: the Vendra token could not be read: ", 0), 0u);

  std::unique_ptr<Client> bad = NewClient(std::make_shared<StaticToken>("has space"));
  Result<std::string> malformed = bad->token(Bg());
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().Message(), "source.unauthorized: the configured Vendra token is malformed");

  // Transport, status and build failures of a request with the token.
  std::unique_ptr<Client> c = NewClient();
  // The first path carries the token in a routed 401. The second has it in the query, together
  // with a bare space that an HTTP request line cannot carry.
  const std::vector<std::string> paths = {"/api/v1/" + secret, "/api/v1/x?t=" + secret + " bad"};
  Route("/api/v1/" + secret, Status(401));
  for (const std::string& p : paths) {
    Result<response> r = c->get(Bg(), secret, p, 1024, false);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().Message().find(secret), std::string::npos) << r.error().Message();
  }
  // The host can no longer be resolved, which brings out the transport error text.
  resolver_->Remove("registry.test");
  Result<response> down = c->get(Bg(), secret, "/api/v1/" + secret, 1024, false);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().Message().find(secret), std::string::npos) << down.error().Message();
}

TEST(TraceEventTest, Lines) {
  struct Case {
    TraceEvent e;
    std::string want;
  };
  auto ev = [](TraceKind k, int attempt, int attempts) {
    TraceEvent e;
    e.Kind = k;
    e.Method = "";
    e.Path = "/some/path";
    e.Attempt = attempt;
    e.Attempts = attempts;
    return e;
  };
  std::vector<Case> cases;
  TraceEvent retry = ev(TraceKind::Retry, 2, 3);
  retry.Wait = 412345us;
  cases.push_back({retry, "Vendra GET /some/path (attempt 2/3): retrying in 412ms"});
  // With one attempt in total, the attempt counter is left out of the line.
  cases.push_back({ev(TraceKind::Attempt, 1, 1), "Vendra GET /some/path"});
  TraceEvent waiting = ev(TraceKind::Waiting, 1, 1);
  waiting.Elapsed = 10400ms;
  cases.push_back({waiting, "Vendra GET /some/path: still waiting after 10s"});
  // Each case holds a copy, so changing the event here leaves the earlier case intact. A nonzero
  // Received switches the wording, and 20.5 s rounds up to 21s, where 10.4 s went down to 10s.
  waiting.Received = 2048;
  waiting.Elapsed = 20500ms;
  cases.push_back({waiting, "Vendra GET /some/path: 2048 bytes received after 21s"});
  TraceEvent done = ev(TraceKind::Done, 3, 3);
  done.Bytes = 5;
  done.Elapsed = 1250ms;
  cases.push_back({done, "Vendra GET /some/path (attempt 3/3): 5 bytes in 1.3s"});
  done.Elapsed = 7500us;
  // Err takes precedence: Bytes is still 5, but the line reports the failure and not the size.
  done.Err = Error::New("boom");
  cases.push_back({done, "Vendra GET /some/path (attempt 3/3): failed after 8ms: boom"});
  for (const Case& c : cases) EXPECT_EQ(c.e.String(), c.want);
}

}  // namespace
}  // namespace zv::vendrasource
