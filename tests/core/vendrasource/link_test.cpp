#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/vendrasource/link_fixture.h"
#include "support/scoped_env.h"

namespace zv::vendrasource {
namespace {

using linkfixture::AccessFor;
using linkfixture::Bg;
using linkfixture::JSON;
using linkfixture::Jwt;
using linkfixture::LinkTest;
using linkfixture::Param;
using linkfixture::QueryOf;
using linkfixture::Visit;

// ---- issuer, claims and the token answer ----

TEST(LinkIssuer, AcceptsOriginsAndRefusesTheRest) {
  testing::ScopedEnv env;
  // A value from the developer's own environment would otherwise decide the default case below.
  env.Unset("ZOLVANE_OAUTH_ISSUER");
  struct Case {
    std::string given, want, error;
  };
  const Case cases[] = {
      {"https://auth.example.com/", "https://auth.example.com", ""},
      {"https://auth.example.com:8443", "https://auth.example.com:8443", ""},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000", ""},
      {"http://localhost", "http://localhost", ""},
      {"http://[::1]:9000/", "http://[::1]:9000", ""},
      {"https://auth.example.com/oauth", "", "is not an origin such as"},
      {"https://auth.example.com?x=1", "", "is not an origin such as"},
      {"https://auth.example.com#top", "", "is not an origin such as"},
      {"https://me@auth.example.com", "", "is not an origin such as"},
      {"auth.example.com", "", "is not an origin such as"},
      {"http://auth.example.com", "", "must use https (plain http only on a loopback host)"},
      {"http://127.0.0.2", "", "must use https"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ResolveIssuer(c.given);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.given << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.given;
    } else {
      ASSERT_FALSE(got.ok()) << c.given;
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
      EXPECT_NE(got.error().Message().find(strutil::Quote(c.given)), std::string::npos) << got.error().Message();
    }
  }
  // With no argument the environment variable decides, and with neither set the built-in default
  // does. The variable's surrounding blanks and trailing slash are removed, as the next lines
  // show.
  EXPECT_EQ(*ResolveIssuer(""), DefaultIssuer());
  env.Set("ZOLVANE_OAUTH_ISSUER", "  https://other.example.org/  ");
  EXPECT_EQ(*ResolveIssuer(""), "https://other.example.org");
}

TEST(LinkClaims, JudgesIssuerAudienceAndAccount) {
  const std::string iss = "https://auth.example.com";
  auto token = [&](json::Object c) { return Jwt(c); };
  struct Case {
    std::string name, token, error;
  };
  // The audience may be a text or a list, but a list must hold the registry alone: a second entry
  // makes the token usable elsewhere and is refused. An account may have 256 bytes; 257 gives the
  // same error as none. A payload with "==" fails because JWT parts carry no padding, and an exp
  // given as text counts as broken JSON.
  const Case cases[] = {
      {"one audience as text", token({{"iss", iss}, {"aud", RegistryResource()}, {"sub", "a"}}), ""},
      {"one audience as list", token({{"iss", iss}, {"aud", json::Array{RegistryResource()}}, {"sub", "a"}}), ""},
      {"256-byte account", token({{"iss", iss}, {"aud", RegistryResource()}, {"sub", std::string(256, 's')}}), ""},
      {"two audiences", token({{"iss", iss}, {"aud", json::Array{RegistryResource(), "https://x"}}, {"sub", "a"}}),
       "the access token is not for " + RegistryResource()},
      {"another audience", token({{"iss", iss}, {"aud", "https://x"}, {"sub", "a"}}), "is not for"},
      {"257-byte account", token({{"iss", iss}, {"aud", RegistryResource()}, {"sub", std::string(257, 's')}}),
       "the access token names no account"},
      {"no account", token({{"iss", iss}, {"aud", RegistryResource()}}), "names no account"},
      {"another issuer", token({{"iss", "https://evil"}, {"aud", RegistryResource()}, {"sub", "a"}}),
       "the access token was issued by \"https://evil\", not \"https://auth.example.com\""},
      {"two parts", "a.b", "the access token is not a JWT"},
      {"four parts", "a.b.c.d", "the access token is not a JWT"},
      {"padded payload", "a." + Base64Url("{}") + "==.c", "the access token payload is not base64url"},
      {"payload not JSON", "a." + Base64Url("{nope") + ".c", "the access token payload is not JSON"},
      {"exp of the wrong type", token({{"iss", iss}, {"aud", RegistryResource()}, {"sub", "a"}, {"exp", "soon"}}),
       "the access token payload is not JSON"},
  };
  for (const Case& c : cases) {
    Result<accessClaims> got = ReadClaims(c.token, iss);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << c.name << ": " << got.error().Message();
    }
  }
}

TEST(LinkOAuth, FormsArePlusEncodedInNameOrder) {
  // Names are sorted, so b comes before client_id and scope whatever the order given. A blank
  // becomes +, the slash becomes %2F, and the four marks ~.-_ stay as they are.
  EXPECT_EQ(FormEncode({{"scope", "a b"}, {"client_id", "https://x/y?z"}, {"b", "~.-_"}}),
            "b=~.-_&client_id=https%3A%2F%2Fx%2Fy%3Fz&scope=a+b");
  const std::string verifier = RandomString(32), state = RandomString(24);
  // Unpadded base64 carries six bits a character: 32 bytes are 256 bits and need 43 characters, 24
  // bytes are 192 bits and need exactly 32.
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(state.size(), 32u);
  EXPECT_NE(RandomString(32), verifier);
  // The value Python's hashlib and base64 give for this verifier.
  EXPECT_EQ(ChallengeS256("dBjftJeZ4CVP-mJ0kzOVbzG1ENMsrJxOD46zXhv_NWY"), "FNuwSES0roidPa7YaleJBCYZzEkIaiQvqRlWwP6LF-g");
  // The tab, \x01 and \xff are dropped before the cut, so the ten characters are "abc" and seven
  // of the hundred d's. The literal is split after \x01 because the c would otherwise be read as
  // another hex digit.
  EXPECT_EQ(Printable("a\tb\x01" "c\xff" + std::string(100, 'd'), 10), "abcddddddd");
}

// A type of its own only to give these tests their own suite name; the fixture is unchanged.
class TokenAnswerTest : public LinkTest {};

TEST_F(TokenAnswerTest, ChecksTheAnswerAndItsForm) {
  const std::string good = AccessFor(oauth.issuer);
  struct Case {
    std::string name;
    linkfixture::StandinResponse answer;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"lower-case bearer", JSON(200, json::Object{{"access_token", good}, {"token_type", "bearer"}, {"expires_in", 60}}),
       ""},
      {"expires_in 0", JSON(200, json::Object{{"access_token", good}, {"token_type", "Bearer"}, {"expires_in", 0}}),
       "the authorization server answered a malformed token response"},
      {"MAC token", JSON(200, json::Object{{"access_token", good}, {"token_type", "mac"}, {"expires_in", 60}}),
       "malformed token response"},
      {"token with a blank", JSON(200, json::Object{{"access_token", "a b"}, {"token_type", "Bearer"}, {"expires_in", 60}}),
       "malformed token response"},
      {"not JSON", {200, "application/json", "{"}, "the authorization server answered malformed JSON"},
      {"a redirect", {302, "text/html", ""}, "authorization server answered 302"},
      {"a refusal", JSON(400, json::Object{{"error", "invalid_grant\x01"}, {"error_description", "spent\nnow"}}),
       "authorization server answered 400 invalid_grant: spentnow"},
      {"65,536 bytes", {200, "application/json", json::Compact(json::Object{{"access_token", good}, {"token_type", "Bearer"}, {"expires_in", 60}})}, ""},
      {"65,537 bytes", {200, "application/json", ""}, "the authorization server answer is over its size cap"},
  };
  // Taken by copy because the two size cases build their bodies here.
  for (Case c : cases) {
    // Blanks after a JSON value are legal, so padding brings the valid answer to exactly 65536
    // bytes and it must still be accepted. The next case has one byte more and must fail on size,
    // before its content matters.
    if (c.name == "65,536 bytes") c.answer.body += std::string(65536 - c.answer.body.size(), ' ');
    if (c.name == "65,537 bytes") c.answer.body = std::string(65537, ' ');
    // The function refers to c, so it is valid for this iteration only; the request below ends
    // within it, and the next round installs a new one.
    oauth.OnToken([&](const linkfixture::StandinRequest&) { return c.answer; });
    Result<tokenResponse> got =
        TokenRequest(Bg(), [](const ctx::Context& ctx, const httpx::Request& r) { return httpx::Do(ctx, r); },
                     oauth.issuer + "/oauth/token", {{"grant_type", "refresh_token"}});
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << c.name << ": " << got.error().Message();
    }
    if (c.name == "a redirect") {
      // The redirect is reported with its status and not followed. It must not count as a refused
      // grant, unlike the invalid_grant case below: a strange answer says nothing about whether
      // the token is still good.
      const oauthError* e = errors::As<oauthError>(got.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->status, 302);
      EXPECT_FALSE(GrantRefused(got.error()));
    }
    if (c.name == "a refusal") {
      EXPECT_TRUE(GrantRefused(got.error()));
    }
  }
  const linkfixture::StandinRequest sent = oauth.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent.Header("accept"), "application/json");
}

