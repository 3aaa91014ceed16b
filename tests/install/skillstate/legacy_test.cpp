/*
 * Checks how older per-kit records are collected from a home folder and a project folder, and how
 * recorded paths are matched to a skill folder. LegacyRecords merges the path list, hash map and
 * manifest of a kit into one record whose keys come from FoldPath. RecordedDir then takes such a
 * folded key together with its original spelling and tells whether it lies inside a folder.
 */
#include "install/skillstate/legacy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/testenv.h"

namespace zv::skillstate {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

TEST(LegacyRecords, ReadsHomeThenProjectInNameOrder) {
  TempDir t;
  const std::string home = t.Join("home"), project = t.Join("proj");
  const std::string skills = t.Join("skills");
  WriteFile(home + "/adapters/codex/beta/.zolvane/native-skill-paths.json",
            "[\"" + skills + "/b/SKILL.md\", \"relative/x.md\"]");
  // The hash is stored with spaces, a prefix and capitals on purpose: reading it must trim, drop
  // "SHA256:" and lowercase, giving "abcdef".
  WriteFile(home + "/adapters/claude-code/alpha/.zolvane/native-skill-hashes.json",
            "{\"" + skills + "/A/SKILL.md\": \" SHA256:ABCDEF \"}");
  // A/SKILL.md is in both files and must end up as one entry that keeps its hash. A/other.md is
  // only listed here, so its hash is "".
  WriteFile(home + "/adapters/claude-code/alpha/.zolvane/native-skill-paths.json",
            "[\"" + skills + "/A/SKILL.md\", \"" + skills + "/A/other.md\"]");
  WriteFile(home + "/adapters/claude-code/alpha/.zolvane/install-manifest.json",
            R"({"version":1,"kit":"alpha","kit_version":"1.4.0","provenance":{"origin":"remote"}})");
  WriteFile(project + "/.zolvane/adapters/claude-code/gamma/.zolvane/install-manifest.json",
            R"({"version":1,"kit":"gamma","kit_version":"0.1.0","provenance":{"origin":"local"}})");
  // A file where a runtime folder would be contributes nothing.
  WriteFile(home + "/adapters/stray", "x");

  auto got = LegacyRecords(home, project);
  // Home comes before project, and within home claude-code sorts before codex, which gives alpha,
  // beta, gamma whatever order the files were written in.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Scope, "global");
  EXPECT_EQ(got[0].Runtime, "claude-code");
  EXPECT_EQ(got[0].Kit, "alpha");
  EXPECT_EQ(got[0].Owner(), "kit:alpha");
  EXPECT_EQ(got[0].Version, "1.4.0");
  EXPECT_EQ(got[0].Origin, "remote-signed");
  const std::string folded = FoldPath(skills + "/A/SKILL.md");
  ASSERT_TRUE(got[0].Hashes.contains(folded));
  EXPECT_EQ(got[0].Hashes.at(folded), "abcdef");
  // Hashes and Written share the folded key; Written keeps the original spelling, which
  // RecordedDir needs for file lookups.
  EXPECT_EQ(got[0].Written.at(folded), skills + "/A/SKILL.md");
  EXPECT_EQ(got[0].Hashes.at(FoldPath(skills + "/A/other.md")), "");
  EXPECT_FALSE(got[0].ReadError);

  EXPECT_EQ(got[1].Kit, "beta");
  EXPECT_EQ(got[1].Runtime, "codex");
  EXPECT_EQ(got[1].Hashes.size(), 1u) << "a relative path is not taken";
  // Beta has no manifest, so its origin falls back to local-dev; only alpha's "remote" gives
  // remote-signed.
  EXPECT_EQ(got[1].Origin, "local-dev");

  EXPECT_EQ(got[2].Scope, "project");
  EXPECT_EQ(got[2].Kit, "gamma");
  EXPECT_EQ(got[2].Origin, "local-dev");
}

TEST(LegacyRecords, UnreadableRecordKeepsItsErrorAndTheOtherRecords) {
  TempDir t;
  const std::string home = t.Join("home");
  WriteFile(home + "/adapters/codex/k/.zolvane/native-skill-paths.json", "{not json");
  WriteFile(home + "/adapters/codex/k/.zolvane/native-skill-hashes.json",
            "{\"/s/x/SKILL.md\": \"00\"}");
  // An empty project path adds no records. The broken path list sets ReadError, but the hash file
  // beside it is still read and supplies the one entry.
  auto got = LegacyRecords(home, "");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ReadError);
  EXPECT_EQ(got[0].Hashes.size(), 1u);
}

TEST(LegacyRecords, LinkedRecordIsRefused) {
  TempDir t;
  const std::string home = t.Join("home");
  WriteFile(t.Join("elsewhere.json"), "[\"/s/x/SKILL.md\"]");
  std::filesystem::create_directories(home + "/adapters/codex/k/.zolvane");
  // The link's target is a well-formed list, so an error with no hashes shows that the link was
  // never followed.
  ASSERT_EQ(::symlink(t.Join("elsewhere.json").c_str(),
                      (home + "/adapters/codex/k/.zolvane/native-skill-paths.json").c_str()),
            0);
  auto got = LegacyRecords(home, "");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ReadError);
  EXPECT_TRUE(got[0].Hashes.empty());
}

TEST(FoldPath, CleansAndLowersUnicode) {
  // Dot parts and the doubled slash are cleaned and Ä/.. cancels out, leaving /A/B/C to be
  // lowered.
  EXPECT_EQ(FoldPath("/A/./B//Ä/../C"), "/a/b/c");
  // É is lowered although it isn't ASCII, while ß stays as it is; full case folding would turn it
  // into "ss".
  EXPECT_EQ(FoldPath("/Straße/ÉCOLE"), "/straße/école");
}

TEST(RecordedDir, MatchesFoldedPrefixAndOtherSpellings) {
  TempDir t;
  const std::string real = t.Join("Real/My-Skill");
  std::filesystem::create_directories(real + "/docs");
  ASSERT_EQ(::symlink(t.Join("Real").c_str(), t.Join("link").c_str()), 0);
  RecordedDir dir(real);

  struct Case {
    std::string written;
    std::string rel;
    bool inside;
  };
  // My-Skill-2 begins with the folder's text but isn't inside it, so a match must end at a path
  // separator. Relative results are lowercase with backslashes, and the folder itself gives "".
  const std::vector<Case> cases = {
      {real, "", true},
      {t.Join("REAL/my-skill/docs/A.md"), "docs\\a.md", true},
      {t.Join("Real/My-Skill-2/x.md"), "", false},
      {t.Join("Real/x.md"), "", false},
      // Through the link: only file identity shows it is the same folder.
      {t.Join("link/My-Skill/docs/b.md"), "docs\\b.md", true},
  };
  for (const Case& c : cases) {
    // Both spellings are needed: the folded one for comparing text, the written one because a
    // lowercased path may not exist on a case-sensitive file system. b.md was never created, so
    // identity has to be found through a parent folder.
    auto [rel, inside] = dir.Rel(FoldPath(c.written), c.written);
    EXPECT_EQ(inside, c.inside) << c.written;
    EXPECT_EQ(rel, c.rel) << c.written;
  }
}

}  // namespace
}  // namespace zv::skillstate
