#include "state/contentadapters/discord/discord.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/registry_standin.h"

namespace zv::contentadapters::discord {
namespace {

using zv::testing::RegistryStandin;
using zv::testing::StandinRequest;
using zv::testing::StandinResponse;

// Holds two recognizable pieces, the id 4242 and the token, which the masking test searches for in
// error messages. Both must stay unlikely to occur there by chance.
constexpr const char* kSecretPath = "/api/webhooks/4242/s3cr3t-t0ken";

// Repeats a whole unit, which may be several bytes long: two bytes taken 2000 times give 4000
// bytes but 2000 characters.
std::string Repeat(const std::string& unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// An empty url is stored as an empty metadata entry, not left out; the fallback test depends on
// that difference.
Post WithHook(std::string body, std::string url, std::string title = {}) {
  Post p;
  p.Body = std::move(body);
  p.Title = std::move(title);
  p.Metadata[kWebhookURLKey] = std::move(url);
  return p;
}

// A port on loopback that nothing listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port makes the kernel choose a free one at bind, and getsockname reads it back. The
  // socket never listens and is closed before the number is returned, so a connection to it is
  // refused as long as no other process takes the port in between.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(Discord, PublishPostsTitleAndBodyWithWaitAndReadsTheMessageID) {
  RegistryStandin server([](const StandinRequest&) {
    StandinResponse r;
    r.body = R"({"id":"1122334455","channel_id":"9"})";
    return r;
  });
  Adapter a;
  auto res = a.Publish(ctx::Context::Background(), WithHook("release notes", server.url() + kSecretPath, "v1.2"));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->PostID, "1122334455");
  EXPECT_EQ(res->URL, "");
  EXPECT_NE(res->PostedAt, std::chrono::system_clock::time_point{});
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, kSecretPath);
  // With wait=true Discord answers with the created message instead of an empty reply, and that is
  // where PostID comes from.
  EXPECT_EQ(reqs[0].query, "wait=true");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  // The URL is the whole credential, so no authorization header may be sent.
  EXPECT_EQ(reqs[0].Header("authorization"), "");
  auto body = json::Decode(reqs[0].body);
  ASSERT_TRUE(body.ok()) << reqs[0].body;
  // The title becomes a bold first line; its four asterisks and the line break count toward the
  // length limit.
  EXPECT_EQ(body->GetString("content"), "**v1.2**\nrelease notes");
  EXPECT_EQ(body->Get("username"), nullptr);
}

TEST(Discord, WaitJoinsAnExistingQuery) {
  RegistryStandin server([](const StandinRequest&) { return StandinResponse{}; });
  Adapter a;
  // The URL already has a query, so the parameter has to be joined with & and thread_id must
  // survive.
  auto res = a.Publish(ctx::Context::Background(), WithHook("x", server.url() + kSecretPath + "?thread_id=7"));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].query, "thread_id=7&wait=true");
}

TEST(Discord, ValidateCountsCodePoints) {
  struct Case {
    std::string name, body, want;
  };
  // The limit counts code points, not bytes: 2000 two-byte characters are 4000 bytes and pass,
  // while 2001 of them fail and are reported as 2001. The 2500 spaces break both rules and must
  // give the message about emptiness, which fixes the order of the checks.
  const std::vector<Case> cases = {
      {"2000 two-byte characters", Repeat("\xC3\xA9", 2000), ""},
      {"2000 four-byte characters", Repeat("\xF0\x9F\x98\x80", 2000), ""},
      {"2001 two-byte characters", Repeat("\xC3\xA9", 2001), "discord: body is 2001 chars, exceeds Discord limit of 2000"},
      {"2001 ASCII", std::string(2001, 'a'), "discord: body is 2001 chars, exceeds Discord limit of 2000"},
      {"white space only, before the length", std::string(2500, ' '), "discord: post body must not be empty"},
      {"empty", "", "discord: post body must not be empty"},
  };
  Adapter a;
  for (const auto& c : cases) {
    Error err = a.Validate(ctx::Context::Background(), WithHook(c.body, "http://127.0.0.1:1/h"));
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }
}

