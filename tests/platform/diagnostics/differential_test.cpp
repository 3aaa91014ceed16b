// The redactors search each rule only near its triggers and derive capture
// groups by hand; a plain search (every rule over the whole text, RE2's own
// groups) must give the same texts and counts on any input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "platform/diagnostics/internal.h"
#include "platform/diagnostics/redact.h"
#include "platform/diagnostics/redact_env.h"

namespace zv::diagnostics {
namespace {

const std::vector<std::string>& Fragments() {
  static const std::vector<std::string> f = {
      "token", "=", ":", " ", " ", " ", "\t", "\n", "\r", "\"", "'", "password", "api_key",
      "client_secret", "PWD", "x-", "_", "-", "abcdefgh", "abcdefghijkl", "abc", "eyJ", ".",
      "eyJhbGciOi.eyJzdWIi.c2ln", "zvk_", "zvcli_", "zvrt_", "zvds_", std::string(21, 'A'),
      std::string(43, 'b'), std::string(48, 'c'), "ghp_", "github_pat_", "sk-", "sk-ant-",
      "xoxb-", "AKIA", "ASIA", "AIza", "-----BEGIN RSA PRIVATE KEY-----",
      "-----END RSA PRIVATE KEY-----", "https://", "git+ssh://", "u:p@", "@", "a.b@", "mail.example.com",
      "Authorization: Bearer ", "authorization:bearer\t", "?token=", "&download_token=", "/", "//",
      "\\", "\\\\", "C:", "c:\\", "D:/", "/home/dev", "/home/", "/Users/", "John Smith",
      "C:\\Users\\", "C:\\\\Users\\\\", "$HOME", "${ZOLVANE_HOME}", "%APPDATA%", "<project>", "~",
      "..", "../", "/..", "<b>", "</b>", "</div>", "<code>", "[ok]", "[redacted-path]",
      "[redacted:secret:NAME_1]", "[redacted:secret:LONG_NAME_2:partial]", "file:///", "FILE://",
      "...", "\xE2\x80\xA6", "\\n", "\\u001b[31m", "\\u003e", "\x1b[0m", "2>", ">", "s'",
      " (copy)", "(", ")", "[", "]", "{", "}", ",", ";", "!", "#", "%USERPROFILE%", "\xFF",
      "\xC3\xA9", "\xE2\x80\x9C", "\xC3", "0123456789", "Program Files", "/srv/proj", "x",
      "\v", "\f", "`", "&", "|", "tmp", "a.txt"};
  return f;
}

const std::vector<std::string>& AsciiFragments() {
  static const std::vector<std::string> f = [] {
    std::vector<std::string> a;
    for (const auto& s : Fragments()) {
      if (internal::IsASCII(s)) a.push_back(s);
    }
    return a;
  }();
  return f;
}

// Every other text is pure ASCII, where the patterns' ASCII forms are used.
std::string RandomText(std::mt19937* rng, size_t max_parts) {
  const auto& f = (*rng)() % 2 ? Fragments() : AsciiFragments();
  std::uniform_int_distribution<size_t> parts(0, max_parts), pick(0, f.size() - 1);
  std::string s;
  for (size_t n = parts(*rng); n > 0; --n) s += f[pick(*rng)];
  return s;
}

class Differential : public ::testing::Test {
 protected:
  void TearDown() override { internal::SetReferenceMatching(false); }

