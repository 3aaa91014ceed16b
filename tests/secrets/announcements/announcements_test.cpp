/*
 * Follows the announcement feed from the request to the document the page reads. Fetch gets the
 * feed over HTTP and turns a failure into a FetchError with a code, Normalize drops and sorts
 * items, and AnnouncementsDTO writes them out. A local server answers and records the requests, so
 * the tests check what was sent as well as what came back. FetchWithStore takes the token from a
 * saved session, which must belong to the registry in use.
 */
#include "secrets/announcements/announcements.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/timefmt/timefmt.h"
#include "platform/registryurl/registryurl.h"
#include "secrets/auth/store.h"
#include "support/registry_standin.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::announcements {
namespace {

using zv::testing::RegistryStandin;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::StandinRequest;
using zv::testing::StandinResponse;

StandinResponse Answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  StandinResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// For literals that are known to parse, since the result is used without a check.
Time At(const char* text) { return timefmt::ParseRFC3339(text).value(); }

// ItemFromJSON returns an Item for any element, even one that is not an object; bad elements are
// left for Normalize to drop.
std::vector<Item> ItemsOf(const std::string& json_list) {
  std::vector<Item> out;
  const json::Value list = json::Decode(json_list).value();
  for (const json::Value& v : list.as_array()) out.push_back(ItemFromJSON(v));
  return out;
}

std::vector<std::string> IDs(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& it : items) out.push_back(it.ID);
  return out;
}

TEST(Announcements, NormalizeKeepsValidRunningItemsInPriorityOrder) {
  const Time now = At("2027-01-03T12:00:00Z");
  // Ids, titles and dismiss keys must hold more than spaces, and the type must be a known one. A
  // priority of the wrong type drops the whole item and does not count as 0. The start time is
  // inclusive and the end time exclusive: "a" starts exactly now and stays, "ends-now" ends
  // exactly now and goes, and "later" is one second early.
  std::vector<Item> got = Normalize(ItemsOf(R"([
    {"id":"b","type":"popup_banner","severity":"warning","title":"B","dismissKey":"kb","priority":5},
    {"id":"c","type":"bottom_status_highlight","severity":"loud","title":"C","dismissKey":"kc","priority":10},
    {"id":"a","type":"popup_banner","severity":"promo","title":"A","dismissKey":"ka","priority":5,
     "startsAt":"2027-01-03T12:00:00Z"},
    {"id":"ends-now","type":"popup_banner","title":"E","dismissKey":"ke","endsAt":"2027-01-03T12:00:00Z"},
    {"id":"later","type":"popup_banner","title":"L","dismissKey":"kl","startsAt":"2027-01-03T12:00:01Z"},
    {"id":"kind","type":"sidebar","title":"K","dismissKey":"kk"},
    {"id":"nokey","type":"popup_banner","title":"N","dismissKey":"  "},
    {"id":"notitle","type":"popup_banner","title":"","dismissKey":"kt"},
    {"id":"  ","type":"popup_banner","title":"X","dismissKey":"kx"},
    {"id":"typed","type":"popup_banner","title":"T","dismissKey":"ky","priority":"high"},
    "not an object"
  ])"),
                                 now);
  // c leads with priority 10. a and b tie at 5, and a comes first although b stands before it in
  // the input, so ties do not keep input order.
  EXPECT_EQ(IDs(got), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(got[0].Severity, "info");  // unknown severity
  EXPECT_EQ(got[1].Severity, "promo");
  EXPECT_EQ(got[2].Severity, "warning");
}

