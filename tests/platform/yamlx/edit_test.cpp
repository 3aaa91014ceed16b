/*
 * Checks that YAML can be parsed, edited as a tree and written back with the untouched text kept
 * byte for byte. Parse builds a Document whose nodes remember their position, style and comments;
 * Set, Erase and Push change the tree, and Emit turns it into text again. Most edit tests compare
 * the emitted text with the original or with an exact literal, so a change of spacing, quoting or
 * comment placement shows as a failure. The later tests cover scalar typing, value comparison,
 * error messages and the parse options.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/json/json.h"
#include "platform/yamlx/tojson.h"
#include "platform/yamlx/yamlx.h"

namespace zv::yamlx {
namespace {

// Splits at \n only, so a \r stays at the end of its line. A missing final newline does not show
// in the result: "a" and "a\n" both give one line.
std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The lines of `after` that differ from `before`, when both have as many
// lines; fails the test when the counts differ.
std::vector<std::string> ChangedLines(const std::string& before, const std::string& after) {
  auto a = SplitLines(before), b = SplitLines(after);
  // A different line count would shift the later lines and make the comparison by index
  // meaningless, so it is recorded as a failure of its own. The loop stops at the shorter list.
  EXPECT_EQ(a.size(), b.size()) << "before:\n" << before << "after:\n" << after;
  std::vector<std::string> changed;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) changed.push_back(b[i]);
  return changed;
}

Document MustParse(const std::string& text) {
  auto doc = Parse(text);
  EXPECT_TRUE(doc.ok()) << doc.error().Message();
  // EXPECT does not stop the test, so a failed parse returns an empty Document instead of taking
  // the value out of an error.
  return doc.ok() ? std::move(doc).value() : Document{};
}

// Mixes the features an edit could disturb: aligned line comments, single quotes, flow
// collections, indented lists and a closing comment. Several tests match exact pieces of this
// text, so a change here has to be repeated in their expected strings.
const char kHandWritten[] =
    "# yaml-language-server: $schema=https://example.invalid/schemas/config/v1.json\n"
    "# My settings.\n"
    "\n"
    "# Which kit to install.\n"
    "kit:\n"
    "    default: torvik   # the usual one\n"
    "    channel: 'stable'\n"
    "\n"
    "hooks:\n"
    "    # the gate that nags\n"
    "    simplify-gate: true # keep\n"
    "    privacy-block: false\n"
    "extensions:\n"
    "    my_tool: {url: \"https://x.invalid\", n: 1}\n"
    "statusline_layout: {\"lines\": [[\"a\", \"b\"]]}\n"
    "list_key:\n"
    "    - one # item comment\n"
    "    - two\n"
    "# foot comment at end of file\n";

TEST(YamlEdit, ChangingOneLeafChangesOnlyThatLine) {
  // A replaced string keeps the quotes of the old value, as 'beta' shows. The string "no" is
  // written in quotes although this parser reads a plain no as a string, since YAML 1.1 readers
  // take it for a boolean.
  struct Case {
    std::vector<std::string> path;
    Node value;
    std::string want_line;
  } cases[] = {
      {{"hooks", "simplify-gate"}, Node::Bool(false), "    simplify-gate: false # keep"},
      {{"kit", "default"}, Node::String("velcana"), "    default: velcana   # the usual one"},
      {{"kit", "channel"}, Node::String("beta"), "    channel: 'beta'"},
      {{"hooks", "privacy-block"}, Node::String("no"), "    privacy-block: \"no\""},
  };
  for (auto& c : cases) {
    // The text is parsed again for each case; otherwise earlier edits would add up and more than
    // one line would differ.
    Document doc = MustParse(kHandWritten);
    Node* m = &*doc.root;
    // Walks to the mapping that holds the last key and stops one step short. For hooks /
    // simplify-gate that is a single Get, and Set then works on the hooks mapping.
    for (size_t i = 0; i + 1 < c.path.size(); ++i) m = m->Get(c.path[i]);
    ASSERT_NE(m, nullptr);
    m->Set(c.path.back(), c.value);
    std::string out = Emit(doc);
    EXPECT_EQ(ChangedLines(kHandWritten, out), std::vector<std::string>{c.want_line});
  }
}

TEST(YamlEdit, SettingTheSameValueChangesNothing) {
  Document doc = MustParse(kHandWritten);
  doc.root->Get("hooks")->Set("simplify-gate", Node::Bool(true));
  doc.root->Get("kit")->Set("channel", Node::String("stable"));
  // This node comes from a separate parse, so it is equal only in its data. Set must notice that
  // and leave the original text in place.
  doc.root->Get("extensions")->Set("my_tool", *ParseNode("{url: \"https://x.invalid\", n: 1}"));
  EXPECT_EQ(Emit(doc), kHandWritten);
}

TEST(YamlEdit, NewKeysGoAtTheEndOfTheirMapping) {
  Document doc = MustParse(kHandWritten);
  // The new key takes the four-space indentation of its siblings and lands before the next
  // section, not at the end of the text.
  doc.root->Get("hooks")->Set("new-hook", Node::Bool(true));
  Node features = Node::Mapping();
  features.Set("skill_store", Node::Bool(true));
  doc.root->Set("features", features);
  std::string out = Emit(doc);
  EXPECT_NE(out.find("    privacy-block: false\n    new-hook: true\nextensions:"),
            std::string::npos)
      << out;
  // The new section goes after the last entry and before the closing comment.
  EXPECT_NE(
      out.find("    - two\nfeatures:\n    skill_store: true\n# foot comment at end of file\n"),
      std::string::npos)
      << out;
}

TEST(YamlEdit, AppendingIntoAFlowMappingStaysFlow) {
  Document doc = MustParse("kit: {}\ntelemetry:\n    enabled: false\n");
  // The mapping was written in braces, so the new entry goes inside them; a block entry would
  // change the style of the line.
  doc.root->Get("kit")->Set("channel", Node::String("beta"));
  EXPECT_EQ(Emit(doc), "kit: {channel: beta}\ntelemetry:\n    enabled: false\n");
}

TEST(YamlEdit, ErasingAnEntryTakesItsCommentsAlong) {
  Document doc = MustParse(kHandWritten);
  // Both comments of the entry go with it, the line above and the one behind the value. Left
  // behind, the upper one would seem to describe privacy-block.
  ASSERT_TRUE(doc.root->Get("hooks")->Erase("simplify-gate"));
  std::string out = Emit(doc);
  EXPECT_EQ(out.find("simplify-gate"), std::string::npos);
  EXPECT_EQ(out.find("the gate that nags"), std::string::npos);
  EXPECT_NE(out.find("hooks:\n    privacy-block: false\n"), std::string::npos) << out;
  // Erase reports whether the key was there, so a missing key gives false.
  EXPECT_FALSE(doc.root->Erase("absent"));
}

TEST(YamlEdit, ReplacingABlockWithAScalarDropsTheOldLines) {
  Document doc = MustParse("a:\n    b: 1\n    c: 2\nd: 3\n");
  // The old value covered two lines of its own. They must both go, or they would be left as stray
  // entries below the scalar.
  doc.root->Set("a", Node::String("flat"));
  EXPECT_EQ(Emit(doc), "a: flat\nd: 3\n");
}

TEST(YamlEdit, TwoSpaceFilesKeepTheirIndentation) {
  // The list items stand at the same column as their key, which is valid YAML and must not be
  // re-indented. The added key follows the two spaces of this text, not the four used for new
  // documents.
  const std::string text = "outer:\n  inner:\n    leaf: 1\n  list:\n  - a\n";
  Document doc = MustParse(text);
  doc.root->Get("outer")->Get("inner")->Set("leaf", Node::Int(2));
  doc.root->Get("outer")->Set("added", Node::Int(3));
  EXPECT_EQ(Emit(doc), "outer:\n  inner:\n    leaf: 2\n  list:\n  - a\n  added: 3\n");
}

// No source text exists here, so the layout comes from the emitter's defaults. A mapping inside a
// list lines up behind the dash, which puts `rule` at 4 + 2 = 6 spaces. The glob needs quotes
// because a plain scalar cannot start with an asterisk, which marks an alias. The literal block
// keeps its two lines.
TEST(YamlEdit, NewNestedMappingsUseFourSpaces) {
  Document doc;
  doc.root = Node::Mapping();
  Node inner = Node::Mapping();
  inner.Set("opus", Node::String("model-x"));
  Node rt = Node::Mapping();
  rt.Set("codex", inner);
  doc.root->Set("agent_models", rt);
  Node list = Node::Sequence();
  list.Push(Node::String("/a"));
  Node item = Node::Mapping();
  item.Set("pattern", Node::String("**/*.go"));
  item.Set("rule", Node::String("table-driven tests"));
  list.Push(item);
  doc.root->Set("items", list);
  doc.root->Set("block", Node::String("one\ntwo\n", ScalarStyle::Literal));
  EXPECT_EQ(Emit(doc),
            "agent_models:\n"
            "    codex:\n"
            "        opus: model-x\n"
            "items:\n"
            "    - /a\n"
            "    - pattern: \"**/*.go\"\n"
            "      rule: table-driven tests\n"
            "block: |\n"
            "    one\n"
            "    two\n");
}

