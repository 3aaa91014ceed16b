#include <gtest/gtest.h>

#include "platform/yamlx/yamlx.h"

namespace zv::yamlx {
namespace {

// Strings whose plain form would read back as something else, or is not
// valid YAML at all, next to strings that must stay plain.
const struct {
  const char* s;
  bool plain;
} kStrings[] = {
    {"true", false},
    {"True", false},
    {"no", false},
    {"No", false},
    {"yes", false},
    {"on", false},
    {"off", false},
    {"y", false},
    {"0100", false},
    {"100", false},
    {"-1", false},
    {"1.5", false},
    {"1e3", false},
    {"0x1F", false},
    {"0o17", false},
    {".inf", false},
    {".nan", false},
    {"1_000", false},
    {"1:30", false},
    {"null", false},
    {"Null", false},
    {"~", false},
    {"", false},
    {"#x", false},
    {"@x", false},
    {"@task", false},
    {" lead", false},
    {"trail ", false},
    {"a: b", false},
    {"a:", false},
    {"x #y", false},
    {"- x", false},
    {"-", false},
    {"?", false},
    {":", false},
    {"{x}", false},
    {"[x]", false},
    {"*star", false},
    {"&anchor", false},
    {"!tag", false},
    {"|", false},
    {">", false},
    {"'q'", false},
    {"\"q\"", false},
    {"%pct", false},
    {"`tick", false},
    {"---", false},
    {"...", false},
    {"line\nbreak", false},
    {"tab\there", false},
    {"bell\a", false},
    {"\xEF\xBB\xBF"
     "bom",
     false},
    {"=", false},
    {"<<", false},
    {"stable", true},
    {"claude-code,codex", true},
    {"https://x.invalid/a?b=c", true},
    {"C:\\Users\\me", true},
    {"a#b", true},
    {"1.2.3", true},
    {"gemini-3-flash-preview", true},
    {"über", true},
    {"snake_case", true},
    {"../my-app-worktrees", true},
    {"a:b", true},
};

TEST(YamlQuoting, EveryStringReadsBackAsItself) {
  for (const auto& c : kStrings) {
    SCOPED_TRACE(testing::Message() << "string " << ::testing::PrintToString(std::string(c.s)));
    EXPECT_EQ(IsSafePlain(c.s), c.plain);
    // As a block value, a key, a sequence item and inside flow collections.
    Node root = Node::Mapping();
    root.Set("v", Node::String(c.s));
    root.Append(Node::String(c.s), Node::Int(1));
    Node seq = Node::Sequence();
    seq.Push(Node::String(c.s));
    root.Set("seq", seq);
    Node flow = Node::Mapping(true);
    flow.Set("f", Node::String(c.s));
    Node flow_seq = Node::Sequence(true);
    flow_seq.Push(Node::String(c.s));
    flow.Set("g", flow_seq);
    root.Set("flow", flow);
    std::string text = EmitNode(root);
    auto back = Parse(text);
    ASSERT_TRUE(back.ok()) << text << back.error().Message();
    const Node& r = *back->root;
    EXPECT_TRUE(r.Get("v")->IsString()) << text;
    EXPECT_EQ(r.Get("v")->text(), c.s) << text;
    EXPECT_EQ(r.pairs()[1].key.text(), c.s) << text;
    EXPECT_EQ(r.Get("seq")->items()[0].text(), c.s) << text;
    EXPECT_EQ(r.Get("flow")->Get("f")->text(), c.s) << text;
    EXPECT_EQ(r.Get("flow")->Get("g")->items()[0].text(), c.s) << text;
    if (c.plain) {
      EXPECT_NE(text.find(std::string("v: ") + c.s + "\n"), std::string::npos) << text;
    }
  }
}

// Escaped values in every quoting style, long runs of escapes included (the
// parser library's own text cache loses such values under the leak checker).
TEST(YamlQuoting, EscapedScalarsReadAsTheirValues) {
  const std::string quotes(60, '\'');
  const struct {
    std::string text;
    std::string value;
  } cases[] = {
      {"v: 'it''s'\n", "it's"},
      {"v: '" + quotes + quotes + "x'\n", quotes + "x"},
      {"v: {k: '" + quotes + quotes + "'}\n", quotes},
      {"v: \"a\\tb\\u00e9\\\"\"\n", "a\tb\u00e9\""},
      {"v: 'line\n\n  two'\n", "line\ntwo"},
      {"v: plain  words\n  folded\n", "plain  words folded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Parse(c.text);
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    const Node* v = doc->root->Get("v");
    ASSERT_NE(v, nullptr);
    const Node* s = v->IsMapping() ? v->Get("k") : v;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->text(), c.value);
  }
}

// Texts the parser library refuses and then cannot tear down cleanly: each
// must come back as an error, again and again, without crashing the process.
TEST(YamlQuoting, TabIndentedBlockIndicatorsAreRefused) {
  for (const char* text : {"? 4:\t:", "? a:\t- b\n", "? k:\t|\n  x\n", "? x:\t? y\n"}) {
    SCOPED_TRACE(text);
    for (int round = 0; round < 3; ++round) {
      auto doc = Parse(text);
      ASSERT_FALSE(doc.ok());
      EXPECT_NE(doc.error().Message().find("tab"), std::string::npos) << doc.error().Message();
    }
  }
  // A tab before a plain value is no indentation and stays allowed.
  auto ok = Parse("a:\tb\n");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->root->Get("a")->text(), "b");
}

TEST(YamlQuoting, TypedValuesAreWrittenPlain) {
  Node root = Node::Mapping();
  root.Set("b", Node::Bool(false));
  root.Set("i", Node::Int(-42));
  root.Set("f", Node::Float(0.5));
  root.Set("whole", Node::Float(3));
  root.Set("nothing", Node::Null());
  EXPECT_EQ(EmitNode(root), "b: false\ni: -42\nf: 0.5\nwhole: 3.0\nnothing: null\n");
  auto back = Parse(EmitNode(root));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->root->Get("whole")->IsFloat());
}

TEST(YamlQuoting, QuoteStyleOfTheOldValueIsKept) {
  auto doc = Parse("a: 'x'\nb: \"y\"\n");
  ASSERT_TRUE(doc.ok());
  doc->root->Set("a", Node::String("w"));
  doc->root->Set("b", Node::String("z"));
  EXPECT_EQ(Emit(*doc), "a: 'w'\nb: \"z\"\n");
  // A quote inside cannot stay single-quoted (libfyaml misreads runs of
  // doubled quotes), so it goes plain when it may, else double-quoted.
  doc->root->Set("a", Node::String("it's"));
  EXPECT_EQ(Emit(*doc), "a: it's\nb: \"z\"\n");
  doc->root->Set("a", Node::String("'q'"));
  EXPECT_EQ(Emit(*doc), "a: \"'q'\"\nb: \"z\"\n");
  // (Runs of four or more quotes read right too, but libfyaml 0.7 leaks
  // memory on them, which the sanitizer run would report.)
  auto single = Parse("a: 'it''s ''q'''\n");
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->root->Get("a")->text(), "it's 'q'");
}

}  // namespace
}  // namespace zv::yamlx
