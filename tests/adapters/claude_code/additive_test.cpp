/*
 * Exercises adding one native skill to a kit that is already installed. The fixture first writes
 * an install manifest that selects alpha and beta; the install call then puts skill files under
 * the runtime folder and its hashes, paths and updated selection under the lifecycle folder, and
 * the tests read both sides back. That manifest has to exist beforehand, since the install is
 * refused without it. Tests of refusals also look for files that must not have been left behind.
 * The selection update is checked on its own as a function on plain values.
 */
#include "adapters/claude_code/additive.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/claude_home_fixture.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using testfixture::PolicyHome;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

class AdditiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    framework::RecordOptions opts;
    opts.KitVersion = "1.0.0";
    // Two selected out of two, so a successful add of gamma must move both counts to three.
    opts.Selection = framework::SkillSelectionManifest{"include", {"alpha", "beta"}, 2, 2};
    opts.Provenance = framework::InstallProvenance{.Origin = "local"};
    // The kit is recorded with blanks around its name while Add asks for "demo". The install
    // accepts that, so the recorded name is trimmed for the comparison; the requested name is not,
    // as the " demo" case in Refusals shows.
    ASSERT_FALSE(framework::WriteInstallManifest(
        h.lifecycle, " demo ", opts, {{"payload.md", framework::HashBytes("p")}}, nullptr));
  }
  Result<AdditiveNativeSkillResult> Add(const std::map<std::string, std::string>& files,
                                        const std::string& skill = "gamma") {
    return InstallAdditiveNativeSkill("demo", skill, h.lifecycle, h.runtime, files);
  }
  PolicyHome h;
};