TEST(YamlEdit, EditedScalarsOfAMultiLineFlowAreWrittenOnOneLine) {
  const std::string text = "layout: {\n    \"a\": 1,\n    \"b\": 2\n  }\nnext: x\n";
  Document doc = MustParse(text);
  // Without an edit the line breaks inside the braces are kept. Changing one entry lays out the
  // whole collection again on one line, with the quotes of its keys kept.
  EXPECT_EQ(Emit(doc), text);
  doc.root->Get("layout")->Set("b", Node::Int(3));
  EXPECT_EQ(Emit(doc), "layout: {\"a\": 1, \"b\": 3}\nnext: x\n");
}

TEST(YamlEdit, LineCommentsStayWhenTheValueIsReplaced) {
  Document doc = MustParse("a: 1 # why\n");
  doc.root->Set("a", Node::Int(2));
  EXPECT_EQ(Emit(doc), "a: 2 # why\n");
  // The first replacement had no comment and took over the old one. A node that brings its own
  // line comment replaces it instead.
  Node with_own = Node::Int(3);
  with_own.comments().line = "# new reason";
  doc.root->Set("a", with_own);
  EXPECT_EQ(Emit(doc), "a: 3 # new reason\n");
}

TEST(YamlEdit, CrlfDocumentsStayCrlf) {
  Document doc = MustParse("a: 1\r\nb: 2\r\n");
  // The edited line must also end in \r\n, or the text would end up with mixed line endings.
  doc.root->Set("b", Node::Int(3));
  EXPECT_EQ(Emit(doc), "a: 1\r\nb: 3\r\n");
}

