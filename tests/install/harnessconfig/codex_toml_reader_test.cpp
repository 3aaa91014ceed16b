#include <gtest/gtest.h>

#include "base/errors/error.h"
#include "base/strutil/strutil.h"
#include "install/harnessconfig/codex_toml.h"

namespace zv::harnessconfig {
namespace {

using Kind = TOMLValue::Kind;

TEST(CodexTOMLReader, SkipsTheByteOrderMarkAndKeepsDateKindsApart) {
  Result<TOMLTable> doc = DecodeCodexTOML(
      "\xEF\xBB\xBF"
      "od = 1979-05-27T07:32:00.5-07:30\n"
      "oz = 1979-05-27T07:32:00Z\n"
      "ldt = 1979-05-27T07:32:00\n"
      "ld = 1979-05-27\n"
      "lt = 07:32:00.999\n"
      "i = 0x10\n"
      "f = 1e3\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(doc->at("od").kind(), Kind::kOffsetDateTime);
  EXPECT_EQ(doc->at("od").AsDateTime()->offset_minutes, -450);
  EXPECT_EQ(doc->at("oz").kind(), Kind::kOffsetDateTime);
  EXPECT_EQ(doc->at("ldt").kind(), Kind::kLocalDateTime);
  EXPECT_EQ(doc->at("ld").kind(), Kind::kLocalDate);
  EXPECT_EQ(doc->at("lt").kind(), Kind::kLocalTime);
  EXPECT_EQ(*doc->at("i").AsInteger(), 16);
  EXPECT_EQ(doc->at("f").kind(), Kind::kFloat);
  // A local date-time is not the same value as the same date-time at UTC.
  EXPECT_NE(doc->at("ldt"), doc->at("oz"));

  // The date-times render back as they read.
  for (const char* key : {"od", "oz", "ldt", "ld", "lt"}) {
    const TOMLValue& v = doc->at(key);
    std::string text = RenderTOMLDateTime(v.kind(), *v.AsDateTime());
    Result<TOMLTable> back = DecodeCodexTOML(std::string("v = ") + text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(back->at("v"), v) << text;
  }
  EXPECT_EQ(RenderTOMLDateTime(Kind::kOffsetDateTime, *doc->at("od").AsDateTime()),
            "1979-05-27T07:32:00.5-07:30");
}

TEST(CodexTOMLReader, KeyPathsInSourceOrder) {
  Result<TOMLDecoded> doc = DecodeCodexTOMLWithKeys(
      "zeta = 1\n"
      "alpha = { y = 1, b = 2 }\n"
      "[srv.b]\n"
      "cmd = \"x\"\n"
      "[srv.a]\n"
      "env.K = \"v\"\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  std::vector<TOMLKeyPath> want = {
      {"zeta"},
      {"alpha"},
      {"alpha", "y"},
      {"alpha", "b"},
      {"srv"},
      {"srv", "b"},
      {"srv", "b", "cmd"},
      {"srv", "a"},
      {"srv", "a", "env"},
      {"srv", "a", "env", "K"},
  };
  EXPECT_EQ(doc->keys, want);
}

TEST(CodexTOMLReader, SyntaxErrorsNameLineColumnAndLastKey) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"a = 1\nb = \"open\n", "TOML syntax error at line 2, column 10 (after key \"b\")"},
      {"[mcp_servers.docs]\ncommand = \n",
       "TOML syntax error at line 2, column 11 (after key "
       "\"mcp_servers.docs.command\")"},
      {"[srv]\nx = 1\nx = 2\n", "TOML syntax error at line 3, column 5 (after key \"srv.x\")"},
      {"= 1\n", "TOML syntax error at line 1, column 1"},
      {"\xEF\xBB\xBF[t]\nk = [1,\n", "TOML syntax error at line 2, column 9 (after key \"t.k\")"},
  };
  for (const Case& c : cases) {
    Result<TOMLTable> doc = DecodeCodexTOML(c.text);
    ASSERT_FALSE(doc.ok()) << c.text;
    const TOMLParseError* info = errors::As<TOMLParseError>(doc.error());
    ASSERT_NE(info, nullptr);
    Error readable = CodexTOMLSyntaxError(doc.error());
    EXPECT_EQ(readable.Message(), c.message) << c.text;
    // The readable error does not carry the reader's own.
    EXPECT_EQ(errors::As<TOMLParseError>(readable), nullptr);
  }
  EXPECT_EQ(CodexTOMLSyntaxError(Error::New("disk on fire")).Message(), "TOML syntax error");
}

TEST(CodexTOMLReader, MalformedTextIsASyntaxErrorNeverACrash) {
  // Shapes that reach the library's internal assertions unless refused.
  const std::string texts[] = {
      "[}x]\n",       "[ [x]]\n",      "[\n",        "[[\t}\n",           "a = [}]\n",
      "a = [1, }]\n", "x = { a = }\n", "[a]\n[\r\n", "\xEF\xBB\xBF[#]\n", "a = \"\"\"\n[}\n",
      "[\xC3\xA9]\n",
  };
  for (const std::string& text : texts) {
    Result<TOMLTable> doc = DecodeCodexTOML(text);
    ASSERT_FALSE(doc.ok()) << strutil::Quote(text);
    EXPECT_NE(errors::As<TOMLParseError>(doc.error()), nullptr) << doc.error().Message();
  }
  // A header-like line inside a multi-line string is text, not a header.
  Result<TOMLTable> ok = DecodeCodexTOML("a = \"\"\"\n[}\n\"\"\"\n");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok->at("a").AsString(), "[}\n");
  Result<TOMLTable> header = DecodeCodexTOML("[a]\n[}b]\n");
  ASSERT_FALSE(header.ok());
  EXPECT_EQ(CodexTOMLSyntaxError(header.error()).Message(),
            "TOML syntax error at line 2, column 2 (after key \"a\")");
}

