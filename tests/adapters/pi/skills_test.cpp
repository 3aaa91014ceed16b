// A kit's skills as Pi skill folders: folder names, the front matter's name
// line, single-file exports, disabled skills and the extends chain.
#include "adapters/pi/skills.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "adapters/pi/emitter.h"
#include "base/errors/error.h"
#include "pi_fixture.h"

namespace zv::pi {
namespace {

using testing::Bg;
using testing::Exists;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

// Checks how a kit's exported skills turn into zv- folders, from the name and front matter
// functions alone up to whole emissions on disk. The first two tests are tables that hold the
// result or the refusal text in one expected string. The fixture tests write a kit, then either
// plan its skill files with PrepareProjectSkillFiles and compare paths and bytes, or run the
// emitter and read back what it wrote. kHead is the common start of the demo kit's kit.yaml; tests
// append an exports, extends or overrides section to it, so it has to end with a line break.
const std::string kHead = "name: demo\nversion: \"1.0.0\"\ndescription: demo\n";

TEST(PiSkillNames, FoldersCarryTheZvPrefixOnce) {
  struct Case {
    std::string name, path, want;  // want: the folder, or the refusal
  };
  // A given name wins over the path: foo at skills/x/ gives zv-foo, not zv-x. With an empty name
  // the path decides, by its last folder, by the file name without .md, or, for SKILL.md, by the
  // folder that holds it. A zv: or zv- prefix is not doubled. Refusals quote the name as it was
  // given, so zv:Foo is reported with its prefix.
  const std::vector<Case> cases = {
      {"foo", "skills/x/", "zv-foo"},
      {"zv:foo", "skills/x/", "zv-foo"},
      {"zv-foo", "skills/x/", "zv-foo"},
      {"", "skills/foo/", "zv-foo"},
      {"", "skills/foo.md", "zv-foo"},
      {"", "skills/foo/SKILL.md", "zv-foo"},
      {"", "foo-bar/", "zv-foo-bar"},
      {"Foo", "skills/x/", "pi emitter: skill name \"Foo\" is not portable"},
      {"foo_bar", "skills/x/", "pi emitter: skill name \"foo_bar\" is not portable"},
      {"zv:Foo", "skills/x/", "pi emitter: skill name \"zv:Foo\" is not portable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.path);
    auto got = CanonicalSkillDirName(c.name, c.path);
    // Both outcomes share one string, so a name accepted by mistake shows up as a folder name
    // compared with a refusal text.
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want);
  }
}

TEST(PiSkillFrontmatter, TheNameLineBecomesTheFolderName) {
  // The front matter may carry either of two names: accepted, the skill's own name, or expected,
  // the folder it is written to. With foo and zv-foo, both pass and come out as zv-foo, while bar
  // is refused.
  struct Case {
    const char* label;
    std::string in, accepted, expected;
    std::string want;  // the bytes, or the refusal
  };
  // The rewrite replaces the name line's value and nothing else: the quotes around "foo" go with
  // the old value, but a byte order mark, CR LF line ends and the other fields stay. The refusals
  // cover a block that is absent, unclosed, without a name, or with two names, even when the two
  // are equal.
  const std::vector<Case> cases = {
      {"bare name", "---\nname: foo\ndescription: d\n---\nBody\n", "foo", "zv-foo",
       "---\nname: zv-foo\ndescription: d\n---\nBody\n"},
      {"quoted name", "---\nname: \"foo\"\n---\nBody\n", "foo", "zv-foo",
       "---\nname: zv-foo\n---\nBody\n"},
      {"already the folder", "---\nname: zv-foo\n---\nBody\n", "foo", "zv-foo",
       "---\nname: zv-foo\n---\nBody\n"},
      {"CR LF and a BOM", "\xEF\xBB\xBF---\r\nname: foo\r\nx: y\r\n---\r\nBody\r\n", "foo",
       "zv-foo", "\xEF\xBB\xBF---\r\nname: zv-foo\r\nx: y\r\n---\r\nBody\r\n"},
      {"another name", "---\nname: bar\n---\n", "foo", "zv-foo",
       "skill frontmatter name must match emitted directory \"zv-foo\""},
      {"no front matter", "Body\n", "foo", "zv-foo", "skill frontmatter is required"},
      {"never closed", "---\nname: foo\n", "foo", "zv-foo", "skill frontmatter is not closed"},
      {"no name", "---\ndescription: d\n---\n", "foo", "zv-foo",
       "skill frontmatter is missing a top-level name field"},
      {"two names", "---\nname: foo\nname: foo\n---\n", "foo", "zv-foo",
       "skill frontmatter contains duplicate top-level name fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = ProjectSkillFrontmatter(c.in, c.accepted, c.expected);
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want);
  }
  // A file that needs no change comes back byte for byte.
  const std::string same = "---\r\nname: zv-foo\r\n---\r\n";
  EXPECT_EQ(*ProjectSkillFrontmatter(same, "foo", "zv-foo"), same);
}

// Gives the tests a kit's planned skill files as a map, without running an emission.
class PiSkillsTest : public testing::PiFixture {
 protected:
  // The planned files by relative path, or the refusal.
  std::map<std::string, std::string> Plan(const std::string& kit, std::string* err = nullptr) {
    auto files = PrepareProjectSkillFiles(Bg(), Request(kit));
    std::map<std::string, std::string> out;
    // A refusal comes back as an empty map, and its text reaches the caller only through err. On
    // success err is left as it was, so a test that reuses one string for several calls has to
    // clear it in between.
    if (!files.ok()) {
      if (err != nullptr) *err = files.error().Message();
      return out;
    }
    // The map sorts by path and keeps the last of two files with the same relPath. A test that
    // must notice a duplicate has to look at the planned list itself.
    for (const PlannedSkillFile& f : *files) out[f.relPath] = f.data;
    return out;
  }
};

TEST_F(PiSkillsTest, NestedSkillsNameTheirOwnFolder) {
  // The exported folder foo has its name line rewritten to zv-foo, but a nested skill must already
  // carry its folder's full name. So zv-extra passes, while the folder zv-other with the name
  // other is refused, though the bare form would do for the exported skill itself.
  WriteKit("demo", {{"kit.yaml", kHead + "exports:\n  skills:\n    - {name: foo, path: skills/foo/}\n"},
                    {"skills/foo/SKILL.md", "---\nname: foo\n---\n"},
                    {"skills/foo/zv-extra/SKILL.md", "---\nname: zv-extra\n---\n"},
                    {"skills/foo/zv-other/SKILL.md", "---\nname: other\n---\n"},
                    {"skills/foo/skill.md", "---\nname: anything\n---\n"}});
  std::string err;
  Plan("demo", &err);
  EXPECT_EQ(err,
            "pi emitter: project \"skills/foo/\": skill frontmatter name must match emitted "
            "directory \"zv-other\"");

  // Writing the same kit again replaces just the files listed here. The kit.yaml and the other
  // skills from the first call stay on disk, and the next plan needs them.
  WriteKit("demo", {{"skills/foo/zv-other/SKILL.md", "---\nname: zv-other\n---\n"}});
  auto planned = Plan("demo");
  EXPECT_EQ(planned["zv-foo/SKILL.md"], "---\nname: zv-foo\n---\n");
  EXPECT_EQ(planned["zv-foo/zv-extra/SKILL.md"], "---\nname: zv-extra\n---\n");
  // Only SKILL.md in that exact case is a skill's front matter.
  EXPECT_EQ(planned["zv-foo/skill.md"], "---\nname: anything\n---\n");

  // The folder loses its prefix while its SKILL.md still says zv-extra, so the name no longer
  // matches the folder either. The expected refusal is the one about the folder's format, which
  // shows that this check comes first.
  std::filesystem::rename(kits() + "/demo/skills/foo/zv-extra", kits() + "/demo/skills/foo/extra");
  err.clear();
  Plan("demo", &err);
  EXPECT_EQ(err, "pi emitter: nested skill directory \"extra\" must use zv-<slug> format");
}

TEST_F(PiSkillsTest, SingleFileExports) {
  // An export that points at SKILL.md or skill.md stands for the folder around it: it is written
  // as SKILL.md under zv-a or zv-b and its name line is rewritten. Another file name, c.md, gives
  // the folder zv-c but keeps its own name and front matter, so the name whatever survives.
  WriteKit("demo",
           {{"kit.yaml", kHead + "exports:\n  skills:\n"
                                 "    - {path: skills/a/SKILL.md}\n"
                                 "    - {path: skills/b/skill.md}\n"
                                 "    - {path: skills/c.md}\n"},
            {"skills/a/SKILL.md", "---\nname: a\n---\nA\n"},
            {"skills/b/skill.md", "---\nname: b\n---\nB\n"},
            {"skills/c.md", "---\nname: whatever\n---\nC\n"}});
  auto planned = Plan("demo");
  // Comparing the whole map also catches a file that was planned but not expected.
  EXPECT_EQ(planned, (std::map<std::string, std::string>{
                         {"zv-a/SKILL.md", "---\nname: zv-a\n---\nA\n"},
                         {"zv-b/SKILL.md", "---\nname: zv-b\n---\nB\n"},
                         {"zv-c/c.md", "---\nname: whatever\n---\nC\n"},
                     }));
}

TEST_F(PiSkillsTest, DisabledSkillsAreNeitherCheckedNorPlanned) {
  // The first two entries collide and the third is not portable. Switched
  // off by its name (foo, Bad) or by its folder (zv-bar), an entry is
  // neither checked nor planned.
  WriteKit("demo", {{"kit.yaml", kHead + "exports:\n  skills:\n"
                                         "    - {name: foo, path: skills/foo/}\n"
                                         "    - {name: zv-foo, path: skills/foo2/}\n"
                                         "    - {name: Bad, path: skills/bad/}\n"
                                         "    - {name: bar, path: skills/bar/}\n"},
                    {"skills/foo/SKILL.md", "---\nname: foo\n---\n"},
                    {"skills/foo2/SKILL.md", "---\nname: zv-foo\n---\nSecond.\n"},
                    {"skills/bar/SKILL.md", "---\nname: bar\n---\n"}});
  framework::EmitRequest req = Request("demo");
  // With nothing switched off, the collision is what gets reported, although the entry Bad would
  // be refused as well.
  EXPECT_EQ(ValidateSkillEntries(req).Message(),
            "pi emitter: skill names \"foo\" and \"zv-foo\" both resolve to \"zv-foo\"");
  // The key ending in foo must switch off the first entry alone. The second, zv-foo, resolves to
  // the same folder but has to stay, and its body, Second., shows below that it is the one
  // planned.
  req.DisabledKeys = std::set<std::string>{"demo/skills/foo", "demo/skills/Bad", "demo/skills/zv-bar"};
  EXPECT_FALSE(ValidateSkillEntries(req));
  // Plan would build a fresh request without the disabled keys, and its map would hide a second
  // file planned for zv-foo, so the planner is called directly and its list is counted.
  auto files = PrepareProjectSkillFiles(Bg(), req);
  ASSERT_TRUE(files.ok()) << files.error().Message();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].relPath, "zv-foo/SKILL.md");
  EXPECT_EQ((*files)[0].data, "---\nname: zv-foo\n---\nSecond.\n");
}