TEST(Announcements, OnlyLinksToTheVendorsSitesKeepTheirCallToAction) {
  struct Case {
    std::string url;
    bool kept;
  };
  // The host must be the vendor's domain or end in a dot and that domain, so a longer name on
  // either side fails. The scheme must be https and the URL may hold no user name or password. On
  // GitHub the path must go below the vendor's account; the account page alone is refused.
  const Case cases[] = {
      {"https://zolvane.com/pricing", true},
      {"https://docs.zolvane.com/x?y=1", true},
      {"https://github.com/zolvane/zv/releases", true},
      {"http://zolvane.com/pricing", false},
      {"https://zolvane.com.evil.example/", false},
      {"https://evilzolvane.com/", false},
      {"https://user:pw@zolvane.com/", false},
      {"https://203.0.113.7/", false},
      {"https://[2001:db8::1]/", false},
      {"https://github.com/someone-else/zv", false},
      {"https://github.com/zolvane", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  const Time now = At("2027-01-03T12:00:00Z");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The link rule is checked directly and again through Normalize, so the two cannot drift apart
    // unnoticed.
    EXPECT_EQ(registryurl::AllowedLinkURL(c.url), c.kept);
    Item it;
    // The fields Normalize insists on are filled in, which leaves the link as the only thing that
    // varies.
    it.ID = "x";
    it.Type = "popup_banner";
    it.Title = "t";
    it.DismissKey = "k";
    it.CTA = CTA{"Open", c.url};
    std::vector<Item> got = Normalize({it}, now);
    ASSERT_EQ(got.size(), 1u);  // the announcement stays either way
    EXPECT_EQ(got[0].CTA.has_value(), c.kept);
  }
}

TEST(Announcements, PageDocumentsCarryEveryMember) {
  std::vector<Item> items = ItemsOf(R"([
    {"id":"a","type":"popup_banner","severity":"info","title":"A","message":"m","dismissible":true,
     "dismissKey":"ka","cta":{"label":"Go","url":"https://zolvane.com/"},"startsAt":"2027-01-01T00:00:00.750+02:00",
     "priority":3},
    {"id":"b","type":"popup_banner","title":"B","dismissKey":"kb"}])");
  // Times are written in UTC with the fraction dropped: 00:00:00.750 at +02:00 becomes 22:00:00Z
  // on the day before. Absent members are written as "", null, false or 0 and not left out.
  // Severity stays empty for b because Normalize, which would set a default for an unknown one, is
  // not run here.
  EXPECT_EQ(json::Compact(AnnouncementsDTO(items)),
            R"({"apiVersion":1,"items":[)"
            R"({"id":"a","type":"popup_banner","severity":"info","title":"A","message":"m","cta":{"label":"Go","url":"https://zolvane.com/"},"dismissible":true,"dismissKey":"ka","startsAt":"2026-12-31T22:00:00Z","endsAt":"","priority":3},)"
            R"({"id":"b","type":"popup_banner","severity":"","title":"B","message":"","cta":null,"dismissible":false,"dismissKey":"kb","startsAt":"","endsAt":"","priority":0}]})");
  // With no items the list is still an empty array, not null.
  EXPECT_EQ(json::Compact(AnnouncementsDTO({})), R"({"apiVersion":1,"items":[]})");
  EXPECT_EQ(PlatformForGOOS("windows"), "win32");
  EXPECT_EQ(PlatformForGOOS("darwin"), "darwin");
  EXPECT_EQ(PlatformForGOOS("linux"), "linux");
  // An unknown system gives an empty name, and Fetch leaves a blank platform out of its query.
  EXPECT_EQ(PlatformForGOOS("plan9"), "");
}

// An empty text means the message ends in decoder detail, so only its start is checked. The error
// text is taken from the body's message, then its error member, then the raw body, and for an
// empty body from the status line: 503 gives "server returned 503 Service Unavailable". The
// oversized body is well-formed JSON, but its wrapping takes it past kMaxBodyBytes.
TEST(Announcements, FetchSendsTheSessionAndClassifiesFailures) {
  struct Case {
    const char* name;
    StandinResponse answer;
    std::string code;  // empty: success
    std::string text;
    std::string retry_after;
  } cases[] = {
      {"feed", Answer(200, R"({"apiVersion":1,"items":[{"id":"a"}]})"), "", "", ""},
      {"429", Answer(429, "", {{"Retry-After", "120"}}), "rate_limited",
       "rate_limited: server returned 429 Too Many Requests", "120"},
      {"message over error", Answer(500, R"({"error":"e","message":"m"})"), "network", "network: m", ""},
      {"error only", Answer(400, R"({"error":"bad query"})"), "invalid", "invalid: bad query", ""},
      {"503 empty", Answer(503, ""), "network", "network: server returned 503 Service Unavailable", ""},
      {"401", Answer(401, "expired"), "unauthorized", "unauthorized: expired", ""},
      {"403", Answer(403, "{}"), "unauthorized", "unauthorized: {}", ""},
      {"version 2", Answer(200, R"({"apiVersion":2,"items":[]})"), "invalid",
       "invalid: unsupported apiVersion 2, want 1", ""},
      {"not json", Answer(200, "<html>"), "invalid", "", ""},
      {"too large", Answer(200, R"({"apiVersion":1,"items":[")" + std::string(kMaxBodyBytes, 'x') + "\"]}"),
       "invalid", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts with no recorded requests, so the count of one below also
    // shows that 429 and 503 are not retried.
    RegistryStandin stub([&c](const StandinRequest&) { return c.answer; });
    // The base URL brings a trailing slash and a query of its own. The path must not get a double
    // slash, and the tenant must survive with its %20 escape as it was.
    Client client{stub.url() + "/?tenant=a%20b", std::chrono::seconds(5)};
    Result<Feed> r = client.Fetch(ctx::Context::Background(), "tok-1", " linux ", "3.4.0-beta.1");
    ASSERT_EQ(stub.requests().size(), 1u);
    const StandinRequest req = stub.requests()[0];
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/api/zolvane/announcements");
    // Parameters are ordered by name, which puts tenant last although it came with the base URL.
    // The platform has lost the spaces around it.
    EXPECT_EQ(req.query, "appVersion=3.4.0-beta.1&platform=linux&tenant=a%20b");
    EXPECT_EQ(req.Header("authorization"), "Bearer tok-1");
    EXPECT_EQ(req.Header("accept"), "application/json");
    if (c.code.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->APIVersion, 1);
      // This item has nothing but an id and would not pass Normalize; Fetch hands items on
      // unfiltered.
      ASSERT_EQ(r->Items.size(), 1u);
      continue;
    }
    ASSERT_FALSE(r.ok());
    const FetchError* e = FetchErrorOf(r.error());
    ASSERT_NE(e, nullptr) << r.error().Message();
    EXPECT_EQ(e->Code, c.code);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Message(), c.text);
    } else {
      EXPECT_TRUE(r.error().Message().starts_with("invalid: decode response: ")) << r.error().Message();
    }
    EXPECT_EQ(e->RetryAfter, c.retry_after);
    // A 200 with a bad body is a failure that still carries status 200, so the status alone does
    // not tell success.
    EXPECT_EQ(e->StatusCode, c.answer.status);
  }
}