// ---- linking ----

TEST_F(LinkTest, RunsThePKCEFlowAndStoresTheLink) {
  // Kept in a variable because the last part of the test needs this Linker's own cached access
  // token.
  auto linker = NewLinked();
  Result<LinkStatus> st = linker->Link(Bg(), Approve());
  ASSERT_TRUE(st.ok()) << st.error().Message();

  // The opener stored the authorization URL, so its parameters can be compared with what was sent
  // at the exchange.
  auto q = QueryOf(authURL);
  EXPECT_EQ(authURL.substr(0, authURL.find('?')), oauth.issuer + "/oauth/authorize");
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q["client_id"], oauth.issuer + "/oauth/clients/zv-cli.json");
  EXPECT_EQ(q["scope"], std::string(kDefaultLinkScope));
  EXPECT_EQ(q["resource"], RegistryResource());
  EXPECT_EQ(q["code_challenge_method"], "S256");
  EXPECT_EQ(q["state"].size(), 32u);
  EXPECT_TRUE(strutil::HasPrefix(q["redirect_uri"], "http://127.0.0.1:")) << q["redirect_uri"];
  EXPECT_TRUE(strutil::HasSuffix(q["redirect_uri"], "/callback"));
  // The verifier sent at the exchange is the one the challenge was made of.
  EXPECT_EQ(oauth.LastVerifier().size(), 43u);
  EXPECT_EQ(ChallengeS256(oauth.LastVerifier()), q["code_challenge"]);
  // With no earlier link there is nothing to revoke, so the exchange is the last request the
  // server saw.
  const linkfixture::StandinRequest exchange = oauth.requests().back();
  EXPECT_EQ(Param(exchange.body, "grant_type"), "authorization_code");
  EXPECT_EQ(Param(exchange.body, "code"), "good-code");
  EXPECT_EQ(Param(exchange.body, "redirect_uri"), q["redirect_uri"]);
  EXPECT_EQ(Param(exchange.body, "resource"), RegistryResource());

  EXPECT_EQ(visit.status, 200);
  EXPECT_NE(visit.body.find("Vendra is linked to your " + AccountHost() + " account."), std::string::npos);

  EXPECT_EQ(st->State, "linked");
  EXPECT_EQ(st->Subject, "acct-1");
  EXPECT_EQ(st->Scope, "vendra-kits:read");
  EXPECT_EQ(st->Next, "");
  const std::string text = RecordText();
  // The record is written for people to read: two blanks of indent and a newline at the end. The
  // revokedAt member is left out while the link stands.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"state\": \"linked\",\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("revokedAt"), std::string::npos);
  EXPECT_EQ(text.find("rt-"), std::string::npos) << "the record holds nothing secret";
  struct stat info {};
  ASSERT_EQ(::stat((home + "/" + std::string(kLinkRecordPath)).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  Result<json::Value> cred = json::Decode(*vault->Value("VENDRA_LINK"));
  ASSERT_TRUE(cred.ok());
  EXPECT_TRUE(strutil::HasPrefix(cred->GetString("refreshToken"), "rt-"));
  int64_t expires = 0;
  ASSERT_TRUE(cred->Get("accessExpires")->GetInt64(&expires));
  // expires_in is relative, but what is stored is an absolute time in seconds: the fixture's clock
  // plus 3600. Reading the real clock instead would break this.
  EXPECT_EQ(expires, NowUnix() + 3600);

  // The access token comes from the cache: no secret read, no request.
  const size_t before = oauth.requests().size();
  // Both counts are taken before the call, since linking itself already used the server and
  // possibly the vault.
  const int gets = vault->gets();
  Result<std::string> tok = linker->AccessToken(Bg());
  ASSERT_TRUE(tok.ok()) << tok.error().Message();
  EXPECT_EQ(*tok, cred->GetString("accessToken"));
  EXPECT_EQ(oauth.requests().size(), before);
  EXPECT_EQ(vault->gets(), gets);
}

TEST_F(LinkTest, StateChecksAnswer400Then409AndOtherRequests404) {
  auto linker = NewLinked();
  std::vector<linkfixture::BrowserVisit> seen;
  // Shared with the stand-in's handler thread.
  std::mutex mu;
  std::string redirect, state;
  // These three requests go out before Approve sends the right one, so each must be turned away
  // without ending the wait. They are a wrong state, the right state by POST, and another path.
  // The inner braces release the mutex before any request is made.
  LinkOptions o = Approve([&](const std::string&, const std::map<std::string, std::string>& q) {
    {
      std::lock_guard<std::mutex> g(mu);
      redirect = q.at("redirect_uri");
      state = q.at("state");
    }
    seen.push_back(Visit(redirect + "?code=x&state=not-this-one"));
    seen.push_back(Visit(redirect + "?code=x&state=" + state, "POST"));
    seen.push_back(Visit(redirect.substr(0, redirect.size() - 8) + "/other?state=" + state));
  });
  // While the code is being exchanged, the same approval arrives again.
  linkfixture::BrowserVisit late;
  // This runs on the server's thread while Link waits for its token, which is the moment when an
  // approval has been taken but not finished. The second visit carries the right state and still
  // gets 409.
  oauth.OnToken([&](const linkfixture::StandinRequest&) {
    std::lock_guard<std::mutex> g(mu);
    late = Visit(redirect + "?code=again&state=" + state);
    return JSON(200, json::Object{{"access_token", AccessFor(oauth.issuer)},
                                  {"token_type", "Bearer"},
                                  {"expires_in", 60},
                                  {"refresh_token", "rt-one"}});
  });
  Result<LinkStatus> st = linker->Link(Bg(), o);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].status, 400);
  EXPECT_NE(seen[0].body.find("does not belong to the running `zv skills link`"), std::string::npos);
  EXPECT_EQ(seen[1].status, 404);
  EXPECT_EQ(seen[2].status, 404);
  EXPECT_EQ(seen[2].body, "404 page not found\n");
  EXPECT_EQ(visit.status, 200) << "the right state after the wrong one still links";
  // Taken again because late was written on the server's thread.
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(late.status, 409);
  EXPECT_NE(late.body.find("This sign-in was already handled."), std::string::npos);
  // One exchange only: the repeated approval did not spend a second code.
  EXPECT_EQ(oauth.count("/oauth/token"), 1);
}

