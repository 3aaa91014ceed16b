#include "core/proposalpolicy/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strutil/strutil.h"

namespace zv::proposalpolicy {
namespace {

TEST(PolicyTest, EmbeddedDocumentLoads) {
  ASSERT_FALSE(Init()) << Init().Message();
  const Rules& r = Policy();
  EXPECT_EQ(r.doc.forbiddenKeys.maxKeyLength, 64);
  EXPECT_EQ(r.doc.forbiddenKeys.percentDecodeRounds, 3);
  EXPECT_EQ(r.doc.forbiddenKeys.exact.size(), 13u);
  EXPECT_EQ(r.doc.forbiddenKeys.contains.size(), 24u);
  EXPECT_EQ(r.doc.content.refusing.size(), 10u);
  EXPECT_EQ(r.doc.content.qualifiers.size(), 11u);
  EXPECT_EQ(r.doc.content.allowedSubtrees.size(), 15u);
  EXPECT_EQ(r.allowedExactPaths.size(), 51u);
  EXPECT_EQ(r.contentFields.count("patch"), 1u);
}

std::string Replace(std::string doc, const std::string& from, const std::string& to) {
  size_t at = doc.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) doc.replace(at, from.size(), to);
  return doc;
}

TEST(PolicyTest, LoadRefusals) {
  const std::string doc(EmbeddedDocument());
  struct Case {
    std::string name, doc, want;
  };
  const std::vector<Case> cases = {
      {"not json", "{", "proposal policy: "},
      {"schema", Replace(doc, "\"vendra.kit-proposal-policy/v1\"", "\"x/v2\""),
       "proposal policy: schema \"x/v2\" for \"vendra.kit-proposal/v1\", want "
       "\"vendra.kit-proposal-policy/v1\" for \"vendra.kit-proposal/v1\""},
      {"envelope", Replace(doc, "\"envelope\": \"vendra.kit-proposal/v1\"", "\"envelope\": \"e\""),
       "proposal policy: schema \"vendra.kit-proposal-policy/v1\" for \"e\", want "
       "\"vendra.kit-proposal-policy/v1\" for \"vendra.kit-proposal/v1\""},
      {"max key length", Replace(doc, "\"maxKeyLength\": 64", "\"maxKeyLength\": 0"),
       "proposal policy: invalid forbiddenKeys limits or refusal code"},
      {"rounds", Replace(doc, "\"percentDecodeRounds\": 3", "\"percentDecodeRounds\": -1"),
       "proposal policy: invalid forbiddenKeys limits or refusal code"},
      {"refusal code", Replace(doc, "\"code\": \"proposal.forbidden_field\"", "\"code\": \"x\""),
       "proposal policy: invalid forbiddenKeys limits or refusal code"},
      {"empty password stems",
       Replace(doc, "\"password\": [\"passphrase\", \"passwd\", \"password\", \"pwd\"]", "\"password\": []"),
       "proposal policy: empty key lists"},
      {"wrong type", Replace(doc, "\"maxKeyLength\": 64", "\"maxKeyLength\": \"64\""),
       "proposal policy: forbiddenKeys.maxKeyLength: want an integer"},
  };
  for (const Case& c : cases) {
    Result<Rules> r = Load(c.doc);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(strutil::HasPrefix(r.error().Message(), c.want)) << c.name << ": " << r.error().Message();
    if (c.name != "not json") {
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
  }
  // Members the record does not hold may be anything; empty optional lists load.
  Result<Rules> lenient = Load(Replace(doc, "\"contentFields\": [\"contentBase64\", \"patch\"]",
                                       "\"contentFields\": [], \"extra\": {\"x\": 1}"));
  ASSERT_TRUE(lenient.ok()) << lenient.error().Message();
  EXPECT_TRUE(lenient->contentFields.empty());
}

TEST(PolicyTest, NormalizeKey) {
  const std::string k64(64, 'k');
  struct Case {
    std::string key;
    bool ok;
    std::string want;
  };
  const std::vector<Case> cases = {
      {k64, true, k64},
      {k64 + "k", false, ""},
      {"%41PI_KEY", true, "apikey"},
      {"%2541", true, "a"},
      {"%25252541", false, ""},  // an escape is left after three passes
      {"%C3%A9", false, ""},     // two code points, outside printable ASCII
      {"\uFF34\uFF2F\uFF2B\uFF25\uFF2E", true, "token"},
      {"SESSIONS", true, "sessions"},
      {"session_id", true, "sessionid"},
      {"", true, ""},
      {"!!!", true, ""},
      {"caf\u00e9", false, ""},
      {"a\tb", false, ""},
      {"a\xff", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(NormalizeKey(c.key, &out), c.ok) << c.key;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.key;
    }
  }
}

TEST(PolicyTest, IsForbiddenKey) {
  struct Case {
    std::string key;
    bool forbidden;
  };
  const std::vector<Case> cases = {
      {std::string(65, 'k'), true}, {std::string(64, 'k'), false}, {"%41PI_KEY", true},
      {"\uFF34\uFF2F\uFF2B\uFF25\uFF2E", true}, {"Sessions", true}, {"SESSIONS", true},
      {"session_id", true}, {"session_count", false}, {"my_cwd", false}, {"cwd", true},
      {"", false}, {"!!!", false}, {"caf\u00e9", true}, {"a\tb", true}, {"Session_Log", true},
      {"p%61ssword", true}, {"note", false}, {"%25252541", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsForbiddenKey(c.key), c.forbidden) << c.key;
}

TEST(PolicyTest, SecretKeyKind) {
  struct Case {
    std::string key;
    bool anywhere;
    KeyKind want;
  };
  const std::vector<Case> cases = {
      {"secretkeybase", false, KeyKind::kSecret},
      {"apikeyprod", false, KeyKind::kSecret},
      {"privatekeyid", false, KeyKind::kSecret},
      {"clientsecretv2", false, KeyKind::kSecret},
      {"token2024", false, KeyKind::kSecret},
      {"dbpassword", false, KeyKind::kPassword},
      {"DB_PASSWORD", false, KeyKind::kPassword},
      {"secretname", false, KeyKind::kNone},
      {"secretname", true, KeyKind::kSecret},
      {"tokenizer", false, KeyKind::kNone},
      {"apikeyprodtestold", false, KeyKind::kNone},
      {"apikeyprodtest", false, KeyKind::kSecret},
      {"MYPASSWORDFILE", true, KeyKind::kPassword},
      {"MYPASSWORDFILE", false, KeyKind::kNone},
      {"tokenv", false, KeyKind::kNone},
      {"token12v3", false, KeyKind::kSecret},
      {"token123", false, KeyKind::kSecret},  // one number, or several
      {"name", true, KeyKind::kNone},
      {std::string(65, 'k'), false, KeyKind::kSecret},
      {"caf\u00e9", false, KeyKind::kSecret},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SecretKeyKind(c.key, c.anywhere), c.want) << c.key << " anywhere=" << c.anywhere;
  }
}

}  // namespace
}  // namespace zv::proposalpolicy