TEST(Discord, EmptyWebhookMetadataFallsBackToTheAdaptersOwn) {
  Post p = WithHook("hello", "");
  Error err = Adapter().Validate(ctx::Context::Background(), p);
  EXPECT_EQ(err.Message(),
            "discord: no webhook URL configured; set channels.discord.webhook_url in config.yaml or pass "
            "metadata[\"webhook_url\"]");
  // The same post is accepted once the adapter has a URL of its own, so an empty metadata entry
  // counts as none given.
  EXPECT_FALSE(Adapter("http://127.0.0.1:1/own").Validate(ctx::Context::Background(), p));
}

TEST(Discord, TitleAndBodyTogetherMayNotPassTheLimit) {
  RegistryStandin server([](const StandinRequest&) { return StandinResponse{}; });
  Adapter a;
  Post p = WithHook(std::string(1991, 'b'), server.url() + kSecretPath, "title");  // 5 + 4 + 1 + 1991
  // Validate looks at the body alone, and 1991 is within 2000. The sum of 2001 is noticed in
  // Publish, so a post that passes Validate can still be refused there.
  EXPECT_FALSE(a.Validate(ctx::Context::Background(), p));
  auto res = a.Publish(ctx::Context::Background(), p);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "discord: title+body combined exceeds 2000 chars");
  p.Body.pop_back();  // exactly 2000 together
  EXPECT_TRUE(a.Publish(ctx::Context::Background(), p).ok());
  // One request for two calls: the post that was too long was refused before anything was sent.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Discord, SuccessBodiesThatAreNotAMessageGiveNoID) {
  // The status decides about success. By then the message is out, so a body that is empty, is not
  // JSON, is not an object or has a numeric id leaves PostID empty instead of turning the result
  // into an error.
  for (std::string body : {"", "not json", "[1,2]", R"({"id":5})"}) {
    RegistryStandin server([body](const StandinRequest&) {
      StandinResponse r;
      r.status = 204;
      r.body = body;
      return r;
    });
    auto res = Adapter().Publish(ctx::Context::Background(), WithHook("x", server.url() + kSecretPath));
    ASSERT_TRUE(res.ok()) << body;
    EXPECT_EQ(res->PostID, "") << body;
  }
}

TEST(Discord, RateLimitAndOtherStatusesAreReportedWithTheirBody) {
  RegistryStandin server([](const StandinRequest&) {
    StandinResponse r;
    r.status = 429;
    // The white space around the body is there to be trimmed: the expected message has neither the
    // leading blanks nor the final line break.
    r.body = "  {\"message\": \"You are being rate limited.\", \"retry_after\": 1.5}\n";
    return r;
  });
  auto res = Adapter().Publish(ctx::Context::Background(), WithHook("x", server.url() + kSecretPath));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(),
            "discord: webhook returned 429: {\"message\": \"You are being rate limited.\", \"retry_after\": 1.5}");
  EXPECT_EQ(server.requests().size(), 1u) << "no retry";
}

TEST(Discord, NoErrorShowsTheWebhookPath) {
  // Each case fails at a different stage: connecting, the rule against plain http off loopback,
  // parsing an address that lacks its closing bracket, and an answer that repeats the secret path.
  // Masking must therefore cover the transport's error text as well as the server's body.
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + kSecretPath;
  RegistryStandin echo([](const StandinRequest& r) {
    StandinResponse resp;
    resp.status = 404;
    resp.body = "no webhook at " + r.path;
    return resp;
  });
  struct Case {
    std::string name, url, prefix;
  };
  const std::vector<Case> cases = {
      {"connection refused", closed, "discord: execute webhook: "},
      {"not https off loopback", std::string("http://discord.example") + kSecretPath, "discord: execute webhook: "},
      {"malformed address", std::string("http://[::1") + kSecretPath, "discord: build request: "},
      {"status whose body echoes the path", echo.url() + kSecretPath, "discord: webhook returned 404: "},
  };
  for (const auto& c : cases) {
    auto res = Adapter().Publish(ctx::Context::Background(), WithHook("x", c.url));
    ASSERT_FALSE(res.ok()) << c.name;
    const std::string msg = res.error().Message();
    // rfind with position 0 can match at the very start alone, so this tests that the message
    // begins with the prefix.
    EXPECT_EQ(msg.rfind(c.prefix, 0), 0u) << c.name << ": " << msg;
    EXPECT_EQ(msg.find("s3cr3t"), std::string::npos) << c.name << ": " << msg;
    EXPECT_EQ(msg.find("4242"), std::string::npos) << c.name << ": " << msg;
  }
  auto refused = Adapter().Publish(ctx::Context::Background(), WithHook("x", closed));
  ASSERT_FALSE(refused.ok());
  // Masking rewrites the text of the error but must keep its cause, so callers can still tell a
  // network failure by errors::Is.
  EXPECT_TRUE(errors::Is(refused.error(), httpx::ErrNetwork())) << "the cause stays testable";
}