TEST_F(LinkTest, RefusedApprovalsStoreNothing) {
  struct Case {
    std::string name, query, error;
  };
  // Every query gets the right state appended, so what is refused is the content of the approval.
  // The error_description decodes to <b>busy</b>, which prepares the escaping check below.
  const Case cases[] = {
      {"declined", "error=access_denied", "vendra link: the link was declined on " + AccountHost()},
      {"server error", "error=server_error&error_description=%3Cb%3Ebusy%3C%2Fb%3E",
       "vendra link: the authorization server answered server_error: <b>busy</b>"},
      {"another issuer", "code=c&iss=https%3A%2F%2Fevil.example", "vendra link: the approval came from \"https://evil.example\""},
      {"no code", "code=", "vendra link: the approval carried no authorization code"},
  };
  for (const Case& c : cases) {
    auto linker = NewLinked();
    LinkOptions o;
    o.Timeout = std::chrono::seconds(30);
    o.OpenURL = [&](const std::string& url) {
      auto q = QueryOf(url);
      visit = Visit(q["redirect_uri"] + "?" + c.query + "&state=" + q["state"]);
    };
    Result<LinkStatus> st = linker->Link(Bg(), o);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << c.name << ": " << st.error().Message();
    // The browser is told as well, not just the caller: the redirect answers 400 instead of a
    // success page.
    EXPECT_EQ(visit.status, 400) << c.name;
    // The page leaves out the "vendra link: " prefix that the returned error carries. The markup
    // stays raw in the error text but must not reach the page unescaped.
    EXPECT_EQ(visit.body.find("vendra link: "), std::string::npos) << visit.body;
    EXPECT_EQ(visit.body.find("<b>"), std::string::npos) << "escaped: " << visit.body;
    EXPECT_FALSE(RecordExists()) << c.name;
    EXPECT_FALSE(vault->Value("VENDRA_LINK")) << c.name;
  }
  // All four approvals were refused before the exchange, so no code was ever sent to the token
  // endpoint.
  EXPECT_EQ(oauth.count("/oauth/token"), 0);
}

