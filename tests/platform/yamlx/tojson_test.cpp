/*
 * Parses small YAML texts, converts the nodes with ToJSON and compares the compact JSON text, or
 * the exact error message when the conversion must refuse. Parsing succeeds in the refused cases
 * too, so those errors come from the conversion. The last test goes the other way, from decoded
 * JSON to block YAML.
 */
#include "platform/yamlx/tojson.h"

#include <gtest/gtest.h>

namespace zv::yamlx {
namespace {

TEST(YamlToJSON, ScalarsTakeTheirCoreTypes) {
  // A leading zero does not mean octal, so 0100 is 100 and not 64. The quoted '5' stays a string,
  // and -.inf becomes -1e999 because JSON has no infinity.
  auto node = ParseNode(
      "i: 0100\nh: 0x1F\nneg: -0\nf: 1.50\ninf: -.inf\nb: True\nn: ~\ns: '5'\n"
      "list: [1, two]\nmap: {a: null}\n");
  ASSERT_TRUE(node.ok());
  auto v = ToJSON(*node);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(json::Compact(*v),
            R"({"i":100,"h":31,"neg":0,"f":1.5,"inf":-1e999,"b":true,"n":null,"s":"5",)"
            R"("list":[1,"two"],"map":{"a":null}})");
}

TEST(YamlToJSON, AliasesExpandWithinALimit) {
  auto node = ParseNode("base: &b {x: 1}\ncopy: *b\n");
  ASSERT_TRUE(node.ok());
  auto v = ToJSON(*node);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(json::Compact(*v), R"({"base":{"x":1},"copy":{"x":1}})");

  // Each level doubles the data: nine levels stay small, a limit stops more.
  std::string bomb = "a: &a [x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c)
    bomb += std::string(1, c) + ": &" + c + " [*" + char(c - 1) + ", *" + char(c - 1) + "]\n";
  auto big = ParseNode(bomb);
  ASSERT_TRUE(big.ok()) << big.error().Message();
  EXPECT_TRUE(ToJSON(*big).ok());
  // Key a holds 2 scalars, b 4, c 8, and so on up to j with 1024, so j alone passes 500.
  auto refused = ToJSON(*big, ToJSONOptions{.max_values = 500});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "yaml: the document expands to more than 500 values");
}

TEST(YamlToJSON, CollectionKeysAreRefused) {
  auto node = ParseNode("? [a, b]\n: 1\n");
  ASSERT_TRUE(node.ok());
  auto v = ToJSON(*node);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), "yaml: line 1: a mapping key must be a scalar");
}

TEST(YamlToJSON, FromJSONWritesBlockYaml) {
  auto v = json::Decode(R"({"hooks":{"simplify-gate":false},"list":["no","a b"],"ratio":1.5})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(EmitNode(FromJSON(*v)),
            "hooks:\n    simplify-gate: false\nlist:\n    - \"no\"\n    - a b\nratio: 1.5\n");
}

}  // namespace
}  // namespace zv::yamlx
