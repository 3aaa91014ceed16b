#include <gtest/gtest.h>

#include "install/harnessconfig/codex_toml.h"

namespace zv::harnessconfig {
namespace {

using Path = TOMLKeyPath;

TEST(CodexTOMLHeader, ClassifiesHeadersByShape) {
  struct Case {
    std::string line;
    bool table, array;
    Path key;
  };
  const Case cases[] = {
      {"[mcp_servers.docs]", true, false, {"mcp_servers", "docs"}},
      {"[[mcp_servers]]", false, true, {"mcp_servers"}},
      {"  [ a . b ]  # note\r", true, false, {"a", "b"}},
      {"[\"a.b\".c]", true, false, {"a.b", "c"}},
      {"['C:\\dir'.x]", true, false, {"C:\\dir", "x"}},
      {"[\"tab\\there\"]", true, false, {"tab\there"}},
      {"[\"\"]", true, false, {""}},
      // Headers without a key: trailing text, no closing bracket, empty
      // brackets, a trailing dot, a mismatched closing.
      {"[a] x = 1", true, false, {}},
      {"[a", true, false, {}},
      {"[]", true, false, {}},
      {"[a.]", true, false, {}},
      {"[[a]", false, true, {}},
      {"[a]]", true, false, {}},
      // Not headers at all.
      {"a = [1]", false, false, {}},
      {"# [a]", false, false, {}},
      {"", false, false, {}},
  };
  for (const Case& c : cases) {
    CodexTOMLLine got = ClassifyCodexTOMLHeader(c.line);
    EXPECT_EQ(got.Table, c.table) << c.line;
    EXPECT_EQ(got.Array, c.array) << c.line;
    EXPECT_EQ(got.Key, c.key) << c.line;
    EXPECT_FALSE(got.Fence || got.Continuation) << c.line;
  }
}

TEST(CodexTOMLHeader, FenceLines) {
  EXPECT_TRUE(IsZolvaneFenceLine("# --- zv-managed-mcp-runtime-start ---"));
  EXPECT_TRUE(IsZolvaneFenceLine("   # --- qm-managed-agents-end ---  \r"));
  EXPECT_TRUE(IsZolvaneFenceLine("# --- zv-managed-agents-mykit-start ---"));
  EXPECT_FALSE(IsZolvaneFenceLine("# --- zv-managed-"));
  EXPECT_FALSE(IsZolvaneFenceLine("# --- xx-managed-agents-start ---"));
  EXPECT_FALSE(IsZolvaneFenceLine("# --- zv-managed-agents-start"));

  CodexTOMLLine fence = ClassifyCodexTOMLHeader("  # --- zv-managed-features-start --- ");
  EXPECT_TRUE(fence.Fence);
  EXPECT_FALSE(fence.Header());
  EXPECT_TRUE(fence.Key.empty());
}

TEST(CodexTOMLLines, MultiLineValuesAreContinuations) {
  std::vector<std::string> lines = {
      "args = [",                     // 0 opens
      "  \"a]\",  # ] in a comment",  // 1
      "  \"[b]\",",                   // 2
      "]",                            // 3 closes
      "doc = \"\"\"",                 // 4 opens a multi-line string
      "[not.a.header]",               // 5
      "ends \"\"\"",                  // 6 closes
      "[real]",                       // 7
      "x = 1",                        // 8
  };
  std::vector<CodexTOMLLine> got = ClassifyCodexTOMLLines(lines);
  ASSERT_EQ(got.size(), lines.size());
  std::vector<bool> cont;
  for (const auto& c : got) cont.push_back(c.Continuation);
  EXPECT_EQ(cont, (std::vector<bool>{false, true, true, true, false, true, true, false, false}));
  EXPECT_FALSE(got[5].Header());
  EXPECT_TRUE(got[7].Table);
  EXPECT_EQ(got[7].Key, (Path{"real"}));
}

TEST(CodexTOMLLines, AnUnclosedValueMarksNothing) {
  std::vector<std::string> lines = {"doc = \"\"\"", "[looks.like.header]", "no close"};
  std::vector<CodexTOMLLine> got = ClassifyCodexTOMLLines(lines);
  for (const auto& c : got) EXPECT_FALSE(c.Continuation);
  EXPECT_TRUE(got[1].Table);
  EXPECT_EQ(got[1].Key, (Path{"looks", "like", "header"}));
}

TEST(CodexTOMLLines, MultiLineStringClosingQuotes) {
  // Content ending in one quote closes after four quotes, with two after
  // five; an escaped quote run does not close.
  struct Case {
    std::string line;
    std::string delimiter_after;
  };
  const Case cases[] = {
      {"a = \"\"\"x\"\"\"\"", ""},       {"a = \"\"\"x\"\"\"\"\"", ""},
      {"a = \"\"\"x\\\"\"\"", "\"\"\""}, {"a = '''x\\'''", ""},
      {"a = \"\"\"open", "\"\"\""},      {"a = \"one line \\\\\"  # \"\"\"", ""},
  };
  for (const Case& c : cases) {
    TOMLScanState st = ScanCodexTOMLValue(c.line, {});
    EXPECT_EQ(st.delimiter, c.delimiter_after) << c.line;
    EXPECT_EQ(st.depth, 0) << c.line;
  }
  EXPECT_EQ(ClosingCodexTOMLString("\"\"\"x\"\"\"\"", 0), 7);
  EXPECT_EQ(ClosingCodexTOMLString("\"\"\"x\"\"\"\"\"", 0), 8);
  EXPECT_EQ(ClosingCodexTOMLString("\"\"\"x\"\"\"\"\"\"", 0), 8);
  EXPECT_EQ(ClosingCodexTOMLString("\"ab\\\\\" tail", 0), 5);
  EXPECT_EQ(ClosingCodexTOMLString("\"ab\\\" tail", 0), -1);
  EXPECT_EQ(ClosingCodexTOMLString("'a\\' b", 0), 3);
}

TEST(CodexTOMLLines, BracketsInsideStringsDoNotCount) {
  TOMLScanState st = ScanCodexTOMLValue("args = [\"]\", '['", {});
  EXPECT_EQ(st.depth, 1);
  st = ScanCodexTOMLValue("  \"x]\" ]", st);
  EXPECT_EQ(st.depth, 0);
  // Closing brackets never take the depth below zero.
  st = ScanCodexTOMLValue("]]]", {});
  EXPECT_EQ(st.depth, 0);
}

TEST(CodexTOMLKey, AssignmentKeys) {
  struct Case {
    std::string line;
    std::optional<Path> key;
  };
  const Case cases[] = {
      {"command = \"npx\"", Path{"command"}},
      {"  mcp_servers . x.command=1", Path{"mcp_servers", "x", "command"}},
      {"\"quoted key\" = 1", Path{"quoted key"}},
      {"\"\" = 1", Path{""}},
      {"'lit\\eral' = 1", Path{"lit\\eral"}},
      {"a. = 1", std::nullopt},
      {"= 1", std::nullopt},
      {".a = 1", std::nullopt},
      {"# a = 1", std::nullopt},
      {"[a]", std::nullopt},
      {"a 1", std::nullopt},
      {"\"open = 1", std::nullopt},
      {"\"bad\\q\" = 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CodexTOMLAssignmentKey(c.line), c.key) << c.line;

  ParsedTOMLKey k = ParseCodexTOMLKey("a.\"b.c\" . d   = rest");
  EXPECT_TRUE(k.ok);
  EXPECT_EQ(k.parts, (Path{"a", "b.c", "d"}));
  EXPECT_EQ(k.rest, "= rest");
}

TEST(CodexTOMLKey, TrailingComments) {
  struct Case {
    std::string line;
    std::string comment;
  };
  const Case cases[] = {
      {"a = 1  # two spaces", "  # two spaces"},
      {"a = \"# not\" # yes\r", " # yes"},
      {"a = 'x#y'", ""},
      {"a = \"x\\\\\" # after escaped backslash", " # after escaped backslash"},
      {"a = \"unterminated # hidden", ""},
      {"a =# tight", "# tight"},
      {"a = \"\"\"x # y\"\"\" # z", " # z"},
      {"# comment = 1 # no", ""},
      {"[t] # header", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CodexTOMLTrailingComment(c.line), c.comment) << c.line;
}

TEST(CodexTOMLWriter, KeysAndStrings) {
  EXPECT_EQ(RenderCodexTOMLKey({"mcp_servers", "my server"}), "mcp_servers.\"my server\"");
  EXPECT_EQ(RenderCodexTOMLKey({"a", ""}), "a.\"\"");
  EXPECT_EQ(RenderCodexTOMLKey({}), "");
  EXPECT_EQ(QuoteTOMLBasicString(std::string("a\xff\tb\x1b", 5)), "\"a\\uFFFD\\tb\\u001B\"");
  EXPECT_EQ(QuoteTOMLBasicString("q\"\\\b\f\n\r\x7f"), "\"q\\\"\\\\\\b\\f\\n\\r\\u007F\"");
  EXPECT_EQ(QuoteTOMLBasicString("é ✓"), "\"é ✓\"");
  EXPECT_EQ(CodexInlineTable({}), "{}");
  EXPECT_EQ(CodexInlineTable({{"B", "2"}, {"A", "x\"y"}, {"with space", "v"}}),
            "{ A = \"x\\\"y\", B = \"2\", \"with space\" = \"v\" }");
}

TEST(CodexTOMLWriter, Floats) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {3, "3.0"},      {1e6, "1e+06"},      {123456, "123456.0"},     {0.1, "0.1"},
      {1e-5, "1e-05"}, {1.5e-5, "1.5e-05"}, {0.0001, "0.0001"},       {-2.25, "-2.25"},
      {-0.0, "-0.0"},  {1e21, "1e+21"},     {12345.678, "12345.678"},
  };
  for (const Case& c : cases) EXPECT_EQ(CodexFloat(c.value), c.text) << c.value;
  EXPECT_EQ(CodexFloat(std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(CodexFloat(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(CodexFloat(-std::numeric_limits<double>::infinity()), "-inf");
  // Every rendering reads back as the same float.
  for (double f : {0.1 + 0.2, 1.0 / 3.0, 6.02214076e23, 5e-324, 1.7976931348623157e308}) {
    Result<TOMLTable> back = DecodeCodexTOML("v = " + CodexFloat(f));
    ASSERT_TRUE(back.ok()) << CodexFloat(f);
    EXPECT_EQ(*back->at("v").AsFloat(), f);
  }
}

}  // namespace
}  // namespace zv::harnessconfig
