/*
 * Checks how a Pi extension folder records what its kit owns and how those records steer later
 * writes. The fixture plants index files in the .zolvane folder of one or several kits, the tests
 * run the readers and writers on them, and the outcome is read back from disk or compared with
 * messages. A kit's own damaged record counts as owning nothing, while a damaged sibling record is
 * an error. Further tests cover the hashes of single extension files and the listing of what a
 * profile folder holds. Table loops share one temporary directory, so they reset the files they
 * depend on before each case.
 */
#include "adapters/pi/ownership.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/framework/sha.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "pi_fixture.h"

namespace zv::pi {
namespace {

using zv::testing::ReadFile;
using zv::testing::WriteFile;

class PiOwnershipTest : public testing::PiFixture {
 protected:
  std::string exts() const { return project() + "/.pi/extensions"; }
  std::string skills() const { return project() + "/.pi/skills"; }
  // Both arguments are raw JSON text, so malformed shapes can be planted too. An empty argument
  // leaves that file alone, neither writing nor deleting it, so a file from an earlier call
  // survives unless the caller clears the folder first.
  void Index(const std::string& kit, const std::string& paths, const std::string& hashes) {
    const std::string d = exts() + "/zolvane-hooks-" + kit + "/.zolvane/";
    if (!paths.empty()) WriteFile(d + "native-skill-paths.json", paths);
    if (!hashes.empty()) WriteFile(d + "native-skill-hashes.json", hashes);
  }
  // The lambda captures the fixture, so the filter must not outlive the running test.
  ClaimFilter SkillsOnly() const {
    return [this](const std::string& p) {
      return ValidateOwnedProjectSkillPath(p, skills(), project());
    };
  }
  // Fills the skills, sidecar and scripts roots for kit demo and leaves other roots, such as
  // mcpPath, unset.
  NativeOwnershipRoots Roots() const {
    NativeOwnershipRoots r;
    r.skillsRoot = skills();
    r.sidecarRoot = ext("demo") + "/sidecars";
    r.scriptsRoot = ext("demo") + "/scripts";
    r.projectBoundary = project();
    r.kit = "demo";
    return r;
  }
};

// Kits b and c claim the same path with different hashes, so both hashes must come back under one
// key. The path in c's list ends in a slash while its hash key does not, which works only if the
// path is cleaned before the lookup. The rule path in b's list has no hash and still causes no
// error, because the filter drops it before a hash is demanded.
TEST_F(PiOwnershipTest, SiblingClaimsComeFromEveryOtherKitsIndex) {
  const std::string a = skills() + "/zv-a/SKILL.md";
  const std::string ruled = project() + "/.pi/rules/zv-b-x.md";
  Index("b", "[\"" + a + "\", \"" + ruled + "\"]", "{\"" + a + "\": \"h1\"}");
  Index("c", "[\"" + a + "/\"]", "{\"" + a + "\": \"h2\"}");
  Index("demo", "[\"" + a + "\"]", "{\"" + a + "\": \"mine\"}");  // the caller's own
  // The scan has to step over these four entries without failing: a folder without .zolvane, one
  // with capitals and an underscore in the kit part, one without the prefix, and a plain file.
  std::filesystem::create_directories(exts() + "/zolvane-hooks-noindex");
  std::filesystem::create_directories(exts() + "/zolvane-hooks-Bad_Name/.zolvane");
  std::filesystem::create_directories(exts() + "/unrelated/.zolvane");
  WriteFile(exts() + "/zolvane-hooks-file", "not a folder");
  auto claims = ReadSiblingNativeIndexClaims(ext("demo"), SkillsOnly());
  ASSERT_TRUE(claims.ok()) << claims.error().Message();
  EXPECT_EQ(*claims, (SiblingClaims{{a, {"h1", "h2"}}}));

  // A missing extensions folder means there are no siblings, so the read succeeds with an empty
  // result.
  auto none = ReadSiblingNativeIndexClaims(dir_.Join("nowhere/extensions/zolvane-hooks-demo"),
                                           SkillsOnly());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// One unreadable sibling stops the whole read. Skipping it would make the paths it claims look
// unclaimed to the caller.
TEST_F(PiOwnershipTest, ABrokenSiblingIndexFailsTheRead) {
  const std::string a = skills() + "/zv-a/SKILL.md";
  struct Case {
    const char* label;
    std::string paths, hashes;
    std::string want;  // start of the message
  };
  // JSON null parses, yet it is refused where a map of hashes is expected instead of passing for
  // an empty one. In the last case both files are well formed but disagree: the path is claimed
  // and the map has no entry for it.
  const std::vector<Case> cases = {
      {"no hashes", "[\"" + a + "\"]", "", "pi emitter: read sibling skill hashes for \"b\": "},
      {"paths not a list", "{}", "{}", "pi emitter: invalid sibling skill index for \"b\""},
      {"hashes null", "[\"" + a + "\"]", "null", "pi emitter: invalid sibling skill hashes for \"b\""},
      {"no hash for a claimed path", "[\"" + a + "\"]", "{}",
       "pi emitter: sibling skill \"" + a + "\" for \"b\" has no ownership hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Index skips empty arguments, so without this a hashes file from another case could satisfy
    // the "no hashes" case if the table were reordered.
    std::filesystem::remove_all(exts());
    Index("b", c.paths, c.hashes);
    auto claims = ReadSiblingNativeIndexClaims(ext("demo"), SkillsOnly());
    ASSERT_FALSE(claims.ok());
    // rfind from position 0 gives 0 only when the message begins with the wanted text; whatever
    // follows is left open.
    EXPECT_EQ(claims.error().Message().rfind(c.want, 0), 0u) << claims.error().Message();
  }
}

// The owned map needs both files to be usable. First the hashes are null, then the paths are an
// object instead of a list, and either one empties the map although the other file is well formed.
// The single-file readers report the same damage as an absent value.
TEST_F(PiOwnershipTest, OwnReadersTreatDamagedRecordsAsOwningNothing) {
  const std::string a = skills() + "/zv-a/SKILL.md";
  Index("demo", "[\"" + a + "\"]", "null");
  EXPECT_FALSE(ReadNativeSkillHashes(ext("demo")).has_value());
  EXPECT_TRUE(ReadOwnedNativeHashes(ext("demo")).empty());
  Index("demo", "{\"x\": 1}", "{\"" + a + "\": \"h\"}");
  EXPECT_FALSE(ReadNativeSkillPathSet(ext("demo")).has_value());
  EXPECT_TRUE(ReadOwnedNativeHashes(ext("demo")).empty());
  Index("demo", "[\"" + a + "\"]", "{\"" + a + "\": \"h\"}");
  EXPECT_EQ(ReadOwnedNativeHashes(ext("demo")), (std::map<std::string, std::string>{{a, "h"}}));
  EXPECT_TRUE(CurrentNativeClaimMatches(ext("demo"), a, "h"));
  // Hashes are compared as exact text: with "h" on record, neither "H" nor a lone space matches.
  EXPECT_FALSE(CurrentNativeClaimMatches(ext("demo"), a, "H"));
  EXPECT_FALSE(CurrentNativeClaimMatches(ext("demo"), a, " "));
}

// The new index holds the fresh and the preserved paths, and merging adds old entries that were
// not yielded. With merge on, zv-old survives and zv-shared goes because it is yielded; the old
// sidecar entry is not carried over either, though it is not in the yielded list. With merge off,
// just zv-new and zv-kept remain.
TEST_F(PiOwnershipTest, RewritingTheIndexMergesKeepsPreservedAndDropsYielded) {
  const std::string oldSkill = skills() + "/zv-old/SKILL.md";
  const std::string yielded = skills() + "/zv-shared/SKILL.md";
  const std::string sidecar = ext("demo") + "/sidecars/commands/x.md";
  const std::string fresh = skills() + "/zv-new/SKILL.md";
  const std::string kept = skills() + "/zv-kept/SKILL.md";
  // Has to run before each case, because the write under test replaces the index that the next
  // case starts from.
  auto previous = [&] {
    Index("demo", "[\"" + oldSkill + "\", \"" + yielded + "\", \"" + sidecar + "\"]",
          "{\"" + oldSkill + "\": \"o\", \"" + yielded + "\": \"y\", \"" + sidecar + "\": \"s\"}");
  };
  struct Case {
    bool merge;
    std::vector<std::string> wantPaths;
    std::map<std::string, std::string> wantHashes;
  };
  // Keep the merge case last: the exact file text checked after the loop is the one it leaves
  // behind.
  const std::vector<Case> cases = {
      {false, {fresh, kept}, {{fresh, "n"}, {kept, "k"}}},
      {true, {kept, fresh, oldSkill}, {{fresh, "n"}, {kept, "k"}, {oldSkill, "o"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.merge ? "merge" : "replace");
    previous();
    auto written = WriteNativeSkillIndex(ext("demo"), {fresh}, {{fresh, "n"}}, {yielded},
                                         {{kept, "k"}}, Roots(), c.merge);
    ASSERT_TRUE(written.ok()) << written.error().Message();
    EXPECT_EQ(*written, (std::vector<std::string>{ext("demo") + "/.zolvane/native-skill-hashes.json",
                                                  ext("demo") + "/.zolvane/native-skill-paths.json"}));
    auto paths = ReadNativeSkillPathSet(ext("demo"));
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(*paths, std::set<std::string>(c.wantPaths.begin(), c.wantPaths.end()));
    auto hashes = ReadNativeSkillHashes(ext("demo"));
    ASSERT_TRUE(hashes.has_value());
    EXPECT_EQ(*hashes, c.wantHashes);
    EXPECT_EQ(testing::ModeOf(ext("demo") + "/.zolvane/native-skill-paths.json"), 0600u);
  }
  // Sorted, two-space indented, one final newline.
  EXPECT_EQ(ReadFile(ext("demo") + "/.zolvane/native-skill-paths.json"),
            "[\n  \"" + kept + "\",\n  \"" + fresh + "\",\n  \"" + oldSkill + "\"\n]\n");
}

// A path outside the roots must stop the write whether it sits in the old record or among the new
// paths. The merging call passes an acceptable new path and fails on the old entry; the replacing
// call passes the bad path itself. The text captured at the start shows that neither attempt
// touched the file.
TEST_F(PiOwnershipTest, APoisonedIndexWritesNothing) {
  const std::string outside = project() + "/elsewhere/file";
  Index("demo", "[\"" + outside + "\"]", "{}");
  const std::string before = ReadFile(ext("demo") + "/.zolvane/native-skill-paths.json");
  Error recorded = ValidateRecordedNativeSkillIndex(ext("demo"), Roots());
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded.Message().rfind("pi emitter: poisoned skill index: pi native path \"" +
                                         outside + "\" is outside project skills",
                                     0),
            0u)
      << recorded.Message();
  auto merged = WriteNativeSkillIndex(ext("demo"), {skills() + "/zv-a/SKILL.md"}, {}, {}, {},
                                      Roots(), true);
  ASSERT_FALSE(merged.ok());
  auto fresh = WriteNativeSkillIndex(ext("demo"), {outside}, {}, {}, {}, Roots(), false);
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(fresh.error().Message().rfind("pi emitter: pi native path", 0), 0u);
  EXPECT_EQ(ReadFile(ext("demo") + "/.zolvane/native-skill-paths.json"), before);
}

// A leaf may be written when it is absent or when its bytes still hash to the recorded value:
// "old" on disk with the hash of "old" on record gives "write" without force. "edited" against
// that same hash is refused. Force alone turns the refusal into "preserve", and writing over the
// edit takes force and authorization together.
TEST_F(PiOwnershipTest, ExtensionLeavesNeedForceAndAuthorizationOnceChanged) {
  const std::string e = ext("demo");
  const std::string leaf = e + "/hooks.json";
  std::filesystem::create_directories(e);
  struct Case {
    const char* label;
    const char* onDisk;  // nullptr: absent
    std::string recorded;
    bool force, authorized;
    std::string want;  // "write", "unchanged", "preserve" or the refusal
  };
  const std::string old = framework::SHA256Hex("old");
  const std::string refusal = "pi emitter: preserve modified extension file \"" + leaf +
                              "\"; use --force after preview and backup";
  // "same bytes" has no recorded hash and is still unchanged, since the content already equals
  // what would be written. The last case shows that the recorded hex is compared with its case:
  // the upper-case form of a matching hash counts as an edit.
  const std::vector<Case> cases = {
      {"absent", nullptr, "", false, false, "write"},
      {"same bytes", "new", "", false, false, "unchanged"},
      {"older own output", "old", old, false, false, "write"},
      {"edited, no force", "edited", old, false, false, refusal},
      {"edited, force", "edited", old, true, false, "preserve"},
      {"edited, authorized", "edited", old, true, true, "write"},
      {"recorded in upper case", "old", strutil::ToUpper(old), false, false, refusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the previous case's file, so that a null onDisk really means absent.
    std::filesystem::remove(leaf);
    if (c.onDisk) WriteFile(leaf, c.onDisk);
    auto r = ResolveExtensionLeaf(project(), e, leaf, "new", c.recorded, c.force, c.authorized);
    // Folds error text and result into one string so that one column can hold either. A result
    // other than Write or Unchanged reads as "preserve".
    std::string got = !r.ok() ? r.error().Message()
                      : *r == ExtensionLeafResult::Write     ? "write"
                      : *r == ExtensionLeafResult::Unchanged ? "unchanged"
                                                             : "preserve";
    EXPECT_EQ(got, c.want);
  }

  auto first = WriteExtensionLeafHashes(project(), e, {{"hooks.json", "h"}});
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->changed);
  auto again = WriteExtensionLeafHashes(project(), e, {{"hooks.json", "h"}});
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->changed);
  // present tells whether the record exists, and hashes whether it could be parsed. A corrupt
  // record thus stays distinct from a missing one: "not json" gives present without hashes, and
  // removing the file clears present.
  LeafHashes read = ReadExtensionLeafHashes(project(), e);
  EXPECT_TRUE(read.present);
  ASSERT_TRUE(read.hashes.has_value());
  EXPECT_EQ(read.hashes->at("hooks.json"), "h");
  WriteFile(e + "/.zolvane/extension-hashes.json", "not json");
  read = ReadExtensionLeafHashes(project(), e);
  EXPECT_TRUE(read.present);
  EXPECT_FALSE(read.hashes.has_value());
  std::filesystem::remove(e + "/.zolvane/extension-hashes.json");
  EXPECT_FALSE(ReadExtensionLeafHashes(project(), e).present);
}

// An entry counts by its name and its kind on disk. The folder names need a real folder, so a
// plain file called rules or a link called agents is left out, while an empty skills folder
// counts. mcp.json counts even as a dangling link, but not as a folder.
TEST_F(PiOwnershipTest, TheProfileInventoryNamesWhatAProfileHolds) {
  struct Case {
    const char* label;
    std::function<void(const std::string&)> setup;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"empty", [](const std::string&) {}, {}},
      {"an empty skills folder and a linked mcp.json",
       [](const std::string& p) {
         std::filesystem::create_directories(p + "/skills");
         std::filesystem::create_symlink(p + "/nowhere.json", p + "/mcp.json");
       },
       {"mcp.json", "skills"}},
      {"a plain rules file and an mcp.json folder",
       [](const std::string& p) {
         WriteFile(p + "/rules", "x");
         std::filesystem::create_directories(p + "/mcp.json");
       },
       {}},
      {"a linked agents folder",
       [this](const std::string& p) {
         std::filesystem::create_directories(dir_.Join("real-agents"));
         std::filesystem::create_directory_symlink(dir_.Join("real-agents"), p + "/agents");
       },
       {}},
      {"every kind",
       [](const std::string& p) {
         for (const char* d : {"extensions", "skills", "npm", "git", "rules", "agents"})
           std::filesystem::create_directories(p + "/" + d);
         WriteFile(p + "/mcp.json", "{}");
         // Present on disk but absent from the wanted list: settings.json is not part of the
         // inventory.
         WriteFile(p + "/settings.json", "{}");
       },
       {"agents", "extensions", "git", "mcp.json", "npm", "rules", "skills"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string p = dir_.Join("profile");
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    c.setup(p);
    auto got = ProfileInventory(p);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // This compares vectors, so order matters too: the names come back sorted, not in the order
    // they were created.
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace zv::pi