// A skill the kit lists but only the kit it extends holds is read from that
// kit, a file of the kit's own shadows the parent's, and the emission writes
// both with names that match their folders.
TEST_F(PiSkillsTest, SkillsAreReadThroughTheExtendsChain) {
  WriteKit("base", {{"kit.yaml", "name: base\nversion: \"1.0.0\"\ndescription: base\n"},
                    {"skills/shared/SKILL.md", "---\nname: shared\n---\nFrom base.\n"},
                    {"skills/both.md", "from base\n"}});
  // The shared skill exists in base alone, while both.md exists in both kits with different text,
  // so the text that comes out tells which kit it was read from.
  WriteKit("demo", {{"kit.yaml", kHead + "extends: base\noverrides:\n  skills:\n"
                                         "    - {path: skills/shared/}\n"
                                         "    - {path: skills/both.md}\n"},
                    {"skills/both.md", "from demo\n"}});
  Emitter e;
  auto rep = e.Emit(Bg(), Request("demo"));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  const std::string skills = project() + "/.pi/skills/";
  EXPECT_EQ(ReadFile(skills + "zv-shared/SKILL.md"), "---\nname: zv-shared\n---\nFrom base.\n");
  // This file has no front matter at all and is still emitted unchanged, since the name check
  // applies to SKILL.md and not to a skill exported under another file name.
  EXPECT_EQ(ReadFile(skills + "zv-both/both.md"), "from demo\n");

  // Neither kit has it: the kit's own read error is the one reported.
  WriteKit("demo", {{"kit.yaml", kHead + "extends: base\noverrides:\n  skills:\n"
                                         "    - {path: skills/missing.md}\n"}});
  std::string err;
  Plan("demo", &err);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the reason for the failed read open.
  EXPECT_EQ(err.rfind("pi emitter: read skill \"skills/missing.md\": ", 0), 0u) << err;
}