TEST(CodexTOMLReader, NotANumberMatchesItself) {
  Result<TOMLTable> a = DecodeCodexTOML("x = nan\n");
  Result<TOMLTable> b = DecodeCodexTOML("x = +nan\n");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(TOMLTablesEqual(*a, *b));
}

TEST(CodexTOMLWriter, CanonicalDocumentReadsBack) {
  Result<TOMLTable> doc = DecodeCodexTOML(R"(
model = "o3"
z = [1, 2.5, "x", { a = 1 }]
[profiles.fast]
model = "mini"
[[profiles.fast.rules]]
name = "one"
[[profiles.fast.rules]]
name = "two"
nested = { deep = { k = 1979-05-27 } }
[mcp_servers."my server"]
command = "npx"
args = ["-y", "pkg"]
env = { TOKEN = "abc\"def" }
)");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  std::string text = EncodeTOMLDocument(*doc, "  ");
  EXPECT_EQ(text,
            "model = \"o3\"\n"
            "z = [1, 2.5, \"x\", { a = 1 }]\n"
            "\n"
            "[mcp_servers]\n"
            "\n"
            "  [mcp_servers.\"my server\"]\n"
            "    args = [\"-y\", \"pkg\"]\n"
            "    command = \"npx\"\n"
            "\n"
            "    [mcp_servers.\"my server\".env]\n"
            "      TOKEN = \"abc\\\"def\"\n"
            "\n"
            "[profiles]\n"
            "\n"
            "  [profiles.fast]\n"
            "    model = \"mini\"\n"
            "\n"
            "    [[profiles.fast.rules]]\n"
            "      name = \"one\"\n"
            "\n"
            "    [[profiles.fast.rules]]\n"
            "      name = \"two\"\n"
            "\n"
            "      [profiles.fast.rules.nested]\n"
            "\n"
            "        [profiles.fast.rules.nested.deep]\n"
            "          k = 1979-05-27\n");
  Result<TOMLTable> back = DecodeCodexTOML(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_TRUE(TOMLTablesEqual(*back, *doc));
}

}  // namespace
}  // namespace zv::harnessconfig