TEST(YamlEdit, CommentOnlyTextKeepsItsLinesWhenContentIsAdded) {
  Document doc = MustParse("# first\n#   second: 2\n");
  // Comments alone give no root node, so they are held by the document itself and written ahead of
  // content added later.
  EXPECT_FALSE(doc.root.has_value());
  EXPECT_TRUE(doc.HasOuterComments());
  doc.root = Node::Mapping();
  doc.root->Set("a", Node::Int(1));
  EXPECT_EQ(Emit(doc), "# first\n#   second: 2\na: 1\n");
}

TEST(YamlNode, PositionsAreOneBased) {
  Document doc = MustParse("# c\na: 1\nb:\n    c: x\n");
  EXPECT_EQ(doc.root->FindPair("a")->key.line(), 2);
  EXPECT_EQ(doc.root->FindPair("b")->key.line(), 3);
  const Pair* c = doc.root->Get("b")->FindPair("c");
  EXPECT_EQ(c->key.line(), 4);
  EXPECT_EQ(c->key.column(), 5);
  EXPECT_EQ(c->value.column(), 8);
}

TEST(YamlNode, CoreSchemaTyping) {
  // Only the spellings true, True and TRUE are booleans; tRue, yes, no and on are strings. Quotes,
  // a block scalar or an explicit !!str tag make a string out of text that looks like a number,
  // and a key without a value is null.
  struct Case {
    const char* text;
    const char* tag;
  } cases[] = {
      {"a: true", "!!bool"},      {"a: True", "!!bool"},   {"a: TRUE", "!!bool"},
      {"a: tRue", "!!str"},       {"a: yes", "!!str"},     {"a: no", "!!str"},
      {"a: on", "!!str"},         {"a: ~", "!!null"},      {"a: null", "!!null"},
      {"a:", "!!null"},           {"a: 0100", "!!int"},    {"a: -7", "!!int"},
      {"a: 0x1F", "!!int"},       {"a: 0o17", "!!int"},    {"a: 1.5", "!!float"},
      {"a: .inf", "!!float"},     {"a: 1e3", "!!float"},   {"a: \"true\"", "!!str"},
      {"a: '5'", "!!str"},        {"a: !!str 5", "!!str"}, {"a: 1.2.3", "!!str"},
      {"a: |\n    5\n", "!!str"},
  };
  for (const Case& c : cases) {
    Document doc = MustParse(c.text);
    ASSERT_TRUE(doc.root) << c.text;
    EXPECT_EQ(doc.root->Get("a")->tag(), c.tag) << c.text;
  }
  Document doc = MustParse("i: 0100\nh: 0x1F\nf: 2.5\nb: FALSE\n");
  // A leading zero does not mean octal: 0100 is one hundred, not 64. Octal needs the 0o prefix.
  EXPECT_EQ(doc.root->Get("i")->AsInt(), 100);
  EXPECT_EQ(doc.root->Get("h")->AsInt(), 31);
  EXPECT_EQ(doc.root->Get("f")->AsFloat(), 2.5);
  EXPECT_EQ(doc.root->Get("b")->AsBool(), false);
  // The typed getters do not convert: asking an integer for a boolean gives no value.
  EXPECT_FALSE(doc.root->Get("i")->AsBool().has_value());
}

