/*
 * Checks the string-level rewrite of a skill's front matter, the lookup of the skill name in it,
 * and two small value helpers. The table tests pass in whole documents; the rewrite rows compare
 * the whole result, so body text and line endings count as much as the rewritten keys. No test
 * touches a file or shares state with another.
 */
#include "adapters/dsh/frontmatter.h"

#include <gtest/gtest.h>

namespace zv::dsh {
namespace {

TEST(DshFrontmatter, Normalization) {
  struct Case {
    std::string in, want;
  };
  // Only the name's own colons turn into hyphens: the description keeps "a: b" and the body line
  // "body: x" is untouched. modelInvocable changes its sense along with its key, so Yes becomes
  // false, while a value that is no boolean, such as maybe, drops the line.
  const Case cases[] = {
      {"---\nname: my:skill\ndescription: a: b\n---\nbody: x\n",
       "---\nname: my-skill\ndescription: a: b\n---\nbody: x\n"},
      {"---\nwhen_to_use: when_to_use: often\n---\n", "---\nwhenToUse: when_to_use: often\n---\n"},
      {"---\nmodelInvocable: Yes\n---\n", "---\ndisable-model-invocation: false\n---\n"},
      {"---\nmodelInvocable: off\n---\n", "---\ndisable-model-invocation: true\n---\n"},
      {"---\nmodelInvocable: maybe\nname: a\n---\n", "---\nname: a\n---\n"},
      {"---\nuserInvocable: true\ndisableModelInvocation: false\n---\n",
       "---\nuser-invocable: true\ndisable-model-invocation: false\n---\n"},
      // A dropped key takes its indented lines with it, not unindented ones.
      {"---\nname: a\ntools:\n  - Read\n\t- Bash\ndescription: d\n---\n",
       "---\nname: a\ndescription: d\n---\n"},
      {"---\ntools:\n- Read\n- Bash\nname: a\n---\n", "---\n- Read\n- Bash\nname: a\n---\n"},
      {"---\nmodel: x\nallowed-tools: y\nallowedTools: z\nModel: kept\n---\nrest",
       "---\nModel: kept\n---\nrest"},
      {"---\r\nname: a:b\r\nmodel: x\r\n---\r\nbody\r\n", "---\r\nname: a-b\r\n---\r\nbody\r\n"},
      // Not front matter, or never closed: unchanged but for the byte-order mark.
      {"\xEF\xBB\xBF--- \nname: a:b\n---\n", "--- \nname: a:b\n---\n"},
      {"\xEF\xBB\xBF---\nname: a:b\n", "---\nname: a:b\n"},
      {"\xEF\xBB\xBF# Title\n", "# Title\n"},
      {"---\n---\nbody", "---\n---\nbody"},
      {"---\nname: a:b\n---", "---\nname: a-b\n---"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeSkillFrontmatter(c.in), c.want) << c.in;
}

TEST(DshFrontmatter, Name) {
  struct Case {
    std::string in, want;
  };
  // The first unindented name before the closing fence wins, with its spaces trimmed. An indented
  // key, a name in the body or a block that never closes gives an empty string, not an error.
  const Case cases[] = {
      {"---\ndescription: x\nname:  review \nname: second\n---\n", "review"},
      {"---\r\nname: crlf\r\n---\r\n", "crlf"},
      {"---\n  name: indented\n---\n", ""},
      {"---\ndescription: x\n---\nname: body\n", ""},
      {"# no front matter\nname: x\n", ""},
      {"---\nname: never-closed\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SkillFrontmatterName(c.in), c.want) << c.in;
}

TEST(DshFrontmatter, KebabAndBooleans) {
  // A leading digit is accepted, as "0x" shows.
  for (const char* ok : {"a", "lint", "my-skill-2", "0x"}) EXPECT_TRUE(IsKebab(ok)) << ok;
  for (const char* bad : {"", "Lint", "my_skill", "-a", "a-", "a--b", "lint.md", "a b"})
    EXPECT_FALSE(IsKebab(bad)) << bad;
  // Spaces and letter case are ignored before negating. An unknown word gives nullopt, so a caller
  // can tell it from a real false.
  EXPECT_EQ(NegateInvocationBool(" TRUE "), "false");
  EXPECT_EQ(NegateInvocationBool("0"), "true");
  EXPECT_EQ(NegateInvocationBool("2"), std::nullopt);
}

}  // namespace
}  // namespace zv::dsh
