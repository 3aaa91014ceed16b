// The folder-wide lints of kit validate: front matter, bare python3, tool
// names in skill text, and skill references.
#include "kits/kitengine/lints.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/testenv.h"

namespace zv::kitengine {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// Turns findings into their printed form, so one comparison covers order, path, category and
// message together.
std::vector<std::string> Strings(const std::vector<Violation>& vs) {
  std::vector<std::string> out;
  for (const Violation& v : vs) out.push_back(ViolationString(v));
  return out;
}

TEST(FrontmatterLint, DescriptionCases) {
  const std::string kNested =
      "unquoted description value contains \": \", which YAML reads as a nested mapping and "
      "which stops the file from loading; quote the value or use a block scalar";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;  // kit paths of the findings
  };
  // `x: ` is 3 bytes and the filler 1022, which makes 1025, one above the limit. The `: ` inside
  // it also triggers the nested-mapping rule, so one value yields two findings.
  std::string long_value = "x: " + std::string(1022, 'y');  // 1025 bytes with ": "
  const Case cases[] = {
      {"unquoted colon on line 3", "---\nname: a\ndescription: foo: bar\n---\nbody\n", {"a.md:3"}},
      {"double quoted", "---\nname: a\ndescription: \"foo: bar\"\n---\n", {}},
      {"single quoted", "---\ndescription: 'foo: bar'\n---\n", {}},
      {"block scalar", "---\ndescription: >\n  foo: bar\n  more\nname: x\n---\n", {}},
      {"ends with colon", "---\ndescription: see below:\n---\n", {"a.md:2"}},
      {"web address", "---\ndescription: see https://example.com/x\n---\n", {}},
      {"folded plain scalar unchecked", "---\ndescription: foo: bar\n  continued\n---\n", {}},
      {"windows line ends", "---\r\nname: a\r\ndescription: foo: bar\r\n---\r\n", {"a.md:3"}},
      {"no front matter", "# title\ndescription: foo: bar\n", {}},
      {"unclosed front matter", "---\ndescription: foo: bar\n", {}},
      {"long and nested", "---\ndescription: " + long_value + "\n---\n", {"a.md:2", "a.md:2"}},
  };
  for (const Case& c : cases) {
    std::vector<Violation> got = LintKitFrontmatterScalars("a.md", c.text);
    std::vector<std::string> paths;
    for (const Violation& v : got) {
      EXPECT_EQ(v.Category, "frontmatter-portability") << c.name;
      paths.push_back(v.KitPath);
    }
    EXPECT_EQ(paths, c.want) << c.name;
    if (std::string(c.name) == "unquoted colon on line 3") {
      EXPECT_EQ(got[0].Message, kNested);
    }
    if (std::string(c.name) == "long and nested") {
      EXPECT_EQ(got[0].Message, kNested);
      EXPECT_EQ(got[1].Message,
                "description is 1025 characters, above the 1024-character Agent Skills limit");
    }
  }
}

TEST(PythonInterpreterLint, Lines) {
  struct Case {
    const char* line;
    bool bare;
  };
  // A line counts when `python3` is run as a command: in a code span, after a prompt, list number,
  // quote mark, `sudo`, a pipe or `uv run`. Naming `python` or `py -3` as an alternative on the
  // same line clears it. `python3.12` is a different command, and `echo python3` or the install
  // advice only mention the word. The last case is flagged because a redirection follows.
  const Case cases[] = {
      {"- run `python3 scripts/check.py`", true},
      {"- run `python3 scripts/check.py` (or python scripts/check.py)", false},
      {"$ python3 -m venv .venv", true},
      {"1. python3 tool.py --fast", true},
      {"> sudo python3 x", true},
      {"cat x | python3 - < in", true},
      {"uv run python3 main", true},
      {"Offer python3 x.py or py -3 x.py", false},
      {"run python3.12 x.py", false},
      {"Install python3 from your package manager.", false},
      {"echo python3", false},
      {"the word python3 < input", true},
  };
  for (const Case& c : cases) EXPECT_EQ(LineRunsBarePython3(c.line), c.bare) << c.line;
}

