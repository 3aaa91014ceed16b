/*
 * Covers the masking of secrets for display and the way back, when masked text is saved again.
 * MaskEnvDisplayValue makes a mask, LooksMaskedValue recognises the long ones, and MergeMasked
 * puts the stored value back in place of its mask. URLs have a matching pair, SanitizeDisplayURL
 * and LooksSanitizedURL, next to tests of the URL and query parsers. The redaction tests then
 * apply the masks to whole JSON and TOML documents. These functions work on strings and maps, so
 * no files are involved.
 */
#include "install/harnessconfig/redact.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "install/harnessconfig/url.h"

namespace zv::harnessconfig {
namespace {

// The length is kept: up to four bytes become stars throughout, and a longer value shows its last
// four. The last case has 18 bytes, so 14 stars stand before 6789.
TEST(MaskEnvDisplayValue, KeepsOnlyTheLastFourBytesOfLongValues) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"x", "*"},
      {"abcd", "****"},
      {"abcdefgh", "****efgh"},
      {"sk-live-0123456789", "**************6789"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskEnvDisplayValue(c.in), c.want) << c.in;
}

// The accepted texts are longer than four bytes and have stars in all places but the last four.
// "****" could be the mask of a short value or a literal, so the shape alone does not decide it.
TEST(LooksMaskedValue, RecognizesOnlyTheLongMaskShape) {
  EXPECT_TRUE(LooksMaskedValue("****efgh"));
  EXPECT_TRUE(LooksMaskedValue("*****"));
  EXPECT_FALSE(LooksMaskedValue("****"));
  EXPECT_FALSE(LooksMaskedValue("**x*efgh"));
  EXPECT_FALSE(LooksMaskedValue("plainvalue"));
}

TEST(MergeMasked, KeepsStoredSecretsForTheirMasksAndAddsNewKeys) {
  // Three ways to keep a stored value: TOKEN comes back as a long mask, PIN as "**", which can be
  // recognised only by comparing it with the mask of 42, and KEEP is not sent at all. Leaving a
  // key out therefore does not delete it.
  StringMap stored{{"TOKEN", "abcd1234secret"}, {"PIN", "42"}, {"KEEP", "same"}};
  StringMap written{{"TOKEN", MaskEnvDisplayValue("abcd1234secret")},
                    {"PIN", MaskEnvDisplayValue("42")},
                    {"NEW", "value"}};
  auto merged = MergeMasked(stored, written, "env key is required");
  ASSERT_TRUE(merged.ok()) << merged.error().Message();
  EXPECT_EQ(
      *merged,
      (StringMap{{"TOKEN", "abcd1234secret"}, {"PIN", "42"}, {"KEEP", "same"}, {"NEW", "value"}}));
}

TEST(MergeMasked, AbsentWrittenMapKeepsTheStoredOne) {
  auto merged = MergeMasked(StringMap{{"A", "1"}}, std::nullopt, "env key is required");
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged, (StringMap{{"A", "1"}}));
  // With neither map present the result is an empty map, not an error.
  auto none = MergeMasked(std::nullopt, std::nullopt, "env key is required");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(MergeMasked, RealValueReplacesAndShortStarsWithoutStoredValueAreLiteral) {
  // No value is stored for B, so its two stars cannot be a mask of anything and are taken as
  // written.
  auto merged = MergeMasked(StringMap{{"A", "old-secret"}},
                            StringMap{{"A", "new-secret"}, {"B", "**"}}, "env key is required");
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged, (StringMap{{"A", "new-secret"}, {"B", "**"}}));
}

TEST(MergeMasked, RefusesMaskWithoutStoredValueAndBlankKeys) {
  // A long mask with nothing stored behind it is refused, since saving it would put stars in place
  // of a secret. A stored empty value counts as nothing, as the second row shows. The blank key is
  // refused with the wording the caller passes in.
  struct Case {
    std::optional<StringMap> stored;
    StringMap written;
    std::string message;
    bool masked;
  } cases[] = {
      {std::nullopt, {{"K", "****wxyz"}}, "env key \"K\" looks masked", true},
      {StringMap{{"K", ""}}, {{"K", "****wxyz"}}, "env key \"K\" looks masked", true},
      {std::nullopt, {{"  ", "v"}}, "harnessconfig: header name is required", false},
  };
  for (const auto& c : cases) {
    auto merged = MergeMasked(c.stored, c.written, "header name is required");
    ASSERT_FALSE(merged.ok());
    EXPECT_NE(merged.error().Message().find(c.message), std::string::npos)
        << merged.error().Message();
    // The two error kinds exclude each other: a mask error is not an invalid edit, nor the other
    // way round.
    EXPECT_EQ(errors::Is(merged.error(), ErrMaskedSecret()), c.masked);
    EXPECT_EQ(errors::Is(merged.error(), ErrInvalidEdit()), !c.masked);
  }
  // The third argument plays no part in a mask error, whose message has its own fixed wording.
  auto masked = MergeMasked(std::nullopt, StringMap{{"K", "****wxyz"}}, "x");
  EXPECT_EQ(masked.error().Message(),
            "harnessconfig: env key \"K\" looks masked; re-enter the real secret before saving");
  ASSERT_NE(errors::As<SecretMaskError>(masked.error()), nullptr);
  EXPECT_EQ(errors::As<SecretMaskError>(masked.error())->Key, "K");
}