TEST_F(LinkTest, ARefusedExchangeKeepsTheServersAnswer) {
  oauth.OnToken([](const linkfixture::StandinRequest&) {
    return JSON(400, json::Object{{"error", "invalid_grant"}, {"error_description", "code expired"}});
  });
  Result<LinkStatus> st = NewLinked()->Link(Bg(), Approve());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "vendra link: exchange the authorization code: the " + AccountHost() +
                                      " authorization server answered 400 invalid_grant: code expired");
  // The refusal is still recognised beneath the two layers of context that the message shows.
  EXPECT_TRUE(GrantRefused(st.error()));
  EXPECT_FALSE(RecordExists());
}

TEST_F(LinkTest, NoRefreshTokenStoresNothing) {
  // The exchange itself succeeds here, but a link that cannot be renewed is treated as a failure
  // and neither half is written.
  oauth.Set([&](linkfixture::OAuthStandin& o) { o.noRefresh = true; });
  Result<LinkStatus> st = NewLinked()->Link(Bg(), Approve());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("issued no refresh token"), std::string::npos);
  EXPECT_FALSE(RecordExists());
  EXPECT_FALSE(vault->Value("VENDRA_LINK"));
}

TEST_F(LinkTest, MetadataWithoutS256StopsBeforeTheBrowser) {
  oauth.Set([&](linkfixture::OAuthStandin& o) { o.s256 = false; });
  bool opened = false;
  LinkOptions o;
  // This opener sends no approval, so the test relies on Link failing before it waits. The flag
  // shows that the browser was never asked to open.
  o.OpenURL = [&](const std::string&) { opened = true; };
  Result<LinkStatus> st = NewLinked()->Link(Bg(), o);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "vendra link: the authorization server does not support S256 PKCE");
  EXPECT_FALSE(opened);

  // Put back first, so that the wrong issuer in the metadata is the only reason left for the
  // second failure.
  oauth.Set([&](linkfixture::OAuthStandin& o) { o.s256 = true; });
  oauth.Set([&](linkfixture::OAuthStandin& o) { o.metadataIssuer = "https://impostor.example"; });
  st = NewLinked()->Link(Bg(), o);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("names issuer \"https://impostor.example\", not"), std::string::npos);
  EXPECT_FALSE(opened);
}

