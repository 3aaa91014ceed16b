/*
 * Tests ParseRaw, which turns the text of one kit document into a rawKit or refuses it with a
 * message naming the document, and ValidateInstallableKitID, which decides whether an id may be
 * installed. Most cases add a few lines to a valid three-line header, so each document has one
 * thing wrong or one thing of interest. The limits on size, depth and node count are tried both at
 * the edge and one step past it. The later tests check what an accepted document holds: its
 * fields, value types and root or child form.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors/error.h"
#include "core/kitloader/internal.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"

namespace zv::kitloader {
namespace {

const std::string kHead = "name: x\nversion: \"1\"\ndescription: d\n";
// The order of the kinds matters, because whole messages are compared.
const std::string kAllowed =
    "(allowed: agents, skills, commands, hooks, rules, output-styles, scripts, schemas, "
    "statusline, mcp_servers)";

// Lists inside lists, n levels deep: Nested(2) is "[[]]".
std::string Nested(int n) { return std::string(n, '[') + std::string(n, ']'); }

// One list of n scalars, for example "[1,1,1]" for 3. It adds nodes without adding depth.
std::string FlowList(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += i ? ",1" : "1";
  return s + "]";
}

// Every refusal of the parser, each from a small document.
TEST(ParseRawTest, RefusalTable) {
  struct Row {
    std::string doc;
    std::string want;  // exact message
  };
  const std::string p = "kitloader: x/kit.yaml: ";
  std::vector<Row> rows = {
      {"", p + "EOF"},
      {"# only a comment\n", p + "EOF"},
      {kHead + "k: " + Nested(32) + "\n", p + "YAML tree exceeds max depth 32"},
      {kHead + "k: " + Nested(1100) + "\n", p + "YAML tree exceeds max depth 32"},
      // Some 400 KB of nesting, closed or not, is refused the same way, by
      // a reader that stops well before the end of it.
      {kHead + "k: " + Nested(200000) + "\n", p + "YAML tree exceeds max depth 32"},
      {kHead + "k: " + std::string(400000, '[') + "\n", p + "YAML tree exceeds max depth 32"},
      {kHead + "k: " + FlowList(9991) + "\n", p + "YAML tree exceeds max node count 10000"},
      {kHead + "exports:\n  skills: &s\n    - a\n", p + "YAML anchors are not permitted (line 5)"},
      {"&top name: x\nversion: \"1\"\ndescription: d\n",
       p + "YAML anchors are not permitted (line 1)"},
      {"version: \"1\"\ndescription: d\n", p + "required field \"name\" is missing"},
      {"name: \"\"\nversion: \"1\"\ndescription: d\n", p + "required field \"name\" is missing"},
      {"name: ~\nversion: \"1\"\ndescription: d\n", p + "required field \"name\" is missing"},
      {"name: x\ndescription: d\n", p + "required field \"version\" is missing"},
      {"name: x\nversion: \"1\"\n", p + "required field \"description\" is missing"},
      {"name: Bad\nversion: \"1\"\ndescription: d\n",
       p + "field \"name\" must match ^[a-z0-9-]+$: got \"Bad\""},
      {"name: a_b\nversion: \"1\"\ndescription: d\n",
       p + "field \"name\" must match ^[a-z0-9-]+$: got \"a_b\""},
      {kHead + "exports:\n  workflows: []\n", p + "unknown export key \"workflows\" " + kAllowed},
      {kHead + "overrides:\n  output_styles: []\n",
       p + "unknown overrides key \"output_styles\" " + kAllowed},
      {kHead + "appends:\n  mcp: []\n", p + "unknown appends key \"mcp\" " + kAllowed},
      {kHead + "merges:\n  Skills: {}\n", p + "unknown merges key \"Skills\" " + kAllowed},
      {kHead + "exports:\n  mcp_servers: {a: 1}\n",
       p + "exports.mcp_servers: must be a list of {name, path} entries"},
      {kHead + "exports:\n  mcp_servers: [x]\n",
       p + "exports.mcp_servers: entry 0 must be a map with \"name\" and \"path\""},
      {kHead + "exports:\n  mcp_servers:\n    - name: gh\n      command: npx\n      path: m.json\n",
       p + "exports.mcp_servers: entry 0: field \"command\" is not allowed; move the server "
           "definition into a JSON file with an \"mcpServers\" object and reference it with "
           "\"path\""},
      {kHead + "overrides:\n  mcp_servers:\n    - {name: a, path: a.json}\n    - {path: b.json}\n",
       p + "overrides.mcp_servers: entry 1: \"name\" is required"},
      {kHead + "appends:\n  mcp_servers:\n    - {name: \"  \", path: b.json}\n",
       p + "appends.mcp_servers: entry 0: \"name\" is required"},
      {kHead + "exports:\n  mcp_servers:\n    - {name: gh, path: servers/}\n",
       p + "exports.mcp_servers: entry 0 (gh): \"path\" must name a JSON file holding an "
           "\"mcpServers\" object"},
      {kHead + "exports:\n  mcp_servers:\n    - {name: gh, path: 7}\n",
       p + "exports.mcp_servers: entry 0 (gh): \"path\" must name a JSON file holding an "
           "\"mcpServers\" object"},
      {kHead + "merges:\n  mcp_servers: {a: {path: a.json}}\n",
       p + "merges.mcp_servers: must be a list of {name, path} entries"},
      {kHead + "extends: base\nexports:\n  skills:\n    - {name: a, path: skills/a/}\n",
       p + "child kit (extends=\"base\") must not declare top-level \"exports:\" - use "
           "\"overrides:\" instead"},
  };
  for (const Row& r : rows) {
    auto got = ParseRaw(r.doc, "x/kit.yaml");
    // An accepted document ends the test here, as there would be no error for the next line to
    // read.
    ASSERT_FALSE(got.ok()) << r.doc;
    EXPECT_EQ(got.error().Message(), r.want) << r.doc;
  }
}

// Strict decoding and reader errors: the message names the document and the
// line of the problem.
TEST(ParseRawTest, DecodingErrorsNameTheLine) {
  struct Row {
    std::string doc;
    std::string line;    // "line N"
    std::string detail;  // part of the message
  };
  std::vector<Row> rows = {
      {kHead + "tier: 2\n", "line 4", "\"tier\""},
      {kHead + "name: y\n", "line 4", "name"},
      {"name: [a]\nversion: \"1\"\ndescription: d\n", "line 1", "\"name\""},
      {kHead + "exports: [skills]\n", "line 4", "\"exports\""},
      {kHead + "extends: {a: 1}\n", "line 4", "\"extends\""},
      {kHead + "exports:\n  skills: [a\n", "line 6", ""},
  };
  for (const Row& r : rows) {
    auto got = ParseRaw(r.doc, "x/kit.yaml");
    ASSERT_FALSE(got.ok()) << r.doc;
    const std::string& m = got.error().Message();
    // Calling rfind with position 0 tests only the start of the message, so this is a prefix
    // check.
    EXPECT_EQ(m.rfind("kitloader: x/kit.yaml: ", 0), 0u) << m;
    EXPECT_NE(m.find(r.line + ": "), std::string::npos) << m;
    EXPECT_NE(m.find(r.detail), std::string::npos) << m;
  }
  // A syntax error's reader line becomes the document's own "line N:".
  auto syntax = ParseRaw("name: x\nversion: [1\n", "k/kit.yaml");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().Message().rfind("kitloader: k/kit.yaml: line ", 0), 0u)
      << syntax.error().Message();
  // The prefix "kitloader: k/kit.yaml: line" itself contains "yaml: line" at offset 17. Searching
  // from 20 skips that match, so only a second one, left over from the reader's own message, fails
  // the test.
  EXPECT_EQ(syntax.error().Message().find("yaml: line", 20), std::string::npos);
}

// The padding is a comment, which makes the text longer without adding nodes or fields. The length
// is the limit less what is already there and less one for the final newline, which gives exactly
// 1048576 bytes. One more newline makes 1048577 and is refused.
TEST(ParseRawTest, SizeLimitIsOneMiB) {
  std::string doc = kHead + "# ";
  doc += std::string(kMaxKitYAMLBytes - doc.size() - 1, 'x') + "\n";
  ASSERT_EQ(doc.size(), 1048576u);
  EXPECT_TRUE(ParseRaw(doc, "x/kit.yaml").ok());
  doc += "\n";
  EXPECT_EQ(ParseRaw(doc, "x/kit.yaml").error().Message(),
            "kitloader: x/kit.yaml exceeds 1 MiB limit");
}

// The root mapping has depth 1 and the value of k depth 2, so 31 nested lists reach 32. For the
// node limit, ten nodes exist besides the list elements: the document, the root mapping, four
// keys, three header values and the list itself. With 9990 elements that makes exactly 10000.
TEST(ParseRawTest, LimitsAtTheirEdgesPass) {
  // The unknown key k is refused by strict decoding, after the tree checks:
  // at depth 32 and 10000 nodes the tree checks pass.
  for (const std::string& extra : {Nested(31), FlowList(9990)}) {
    auto got = ParseRaw(kHead + "k: " + extra + "\n", "x/kit.yaml");
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Message().find("\"k\" is not allowed"), std::string::npos)
        << got.error().Message();
  }
  // exports (depth 2) > schemas (3) > 30 nested lists (3 to 32).
  std::string deep = kHead + "exports:\n  schemas: " + Nested(30) + "\n";
  EXPECT_TRUE(ParseRaw(deep, "x/kit.yaml").ok());
  // One more list reaches depth 33, which is past the limit.
  deep = kHead + "exports:\n  schemas: " + Nested(31) + "\n";
  EXPECT_EQ(ParseRaw(deep, "x/kit.yaml").error().Message(),
            "kitloader: x/kit.yaml: YAML tree exceeds max depth 32");
}

// Shows that a root kit may use all four sections at once, since the null extends does not make it
// a child. A description of one blank counts as present, unlike the blank name of an mcp_servers
// entry, which is treated as missing.
TEST(ParseRawTest, WholeKeySetAndTenKinds) {
  std::string doc =
      "name: full\n"
      "version: 1.10\n"
      "description: \" \"\n"
      "extends: ~\n"
      "sha256: abc\n"
      "exports:\n";
  // The loop follows ExportKinds, so a new kind enters the document by itself, but the fixed count
  // of 10 checked below must then be changed by hand.
  for (const std::string& k : ExportKinds())
    doc += "  " + k + ": " + (k == "mcp_servers" ? "[{name: gh, path: mcp/gh.json}]" : "[]") + "\n";
  doc +=
      "overrides:\n  statusline: {path: status.sh}\n"
      "appends:\n  skills: [{name: s, path: skills/s/}]\n"
      "merges:\n  schemas: {x: {depth: 1}}\n";
  auto got = ParseRaw(doc, "full/kit.yaml");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const rawKit& r = *got;
  EXPECT_EQ(r.kitPath, "full/kit.yaml");
  EXPECT_EQ(r.Name, "full");
  EXPECT_EQ(r.Version, "1.10");  // the text as written, not a number
  EXPECT_EQ(r.Desc, " ");
  EXPECT_FALSE(r.Extends.has_value());
  EXPECT_TRUE(r.IsRoot());
  EXPECT_EQ(r.SHA256, "abc");
  EXPECT_EQ(r.Exports.size(), 10u);
  for (const std::string& k : ExportKinds()) EXPECT_TRUE(r.Exports.count(k)) << k;
  EXPECT_EQ(r.Overrides.at("statusline").Get("path")->as_string(), "status.sh");
  EXPECT_EQ(r.Appends.at("skills").as_list().size(), 1u);
  EXPECT_EQ(r.Merges.at("schemas").Get("x")->Get("depth")->as_int(), 1);
}

// Later steps depend on these types, so each scalar form is checked. The hexadecimal 0x1F becomes
// the integer 16 + 15 = 31, a quoted "12" stays text, and a bare yes is text too, not a boolean. A
// key with nothing after it is null, just like one set to ~.
TEST(ParseRawTest, ValueTreesKeepKindsApart) {
  auto got = ParseRaw(kHead +
                          "exports:\n  schemas:\n    n: ~\n    b: true\n    i: 0x1F\n    f: 1.5\n"
                          "    s: \"12\"\n    y: yes\n    l: [1, a]\n    m: {k: v}\n    e:\n",
                      "x/kit.yaml");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const Value& s = got->Exports.at("schemas");
  EXPECT_TRUE(s.Get("n")->is_null());
  EXPECT_TRUE(s.Get("e")->is_null());
  EXPECT_TRUE(s.Get("b")->as_bool());
  EXPECT_EQ(s.Get("i")->as_int(), 31);
  EXPECT_EQ(s.Get("f")->as_float(), 1.5);
  EXPECT_EQ(s.Get("s")->as_string(), "12");
  EXPECT_EQ(s.Get("y")->as_string(), "yes");
  EXPECT_TRUE(s.Get("l")->as_list()[0].is_int());
  EXPECT_TRUE(s.Get("l")->as_list()[1].is_string());
  EXPECT_EQ(s.Get("m")->Get("k")->as_string(), "v");
}

TEST(ParseRawTest, RootAndChildForms) {
  // Empty and null extends make a root kit, which may export.
  for (const char* ext : {"extends: \"\"\n", "extends: null\n", ""}) {
    auto got = ParseRaw(kHead + ext + "exports:\n  skills: []\n", "x/kit.yaml");
    ASSERT_TRUE(got.ok()) << ext << got.error().Message();
    EXPECT_TRUE(got->IsRoot());
  }
  // A child with an empty exports map passes.
  auto child = ParseRaw(kHead + "extends: base\nexports: {}\n", "x/kit.yaml");
  ASSERT_TRUE(child.ok()) << child.error().Message();
  // Extends is optional: a child holds the parent's id, while a null in the document leaves it
  // unset.
  EXPECT_EQ(*child->Extends, "base");
  // sha256 in a chain document is accepted.
  EXPECT_TRUE(ParseRaw(kHead + "sha256: \"\"\n", "x/kit.yaml").ok());
  // A mcp_servers list in merges passes here; the merge itself refuses it.
  EXPECT_TRUE(ParseRaw(kHead + "merges:\n  mcp_servers: []\n", "x/kit.yaml").ok());
  // Only the first document counts.
  auto multi = ParseRaw(kHead + "---\nname: other\nbogus: 1\n", "x/kit.yaml");
  // The second document has a different name and an unknown key, so reading it would either change
  // the name or be refused.
  ASSERT_TRUE(multi.ok()) << multi.error().Message();
  EXPECT_EQ(multi->Name, "x");
}

// The result converts to false when the id is accepted. Only the exact id "core" is held back, so
// "core-tools" passes.
TEST(ValidateInstallableKitIDTest, CompositionKitAndBadIds) {
  EXPECT_FALSE(ValidateInstallableKitID("torvik"));
  EXPECT_FALSE(ValidateInstallableKitID("core-tools"));
  Error core = ValidateInstallableKitID("core");
  EXPECT_EQ(core.Message(),
            "internal composition kit is not installable: core is folded into child packages");
  // Callers can recognise this case by the error value and need not compare message text.
  EXPECT_TRUE(errors::Is(core, ErrInternalCompositionKit()));
  Error cap = ValidateInstallableKitID("Core");
  // The id is not folded to lower case: "Core" is refused for its form and must not be taken for
  // the composition kit.
  EXPECT_TRUE(errors::Is(cap, kitsource::ErrInvalidKitID()));
  EXPECT_FALSE(errors::Is(cap, ErrInternalCompositionKit()));
  EXPECT_EQ(cap.Message(), "invalid kit id: must match ^[a-z0-9-]+$: \"Core\"");
}

}  // namespace
}  // namespace zv::kitloader
