/*
 * Checks how kits and local skills are read from disk, and which layouts are refused with which
 * error code. The kit half writes kit.yaml files into a temporary folder, opens a source over it
 * and asks for the list of kits, one kit, a skill's tree, or the map of which kit ships what. The
 * local half opens a directory view and loads skills/notes through it, with links, missing files
 * and size limits as the edge cases. Failures are matched by code and by a part of the message, so
 * the order in which checks run shows in which message wins.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "core/personalkit/errors.h"
#include "core/personalkit/source.h"
#include "core/skilloverlay/apply.h"
#include "support/testenv.h"

namespace zv::personalkit {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

const std::string kSkillMd = "---\nname: x\n---\nbody\n";

// The skills text is pasted in as raw YAML, so callers must supply the four-space indent and the
// closing newline themselves. The version is fixed at 1.4.0, which the kit test expects back.
std::string KitYaml(const std::string& name, const std::string& skills) {
  return fmt::format("name: {}\nversion: \"1.4.0\"\ndescription: d\nexports:\n  skills:\n{}", name,
                     skills);
}

// A kits folder: an installable kit, the composition kit, a folder without
// kit.yaml, a kit listing one folder name twice, one with a folder outside
// the kit skill naming, and a folder whose name is no kit id.
struct KitsFixture {
  // Tests declare the fixture before the source they get from it, so the folder is still there for
  // as long as the source reads it.
  TempDir dir;
  // torvik lists zv-review before zv-plan, so a result with plan first proves sorting. The
  // .git/HEAD file is there to be left out of the skill's tree.
  KitsFixture() {
    Kit("torvik",
        "    - {name: zv-review, path: skills/zv-review/}\n    - {name: zv-plan, path: "
        "skills/zv-plan/}\n");
    WriteFile(dir.Join("torvik/skills/zv-review/SKILL.md"), kSkillMd);
    WriteFile(dir.Join("torvik/skills/zv-review/.git/HEAD"), "x");
    WriteFile(dir.Join("torvik/skills/zv-plan/SKILL.md"), kSkillMd);
    Kit("core", "    - {name: zv-shared, path: skills/zv-shared/}\n");
    WriteFile(dir.Join("nokit/readme"), "x");
    // The names and parent folders differ, but both paths end in zv-a. Identity comes from that
    // last folder name, so both become @zolvane/a and collide.
    Kit("dup", "    - {name: a, path: skills/zv-a/}\n    - {name: b, path: other/zv-a/}\n");
    Kit("badname", "    - {name: review, path: skills/review/}\n");
    WriteFile(dir.Join("Bad_Dir/kit.yaml"), "x");
  }
  // Calling this again for the same id writes kit.yaml anew, which the test of repeated lookups
  // relies on.
  void Kit(const std::string& id, const std::string& skills) {
    WriteFile(dir.Join(id + "/kit.yaml"), KitYaml(id, skills));
  }
  // Each call opens a new source, so nothing described through an earlier one carries over.
  std::unique_ptr<KitsDirSource> Source() {
    Result<std::unique_ptr<KitsDirSource>> s = KitsDirSource::New(dir.path());
    EXPECT_TRUE(s) << s.error().Message();
    return std::move(*s);
  }
};

// Listing goes by folder name alone: nokit, dup and badname are listed although asking for any of
// them fails later. Only core and the folder with an invalid id are left out, and the result is
// sorted.
TEST(KitsDirSource, InstallableKitsLeaveOutCoreAndOddFolders) {
  KitsFixture f;
  auto src = f.Source();
  Result<std::vector<std::string>> ids = src->InstallableKits(ctx::Context::Background());
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"badname", "dup", "nokit", "torvik"}));
}

TEST(KitsDirSource, DescribesAKit) {
  KitsFixture f;
  auto src = f.Source();
  Result<KitInfo> info = src->Kit(ctx::Context::Background(), "torvik");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Version, "1.4.0");
  EXPECT_EQ(info->Origin, "local-dev");
  EXPECT_EQ(info->Trust, "local-unverified");
  // The folder prefix zv- turns into the @zolvane/ scope, so zv-plan gives @zolvane/plan, while
  // the second field keeps the folder name. Entries come sorted by identity, not in kit.yaml
  // order.
  EXPECT_EQ(info->Skills, (std::vector<SkillRef>{{"@zolvane/plan", "zv-plan", "torvik"},
                                                 {"@zolvane/review", "zv-review", "torvik"}}));
  // Described once: a later change on disk is not seen by this source.
  f.Kit("torvik", "    - {name: zv-plan, path: skills/zv-plan/}\n");
  Result<KitInfo> again = src->Kit(ctx::Context::Background(), "torvik");
  ASSERT_TRUE(again);
  // The rewritten kit.yaml lists one skill, so a count of two can only come from the first
  // description.
  EXPECT_EQ(again->Skills.size(), 2u);
}

// Broken kits do not stop the source from opening; each error appears when that kit is asked for.
// A composition kit, a folder without kit.yaml and a missing folder share one code and are told
// apart by message.
TEST(KitsDirSource, Refusals) {
  struct Case {
    std::string kit, code, message;
  };
  const std::vector<Case> cases = {
      {"core", "dependency.unresolved", "kit \"core\" is not an installable kit"},
      {"nokit", "dependency.unresolved", "kit nokit is not in the kits directory"},
      {"absent", "dependency.unresolved", "kit absent is not in the kits directory"},
      {"dup", "skill.alias_collision", "kit dup lists @zolvane/a twice"},
      {"badname", "identity.invalid", "does not start with"},
  };
  KitsFixture f;
  auto src = f.Source();
  for (const Case& c : cases) {
    Result<KitInfo> info = src->Kit(ctx::Context::Background(), c.kit);
    ASSERT_FALSE(info) << c.kit;
    EXPECT_EQ(CodeOf(info.error()), c.code) << c.kit << ": " << info.error().Message();
    EXPECT_NE(info.error().Message().find(c.message), std::string::npos) << info.error().Message();
  }
  // A missing root folder, by contrast, already fails when the source is opened.
  Result<std::unique_ptr<KitsDirSource>> none = KitsDirSource::New(f.dir.Join("missing"));
  ASSERT_FALSE(none);
  EXPECT_EQ(CodeOf(none.error()), "dependency.unresolved");
}

TEST(KitsDirSource, SkillTree) {
  KitsFixture f;
  auto src = f.Source();
  Result<skilloverlay::Tree> tree =
      src->SkillTree(ctx::Context::Background(), "torvik", "@zolvane/review");
  ASSERT_TRUE(tree) << tree.error().Message();
  // Paths are relative to the skill's own folder, and .git/HEAD is absent although the fixture
  // wrote it.
  EXPECT_EQ(tree->Paths(), (std::vector<std::string>{"SKILL.md"}));
  Result<skilloverlay::Tree> none =
      src->SkillTree(ctx::Context::Background(), "torvik", "@zolvane/other");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("kit torvik does not ship @zolvane/other"),
            std::string::npos);
}

// No skill files are written here, only kit.yaml, so the map is built from the kits' listings
// without loading any tree.
TEST(KitsDirSource, ShippedBy) {
  TempDir dir;
  auto kit = [&](const std::string& id, const std::string& skills) {
    WriteFile(dir.Join(id + "/kit.yaml"), KitYaml(id, skills));
  };
  kit("core", "    - {name: zv-base, path: skills/zv-base/}\n");
  // Written by hand because KitYaml can only produce exports, and this kit needs extends and
  // appends.
  WriteFile(dir.Join("torvik/kit.yaml"),
            "name: torvik\nversion: \"1.4.0\"\ndescription: d\nextends: core\nappends:\n  skills:\n"
            "    - {name: zv-review, path: skills/zv-review/}\n");
  kit("velcana", "    - {name: zv-review, path: skills/zv-review/}\n");
  Result<std::unique_ptr<KitsDirSource>> src = KitsDirSource::New(dir.path());
  ASSERT_TRUE(src);
  Result<Shipped> shipped = ShippedBy(ctx::Context::Background(), **src);
  ASSERT_TRUE(shipped) << shipped.error().Message();
  // Two kits may ship the same skill; both are kept, in id order.
  EXPECT_EQ(shipped->kits.at("@zolvane/review"), (std::vector<std::string>{"torvik", "velcana"}));
  // torvik never lists zv-base itself but gets it by extending core. velcana does not extend core,
  // so it is not named, and core is not named either since it is not installable.
  EXPECT_EQ(shipped->kits.at("@zolvane/base"), (std::vector<std::string>{"torvik"}));
  EXPECT_EQ(shipped->core_owned, (std::set<std::string>{"@zolvane/base"}));
  // The first failing kit stops it, with the source's own error.
  kit("broken", "    - {name: review, path: skills/review/}\n");
  // A second source over the same folder, so nothing the first one has read can affect the result.
  Result<std::unique_ptr<KitsDirSource>> again = KitsDirSource::New(dir.path());
  ASSERT_TRUE(again);
  Result<Shipped> failed = ShippedBy(ctx::Context::Background(), **again);
  ASSERT_FALSE(failed);
  EXPECT_EQ(CodeOf(failed.error()), "identity.invalid");
}

// The name and the last part of the path must agree; a mismatch is refused in DiskRefusals.
const LocalSkill kNotes{"@local/notes", "notes", "skills/notes"};

// Callers use the view as a temporary that dies at the end of the statement, so the loaded tree
// has to hold up without it.
std::unique_ptr<DirView> View(const TempDir& dir) {
  Result<std::unique_ptr<DirView>> v = skilloverlay::OpenDirView(dir.path());
  EXPECT_TRUE(v) << v.error().Message();
  return std::move(*v);
}

TEST(LocalSkills, LoadsAPlainFolder) {
  TempDir dir;
  WriteFile(dir.Join("skills/notes/SKILL.md"), kSkillMd);
  WriteFile(dir.Join("skills/notes/scripts/run.sh"), "#!/bin/sh\n");
  // The executable bit is what makes this entry 100755 instead of 100644 in the tree.
  ASSERT_EQ(chmod(dir.Join("skills/notes/scripts/run.sh").c_str(), 0755), 0);
  WriteFile(dir.Join("skills/notes/.git/config"), "x");
  WriteFile(dir.Join("skills/notes/Thumbs.db"), "x");
  // .git/config and Thumbs.db were written too, but neither may show up among the tree's paths.
  Result<skilloverlay::Tree> tree = LoadLocalSkill(*View(dir), kNotes);
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(tree->Paths(), (std::vector<std::string>{"SKILL.md", "scripts/run.sh"}));
  EXPECT_EQ(tree->FindEntry("scripts/run.sh")->Mode, "100755");
  EXPECT_EQ(tree->FindEntry("SKILL.md")->Mode, "100644");
}

// The link targets hold a proper SKILL.md, so only the link itself can cause the refusal, whether
// it is the skill folder or its parent. A link inside the folder has a code of its own, and a
// SKILL.md one level down does not count.
TEST(LocalSkills, DiskRefusals) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> setup;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"Missing", [](const TempDir&) {}, "personal_kit.invalid",
       "skill dir skills/notes of @local/notes does not exist"},
      {"LinkedFolder",
       [](const TempDir& d) {
         WriteFile(d.Join("elsewhere/SKILL.md"), kSkillMd);
         ASSERT_EQ(mkdir(d.Join("skills").c_str(), 0755), 0);
         ASSERT_EQ(symlink("../elsewhere", d.Join("skills/notes").c_str()), 0);
       },
       "personal_kit.invalid", "skills/notes is not a plain directory"},
      {"LinkedParent",
       [](const TempDir& d) {
         WriteFile(d.Join("elsewhere/notes/SKILL.md"), kSkillMd);
         ASSERT_EQ(symlink("elsewhere", d.Join("skills").c_str()), 0);
       },
       "personal_kit.invalid", ": skills is not a plain directory"},
      {"LinkInside",
       [](const TempDir& d) {
         WriteFile(d.Join("skills/notes/SKILL.md"), kSkillMd);
         ASSERT_EQ(symlink("/etc/passwd", d.Join("skills/notes/passwd").c_str()), 0);
       },
       "tree.unsupported_entry", "skill @local/notes: passwd is a link or special file"},
      {"SkillMdOnlyBelow",
       [](const TempDir& d) { WriteFile(d.Join("skills/notes/sub/SKILL.md"), kSkillMd); },
       "personal_kit.invalid", "skill @local/notes has no SKILL.md in skills/notes"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // An ASSERT that fails inside a setup only leaves that lambda; the load below still runs.
    c.setup(dir);
    Result<skilloverlay::Tree> tree = LoadLocalSkill(*View(dir), kNotes);
    ASSERT_FALSE(tree) << c.name;
    EXPECT_EQ(CodeOf(tree.error()), c.code) << c.name << ": " << tree.error().Message();
    EXPECT_NE(tree.error().Message().find(c.message), std::string::npos)
        << c.name << ": " << tree.error().Message();
  }
  TempDir dir;
  // The folder is empty, yet the message is about where the skill must live and not about a
  // missing directory, so the path rule is checked before the disk.
  Result<skilloverlay::Tree> bad =
      LoadLocalSkill(*View(dir), {"@local/notes", "notes", "skills/other"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("must live in skills/notes"), std::string::npos);
}

// Each limit is tested at its exact value, which loads, and one step above, which is refused. The
// memory view avoids writing thousands of files to disk.
TEST(LocalSkills, Limits) {
  auto files = [](size_t n) {
    std::map<std::string, std::string> out{{"skills/notes/SKILL.md", kSkillMd}};
    // Starts at 1 because SKILL.md is already in the map: files(4096) holds it plus f1 to f4095.
    for (size_t i = 1; i < n; ++i) out[fmt::format("skills/notes/f{}", i)] = "x";
    return out;
  };
  EXPECT_TRUE(LoadLocalSkill(skilloverlay::MemoryDirView(files(kMaxSkillFiles)), kNotes).ok());
  Result<skilloverlay::Tree> many =
      LoadLocalSkill(skilloverlay::MemoryDirView(files(kMaxSkillFiles + 1)), kNotes);
  ASSERT_FALSE(many);
  EXPECT_EQ(CodeOf(many.error()), "tree.limit_exceeded");
  EXPECT_NE(many.error().Message().find("has more than 4096 files"), std::string::npos);

  std::map<std::string, std::string> big{
      {"skills/notes/SKILL.md", kSkillMd},
      {"skills/notes/big", std::string(kMaxSkillFileBytes, 'x')}};
  EXPECT_TRUE(LoadLocalSkill(skilloverlay::MemoryDirView(big), kNotes).ok());
  // One byte more than the limit of 33554432, which is 32 * 1024 * 1024.
  big["skills/notes/big"].push_back('x');
  Result<skilloverlay::Tree> over = LoadLocalSkill(skilloverlay::MemoryDirView(big), kNotes);
  ASSERT_FALSE(over);
  EXPECT_EQ(CodeOf(over.error()), "tree.limit_exceeded");
  EXPECT_NE(over.error().Message().find("skills/notes/big exceeds 33554432 bytes"),
            std::string::npos)
      << over.error().Message();
}

}  // namespace
}  // namespace zv::personalkit