TEST_F(LinkTest, WaitEndsWithTheTimeoutOrTheCallersCancellation) {
  LinkOptions o;
  // No opener is set and nothing visits the redirect, so only the timeout can end the wait. The
  // message repeats the limit as 300ms.
  o.Timeout = std::chrono::milliseconds(300);
  Result<LinkStatus> st = NewLinked()->Link(Bg(), o);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "vendra link: no approval arrived within 300ms; run `zv skills link` again");

  ctx::Cancellable c = ctx::WithCancel(Bg());
  o.Timeout = std::chrono::nanoseconds(0);  // the default five minutes
  // Cancelling from inside the opener means Link is already under way. The result has to be the
  // cancellation error, not the timeout text, and must not take the full five minutes.
  o.OpenURL = [&](const std::string&) { c.cancel(); };
  st = NewLinked()->Link(c.ctx, o);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(errors::Is(st.error(), errors::ErrCanceled())) << st.error().Message();
}

TEST_F(LinkTest, RelinkingRevokesOnlyAReplacedRefreshToken) {
  oauth.Set([&](linkfixture::OAuthStandin& o) { o.keepRefresh = true; });
  // The same refresh token again: nothing to revoke.
  oauth.OnToken([&](const linkfixture::StandinRequest&) {
    return JSON(200, json::Object{{"access_token", AccessFor(oauth.issuer)},
                                  {"token_type", "Bearer"},
                                  {"expires_in", 60},
                                  {"refresh_token", "rt-same"}});
  });
  ASSERT_TRUE(NewLinked()->Link(Bg(), Approve()).ok());
  ASSERT_TRUE(NewLinked()->Link(Bg(), Approve()).ok());
  EXPECT_EQ(oauth.count("/oauth/revoke"), 0);
  // Back to the built-in answers, whose first code grant issues rt-1. That differs from the stored
  // rt-same, so the old token is now replaced and must be revoked.
  oauth.OnToken(nullptr);
  ASSERT_TRUE(NewLinked()->Link(Bg(), Approve()).ok());
  ASSERT_EQ(oauth.Revoked().size(), 1u);
  EXPECT_EQ(oauth.Revoked()[0], "rt-same");
  // The revocation is the last request, so the old token is given up only after the new one has
  // been obtained.
  const linkfixture::StandinRequest r = oauth.requests().back();
  EXPECT_EQ(r.path, "/oauth/revoke");
  EXPECT_EQ(Param(r.body, "token_type_hint"), "refresh_token");
  EXPECT_EQ(Param(r.body, "client_id"), ClientId(oauth.issuer));
}