// A skill's helper script stays runnable, and the skill's text names it
// where Pi's model finds it: relative to the skill's folder in a project,
// by its absolute path in the profile. A refresh over an earlier copy
// without the execute bit puts the bit back.
TEST_F(PiSkillsTest, HelperScriptsStayRunnableAndTheTextNamesThem) {
  WriteKit("demo", {{"kit.yaml", kHead + "exports:\n  skills:\n    - {name: helper, path: "
                                         "skills/helper/}\n"},
                    {"skills/helper/SKILL.md",
                     "---\nname: helper\ndescription: d\n---\n"
                     "Run `${CLAUDE_PLUGIN_ROOT}/skills/helper/scripts/helper.sh`.\n"},
                    {"skills/helper/scripts/helper.sh", "#!/bin/sh\necho ok\n"},
                    {"skills/helper/notes.txt", "plain\n"}});
  ::chmod((kits() + "/demo/skills/helper/scripts/helper.sh").c_str(), 0755);
  // Gives the permission bits alone, and 0 for a file that cannot be inspected, so a missing file
  // fails the mode comparison.
  auto mode = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0u;
  };
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "global" : "project");
    framework::EmitRequest req = Request("demo");
    const std::string skills =
        global ? home_.home() + "/.pi/agent/skills" : project() + "/.pi/skills";
    // For the profile the output folder is cleared along with setting Global, and the files are
    // expected under the private home instead of the project.
    if (global) {
      req.Global = true;
      req.OutDir.clear();
    }
    Emitter e;
    auto rep = e.Emit(Bg(), req);
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    const std::string helper = skills + "/zv-helper/scripts/helper.sh";
    // The script is 0755 in the kit and 0700 here: the owner's execute bit is carried over, and
    // the access of group and others is dropped. The plain file next to it ends up as 0600.
    EXPECT_EQ(mode(helper), 0700u);
    EXPECT_EQ(mode(skills + "/zv-helper/notes.txt"), 0600u);
    const std::string want = global ? "Run `" + helper + "`.\n" : "Run `scripts/helper.sh`.\n";
    const std::string text = ReadFile(skills + "/zv-helper/SKILL.md");
    // If the text held no "Run ", find would return npos and substr would throw, which also fails
    // the test.
    EXPECT_EQ(text.substr(text.find("Run ")), want);
    bool told = false;
    for (const std::string& n : rep->Notices)
      told = told || n.find("helper as /skill:zv-helper") != std::string::npos;
    EXPECT_TRUE(told);

    ::chmod(helper.c_str(), 0600);
    // The chmod above changes the mode and leaves the bytes as they were, so this emission has to
    // put the mode right even where the content already matches.
    req.Force = true;
    ASSERT_TRUE(e.Emit(Bg(), req).ok());
    EXPECT_EQ(mode(helper), 0700u);
  }
}

}  // namespace
}  // namespace zv::pi
