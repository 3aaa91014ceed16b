#include "core/proposalpolicy/secrets.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zv::proposalpolicy {
namespace {

using Names = std::vector<std::string>;

// Values are built, not written out, so this file holds nothing shaped like
// a real credential.
const std::string k8 = "abcdefgh";
const std::string k16 = "abcdefghijklmnop";
// base64url of a JSON object: '{"' and a letter.
const std::string kSeg = "eyJ" + std::string("hbGciOi");

TEST(GenericSecretsTest, Rules) {
  struct Case {
    std::string name, text;
    Names want;
  };
  const std::vector<Case> cases = {
      {"password colon", "password: " + k8, {"secret-password"}},
      {"password short value", "password: abc", {}},
      {"json member", "{\"password\": \"" + k8 + "\"}", {"secret-password"}},
      {"angle placeholder", "password: <" + k8 + ">", {}},
      {"percent placeholder", "password: %" + k8 + "%", {}},
      {"brace placeholder", "password: {" + k8 + "}", {}},
      {"asterisks", "password: ********", {}},
      {"dollar brace", "password: ${DB_PASS}", {}},
      {"dollar variable", "password: $DB_PASSWORD", {}},
      {"dollar variable glued to more value", "password: $DB_PASSWORD;rest", {"secret-password"}},
      {"dollar lower-case", "password: $abcdefgh", {"secret-password"}},
      {"dollar upper then lower", "password: $DBpass", {"secret-password"}},
      {"api key number", "api_key = 12345678901234", {}},
      {"api key letters", "api_key: " + k8, {"secret-assignment"}},
      {"api key seven", "api_key: abcdefg", {}},
      {"dotenv", "SECRET_NAME=" + k8, {"secret-dotenv"}},
      {"dotenv export", "export SECRET_NAME=" + k8, {"secret-dotenv"}},
      {"dotenv after a line", "x\n  SECRET_NAME=" + k8, {"secret-dotenv"}},
      {"dotenv colon", "SECRET_NAME: " + k8, {}},
      {"dotenv mid-line", "a b SECRET_NAME=" + k8, {}},
      {"dotenv key that is a secret", "API_KEY=" + k8, {"secret-dotenv"}},
      {"walrus", "password := " + k8, {"secret-password"}},
      {"arrow", "'password' => '" + k8 + "'", {"secret-password"}},
      {"anchor", "password: &anchor " + k8, {"secret-password"}},
      {"tag", "password: !!str " + k8, {"secret-password"}},
      {"dotted key", "obj.password = \"" + k8 + "\"", {"secret-password"}},
      {"key glued to a word", "xpassword: " + k8, {"secret-password"}},
      {"key after a dot is not a start", "a.b" + std::string(".password: ") + k8, {"secret-password"}},
      {"key after a letter", "é" + std::string("password: ") + k8, {"secret-password"}},
      {"bracket key", "env['password'] = '" + k8 + "'", {"secret-password"}},
      {"bearer", "Authorization: Bearer " + k16, {"secret-bearer"}},
      {"bearer newline", "bearer\n  " + k16, {"secret-bearer"}},
      {"bearer 15", "Bearer " + k16.substr(0, 15), {}},
      {"bearer glued", "Bearer" + k16, {}},
      {"bearer inside a word", "xbearer " + k16, {}},
      {"url credentials", "https://user:" + k8 + "@host/x", {"secret-url-credentials"}},
      {"url password with colon", "redis://u:a:b@host", {"secret-url-credentials"}},
      {"url user only", "https://user@host/x", {}},
      {"url empty user", "https://:" + k8 + "@host/x", {}},
      {"url empty password", "https://user:@host/x", {}},
      {"rsa private key", "-----BEGIN RSA PRIVATE KEY-----\n", {"secret-private-key"}},
      {"private key", "-----BEGIN PRIVATE KEY-----", {"secret-private-key"}},
      {"encrypted key", "-----BEGIN ENCRYPTED PRIVATE KEY-----", {"secret-private-key"}},
      {"pgp", "-----BEGIN PGP PRIVATE KEY BLOCK-----", {"secret-private-key"}},
      {"public key", "-----BEGIN PUBLIC KEY-----", {}},
      {"certificate", "-----BEGIN CERTIFICATE-----", {}},
      {"lower case", "-----begin private key-----", {}},
      {"two spaces", "-----BEGIN  PRIVATE KEY-----", {}},
      {"jwt", kSeg + "." + kSeg + "x.sig", {"secret-jwt"}},
      {"unsigned jwt", kSeg + "." + kSeg + ".", {"secret-jwt"}},
      {"jwt without a third segment", kSeg + "." + kSeg, {}},
      {"jwt first too short", "eyJabc." + kSeg + ".s", {}},
      {"jwt second too short", kSeg + ".eyJabc.s", {}},
      {"bearer and jwt",
       "Bearer " + k16 + " " + kSeg + "." + kSeg + ".s",
       {"secret-bearer", "secret-jwt"}},
      {"nothing", "a plain sentence about keys", {}},
      {"plain number with dots", "password = 1234.5678", {}},
      {"key too long", std::string(120, 'a') + "_password_" + std::string(10, 'b') + ": " + k8, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(GenericSecrets(c.text), c.want) << c.name;
}

TEST(GenericSecretsTest, JWTAfterDashInsideFirstSegment) {
  // A dash followed by the prefix inside the first segment counts; the
  // prefix glued to other characters does not.
  EXPECT_EQ(GenericSecrets("ab-" + kSeg + "." + kSeg + ".s"), Names{"secret-jwt"});
  EXPECT_EQ(GenericSecrets("ab" + kSeg + "." + kSeg + ".s"), Names{});
  EXPECT_EQ(GenericSecrets("ab-" + kSeg.substr(0, 6) + "." + kSeg + ".s"), Names{});
}

// The rules skip text whose bytes lack their trigger and scan long text in
// blocks, so each finding is tried at the very start, in the middle and at
// the very end of long text with multi-byte characters around it.
TEST(GenericSecretsTest, FindingsAnywhereInLongText) {
  std::string filler;
  for (int i = 0; i < 12; ++i) filler += "plain words \u00e9\u4e2d\U0001F600 and more ";
  struct Case {
    std::string name, text;
    Names want;
  };
  const std::vector<Case> cases = {
      {"bearer mixed case", "BeArEr " + k16, {"secret-bearer"}},
      {"bearer upper case", "BEARER " + k16, {"secret-bearer"}},
      {"bearer split by a multi-byte character", "bea\u00e9rer " + k16, {}},
      {"url credentials", "https://user:" + k8 + "@host/x", {"secret-url-credentials"}},
      {"url split by a multi-byte character", "https:/\u00e9/user:" + k8 + "@host/x", {}},
      {"private key", "-----BEGIN PRIVATE KEY-----", {"secret-private-key"}},
      {"jwt", kSeg + "." + kSeg + ".s", {"secret-jwt"}},
      {"jwt prefix split by a multi-byte character", "ey\u00e9J" + kSeg.substr(3) + "." + kSeg + ".s", {}},
      {"password", "password: " + k8, {"secret-password"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GenericSecrets(c.text + "\n" + filler), c.want) << c.name << " at the start";
    EXPECT_EQ(GenericSecrets(filler + "\n" + c.text + "\n" + filler), c.want) << c.name << " inside";
    EXPECT_EQ(GenericSecrets(filler + "\n" + c.text), c.want) << c.name << " at the end";
  }
  EXPECT_EQ(GenericSecrets(filler), Names{});
}

TEST(MultilinePasswordTest, Blocks) {
  const std::string block = "db_password: |\n  " + k16 + "\n";
  struct Case {
    std::string name;
    std::optional<std::string> earlier;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"block", std::nullopt, block, "secret-password"},
      {"folded with indicators", std::nullopt, "pwd: >-2 # c\n   " + k16 + "\n", "secret-password"},
      {"nested mapping", std::nullopt, "passwd:\n  user: " + k16 + "\n", "secret-password"},
      {"quoted key in a list", std::nullopt, "- - 'Passphrase': |\n    " + k16 + "\n", "secret-password"},
      {"anchor and tag", std::nullopt, "password: &a !!str |\n  " + k16 + "\n", "secret-password"},
      {"anchor glued to tail", std::nullopt, "password: &a|\n  " + k16 + "\n", "secret-password"},
      {"blank lines before the value", std::nullopt, "password: |\n\n  \n  " + k16, "secret-password"},
      {"same in earlier", block, block, ""},
      {"earlier among others", "x: 1\n" + block, "y: 2\n" + block, ""},
      {"indentation changed", block, "db_password: |\n    " + k16 + "\n", "secret-password"},
      {"carriage return", std::nullopt, "password: |\r\n  " + k16 + "\r\n", ""},
      {"placeholder", std::nullopt, "password: |\n  ${PASS}\n", ""},
      {"quoted placeholder", std::nullopt, "password: |\n  \"<pass>\"\n", ""},
      {"short", std::nullopt, "password: |\n  abc\n", ""},
      {"not indented", std::nullopt, "password: |\n" + k16 + "\n", ""},
      {"key line ends the text", std::nullopt, "password: |", ""},
      {"inline value", std::nullopt, "password: " + k16 + "\n  more\n", ""},
      {"other key", std::nullopt, "username: |\n  " + k16 + "\n", ""},
      {"indented key", std::nullopt, "a:\n  password: |\n    " + k16 + "\n", "secret-password"},
      {"value at key indentation", std::nullopt, "  password: |\n  " + k16 + "\n", ""},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> earlier;
    if (c.earlier) earlier = *c.earlier;
    EXPECT_EQ(MultilinePasswordRule(earlier, c.text), c.want) << c.name;
  }
}

// The scan keeps its decoding buffer from one text to the next; what a
// longer text left in it must never reach the verdict on a shorter one.
TEST(GenericSecretsTest, AVerdictNeverDependsOnTheTextScannedBefore) {
  const std::string before = "db_password: hunter2hunter2 " + std::string(4096, 'x');
  ASSERT_EQ(GenericSecrets(before), std::vector<std::string>{std::string(kRulePassword)});
  EXPECT_EQ(GenericSecrets("db_password"), std::vector<std::string>{});
  EXPECT_EQ(GenericSecrets(""), std::vector<std::string>{});
}

}  // namespace
}  // namespace zv::proposalpolicy
