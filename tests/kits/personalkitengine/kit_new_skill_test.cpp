/*
 * Checks that text put into YAML as a scalar stays bare where it is read back as the same string,
 * and is quoted and escaped where it is not.
 */
#include "kits/personalkitengine/kit_new_skill.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::personalkitengine {
namespace {

TEST(YamlScalarTest, QuotesWhatYAMLWouldReadAsSomethingElse) {
  struct Case {
    std::string in, out;
  };
  // A dash counts as a list marker only with a space after it, so "-dash" stays bare. Reserved
  // words count as whole words and in mixed case: No is quoted, nothing is not.
  const std::vector<Case> cases = {
      {"Describe what my-tool does and when to use it.", "Describe what my-tool does and when to use it."},
      {"Use when: reviewing", "\"Use when: reviewing\""},
      {" leading space", "\" leading space\""},
      {"trailing space ", "\"trailing space \""},
      {"say \"hi\" \\ bye #1", "\"say \\\"hi\\\" \\\\ bye #1\""},
      {"- a list item", "\"- a list item\""},
      {"? a key", "\"? a key\""},
      {"-dash without space", "-dash without space"},
      {"yes", "\"yes\""},
      {"No", "\"No\""},
      {"true", "\"true\""},
      {"false", "\"false\""},
      {"null", "\"null\""},
      {"nothing", "nothing"},
  };
  for (const Case& c : cases) EXPECT_EQ(YamlScalar(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zv::personalkitengine