TEST(PythonInterpreterLint, ReportsEveryMarkdownFileWithLineInMessage) {
  TempDir kits;
  // The command is on the third line, after the text and a blank one. It ends in CRLF and sits
  // several folders deep, so the case covers line ends and recursion too.
  WriteFile(kits.Join("k/skills/s/references/deep/notes.md"), "intro\n\n$ python3 run.py\r\n");
  WriteFile(kits.Join("k/README.MD"), "$ python3 run.py\n");  // extension test is exact
  // Plain `python` is not what this lint looks for, so the file adds nothing to the single
  // expected finding.
  WriteFile(kits.Join("k/agents/a.md"), "python x.py\n");
  std::vector<Violation> got = CheckKitPythonInterpreter(kits.path());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].KitPath, "k/skills/s/references/deep/notes.md");
  EXPECT_EQ(got[0].Category, "kit-python-interpreter");
  EXPECT_EQ(got[0].Message.rfind("line 3 runs bare `python3`", 0), 0u) << got[0].Message;
}

TEST(PythonInterpreterLint, PipeNamedMarkdownIsNotOpened) {
  TempDir kits;
  WriteFile(kits.Join("k/ok.md"), "fine\n");
  // A named pipe without a writer makes an ordinary open for reading wait, so the file type has to
  // be checked before the open.
  ASSERT_EQ(mkfifo(kits.Join("k/pipe.md").c_str(), 0600), 0);
  // Opening the pipe would block the lint for ever; it is reported instead.
  std::vector<Violation> got = CheckKitPythonInterpreter(kits.path());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].KitPath, "k/pipe.md");
  EXPECT_NE(got[0].Message.find("read python interpreter lint file:"), std::string::npos);
  // The front matter lint passes the same pipe over without a finding, and getting this far shows
  // that it did not block either.
  EXPECT_TRUE(CheckKitFrontmatterPortability(kits.path()).empty());
}

TEST(CapabilityLint, RuleMatches) {
  struct Case {
    const char* line;
    std::vector<std::string> tools;
  };
  // Matching takes three shapes: `Use X tool`, `via X` or `call X`, and `X(` with an optional
  // space before the bracket. Backticks around the name make no difference. A word in between, as
  // in `Use the Read tool`, breaks the match, lower-case `bash` is not a tool name, and `Readme`
  // shows that only whole names count. Several hits come back from left to right.
  const Case cases[] = {
      {"Use Bash tool to run it", {"Bash"}},
      {"Use `Bash` tool", {"Bash"}},
      {"Use the Read tool", {}},
      {"via Read", {"Read"}},
      {"fetch via `WebFetch`.", {"WebFetch"}},
      {"TaskCreate(x)", {"TaskCreate"}},
      {"Task (plan)", {"Task"}},
      {"run bash ( x )", {}},
      {"call `Grep` then Glob(*)", {"Grep", "Glob"}},
      {"Readme via Reader", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const ToolRuleMatch& m : ForbiddenToolNamesIn(c.line)) got.push_back(m.name);
    EXPECT_EQ(got, c.tools) << c.line;
  }
}

TEST(CapabilityLint, FrontMatterAllowMarkersAndFileSelection) {
  TempDir kits;
  WriteFile(kits.Join("k/skills/s/SKILL.md"),
            "---\n"
            "name: s\n"
            "allowed-tools: Bash(git:*)\n"
            "  - Bash(ls)\n"
            "description: d\n"
            "---\n"
            "Use Bash tool here.\n"                         // 7
            "<!-- capability-lint-allow: shown to users -->\n"  // 8
            "\n"                                              // 9: exempt by the marker
            "Use Bash tool again.\n"                          // 10
            "via Read capability-lint-allow: quoted\n"         // 11: exempts itself only
            "Use Bash tool once more.\n");                    // 12
  WriteFile(kits.Join("k/skills/s/references/r.md"), "---\nallowed-tools: Bash(x)\n---\n");
  // A `references` folder is enough to select a file, even outside `skills`.
  WriteFile(kits.Join("k/docs/references/top.md"), "call Grep(x)\n");
  WriteFile(kits.Join("k/skills/t/skill.md"), "Use Bash tool\n");  // not SKILL.md
  WriteFile(kits.Join("k/skills/t/notes.md"), "Use Bash tool\n");  // no references segment
  std::vector<std::string> got = Strings(CheckSkillCapabilityLint(kits.path()));
  auto msg = [](int line, const char* tool, const char* cap) {
    return "line " + std::to_string(line) + " hardcodes tool \"" + tool +
           "\"; use portable capability \"" + cap + "\" or add capability-lint-allow: with reason";
  };
  // Findings come in path order and then line order, which puts `k/docs` before `k/skills`.
  std::vector<std::string> want = {
      "[X] k/docs/references/top.md: skill-capability: " + msg(1, "Grep", "search_files"),
      "[X] k/skills/s/SKILL.md: skill-capability: " + msg(7, "Bash", "run_shell"),
      "[X] k/skills/s/SKILL.md: skill-capability: " + msg(10, "Bash", "run_shell"),
      "[X] k/skills/s/SKILL.md: skill-capability: " + msg(12, "Bash", "run_shell"),
      "[X] k/skills/s/references/r.md: skill-capability: " + msg(2, "Bash", "run_shell"),
  };
  EXPECT_EQ(got, want);
}