// Any user information becomes ***. The first path segment stays if it looks like a plain name:
// "abc", "v1" and 16 letters do, while "1abc" and 17 letters are masked. Whatever follows it turns
// into one ***, and a trailing slash after a segment is dropped, as is the fragment.
TEST(SanitizeDisplayURL, HidesCredentialsPathTailsAndQueryValues) {
  // Query values are decoded before they are masked, so my%20value counts as 8 bytes and shows as
  // ****alue. An empty pair becomes ***, and a name without a value gets an equals sign. One
  // semicolon or bad escape hides the query as a whole.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://u:p@h:8/abc/def?tok=abcdef&&x", "https://***@h:8/abc/***?tok=**cdef&***&x="},
      {"https://user@example.com/mcp", "https://***@example.com/mcp"},
      {"HTTPS://Example.com/mcp/", "https://Example.com/mcp"},
      {"http://h", "http://h"},
      {"http://h/", "http://h/"},
      {"https://h/1abc", "https://h/***"},
      {"https://h/abcdefghijklmnopq", "https://h/***"},
      {"https://h/abcdefghijklmnop", "https://h/abcdefghijklmnop"},
      {"https://h/v1/secret-token-path", "https://h/v1/***"},
      {"https://h/a?x=1;y=2", "https://h/a?***"},
      {"https://h/a?x=%zz", "https://h/a?***"},
      {"https://h/a?key=my%20value", "https://h/a?key=****alue"},
      {"https://h/a#frag", "https://h/a"},
      {"ftp://h/a", "(unparsable url)"},
      {"https:///a", "(unparsable url)"},
      {"not a url", "(unparsable url)"},
      {"https://h/%zz", "(unparsable url)"},
  };
  // Another scheme than http or https, an empty host or a broken escape gives the fixed
  // placeholder, so no part of such input is echoed.
  for (const auto& c : cases) EXPECT_EQ(SanitizeDisplayURL(c.in), c.want) << c.in;
}

// The user name *** counts as a mask only without a password, since the display form never has
// one. A query pair with a semicolon cannot be read and so does not count, and neither does a URL
// that fails to parse.
TEST(LooksSanitizedURL, RecognizesTheDisplayMasks) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"https://***@h/x", true},
      {"https://***:pw@h/x", false},
      {"https://h/v1/***", true},
      {"https://h/***", true},
      {"https://h/x?tok=**cdef", true},
      {"https://h/x?tok=abcdef", false},
      {"https://h/x?a=1;tok=**cdef", false},
      {"https://h/x", false},
      {"%%%", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksSanitizedURL(c.in), c.want) << c.in;
  // Whatever a URL is, its display form of credentials and tails reads as
  // masked.
  EXPECT_TRUE(LooksSanitizedURL(SanitizeDisplayURL("https://u:p@h:8/abc/def?tok=abcdef")));
}

TEST(ParseURL, SplitsAndRefusesLikeAWebClient) {
  // Each part has its own treatment: the scheme is lowered, user name, password, path and fragment
  // are decoded (%65 is e, %40 is @), and the query stays raw. The host keeps its brackets and
  // port, which Hostname() strips.
  auto u = ParseURL("HtTp://us%65r:p%40ss@[::1]:8080/a%20b?q=1#f%21");
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->scheme, "http");
  EXPECT_TRUE(u->has_userinfo);
  EXPECT_EQ(u->username, "user");
  EXPECT_TRUE(u->has_password);
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->host, "[::1]:8080");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->path, "/a b");
  EXPECT_EQ(u->raw_query, "q=1");
  EXPECT_EQ(u->fragment, "f!");

  // Success does not promise a host: /just/a/path has neither scheme nor host and still parses.
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"http://h:80x/", false},   // port of other than digits
      {"http://h/\x01", false},   // control character
      {":nope", false},           // missing scheme
      {"1a:b", false},            // no scheme, colon in the first segment
      {"http://h/%", false},      // bad escape in the path
      {"http://h{x}/", false},    // bad host character
      {"http://u%zz@h/", false},  // bad escape in the user information
      {"rel:ative", true},        // a scheme with an opaque rest, not decoded
      {"a:b/c%g1", true},        {"/just/a/path", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseURL(c.in).ok(), c.ok) << c.in;
}

