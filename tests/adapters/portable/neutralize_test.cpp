/*
 * Pins down how skill text is rewritten so that it no longer names particular tools and models,
 * and where the adaptation banner goes. Full documents run through NeutralizeContent and then
 * WithAdaptationBanner, while the splitter, the front matter filter and the token functions are
 * also called directly. Expected results are exact strings, so a changed space or line feed fails
 * a case just as a wrong word does. Many cases have equal input and output: they guard text that
 * must be left alone.
 */
#include "adapters/portable/neutralize.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strutil/strutil.h"

namespace zv::portable {
namespace {

const std::string kBanner(kAdaptationBanner);

// Covers front matter and body in one pass: model goes, tools goes along with its indented items,
// and description after them stays. The banner lands between the closing line and the fence, with
// one empty line on either side.
TEST(Neutralize, WorkedSkillExampleMatchesByteForByte) {
  const std::string in =
      "---\n"
      "name: review\n"
      "model: opus\n"
      "tools:\n"
      "  - Read\n"
      "  - Bash\n"
      "description: Reviews a change\n"
      "---\n"
      "\n"
      "```\n"
      "- Read\n"
      "- Grep\n"
      "```\n";
  const std::string want =
      "---\n"
      "name: review\n"
      "description: Reviews a change\n"
      "---\n"
      "\n" +
      kBanner +
      "\n"
      "```\n"
      "- read a file\n"
      "- search file contents\n"
      "```\n";
  EXPECT_EQ(WithAdaptationBanner(NeutralizeContent(in)), want);
}

TEST(Neutralize, BannerIsSevenLinesWithEmDash) {
  EXPECT_EQ(strutil::Split(kBanner, "\n").size(), 8u);  // seven lines, final line feed
  // The dash is spelled as its UTF-8 bytes. A hex escape takes in every hex digit that follows, so
  // the space after \x94 matters; a letter from a to f there would become part of the escape.
  EXPECT_NE(kBanner.find("behavior \xE2\x80\x94 map it"), std::string::npos);
}

TEST(Neutralize, BannerPlacement) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // When removal empties the front matter, both delimiter lines stay with an empty line between
  // them. Text without front matter gets the banner at the very top, and the CRLF case counts as
  // such, since its first line is "---\r" and not "---".
  const Case cases[] = {
      {"no front matter", "# Title\nbody\n", kBanner + "\n# Title\nbody\n"},
      {"only removed keys", "---\nmodel: opus\n---\nbody\n",
       "---\n\n---\n\n" + kBanner + "\nbody\n"},
      {"CRLF opening line is no front matter", "---\r\nname: x\r\n---\r\nbody",
       kBanner + "\n---\r\nname: x\r\n---\r\nbody"},
      {"leading line feeds of the body go", "---\nname: x\n---\n\n\n\nbody",
       "---\nname: x\n---\n\n" + kBanner + "\nbody"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithAdaptationBanner(NeutralizeContent(c.in)), c.want) << c.name;
  }
}

// An existing banner isn't detected, so callers must add it once per text.
TEST(Neutralize, BannerIsInsertedEveryTime) {
  std::string twice = WithAdaptationBanner(WithAdaptationBanner("x"));
  EXPECT_EQ(twice, kBanner + "\n" + kBanner + "\nx");
}

TEST(Neutralize, SplitFrontmatter) {
  // The mark at the start is skipped and front comes back without its final line feed. The body
  // starts right behind the three closing dashes, so the rest of that line belongs to it.
  Frontmatter fm = SplitFrontmatter("\xEF\xBB\xBF---\na: 1\n--- trailing\nbody");
  EXPECT_TRUE(fm.found);
  EXPECT_EQ(fm.front, "a: 1");
  EXPECT_EQ(fm.body, " trailing\nbody");  // the closing line need not end there

  Frontmatter none = SplitFrontmatter("\xEF\xBB\xBFno front matter");
  EXPECT_FALSE(none.found);
  // Without front matter the body is the whole input, byte order mark included.
  EXPECT_EQ(none.body, "\xEF\xBB\xBFno front matter");

  EXPECT_FALSE(SplitFrontmatter("---\nnever closed\n").found);
}

TEST(Neutralize, ByteOrderMarkDroppedOnlyWithFrontMatter) {
  EXPECT_EQ(NeutralizeContent("\xEF\xBB\xBF---\nname: a\n---\nx"), "---\nname: a\n---\nx");
  EXPECT_EQ(NeutralizeContent("\xEF\xBB\xBFuse `Read`"), "\xEF\xBB\xBFuse `read a file`");
}

// The input is the text between the delimiter lines. A key must match in full, so "models" and
// "tool" survive, and continuation lines may be indented by spaces or a tab.
TEST(Neutralize, FrontmatterKeys) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"model: opus\nname: a", "name: a"},
      {"allowed-tools: Read, Bash\ndisallowed-tools: Write\ndisallowedTools: [Edit]\nname: a",
       "name: a"},
      // Continuation lines go with the key; the first unindented line stays.
      {"tools:\n  - Read\n\t- Bash\n- Grep\nname: a", "- Grep\nname: a"},
      // An empty line ends the continuation.
      {"tools:\n  - Read\n\n  - Bash", "\n  - Bash"},
      // Nested keys are not candidates themselves; keys are case-sensitive.
      {"meta:\n  model: opus\nModel: x", "meta:\n  model: opus\nModel: x"},
      {"models: many\ntool: one", "models: many\ntool: one"},
  };
  for (const Case& c : cases) EXPECT_EQ(NeutralizeFrontmatter(c.in), c.want) << c.in;
}