TEST(CapabilityLint, OverlongLineStopsTheFile) {
  TempDir kits;
  // The first line is reported, the 70000-character line ends the scan with an error, and the
  // third line is never reached. That gives two findings and not three.
  WriteFile(kits.Join("k/skills/s/SKILL.md"),
            "Use Bash tool\n" + std::string(70000, 'a') + "\nUse Bash tool\n");
  std::vector<Violation> got = CheckSkillCapabilityLint(kits.path());
  // The scan error is a finding of its own, so a file that was read only in part cannot pass as
  // checked.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].Message.find("line 1 hardcodes"), std::string::npos);
  EXPECT_EQ(got[1].Message.rfind("scan capability lint file: ", 0), 0u) << got[1].Message;
}

TEST(ReferenceLint, ProseAndTemplates) {
  TempDir kits;
  // These two folders are the skills that exist. They lie in different kits, so the mention of
  // `zv-plan` from kit `a` resolves only if names are collected across kits.
  WriteFile(kits.Join("a/skills/zv-zolvane/SKILL.md"), "x\n");
  WriteFile(kits.Join("b/skills/zv-plan/SKILL.md"), "x\n");
  WriteFile(kits.Join("a/skills/zv-zolvane/references/chaining-patterns.md"),
            "use zv-plan then zv-nope and zv-nope again\nthen zv-nope\nzv-zolvane\n");
  WriteFile(kits.Join("a/skills/zv-zolvane/references/task-taxonomy.md"), "zv-ghost-x\n");
  // Step entries get `zv-` put in front before the lookup: `plan` becomes `zv-plan` and is found,
  // `zv-plan` becomes `zv-zv-plan` and is not, and `missing` has no folder.
  WriteFile(kits.Join("a/skills/zv-play/templates/flow.json"),
            R"({"stages":[{"id":"s1","steps":[{"id":"p","skills":["plan","zv-plan","missing"]}]}]})");
  // A template whose name starts with an underscore is skipped, so its invalid JSON yields no
  // finding.
  WriteFile(kits.Join("a/skills/zv-play/templates/_draft.json"), "not json");
  WriteFile(kits.Join("a/skills/zv-play/templates/bad.json"), "{");
  std::vector<std::string> got = Strings(CheckSkillReferences(kits.path()));
  std::vector<std::string> want = {
      "[X] a/skills/zv-zolvane/references/chaining-patterns.md:1: skill-reference: \"zv-nope\" "
      "does not resolve to a skill directory under kits/*/skills",
      "[X] a/skills/zv-zolvane/references/chaining-patterns.md:2: skill-reference: \"zv-nope\" "
      "does not resolve to a skill directory under kits/*/skills",
      "[X] a/skills/zv-zolvane/references/task-taxonomy.md:1: skill-reference: \"zv-ghost-x\" "
      "does not resolve to a skill directory under kits/*/skills",
  };
  // The fatal check comes first because the iterator range and the indexes below need six entries;
  // the exact count is compared at the end.
  ASSERT_GE(got.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3), want);
  // Template findings follow the prose ones, with `bad.json` before `flow.json`. Only the start is
  // compared, which leaves the parser's own wording free.
  EXPECT_EQ(got[3].rfind("[X] a/skills/zv-play/templates/bad.json: skill-reference: template is "
                         "not valid JSON",
                         0),
            0u)
      << got[3];
  EXPECT_EQ(got[4],
            "[X] a/skills/zv-play/templates/flow.json (stage \"s1\", step \"p\"): skill-reference: "
            "step skill \"zv-plan\" does not resolve to a skill directory zv-zv-plan under "
            "kits/*/skills; entries are short names without the zv- prefix");
  EXPECT_NE(got[5].find("step skill \"missing\""), std::string::npos);
  EXPECT_EQ(got.size(), 6u);
}

}  // namespace
}  // namespace zv::kitengine