TEST_F(LinkTest, UnlinkRemovesBothHalvesAndRevokes) {
  auto linker = NewLinked();
  // Unlinking when nothing is linked is a success with both flags false, so it can be repeated
  // without harm.
  Result<UnlinkResult> none = linker->Unlink(Bg());
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_FALSE(none->Removed);
  EXPECT_FALSE(none->Revoked);

  ASSERT_TRUE(linker->Link(Bg(), Approve()).ok());
  const std::string refresh = json::Decode(*vault->Value("VENDRA_LINK"))->GetString("refreshToken");
  Result<UnlinkResult> done = linker->Unlink(Bg());
  ASSERT_TRUE(done.ok()) << done.error().Message();
  EXPECT_TRUE(done->Removed);
  EXPECT_TRUE(done->Revoked);
  EXPECT_EQ(json::Compact(done->JSON()), R"({"removed":true,"revoked":true})");
  EXPECT_EQ(oauth.Revoked(), std::vector<std::string>{refresh});
  EXPECT_FALSE(RecordExists());
  EXPECT_FALSE(vault->Value("VENDRA_LINK"));
  // Asked of the same Linker that made the link. Without a link the answer is an empty token, not
  // an error.
  EXPECT_EQ(*linker->AccessToken(Bg()), "") << "no cached token survives";

  // A secrets store that cannot remove the credential stops the unlink
  // with the record still there.
  ASSERT_TRUE(linker->Link(Bg(), Approve()).ok());
  // The credential has to go before the record. If the record went first, a failed removal would
  // leave a secret behind with nothing pointing to it; this way the second attempt can still
  // finish.
  vault->deleteFails = true;
  Result<UnlinkResult> refused = linker->Unlink(Bg());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("vendra link: remove VENDRA_LINK from the secrets store: keychain refused"),
            std::string::npos);
  EXPECT_TRUE(RecordExists());
  vault->deleteFails = false;
  ASSERT_TRUE(linker->Unlink(Bg()).ok());

  // A record that cannot be understood must not block the unlink. The file is removed and reported
  // as such, but with no credential left in the vault there is nothing to revoke.
  testing::WriteFile(home + "/" + std::string(kLinkRecordPath), R"({"schema":"something else"})");
  done = linker->Unlink(Bg());
  ASSERT_TRUE(done.ok()) << done.error().Message();
  EXPECT_TRUE(done->Removed);
  EXPECT_FALSE(done->Revoked);
  EXPECT_FALSE(RecordExists());
}