TEST(Discord, DeleteIsRefused) {
  Error err = Adapter().Delete(ctx::Context::Background(), "123");
  EXPECT_EQ(err.Message(),
            "discord: webhook adapter does not support message deletion; delete via the Discord UI or bot token");
  EXPECT_FALSE(Adapter().Capabilities().SupportsDeletion);
  EXPECT_EQ(Adapter().Capabilities().MaxBodyLength, 2000);
  EXPECT_TRUE(Adapter().Capabilities().SupportsMarkdown);
}

// A stub with a chosen id and body limit. The limit works as a mark that tells two adapters with
// the same id apart.
class Named : public contentadapters::Adapter {
 public:
  Named(std::string id, int max) : id_(std::move(id)), max_(max) {}
  contentadapters::Capabilities Capabilities() const override { return {max_, false, false, false}; }
  Error Delete(const ctx::Context&, const std::string&) const override { return {}; }
  std::string ID() const override { return id_; }
  Result<PublishResult> Publish(const ctx::Context&, const Post&) const override { return PublishResult{}; }
  Error Validate(const ctx::Context&, const Post&) const override { return {}; }

 private:
  std::string id_;
  int max_;
};

TEST(Registry, FirstAdapterKeepsItsIDAndLookupsAreExact) {
  Registry r;
  EXPECT_FALSE(r.Register(std::make_shared<Named>("discord", 1)));
  Error dup = r.Register(std::make_shared<Named>("discord", 2));
  EXPECT_TRUE(errors::Is(dup, ErrDuplicateAdapter()));
  EXPECT_EQ(dup.Message(), "contentadapters: adapter ID already registered");
  ASSERT_NE(r.Get("discord"), nullptr);
  // The limit 1 belongs to the first adapter, so the refused duplicate has not replaced it.
  EXPECT_EQ(r.Get("discord")->Capabilities().MaxBodyLength, 1);
  EXPECT_EQ(r.Get("Discord"), nullptr);
  // Lookups neither fold case nor trim blanks; an id has to be spelled as it was registered.
  EXPECT_EQ(r.Get(" discord"), nullptr);
}

TEST(Registry, DefaultRegistrationHappensOnce) {
  EXPECT_FALSE(RegisterDefault());
  // Registering the same id twice by Register is an error, but repeating RegisterDefault is not,
  // so several callers may each ask for it.
  EXPECT_FALSE(RegisterDefault());
  auto a = DefaultRegistry().Get("discord");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ID(), "discord");
}

TEST(MaskURL, HidesEverythingAfterTheHost) {
  // Scheme, host and port stay readable; path and query are replaced together. Text that is not a
  // URL is hidden completely, since it can't be told which part is secret.
  EXPECT_EQ(MaskURL("https://discord.com/api/webhooks/1/abc?x=1"), "https://discord.com/***");
  EXPECT_EQ(MaskURL("http://127.0.0.1:8080/h"), "http://127.0.0.1:8080/***");
  EXPECT_EQ(MaskURL("not a url"), "***");
  // Masks the URL where it stands inside a longer message and leaves the words around it as they
  // are.
  EXPECT_EQ(MaskURLIn("POST https://d.com/api/webhooks/1/abc: refused", "https://d.com/api/webhooks/1/abc"),
            "POST https://d.com/***: refused");
}

}  // namespace
}  // namespace zv::contentadapters::discord