TEST(Announcements, LocalRefusalsSendNothing) {
  std::atomic<int> hits{0};
  RegistryStandin stub([&](const StandinRequest&) {
    ++hits;
    return Answer(200, R"({"apiVersion":1,"items":[]})");
  });
  Client client{stub.url(), std::chrono::seconds(5)};
  // A token of nothing but spaces counts as no session and is refused before a request is made.
  Result<Feed> blank = client.Fetch(ctx::Context::Background(), "  ", "linux", "1");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "unauthorized: not authenticated");
  Client bad{"not a url", std::chrono::seconds(5)};
  Result<Feed> invalid = bad.Fetch(ctx::Context::Background(), "tok", "", "");
  ASSERT_FALSE(invalid.ok());
  EXPECT_TRUE(invalid.error().Message().starts_with("invalid: invalid registry url: ")) << invalid.error().Message();
  // This must come before the next fetch, which does reach the server.
  EXPECT_EQ(hits.load(), 0);

  // No platform or version: no query at all.
  Client plain{stub.url(), std::chrono::seconds(5)};
  ASSERT_TRUE(plain.Fetch(ctx::Context::Background(), "tok", " ", "").ok());
  EXPECT_EQ(stub.requests().back().path, "/api/zolvane/announcements");
  EXPECT_EQ(stub.requests().back().query, "");
}

TEST(Announcements, FetchWithStoreNeedsASessionOfTheRegistryInUse) {
  ScopedHome home;
  ScopedEnv env;
  std::atomic<int> hits{0};
  RegistryStandin stub([&](const StandinRequest&) {
    ++hits;
    return Answer(200, R"({"apiVersion":1,"items":[]})");
  });
  // This address is the registry in use; a saved session is accepted below only once its
  // RegistryURL matches it.
  env.Set("ZOLVANE_REGISTRY_URL", stub.url());
  auth::Store app = auth::DefaultAppStore().value();
  Result<Feed> none = FetchWithStore(ctx::Context::Background(), app, "", "linux", "1");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "unauthorized: not authenticated");

  auth::Session s;
  s.Token = "app-tok";
  s.RegistryURL = "https://registry.other.example";
  // Save returns an error that tests true when set, so false here means the session was written.
  ASSERT_FALSE(app.Save(s));
  Result<Feed> other = FetchWithStore(ctx::Context::Background(), app, "", "linux", "1");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(FetchErrorOf(other.error())->Code, "unauthorized");
  // The token was issued for another registry and must not be sent to this one; a count of zero
  // shows that no request went out.
  EXPECT_EQ(hits.load(), 0);

  s.RegistryURL = stub.url();
  ASSERT_FALSE(app.Save(s));
  ASSERT_TRUE(FetchWithStore(ctx::Context::Background(), app, "", "linux", "1").ok());
  EXPECT_EQ(hits.load(), 1);
  EXPECT_EQ(stub.requests().back().Header("authorization"), "Bearer app-tok");
}

}  // namespace
}  // namespace zv::announcements