// Spelling, quotes and flow or block layout do not matter, but the type does: '5' is a string and
// differs from the integer 5. The order of mapping keys counts too, so the same pairs in another
// order are not the same value.
TEST(YamlNode, SameValueComparesData) {
  EXPECT_TRUE(SameValue(*ParseNode("0100"), Node::Int(100)));
  EXPECT_TRUE(SameValue(*ParseNode("'x'"), Node::String("x")));
  EXPECT_FALSE(SameValue(*ParseNode("'5'"), Node::Int(5)));
  EXPECT_TRUE(SameValue(*ParseNode("{a: 1, b: [x]}"), *ParseNode("a: 1\nb:\n    - x\n")));
  EXPECT_FALSE(SameValue(*ParseNode("{a: 1, b: 2}"), *ParseNode("{b: 2, a: 1}")));
}

TEST(YamlParse, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a: 1\nb:\n\tc: 2\n",
       "yaml: line 3, column 1: tab character may not be used as indentation"},
      {"a: [1, 2\n", "yaml: line 2, column 1: flow sequence without a closing bracket"},
      {"a: 1\nb: 2\na: 3\n", "yaml: line 3, column 1: mapping key \"a\" is defined more than once"},
      {"a: 1\n---\nb: 2\n",
       "yaml: line 2, column 1: more than one document in one text is not supported"},
      {"a: \xff\n", "yaml: line 1: invalid UTF-8"},
  };
  for (const Case& c : cases) {
    auto doc = Parse(c.text);
    ASSERT_FALSE(doc.ok()) << c.text;
    EXPECT_EQ(doc.error().Message(), c.want);
  }
  // The text is 5 bytes long and the limit is 3, so it is refused although its syntax is valid.
  EXPECT_FALSE(Parse("a: 1\n", ParseOptions{.max_bytes = 3}).ok());
}