// A span changes only if its whole content, less outer spaces, is a known token: `Read` does,
// `Read the file` doesn't. Tool names are case-sensitive while model names aren't, and a tool may
// carry arguments in parentheses, which are dropped with it. A line feed keeps two backticks from
// pairing.
TEST(Neutralize, InlineCodeSpans) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"use `Read` now", "use `read a file` now"},
      {"use ` Read ` now", "use `read a file` now"},
      {"`Read the file` and `read`", "`Read the file` and `read`"},
      {"`mcp__github__create_issue`", "`use a project-configured MCP tool`"},
      {"`agent_code-reviewer`", "`invoke a named subagent`"},
      {"`Task(explore the repo)`", "`delegate to a subagent`"},
      {"`Bash(git status --short)`", "`run a shell command`"},
      {"`codex exec`", "`run the coding agent's execution command`"},
      {"`Opus` `gpt-5` `gpt-4.1-mini` `HAIKU`",
       "`a configured model tier` `a configured model tier` `a configured model tier` "
       "`a configured model tier`"},
      {"`claude-opus-4`", "`claude-opus-4`"},
      {"`KillShell` and `TodoWrite`", "`stop a shell command` and `track a to-do list`"},
      // The second backtick of the empty pair opens the span " then ".
      {"empty `` then `Grep`", "empty `` then `Grep`"},
      {"open `Read\nnext` line", "open `Read\nnext` line"},
      {"Read without backticks", "Read without backticks"},
  };
  for (const Case& c : cases) EXPECT_EQ(NeutralizeContent(c.in), c.want) << c.in;
}

// The block is judged as a whole: each non-empty line must hold a single token besides its bullet
// and comma, and at least one token must be known. So "- Bash (git status)" also keeps "- Read"
// above it unchanged. Indents, bullets, commas and empty lines are carried over.
TEST(Neutralize, FencedToolLists) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"bullets and commas kept", "```\n  - Read,\n- Bash\n\n  Grep ,\n```",
       "```\n  - read a file,\n- run a shell command\n\n  search file contents ,\n```"},
      {"a two-word line disqualifies the block", "```\n- Read\n- Bash (git status)\n```",
       "```\n- Read\n- Bash (git status)\n```"},
      {"no recognized token", "```\n- alpha\n- beta\n```", "```\n- alpha\n- beta\n```"},
      {"unknown tokens stay inside a list", "```\n- Read\n- custom\n```",
       "```\n- read a file\n- custom\n```"},
      {"code spans in fences stay", "```\n`Read`\n```", "```\n`Read`\n```"},
      {"tool lists outside fences stay", "- Read\n- Bash", "- Read\n- Bash"},
      {"tildes close backticks", "```\n- Read\n~~~\n`Read`",
       "```\n- read a file\n~~~\n`read a file`"},
      {"fence lines are never changed", "```Read\n- Read\n```Read",
       "```Read\n- read a file\n```Read"},
      {"an open fence at the end keeps its last line", "```\n- Read\n- Grep",
       "```\n- read a file\n- Grep"},
      {"models in a list", "~~~\n- sonnet\n~~~", "~~~\n- a configured model tier\n~~~"},
  };
  for (const Case& c : cases) EXPECT_EQ(NeutralizeContent(c.in), c.want) << c.name;
}

TEST(Neutralize, ProseAndLineStructureSurvive) {
  // print('Read') has no space and so could pass as a single token, but it isn't a known one, and
  // the block stays as it is.
  const std::string in = "Use Read and Bash.\n\n```python\nprint('Read')\n```\n\ntail\n";
  EXPECT_EQ(NeutralizeContent(in), in);
}

TEST(Neutralize, TokenTransforms) {
  EXPECT_EQ(NormalizeToolToken("  Read  "), "read a file");
  EXPECT_FALSE(NormalizeToolToken("   ").has_value());
  EXPECT_FALSE(NormalizeToolToken("opus").has_value());
  // The combined transform also covers model words, which NormalizeToolToken declines, as with
  // "opus" above.
  EXPECT_EQ(CombinedStructuredTransform("inherit"), "a configured model tier");
  EXPECT_TRUE(IsBannedModelToken("GPT-4.1-Mini"));
  // The prefix alone isn't enough; something must follow "gpt-".
  EXPECT_FALSE(IsBannedModelToken("gpt-"));
  EXPECT_FALSE(IsBannedModelToken("opus-4"));
  EXPECT_FALSE(NormalizeToolToken("agent_Upper").has_value());
  EXPECT_FALSE(NormalizeToolToken("mcp__server").has_value());
}

}  // namespace
}  // namespace zv::portable
