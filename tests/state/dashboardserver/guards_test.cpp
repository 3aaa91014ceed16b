/*
 * Tests the rules that keep the dashboard to the local machine: which addresses it may bind
 * without a token, and which Host and Origin headers a request may carry. Both return an Error
 * whose text is compared word for word, and an ok Error means accepted. A refused bind is also a
 * security violation that AsSecurityViolation can find, while a refused request is turned into a
 * JSON body by OriginRefusalText.
 */
#include "state/dashboardserver/guards.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace zv::dashboardserver {
namespace {

TEST(BindRule, LoopbackAndTokenCases) {
  struct Case {
    std::string addr, token;
    bool allowed;
  };
  // The whole 127 range counts as loopback, as does an IPv4 loopback address mapped into IPv6. The
  // name localhost must be in lower case here, and an IPv6 address needs its brackets. An empty
  // host before the port is treated as non-loopback. With a token even the malformed "::1:8765"
  // passes, so this check does not vouch for the address syntax.
  const Case cases[] = {
      {"127.0.0.1:0", "", true},      {"127.8.9.10:1", "", true},    {"[::1]:8765", "", true},
      {"localhost:8766", "", true},   {"[::ffff:127.0.0.1]:1", "", true},
      {"0.0.0.0:8766", "", false},    {":8766", "", false},          {"LOCALHOST:8766", "", false},
      {"myhost:8766", "", false},     {"::1:8765", "", false},       {"[::]:8766", "", false},
      {"10.0.0.1:80", "", false},     {"", "", false},
      {"0.0.0.0:8766", "t", true},    {":8766", "t", true},          {"myhost:8766", "t", true},
      {"::1:8765", "t", true},
  };
  for (const Case& c : cases) {
    Error e = ValidateBindWithTokenHelp(c.addr, c.token, kDashboardTokenHint);
    EXPECT_EQ(e.ok(), c.allowed) << c.addr << " token=" << c.token << ": " << e.Message();
    if (!c.allowed) {
      ASSERT_NE(AsSecurityViolation(e), nullptr) << c.addr;
      // An unset exit code reads as 0 and so fails the comparison.
      EXPECT_EQ(e.Own().exit_code.value_or(0), 7);
    }
  }
}

TEST(BindRule, MessageQuotesTheWholeAddressAndTheHint) {
  Error e = ValidateBindWithTokenHelp("0.0.0.0:8766", "", kDashboardTokenHint);
  EXPECT_EQ(e.Message(),
            "security: non-loopback bind \"0.0.0.0:8766\" requires an auth token; set --auth-token "
            "or ZV_DASHBOARD_TOKEN");
  // With an empty hint the sentence ends at the flag name, without a dangling "or".
  EXPECT_EQ(ValidateBindWithTokenHelp("myhost:1", "", "").Message(),
            "security: non-loopback bind \"myhost:1\" requires an auth token; set --auth-token");
  // Wrapped by a caller, the violation is still found.
  Error wrapped = Errorf("config: {}", e);
  EXPECT_NE(AsSecurityViolation(wrapped), nullptr);
  EXPECT_EQ(AsSecurityViolation(Error::New("other")), nullptr);
}

TEST(NonLoopback, ListenerAddresses) {
  // Here the port may be left out, and an empty address counts as non-loopback.
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1:8765", false}, {"localhost:8765", false}, {"[::1]:8765", false},
      {"127.0.0.1", false},      {"0.0.0.0:8765", true},    {"[::]:8765", true},
      {"myhost:8765", true},     {"", true},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(IsNonLoopback(addr), want) << addr;
}

TEST(RequestGuard, HostAndOriginCases) {
  struct Case {
    std::string host, origin, error;  // error "" means accepted
  };
  const Case cases[] = {
      {"localhost:8766", "", ""},
      {"LOCALHOST:8766", "", ""},
      {"127.0.0.1:8766", "", ""},
      {"[::1]:8765", "", ""},
      {"[::ffff:127.0.0.2]:1", "", ""},
      {"localhost:8766", "http://localhost:5173", ""},
      {"localhost:8766", "HTTP://LocalHost", ""},
      {"myhost:8766", "",
       "proxy: Host \"myhost:8766\" is not a loopback address; possible DNS-rebind attack"},
      {"[::1]", "", "proxy: Host \"[::1]\" is not a loopback address; possible DNS-rebind attack"},
      {"", "", "proxy: Host \"\" is not a loopback address; possible DNS-rebind attack"},
      {"127.0.0.1.evil.com:80", "",
       "proxy: Host \"127.0.0.1.evil.com:80\" is not a loopback address; possible DNS-rebind attack"},
      {"localhost:8766", "null",
       "proxy: Origin \"null\" is not a loopback address; cross-origin request rejected"},
      {"localhost:8766", "http://evil.com",
       "proxy: Origin \"http://evil.com\" is not a loopback address; cross-origin request rejected"},
      {"localhost:8766", "http://[::1", "proxy: malformed Origin header \"http://[::1\""},
      {"localhost:8766", "http://localhost:x", "proxy: malformed Origin header \"http://localhost:x\""},
      {"127.0.0.1:8766", "http://localhost:8766",
       "proxy: Origin host \"localhost\" does not match request Host \"127.0.0.1\""},
      // A list, or a character no host holds, is refused whole: no half of it is believed.
      {"127.0.0.1:8766, evil.example", "",
       "proxy: Host \"127.0.0.1:8766, evil.example\" is not a single host name; request rejected"},
      {"127.0.0.1:8766,evil.example", "",
       "proxy: Host \"127.0.0.1:8766,evil.example\" is not a single host name; request rejected"},
      {"evil.example 127.0.0.1:8766", "",
       "proxy: Host \"evil.example 127.0.0.1:8766\" is not a single host name; request rejected"},
      {"localhost@evil.example:8766", "",
       "proxy: Host \"localhost@evil.example:8766\" is not a single host name; request rejected"},
      {"localhost/x:8766", "",
       "proxy: Host \"localhost/x:8766\" is not a single host name; request rejected"},
      {std::string("localhost\0:8766", 15), "",
       "proxy: Host \"localhost\\u0000:8766\" is not a single host name; request rejected"},
  };
  for (const Case& c : cases) {
    Error e = ValidateProxyRequest(c.host, c.origin);
    // An accepted request has an empty message, so one comparison covers both outcomes.
    EXPECT_EQ(e.Message(), c.error) << c.host << " / " << c.origin;
  }
}

TEST(RequestGuard, RefusalTextIsJSONWithTheMessageEscaped) {
  Error e = ValidateProxyRequest("myhost:8766", "");
  std::string text = OriginRefusalText(e);
  EXPECT_EQ(text,
            R"({"error":"forbidden","reason":"proxy: Host \"myhost:8766\" is not a loopback address; possible DNS-rebind attack"})");
  // Decoding gives back the original message, which shows that the quotes inside it were escaped
  // without loss.
  auto doc = json::Decode(text);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->GetString("reason"), e.Message());
}

}  // namespace
}  // namespace zv::dashboardserver