TEST(YamlParse, FirstDocumentOnly) {
  // The option turns the several-documents error into a normal parse of the first one. A comment
  // before the next --- still belongs to the first document.
  ParseOptions first{.first_document_only = true};
  auto doc = Parse("a: 1\n# end of one\n---\n# two\nb: [2]\n---\nc: 3\n", first);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  ASSERT_TRUE(doc->root);
  EXPECT_EQ(EmitFlow(*doc->root), "{a: 1}");
  // Nothing of the later documents is kept.
  EXPECT_EQ(Emit(*doc), "a: 1\n# end of one\n");
  // An empty first document has no content, whatever follows.
  auto empty = Parse("---\n...\n---\nb: 2\n", first);
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_FALSE(empty->root);
  // The later documents are still read for syntax.
  auto bad = Parse("a: 1\n---\nb: [2\n", first);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("yaml: line 4, column 1: ", 0), 0u)
      << bad.error().Message();
}

// Without the option a repeated key is an error. With it the entries stay in source order, at the
// top level and inside flow mappings, so pairs() shows them all while Get returns only the first.
TEST(YamlParse, AllowDuplicateKeysKeepsEveryEntry) {
  auto doc = Parse("a: 1\nb: {x: 1, x: 2}\na: 3\n", ParseOptions{.allow_duplicate_keys = true});
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  const Node& root = *doc->root;
  ASSERT_EQ(root.pairs().size(), 3u);
  EXPECT_EQ(root.pairs()[2].key.line(), 3);
  EXPECT_EQ(root.Get("a")->text(), "1");  // the first entry is the one found
  EXPECT_EQ(root.Get("b")->pairs().size(), 2u);
}

TEST(YamlParse, ReadOnlyTreesHoldTheSameValuesAndLayFlowCollectionsOutAfresh) {
  const std::string text =
      "# head\na: {x:   1,  w: [2,3], z: 'q'}\nb:\n  - [ \"s\" ]\n  - {}\nc: plain # note\n";
  auto kept = Parse(text);
  // A read-only tree must hold the same data, positions and comments as the default one but does
  // not reproduce the source spacing inside flow collections.
  auto read = Parse(text, ParseOptions{.read_only = true});
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  ASSERT_TRUE(read.ok()) << read.error().Message();
  auto kept_json = ToJSON(*kept->root);
  auto read_json = ToJSON(*read->root);
  ASSERT_TRUE(kept_json.ok() && read_json.ok());
  // Comparing the encoded JSON checks the two trees by value alone, whatever their layout.
  EXPECT_EQ(json::Encode(*read_json), json::Encode(*kept_json));
  EXPECT_EQ(read->root->Get("a")->line(), 2);
  EXPECT_EQ(read->root->Get("a")->column(), 4);
  EXPECT_EQ(read->root->Get("c")->comments().line, "# note");
  // Written back, the default tree keeps each flow collection as written.
  EXPECT_EQ(Emit(*kept), text);
  // Only the spacing inside brackets and braces changes: [2,3] becomes [2, 3] and [ "s" ] loses
  // its inner spaces. Quotes, comments and the two-space list indentation stay.
  EXPECT_EQ(Emit(*read),
            "# head\na: {x: 1, w: [2, 3], z: 'q'}\nb:\n  - [\"s\"]\n  - {}\nc: plain # note\n");
}

}  // namespace
}  // namespace zv::yamlx
