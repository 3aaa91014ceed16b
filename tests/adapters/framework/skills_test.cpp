/*
 * Pins three in-memory steps that turn a kit's skills into installable ones: mapping a namespaced
 * name to its hyphenated form, rewriting the name line of the front matter to match, and grouping
 * planned files by alias. The first two run as tables in which many rows expect the input back,
 * since leaving text alone is as much part of the contract as changing it. Refusals are compared
 * by their whole message, so rewording an error fails here.
 */
#include "adapters/framework/skills.h"

#include <gtest/gtest.h>

namespace zv::framework {
namespace {

TEST(CanonicalSkillName, OnlyNamespacedPortableNamesChange) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The colon turns into a hyphen only when the rest is lowercase words or digits joined by single
  // hyphens. An uppercase letter, an underscore, an empty rest, a leading hyphen or a double
  // hyphen returns the input as it came, not an error.
  const Case cases[] = {
      {"zv:review", "zv-review"},
      {"zv:code-review-2", "zv-code-review-2"},
      {"zv:Review", "zv:Review"},
      {"zv:code_review", "zv:code_review"},
      {"zv:", "zv:"},
      {"zv:-x", "zv:-x"},
      {"zv:a--b", "zv:a--b"},
      {"zv-review", "zv-review"},
      {"review", "review"},
      {"other:review", "other:review"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalSkillName(c.in), c.out) << c.in;
}

TEST(ProjectCanonicalSkillFrontmatter, RewritesOnlyTheNameLine) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Repeats a name line after the closing line, so a rewrite that ran past the front matter would
  // change it and fail the first case.
  const std::string body = "\n# Review\n\nname: zv:not-front-matter\n";
  // The name is written back bare: quotes, extra blanks and a trailing comment go, while line
  // endings and the other lines stay. Only a name at column zero counts. Text without an exact
  // opening line or without a closing one succeeds unchanged.
  const Case cases[] = {
      {"quoted with comment",
       "---\nname: \"zv:review\"   # shown in lists\ndescription: Reviews code\n---" + body,
       "---\nname: zv-review\ndescription: Reviews code\n---" + body},
      {"single quotes", "---\nname: 'zv:review'\n---\n", "---\nname: zv-review\n---\n"},
      {"bare value, nested name untouched",
       "---\nmeta:\n  name: zv:inner\n\tname: tabbed\nname:   zv:review\n---\nbody",
       "---\nmeta:\n  name: zv:inner\n\tname: tabbed\nname: zv-review\n---\nbody"},
      {"CRLF kept everywhere",
       "---\r\nname: zv:review\r\ndescription: x\r\n---\r\nline one\r\nline two\r\n",
       "---\r\nname: zv-review\r\ndescription: x\r\n---\r\nline one\r\nline two\r\n"},
      {"byte-order mark stays first", "\xEF\xBB\xBF---\nname: zv:review\n---\n",
       "\xEF\xBB\xBF---\nname: zv-review\n---\n"},
      {"portable name with comment loses the comment", "---\nname: review # c\n---\n",
       "---\nname: review\n---\n"},
      {"already canonical", "---\nname: zv-review\nx: \"y\"\n---\n",
       "---\nname: zv-review\nx: \"y\"\n---\n"},
      {"no front matter", "# Title\nname: zv:x\n", "# Title\nname: zv:x\n"},
      {"no closing line", "---\nname: zv:x\n", "---\nname: zv:x\n"},
      {"empty front matter", "---\n---\nbody\n", "---\n---\nbody\n"},
      {"opening line must be exact", "--- \nname: zv:x\n---\n", "--- \nname: zv:x\n---\n"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ProjectCanonicalSkillFrontmatter(c.in);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got.value(), c.out) << c.name;
  }
}

TEST(ProjectCanonicalSkillFrontmatter, Refusals) {
  struct Case {
    std::string in;
    std::string err;
  };
  // A syntax error quotes the whole line, trailing blanks included; a portability error quotes the
  // value as read. So "zv:Bad_Name" loses its quotes in the message, while "a"b keeps them because
  // they do not enclose all of it. Two equal names are still duplicates.
  const Case cases[] = {
      {"---\nname: a\nname: b\n---\n",
       "skill frontmatter contains duplicate top-level name fields"},
      {"---\nname:\n---\n", "skill frontmatter has unsupported name syntax \"name:\""},
      {"---\nname:   \n---\n", "skill frontmatter has unsupported name syntax \"name:   \""},
      {"---\nname: two words\n---\n",
       "skill frontmatter has unsupported name syntax \"name: two words\""},
      {"---\nname: \"a\"b\n---\n", "skill frontmatter name \"\\\"a\\\"b\" is not portable"},
      {"---\nname: Review\n---\n", "skill frontmatter name \"Review\" is not portable"},
      {"---\nname: \"zv:Bad_Name\"\n---\n",
       "skill frontmatter name \"zv:Bad_Name\" is not portable"},
      {"---\ndescription: x\n  name: nested\n---\n",
       "skill frontmatter is missing a top-level name field"},
      {"---\r\nname: a\r\nname: a\r\n---\r\n",
       "skill frontmatter contains duplicate top-level name fields"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ProjectCanonicalSkillFrontmatter(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Message(), c.err) << c.in;
  }
}

TEST(SkillProjections, GroupedByAliasInByteOrderWithFilesInPlanningOrder) {
  // The aliases are interleaved and out of order, so sorted groups cannot be mistaken for input
  // order.
  std::vector<PlannedSkillFile> files = {
      {"zv-review", "SKILL.md", "# review\n"},
      {"alpha", "scripts\\run.sh", "echo\n"},
      {"zv-review", "refs/a.md", ""},
      {"alpha", "SKILL.md", "x"},
  };
  std::vector<SkillProjection> got = BuildSkillProjections("/p/.codex/skills", "/p/.zv", files);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Alias, "alpha");
  EXPECT_EQ(got[0].Root, "/p/.codex/skills");
  EXPECT_EQ(got[0].LifecycleDir, "/p/.zv");
  EXPECT_EQ(got[0].ModeClass, "100644");
  EXPECT_FALSE(got[0].File);
  ASSERT_EQ(got[0].Files.size(), 2u);
  // The backslash of the planned path is normalised, and the script stays ahead of SKILL.md
  // because files within a group are not sorted.
  EXPECT_EQ(got[0].Files[0].Path, "scripts/run.sh");
  EXPECT_EQ(got[0].Files[1].Path, "SKILL.md");
  EXPECT_EQ(got[0].Files[1].SHA256,
            "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
  EXPECT_EQ(got[0].Files[1].Size, 1);
  EXPECT_EQ(got[1].Alias, "zv-review");
  EXPECT_EQ(got[1].Files[1], (SkillProjectionFile{"refs/a.md",
                                                  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934"
                                                  "ca495991b7852b855",
                                                  0}));
}

}  // namespace
}  // namespace zv::framework