TEST_F(AdditiveTest, AddsTheSkillWithItsOwnershipRecords) {
  // No record exists yet for either file. The one that differs from the new content only in its
  // line endings is accepted and rewritten with LF; the identical one is left alone and reported
  // as unchanged.
  const std::string crlf = h.R("skills/gamma/notes.md");
  const std::string same = h.R("skills/gamma/same.md");
  WriteFile(crlf, "notes\r\n");
  WriteFile(same, "same\n");
  auto r = Add({{"SKILL.md", "# gamma\n"}, {"notes.md", "notes\n"}, {"same.md", "same\n"}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->SkillDir, h.R("skills/gamma"));
  // SKILL.md comes before notes.md because the file map sorts by byte value, where capitals
  // precede small letters.
  EXPECT_EQ(r->Written, (std::vector<std::string>{h.R("skills/gamma/SKILL.md"), crlf}));
  EXPECT_EQ(r->Unchanged, std::vector<std::string>{same});
  EXPECT_EQ(ReadFile(crlf), "notes\n");
  EXPECT_EQ(r->SelectionMode, "include");
  EXPECT_TRUE(r->SelectionChanged);

  auto hashes = ReadNativeSkillHashes(h.lifecycle);
  ASSERT_TRUE(hashes.ok());
  EXPECT_EQ((*hashes)[h.R("skills/gamma/SKILL.md")], framework::HashBytes("# gamma\n"));
  // A file that needed no write is recorded as well, so all three count as owned from now on.
  EXPECT_EQ((*hashes)[same], framework::HashBytes("same\n"));
  EXPECT_EQ(framework::ReadNativePathsFile(h.lifecycle).size(), 3u);

  auto m = framework::ReadInstallManifest(h.lifecycle);
  ASSERT_TRUE(m.ok() && m->has_value());
  EXPECT_EQ((*m)->SkillSelection->Skills, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ((*m)->SkillSelection->SelectedCount, 3);
  EXPECT_EQ((*m)->SkillSelection->TotalCount, 3);
  // The manifest's own file list keeps just the payload; skill files are tracked in the separate
  // hash and path records.
  EXPECT_EQ(
      (*m)->Files,
      (std::vector<framework::InstallManifestEntry>{{"payload.md", framework::HashBytes("p")}}));
  EXPECT_EQ((*m)->KitVersion, "1.0.0");
  EXPECT_EQ((*m)->Kit, " demo ");

  // Once more: every file is unchanged and the selection already holds it.
  auto again = Add({{"SKILL.md", "# gamma\n"}, {"notes.md", "notes\n"}, {"same.md", "same\n"}});
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Written.empty());
  EXPECT_EQ(again->Unchanged.size(), 3u);
  EXPECT_FALSE(again->SelectionChanged);

  // A recorded file is rewritten with the new version.
  auto update = Add({{"SKILL.md", "# gamma v2\n"}});
  // This replacement is allowed because the live SKILL.md still matches the hash recorded by the
  // first call. Differing content without such a match is refused, as in the next test.
  ASSERT_TRUE(update.ok()) << update.error().Message();
  EXPECT_EQ(ReadFile(h.R("skills/gamma/SKILL.md")), "# gamma v2\n");
}

TEST_F(AdditiveTest, UnownedDestinationStopsBeforeAnyWrite) {
  // b.md sorts after a.md, so an install that checked and wrote file by file would already have
  // created a.md when it met the conflict.
  WriteFile(h.R("skills/gamma/b.md"), "the user's own\n");
  auto r = Add({{"a.md", "a\n"}, {"b.md", "b\n"}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrSkillDestinationUnowned()));
  EXPECT_EQ(r.error().Message(),
            "skill destination holds unowned content: " + h.R("skills/gamma/b.md") +
                " (modified or not written by Zolvane)");
  EXPECT_EQ(ReadFile(h.R("skills/gamma/b.md")), "the user's own\n");
  EXPECT_EQ(::access(h.R("skills/gamma/a.md").c_str(), F_OK), -1);
}

TEST_F(AdditiveTest, Refusals) {
  struct Case {
    std::string kit, skill;
    std::map<std::string, std::string> files;
    std::string want;
  };
  const Case cases[] = {
      {"demo", " ", {{"a", "a"}}, "additive skill install: kit and skill are required"},
      {"demo", "..", {{"a", "a"}}, "additive skill install: invalid skill name \"..\""},
      {"demo", "a/b", {{"a", "a"}}, "additive skill install: invalid skill name \"a/b\""},
      {"demo", "a\\b", {{"a", "a"}}, "additive skill install: invalid skill name \"a\\\\b\""},
      {"demo", "g", {}, "additive skill install: skill \"g\" rendered no files"},
      {" demo",
       "g",
       {{"a", "a"}},
       "additive skill install: lifecycle manifest belongs to kit \" demo \", not \" demo\""},
      {"demo",
       "g",
       {{"0.md", "x"}, {"../x.md", "x"}},
       "additive skill install: unsafe skill file path \"../x.md\""},
  };
  for (const Case& c : cases) {
    auto r = InstallAdditiveNativeSkill(c.kit, c.skill, h.lifecycle, h.runtime, c.files);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The acceptable 0.md that came with the unsafe path must not be written either.
  EXPECT_EQ(::access(h.R("skills/g/0.md").c_str(), F_OK), -1);
  TempDir empty;
  auto missing = InstallAdditiveNativeSkill("demo", "g", empty.path(), h.runtime, {{"a", "a"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "native install manifest is missing or unreadable");
  EXPECT_TRUE(errors::Is(missing.error(), ErrNativeInstallManifestMissing()));
}

TEST_F(AdditiveTest, LinkedSkillFolderIsRefused) {
  TempDir outside;
  ::mkdir(h.R("skills").c_str(), 0750);
  // The link leads to an existing folder, so following it would succeed and put SKILL.md outside
  // the runtime folder.
  ASSERT_EQ(::symlink(outside.path().c_str(), h.R("skills/gamma").c_str()), 0);
  auto r = Add({{"SKILL.md", "x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("additive skill install: fsutil: path traversal rejected", 0),
            0u)
      << r.error().Message();
  EXPECT_EQ(::access(outside.Join("SKILL.md").c_str(), F_OK), -1);
}

TEST(AddSkillToSelection, Modes) {
  // With no selection, or with mode "all", there is no list to extend, so nothing changes.
  auto [none, c0] = AddSkillToSelection(std::nullopt, "x");
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(c0);
  framework::SkillSelectionManifest all{"all", {}, 0, 5};
  EXPECT_FALSE(AddSkillToSelection(all, "x").second);
  framework::SkillSelectionManifest inc{"exclude", {"b", "d"}, 2, 1};
  auto [next, changed] = AddSkillToSelection(inc, "a");
  EXPECT_TRUE(changed);
  // The new name goes in at its sorted place. The total rises from 1 to 3, so it is brought up to
  // the selected count and not just increased by one.
  EXPECT_EQ(next->Skills, (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(next->SelectedCount, 3);
  EXPECT_EQ(next->TotalCount, 3);
  EXPECT_EQ(inc.Skills.size(), 2u);  // the old selection is not modified
  // A name already in the list reports no change.
  EXPECT_FALSE(AddSkillToSelection(*next, "b").second);
}

}  // namespace
}  // namespace zv::claude_code
