#include <gtest/gtest.h>

#include "platform/yamlx/yamlx.h"

namespace zv::yamlx {
namespace {

// Texts in the house layout, and hand-written ones in common styles: an
// unedited document must come back byte for byte.
const char* const kUnchanged[] = {
    "",
    "a: 1\n",
    // A block scalar of only line breaks that libfyaml reads right keeps
    // its header.
    "a: |+\n\nb: x\n",
    "# yaml-language-server: $schema=https://example.invalid/schemas/config/v1.json\n"
    "kit: {}\n"
    "telemetry:\n"
    "    enabled: false\n",
    "# header\n"
    "\n"
    "# above a\n"
    "a: 1 # on a\n"
    "b:\n"
    "    # above c\n"
    "    c: \"x\"\n"
    "    d: 'y'  # two spaces\n"
    "    e:\n"
    "\n"
    "    f: [1, {g: h}]\n"
    "    # foot of b\n"
    "\n"
    "# above l\n"
    "l:\n"
    "    - one # item\n"
    "    - k: v\n"
    "      m: n\n"
    "    - - nested\n"
    "      - seq\n"
    "s: |\n"
    "    line1\n"
    "\n"
    "    line2\n"
    "t: !!str 5\n"
    "z: &anc q\n"
    "w: *anc\n"
    "# end of file\n",
    "two:\n"
    "  spaces:\n"
    "    deep: true\n"
    "  list:\n"
    "  - a\n"
    "  - b\n",
    "aligned:\n"
    "    short:    1\n"
    "    longer:   2\n",
    "folded: >-\n"
    "    some folded\n"
    "    text here\n"
    "keep: |+\n"
    "    kept\n"
    "\n"
    "next: 1\n",
    "layout: {\n"
    "    \"lines\": [\"a\", \"b\"]\n"
    "  }\n"
    "after: 2\n",
    "empty_map: {}\n"
    "empty_seq: []\n"
    "nulls: ~\n"
    "quoted: \"with \\\"escapes\\\"\"\n",
    // Comments above a root's anchor on a line of its own stay above it,
    // also when the first item is empty and has no place of its own.
    " # h\n&a\n-\n",
    "# h\n!t\n- x\n",
    "# a\n&x\n# b\nk: 1\n",
    // A comment between an empty key's indicators and its value's first
    // item leads that item; it does not close the collection before them.
    "a:\n- e\n?\n:\n  # above x\n- x\n",
    // Comments above an empty first item or key, which have no position of
    // their own, stay above them rather than drop below the last entry.
    "a: &x\n  # above the empty item\n  -\n  - b\n",
    "a:\n  # above the empty key\n  ?\n  : v\n",
    // So do comments above a later empty item or key, found through its own
    // "-", "?" or ":", and a comment after an empty item's dash stays on it.
    "- a\n# above the empty item\n-\n- b\n",
    "a: 1\n# above the empty key\n?\n: v\n",
    "k:\n  - -\n    # c\n  -\n",
    "- a\n- # on the empty item\n- b\n",
    "- - # c\n-\n",
    // A "..." that ends no document stays where it was, with its comment,
    // above a root tagged on a line of its own.
    "... # h\n!t\n\n\n-\n",
};

TEST(YamlRoundTrip, UneditedDocumentsComeBackByteForByte) {
  for (const char* text : kUnchanged) {
    auto doc = Parse(text);
    ASSERT_TRUE(doc.ok()) << text << "\n" << doc.error().Message();
    EXPECT_EQ(Emit(*doc), text);
  }
}

// Texts whose written form once failed to read back, read back as other data,
// or changed on a second write. Each must be written as a text that reads as
// the same data and writes back unchanged.
TEST(YamlRoundTrip, AwkwardTextsAreWrittenBackAsTheSameData) {
  struct Case {
    const char* text;
    const char* written;  // the expected first write, or nullptr for any
  };
  const Case cases[] = {
      // A comment after the root's tag on a line of its own stays there.
      {"!: #a< b:\n   : ", "!: #a< b:\n   ?\n   :\n"},
      {"&r # top\n- 1\n", "&r # top\n- 1\n"},
      {"- !t # c\n  a: 1\n- &x # d\n  - 2\n", "- !t # c\n  a: 1\n- &x # d\n  - 2\n"},
      // A flow collection ending in a tag alone, nested in another one
      // ("[[!f:]]" is refused by libfyaml).
      {":\n [!f:\n [!f:] ] \n\n", nullptr},
      {"k: [1, [&a ]]\n", nullptr},
      // An indicator that read as text only because a tab preceded it.
      {":\t ?", "?\n: \"?\"\n"},
      // A root block scalar with an anchor or tag whose content started
      // left of its "|" ("&a |" then " x").
      {"!\n |\n !ma {c: 2, 2}r|\n ", "! |\n  !ma {c: 2, 2}r|\n"},
      {"&a\n|\n x\n  y\n", "&a |\n   x\n    y\n"},
      // A quoted text over lines that stood one column in, below its tag:
      // after "! " it no longer starts there, so it is written anew.
      {"!\n '\n'", "! ' '\n"},
      // After a byte-order mark the column counts from the mark's end, as
      // the reader counts it.
      {"\xEF\xBB\xBF   [\n]", nullptr},
      // A root block under its tag with an indentation indicator: the
      // indicator counts from the margin, so moving its lines would add
      // blanks to the text; it is written anew.
      {"!\n|1\n |", nullptr},
      {"&a\n|2\n  x\n   y\n", nullptr},
      // A line whose text starts with a tab: after "&a |" libfyaml reads
      // that tab as indentation and refuses it, so the text is quoted.
      {"&a\n|\n x\n \t0\n", "&a \"x\\n\\t0\\n\"\n"},
      // There a line of only blanks deeper than the content holds text (two
      // spaces): it moves right with the other lines.
      {"&a\n|\n x\n   \n y\n", "&a |\n   x\n     \n   y\n"},
      {" # h\n\n&##\n|\n x00 7  e\n  '   Xxt\n", nullptr},
      // A comment on the dash of an item whose text is on the next line
      // goes above the dash, after the empty key's indicators, and stays
      // there on the second write.
      {"1:\n- e\n:\n- #\n\x01", "1:\n- e\n?\n:\n  #\n- \x01\n"},
      {"# c\n: v\n", "# c\n?\n: v\n"},
      // A directive holding a "|" or ">" above a root block scalar: the
      // scalar's header is the one below it, not the directive's.
      {"%|\n |\n a", nullptr},
      {"%FOO a>b\n---\n|\n x\n", "%FOO a>b\n---\n|\n x\n"},
      {"%X |\n\n# c\n>-\n  folded\n  text\n", nullptr},
      // A comment above a "|+" value of nothing but line breaks, written
      // after it: deeper than the key, it would be read as its text.
      {"r :\n\n #- #r ::\n |+\n\n \n#- #", nullptr},
  };
  for (const Case& c : cases) {
    auto doc = Parse(c.text);
    ASSERT_TRUE(doc.ok()) << c.text << "\n" << doc.error().Message();
    std::string out = Emit(*doc);
    if (c.written) {
      EXPECT_EQ(out, c.written) << c.text;
    }
    auto back = Parse(out);
    ASSERT_TRUE(back.ok()) << "written:\n" << out << "\n" << back.error().Message();
    ASSERT_TRUE(doc->root && back->root) << out;
    EXPECT_TRUE(SameValue(*doc->root, *back->root)) << "written:\n" << out;
    EXPECT_EQ(Emit(*back), out) << c.text;
  }
}

// A block scalar with no line of text ends at the first line no deeper
// than its collection, as YAML reads it (libfyaml alone took such a line,
// and the ones after it, as the scalar's text); one with text, or a root
// one, reads as before. Each reads as the same data as its flow form,
// writes back as a text that does too, and takes an edit beside it.
TEST(YamlRoundTrip, ABlockScalarWithoutTextEndsAtItsCollectionsIndentation) {
  struct Case {
    const char* text;
    const char* same_as;  // the data, in flow form
  };
  const Case cases[] = {
      {"a:\n  b: |\n  c: d\n", "{a: {b: \"\", c: d}}"},
      {"a:\n  b: >-\n\n  c: d\n  e: f\n", "{a: {b: \"\", c: d, e: f}}"},
      {"a:\n  b: |+\n\n  c: d\n", "{a: {b: \"\\n\", c: d}}"},
      {" b: |+\n\n c: d\n", "{b: \"\\n\", c: d}"},
      {"- b: |\n  c: d\n", "[{b: \"\", c: d}]"},
      // An empty key.
      {" : |+\n\n c: d\n", "{null: \"\\n\", c: d}"},
      // Several in a row: each took the next one along.
      {"a:\n  b: |\n  c: >\n  d: |+\n\n  e: f\n", "{a: {b: \"\", c: \"\", d: \"\\n\", e: f}}"},
      // An explicit key, and a sequence in a sequence item.
      {"x:\n  ? a\n  : |\n  ? b\n  : c\n", "{x: {a: \"\", b: c}}"},
      {"x:\n  - - |\n    - y\n", "{x: [[\"\", y]]}"},
      {"a:\n  - |\n  - x\n", "{a: [\"\", x]}"},
      {"a:\n  - >+\n\n\n  - x\n", "{a: [\"\\n\\n\", x]}"},
      // The widest blank line stays blank, as with no line after it.
      {"a:\n  b: |+\n     \n  c: d\n", "{a: {b: \"\\n\", c: d}}"},
      // A comment no deeper than the collection ends the scalar too.
      {"a:\n  b: |\n  # note\n  c: d\n", "{a: {b: \"\", c: d}}"},
      // Scalars with text, under props, and at the root, as before.
      {"a:\n  b: |\n   x\n  c: d\n", "{a: {b: \"x\\n\", c: d}}"},
      {"a: &x\n  b: |\n    text\n", "{a: {b: \"text\\n\"}}"},
      {"a:\n  b: |2\n  c: d\n", "{a: {b: \"\", c: d}}"},
      {"b: |+\n\nc: d\n", "{b: \"\\n\", c: d}"},
      {"|\n x\n", "\"x\\n\""},
      // A comment between the key and the header, written back after the
      // content at the key's column, where libfyaml would take it as text.
      {" r:\n #c\n  |+\n\n \n#\n", "{r: \"\\n\\n\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Parse(c.text);
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    auto want = Parse(c.same_as);
    ASSERT_TRUE(want.ok() && want->root && doc->root);
    EXPECT_TRUE(SameValue(*doc->root, *want->root)) << Emit(*doc);
    const std::string out = Emit(*doc);
    auto back = Parse(out);
    ASSERT_TRUE(back.ok() && back->root) << out;
    EXPECT_TRUE(SameValue(*back->root, *want->root)) << out;
    EXPECT_EQ(Emit(*back), out) << "a second write equals the first";
    if (!doc->root->IsMapping()) continue;
    Node edited = *want->root;
    edited.Set("added", Node::String("x"));
    doc->root->Set("added", Node::String("x"));
    auto again = Parse(Emit(*doc));
    ASSERT_TRUE(again.ok() && again->root) << Emit(*doc);
    EXPECT_TRUE(SameValue(*again->root, edited)) << Emit(*doc);
  }
}

// Each reading mends only the scalars whose text libfyaml took along, so a
// run of them is mended one reading at a time: a long run still reads, and
// one past the bound is refused rather than read wrong.
TEST(YamlRoundTrip, ALongRunOfBlockScalarsWithoutTextIsBounded) {
  auto run = [](int n) {
    std::string text = "a:\n";
    for (int i = 0; i < n; ++i) text += "  k" + std::to_string(i) + ": |\n";
    return text + "  last: x\n";
  };
  auto doc = Parse(run(60));
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  const Node* a = doc->root->Get("a");
  ASSERT_TRUE(a != nullptr && a->IsMapping());
  ASSERT_TRUE(a->Get("k59") && a->Get("last"));
  EXPECT_EQ(a->Get("k59")->text(), "");
  EXPECT_EQ(a->Get("last")->text(), "x");
  auto refused = Parse(run(80));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("block scalars without text follow one another"),
            std::string::npos)
      << refused.error().Message();
}

// An edited flow mapping is written in canonical form: a tag holding a flow
// indicator ("!2t," as libfyaml reads it) must keep its meaning there.
TEST(YamlRoundTrip, EditedFlowCollectionsKeepTagsThatHoldFlowIndicators) {
  auto doc = Parse("{! nit,!2t,}\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  ASSERT_EQ(doc->root->pairs().size(), 2u);
  EXPECT_EQ(doc->root->pairs()[1].key.tag(), "!2t,");
  Node want = *doc->root;
  doc->root->Set("added", Node::String("v"));
  want.Set("added", Node::String("v"));
  std::string out = Emit(*doc);
  auto back = Parse(out);
  ASSERT_TRUE(back.ok()) << out << "\n" << back.error().Message();
  EXPECT_TRUE(SameValue(want, *back->root)) << out;
  EXPECT_EQ(back->root->pairs()[1].key.tag(), "!2t,") << out;
}

// A tag's value may hold what a written tag cannot (the reader decodes
// "%20" to a blank): wherever the emitter writes a tag anew, in a rewritten
// flow collection or for a node made by code, it reads back as the same tag.
TEST(YamlRoundTrip, TagsWrittenAnewReadBackAsTheSameTag) {
  auto doc = Parse("{!a,%20b x: 1, !c,%23d%25 z: 2, !e,%C3%A9 y: 3}\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  ASSERT_EQ(doc->root->pairs().size(), 3u);
  EXPECT_EQ(doc->root->pairs()[0].key.tag(), "!a, b");
  doc->root->Set("made", Node::Scalar("v", "!m b#c%d{e}-\xC3\xA9"));
  std::string out = Emit(*doc);
  auto back = Parse(out);
  ASSERT_TRUE(back.ok()) << out << "\n" << back.error().Message();
  ASSERT_EQ(back->root->pairs().size(), 4u) << out;
  const char* const want[] = {"!a, b", "!c,#d%", "!e,\xC3\xA9"};
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(back->root->pairs()[k].key.tag(), want[k]) << out;
  EXPECT_EQ(back->root->Get("made")->tag(), "!m b#c%d{e}-\xC3\xA9") << out;
  EXPECT_EQ(back->root->Get("made")->text(), "v") << out;
  EXPECT_EQ(Emit(*back), out);
}

}  // namespace
}  // namespace zv::yamlx
