// The re-key of a copied project's ownership records onto its new folder.
#include "kits/kitengine/movedproject.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/json.h"
#include "install/installtxn/exact.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Relative to the project folder, so the same suffix finds the records in the original and in a
// copy.
const char kLife[] = ".zolvane/adapters/claude-code/torvik";

// A project at <home>/work/<name> with a native install record of files
// under .claude; the recorded hashes are those of the files as written.
struct Project {
  std::string dir;
  // Both indexes hold absolute paths that begin with this project's folder. Copying the tree
  // therefore leaves records that still name the original, which is the situation under test.
  Project(const std::string& home, const std::string& name, const std::vector<std::string>& rels) {
    dir = home + "/work/" + name;
    std::string paths = "[\n", hashes = "{\n";
    for (size_t i = 0; i < rels.size(); ++i) {
      const std::string file = dir + "/.claude/" + rels[i];
      const std::string body = "content of " + rels[i] + "\n";
      WriteFile(file, body);
      // The last entry gets no comma. One entry per line gives the file a layout of its own, which
      // the re-key test later expects to survive.
      const char* sep = i + 1 < rels.size() ? ",\n" : "\n";
      paths += "  \"" + file + "\"" + sep;
      hashes += "  \"" + file + "\": \"" + installtxn::Sha256Hex(body) + "\"" + sep;
    }
    WriteFile(dir + "/" + kLife + "/.zolvane/native-skill-paths.json", paths + "]\n");
    WriteFile(dir + "/" + kLife + "/.zolvane/native-skill-hashes.json", hashes + "}\n");
    // The index has to be written first, because the manifest stores the digest of its exact
    // bytes. Changing the index without the manifest would break that link.
    const std::string idx = ReadFile(dir + "/" + kLife + "/.zolvane/native-skill-paths.json");
    WriteFile(dir + "/" + kLife + "/.zolvane/install-manifest.json",
              "{\"version\":1,\"kit\":\"torvik\",\"files\":[{\"rel_path\":\".zolvane/native-skill-"
              "paths.json\",\"sha256\":\"" +
                  installtxn::Sha256Hex(idx) + "\"}]}\n");
  }
  std::string life() const { return dir + "/" + kLife; }
};

// Copies files and records byte for byte and returns the new folder. The copied indexes go on
// naming `p.dir`. The parent `work` folder already exists because the original lies in it.
std::string CopyOf(const Project& p, const std::string& home, const std::string& name) {
  const std::string to = home + "/work/" + name;
  fs::copy(p.dir, to, fs::copy_options::recursive);
  return to;
}

TEST(MovedProject, CopiedProjectIsProvenAndReKeyed) {
  ScopedHome home;
  // Three files unchanged in the copy give three matches between recorded hash and content, which
  // is enough to prove where the project came from.
  Project orig(home.home(), "orig", {"a.md", "skills/b/SKILL.md", "agents/c.md"});
  const std::string copy = CopyOf(orig, home.home(), "copy");
  const std::string life = copy + "/" + kLife;
  const std::string paths_before = ReadFile(life + "/.zolvane/native-skill-paths.json");

  // The last argument chooses between preview and change. With false the result is worked out in
  // full, but the index stays as it was and no snapshot id is set.
  auto preview = RebaseMovedProject(copy, {life}, false);
  ASSERT_TRUE(preview.ok()) << preview.error().Message();
  ASSERT_EQ(preview->size(), 1u);
  EXPECT_EQ((*preview)[0].oldRoot, orig.dir);
  EXPECT_EQ((*preview)[0].rebased, 6);  // three paths in each of the two indexes
  EXPECT_TRUE((*preview)[0].snapshotID.empty());
  EXPECT_EQ(ReadFile(life + "/.zolvane/native-skill-paths.json"), paths_before);
  auto notes = MovedProjectPreviewNotices(copy, "torvik", *preview);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].rfind("project files were moved or copied from " + orig.dir + ": 6 ownership "
                           "record(s) in " + life + " still name that location",
                           0),
            0u)
      << notes[0];

  // With true the same findings are applied, and a snapshot id must come back so that the old
  // indexes can be recovered.
  auto applied = RebaseMovedProject(copy, {life}, true);
  ASSERT_TRUE(applied.ok()) << applied.error().Message();
  ASSERT_EQ(applied->size(), 1u);
  EXPECT_FALSE((*applied)[0].snapshotID.empty());
  const std::string paths_after = ReadFile(life + "/.zolvane/native-skill-paths.json");
  // Only the strings changed: the file keeps its own layout.
  std::string expected = paths_before;
  // Each pass replaces one occurrence of the old folder. The loop ends because the new path,
  // `work/copy`, does not itself contain `work/orig/`.
  for (size_t at; (at = expected.find(orig.dir + "/")) != std::string::npos;)
    expected.replace(at, orig.dir.size(), copy);
  EXPECT_EQ(paths_after, expected);
  auto hashes = json::Decode(ReadFile(life + "/.zolvane/native-skill-hashes.json"));
  ASSERT_TRUE(hashes.ok());
  // In this index the paths are keys, so a re-key must add the new key and drop the old one;
  // keeping both would leave a claim on the original project's file.
  EXPECT_NE(hashes->Get(copy + "/.claude/a.md"), nullptr);
  EXPECT_EQ(hashes->Get(orig.dir + "/.claude/a.md"), nullptr);
  // The receipt's digest of the rewritten index follows it.
  EXPECT_NE(ReadFile(life + "/.zolvane/install-manifest.json").find(installtxn::Sha256Hex(paths_after)),
            std::string::npos);
  auto notices = MovedProjectNotices(copy, *applied);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("the original indexes are in backup " + (*applied)[0].snapshotID),
            std::string::npos);
  // The original project is untouched, and a second run finds nothing.
  EXPECT_NE(ReadFile(orig.life() + "/.zolvane/native-skill-paths.json").find(orig.dir),
            std::string::npos);
  // After the change the records name the folder they lie in, so there is no other root left to
  // find.
  auto again = RebaseMovedProject(copy, {life}, false);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
}

TEST(MovedProject, TooLittleEvidenceChangesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> edit_in_copy;
  };
  // Both cases end with one matching file. In the second, two of three copies are edited, so their
  // content no longer fits the recorded hash and only `a.md` still counts.
  const std::vector<Case> cases = {
      {"one vote", {"a.md"}, {}},
      {"edited copies give no vote", {"a.md", "b.md", "c.md"}, {"b.md", "c.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHome home;
    Project orig(home.home(), "orig", c.files);
    const std::string copy = CopyOf(orig, home.home(), "copy");
    for (const auto& rel : c.edit_in_copy) WriteFile(copy + "/.claude/" + rel, "edited\n");
    // Run with changes allowed, so the empty result comes from the lack of proof and not from
    // preview mode. Too little proof is no error.
    auto r = RebaseMovedProject(copy, {copy + "/" + kLife}, true);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
  }
}

TEST(MovedProject, ProjectInsideTheProductHomeIsNeverReKeyed) {
  ScopedHome home;
  // Three unchanged files would be proof enough elsewhere, so the empty result below can be put
  // down to the location alone.
  Project orig(home.home(), "orig", {"a.md", "b.md", "c.md"});
  const std::string inside = home.zolvane_home() + "/proj";
  // A recursive `fs::copy` creates the target folder but not its missing parents, so the product
  // home has to exist first.
  fs::create_directories(home.zolvane_home());
  fs::copy(orig.dir, inside, fs::copy_options::recursive);
  auto r = RebaseMovedProject(inside, {inside + "/" + kLife}, true);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace zv::kitengine