TEST(ParseQuery, StrictAndLenientReadings) {
  // A plus sign reads as a space, the empty piece between the two ampersands is skipped, and a
  // name without an equals sign gets an empty value.
  auto ok = ParseQuery("a=1&b=x+y&&c");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (QueryPairs{{"a", "1"}, {"b", "x y"}, {"c", ""}}));
  EXPECT_FALSE(ParseQuery("a=1;b=2").ok());
  EXPECT_FALSE(ParseQuery("a=%g0").ok());
  // The lenient reading drops just the pieces it cannot read: "a=1;b=2" goes as one piece, d goes
  // for its escape, and c and e remain in order.
  EXPECT_EQ(QueryValues("a=1;b=2&c=3&d=%zz&e=5"), (QueryPairs{{"c", "3"}, {"e", "5"}}));
}

TEST(RedactEnvInJSON, MasksEnvEverywhereAndHeadersAndURLsInsideServers) {
  // The same keys appear inside and outside mcpServers, because env is masked anywhere but headers
  // and url only below a server, at any depth. The "odd" server holds values of unexpected types,
  // which must pass through.
  const std::string payload = R"({
  "zeta": 1.50,
  "env": {"TOP": "topsecret1", "N": 5},
  "headers": {"Authorization": "Bearer outside"},
  "url": "https://u:p@outside/x/y",
  "mcpServers": {
    "web": {"url": "https://u:p@h/api/v2?key=abcdefgh", "type": "http",
            "headers": {"Authorization": "Bearer abcdef123456"}},
    "db": {"command": "node", "env": {"TOKEN": "abcd1234secret", "SHORT": "ab"}},
    "odd": {"url": 7, "headers": ["keep"], "nested": {"url": "https://a:b@h/p/q"}}
  }
})";
  auto out = RedactEnvInJSON(payload);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  auto v = json::Decode(*out);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Get("env")->GetString("TOP"), "******ret1");
  EXPECT_EQ(v->Get("env")->Get("N")->number_text(), "5");
  EXPECT_EQ(v->Get("headers")->GetString("Authorization"), "Bearer outside");
  EXPECT_EQ(v->GetString("url"), "https://u:p@outside/x/y");
  // The number keeps its spelling, where a round trip through a double would print 1.5.
  EXPECT_EQ(v->Get("zeta")->number_text(), "1.50");
  const json::Value* servers = v->Get("mcpServers");
  EXPECT_EQ(servers->Get("web")->GetString("url"), "https://***@h/api/***?key=****efgh");
  EXPECT_EQ(servers->Get("web")->Get("headers")->GetString("Authorization"), "***************3456");
  EXPECT_EQ(servers->Get("db")->Get("env")->GetString("TOKEN"), "**********cret");
  EXPECT_EQ(servers->Get("db")->Get("env")->GetString("SHORT"), "**");
  EXPECT_EQ(servers->Get("odd")->Get("url")->number_text(), "7");
  EXPECT_EQ(servers->Get("odd")->Get("nested")->GetString("url"), "https://***@h/p/***");
  // "u:p@h" matches the server URL but not the outer one, whose host begins with "o" and which is
  // meant to stay as it is.
  for (const char* secret : {"abcd1234secret", "abcdef123456", "topsecret1", "u:p@h"})
    EXPECT_EQ(out->find(secret), std::string::npos) << secret;
  // Sorted at every level, two-space indentation, one final line feed.
  EXPECT_EQ(out->rfind("{\n  \"env\": {\n    \"N\": 5,", 0), 0u) << *out;
  EXPECT_EQ(out->back(), '\n');
  EXPECT_NE(out->find("\"command\": \"node\",\n      \"env\""), std::string::npos) << *out;
}

TEST(RedactEnvInJSON, RefusesTextThatIsNotJSON) { EXPECT_FALSE(RedactEnvInJSON("{not json").ok()); }

TEST(RedactPreviewPayload, PicksTheSideByFormat) {
  EXPECT_EQ(RedactPreviewPayload("", FormatClaudeJSON), "");
  // The preview form returns a string and has no way to report an error, so text that does not
  // parse comes back as given.
  EXPECT_EQ(RedactPreviewPayload("{not json", FormatClaudeJSON), "{not json");
  EXPECT_EQ(RedactPreviewPayload(R"({"env":{"K":"v&lue1234"}})", FormatClaudeJSON),
            "{\n  \"env\": {\n    \"K\": \"*****1234\"\n  }\n}\n");
  EXPECT_EQ(RedactPreviewPayload("{}", static_cast<Format>(2)), "{}");
  // Codex TOML: secrets are masked, lines that cannot be read are hidden,
  // everything else and the line ends stay.
  EXPECT_EQ(RedactPreviewPayload("token = \"secret\"\r\n\r\n[t]\nb = 1\nnot toml", FormatCodexTOML),
            "token = \"**cret\"\r\n\r\n[t]\nb = 1\n" + std::string(kHiddenTOMLLine));
}

}  // namespace
}  // namespace zv::harnessconfig