  template <typename F>
  static auto Both(F f) {
    internal::SetReferenceMatching(true);
    auto want = f();
    internal::SetReferenceMatching(false);
    auto got = f();
    return std::make_pair(want, got);
  }
};

TEST_F(Differential, SecretsMatchThePlainSearch) {
  testing::RootEnv env({{"HOME", "/home/dev"}, {"USERPROFILE", R"(C:\Users\dev)"}});
  std::mt19937 rng(7);
  for (int i = 0; i < 4000; ++i) {
    const std::string text = RandomText(&rng, 40);
    RedactionOptions o;
    o.RedactEmails = (i % 2) == 0;
    o.RedactPaths = (i % 3) != 0;
    o.PathReplacements = {{"/srv/proj", "<project>"}};
    auto [want, got] = Both([&] { return RedactSecretsWithCounts(text, o); });
    ASSERT_EQ(got.text, want.text) << "input: " << ::testing::PrintToString(text);
    ASSERT_EQ(got.counts, want.counts) << "input: " << ::testing::PrintToString(text);
  }
}

TEST_F(Differential, AbsolutePathsMatchThePlainSearch) {
  std::mt19937 rng(11);
  for (int i = 0; i < 4000; ++i) {
    const std::string text = RandomText(&rng, 40);
    auto [want, got] = Both([&] { return RedactAbsolutePathsCounted(text); });
    ASSERT_EQ(got.text, want.text) << "input: " << ::testing::PrintToString(text);
    ASSERT_EQ(got.count, want.count) << "input: " << ::testing::PrintToString(text);
  }
}

TEST_F(Differential, JSONFormMatchesThePlainSearchAndStaysValid) {
  std::mt19937 rng(13);
  for (int i = 0; i < 1500; ++i) {
    json::Object o;
    o.Set(RandomText(&rng, 6), json::Value(RandomText(&rng, 30)));
    o.Set("escaped", json::Value("\u00e9 " + RandomText(&rng, 10)));
    o.Set("n", json::Value(i));
    o.Set("list", json::Value(json::Array{json::Value(RandomText(&rng, 20)), json::Value(true)}));
    const std::string doc = json::Encode(json::Value(std::move(o)));
    auto [want, got] = Both([&] { return RedactAbsolutePathsInJSONCounted(doc); });
    ASSERT_EQ(got.text, want.text) << "input: " << doc;
    ASSERT_EQ(got.count, want.count) << "input: " << doc;
    ASSERT_TRUE(json::Decode(got.text).ok()) << got.text;
  }
}

TEST(AsciiForm, CutsUnicodeClassesToTheirASCIIMembers) {
  EXPECT_EQ(internal::AsciiForm(R"(a[^\s\p{L}\p{N}/]+\p{Z}|\p{Cf}[\p{Cc}\p{Pi}x])"),
            R"(a[^\sA-Za-z0-9/]+\x20|[^\x00-\x7f][\x00-\x1f\x7fx])");
  EXPECT_EQ(internal::AsciiForm(R"(\\p{L}[\]\p{N}])"), R"(\\p{L}[\]0-9])");
  EXPECT_EQ(internal::AsciiForm("plain [a-z]+"), "plain [a-z]+");
}

TEST_F(Differential, LongRunsMatchThePlainSearch) {
  // Long stretches without barriers, and dense triggers.
  testing::RootEnv env({{"HOME", "/home/dev"}});
  std::mt19937 rng(17);
  const auto& f = Fragments();
  std::uniform_int_distribution<size_t> pick(0, f.size() - 1);
  for (int i = 0; i < 60; ++i) {
    std::string unit = f[pick(rng)] + f[pick(rng)] + f[pick(rng)];
    std::string text;
    while (text.size() < 3000) text += unit + ((i % 4 == 0) ? " " : "");
    text += RandomText(&rng, 10);
    RedactionOptions o;
    o.RedactEmails = true;
    o.RedactPaths = true;
    auto [want, got] = Both([&] { return RedactSecretsWithCounts(text, o); });
    ASSERT_EQ(got.text, want.text) << "unit: " << ::testing::PrintToString(unit);
    ASSERT_EQ(got.counts, want.counts) << "unit: " << ::testing::PrintToString(unit);
    auto [want2, got2] = Both([&] { return RedactAbsolutePathsCounted(text); });
    ASSERT_EQ(got2.text, want2.text) << "unit: " << ::testing::PrintToString(unit);
  }
}

}  // namespace
}  // namespace zv::diagnostics