TEST_F(LinkTest, ARevocationEndpointElsewhereIsDropped) {
  // The endpoint is not on the issuer, so the refresh token is not sent there. Linking still
  // works, and unlinking removes the local halves and reports Revoked as false instead of failing.
  oauth.Set([&](linkfixture::OAuthStandin& o) { o.revocationEndpoint = "https://elsewhere.example/revoke"; });
  auto linker = NewLinked();
  ASSERT_TRUE(linker->Link(Bg(), Approve()).ok());
  Result<UnlinkResult> done = linker->Unlink(Bg());
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->Removed);
  EXPECT_FALSE(done->Revoked);
}

TEST_F(LinkTest, LinkWithoutAVaultFails) {
  LinkConfig cfg;
  cfg.Home = home;
  cfg.Issuer = oauth.issuer;
  // The missing vault is noticed before the metadata is fetched, so the user is not sent through a
  // sign-in whose result could not be stored.
  Result<LinkStatus> st = NewLinker(cfg)->Link(Bg(), Approve());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "vendra link: no secrets store is configured");
  EXPECT_EQ(oauth.requests().size(), 0u);
}

TEST(LinkBrowser, OpensWithoutAShell) {
  testing::TempDir dir;
  const std::string script = dir.Join("opener"), out = dir.Join("args");
  // The script writes one argument per line to a temporary name and then renames it, so the wait
  // below cannot see a half-written file.
  testing::WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + out + ".tmp\nmv " +
                                 out + ".tmp " + out + "\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  // Holds &, ; and $( ), which a shell would act on: it would split the command and create the
  // file "pwned". Passed directly, they are plain characters of one argument.
  const std::string url = "https://auth.example/x?a=1&b=$(touch " + dir.Join("pwned") + ");c";
  ASSERT_FALSE(OpenWith(script, {url}));
  // The opener runs on its own, so its output is polled for up to 500 times 10 ms, about five
  // seconds.
  for (int i = 0; i < 500 && ::access(out.c_str(), F_OK) != 0; ++i) ::usleep(10000);
  // A single line equal to the URL shows that it arrived whole and as one argument.
  EXPECT_EQ(testing::ReadFile(out), url + "\n");
  EXPECT_NE(::access(dir.Join("pwned").c_str(), F_OK), 0);
  EXPECT_TRUE(OpenWith(dir.Join("missing"), {url})) << "a program that cannot start is an error";
}

}  // namespace
}  // namespace zv::vendrasource
