/*
 * Parses each sample, emits it with no edit in between and compares the result with the input. The
 * samples mix comments, blank lines, indent widths, quoting styles, block scalars, anchors and
 * flow collections, details that a parse into plain values would lose.
 */
#include <gtest/gtest.h>

#include "runtime/yamlx/yamlx.h"

namespace zv::yamlx {
namespace {

// Texts in the house layout, and hand-written ones in common styles: an
// unedited document must come back byte for byte.
const char* const kUnchanged[] = {
    "",
    "a: 1\n",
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
};

TEST(YamlRoundTrip, UneditedDocumentsComeBackByteForByte) {
  // The first sample is empty, so Parse must accept a text with no document in it and Emit must
  // give nothing back.
  for (const char* text : kUnchanged) {
    auto doc = Parse(text);
    // A failed parse leaves no document to emit, so it ends the test, while a mismatch below is
    // recorded and the loop goes on.
    ASSERT_TRUE(doc.ok()) << text << "\n" << doc.error().Message();
    EXPECT_EQ(Emit(*doc), text);
  }
}

}  // namespace
}  // namespace zv::yamlx
