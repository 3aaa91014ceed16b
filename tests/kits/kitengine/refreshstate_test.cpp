// Reading what an earlier install recorded in a lifecycle folder before a
// forced install: every entry of the install manifest is checked, the
// ownership record's failures keep their mark, and a folder being rebuilt
// is read without its ownership record.
#include "kits/kitengine/refreshstate.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <filesystem>

#include "base/errors/error.h"
#include "base/strutil/strutil.h"
#include "install/installtxn/ownership.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Sixty-four hex characters, the length of a sha256 digest in text, so an entry built with the
// default digest passes that check and a case fails for the thing it changes.
const std::string kHash(64, 'a');

// Pastes its arguments into the JSON text without escaping. An empty files string gives an empty
// list, and several entries must be joined with commas by the caller.
std::string ManifestWith(const std::string& kit, const std::string& files, int version = 1) {
  return "{\"version\": " + std::to_string(version) + ", \"kit\": \"" + kit +
         "\", \"kit_version\": \"1.0.0\", \"files\": [" + files + "]}";
}

// Also pastes without escaping, so a backslash in rel has to arrive already escaped for JSON.
std::string Entry(const std::string& rel, const std::string& sha = kHash) {
  return "{\"rel_path\": \"" + rel + "\", \"sha256\": \"" + sha + "\"}";
}

class ForceRefreshStateLoad : public ::testing::Test {
 protected:
  // The expected messages and roots are compared as exact text, so the temporary folder's path is
  // resolved first; a symbolic link in it could otherwise make the loader's path differ from the
  // one built here. A failed assertion in SetUp keeps the test body from running.
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(::realpath(tmp_.path().c_str(), buf), nullptr);
    base_ = buf;
    // This is just a path so far. The folder comes into being when a test writes or creates
    // something below it, which leaves each test free to decide what stands there.
    life_ = base_ + "/life";
  }
  std::string Manifest() const { return life_ + "/.zolvane/install-manifest.json"; }

  TempDir tmp_;
  std::string base_, life_;
};

TEST_F(ForceRefreshStateLoad, AManifestThatCannotBeTrustedIsRefused) {
  struct Case {
    const char* name;
    std::string manifest;
    std::string error;
  };
  const std::string path = life_ + "/.zolvane/install-manifest.json";
  // Each row spoils one thing. Failures of the file as a whole name its path, while failures of an
  // entry name the entry. The backslash row holds two backslashes in the JSON, which decode to
  // one, and the message shows it escaped as two again. The last row has 63 valid characters plus
  // a g, so its length of 64 is right and the character is what fails.
  const std::vector<Case> cases = {
      {"not json", "{", "install manifest is invalid or unsupported: " + path},
      {"other version", ManifestWith("demo", "", 2),
       "install manifest is invalid or unsupported: " + path},
      {"other kit", ManifestWith("other", ""),
       "install manifest kit \"other\" does not match \"demo\""},
      {"climbing path", ManifestWith("demo", Entry("../outside.md")),
       "install manifest contains invalid path \"../outside.md\""},
      {"absolute path", ManifestWith("demo", Entry("/etc/passwd")),
       "install manifest contains invalid path \"/etc/passwd\""},
      {"unclean path", ManifestWith("demo", Entry("a/./b.md")),
       "install manifest contains invalid path \"a/./b.md\""},
      {"backslash", ManifestWith("demo", Entry("a\\\\b.md")),
       "install manifest contains invalid path \"a\\\\b.md\""},
      {"duplicate", ManifestWith("demo", Entry("a.md") + ", " + Entry("a.md")),
       "install manifest contains duplicate path \"a.md\""},
      {"short digest", ManifestWith("demo", Entry("a.md", "abc")),
       "install manifest path \"a.md\" has invalid sha256"},
      {"not hex", ManifestWith("demo", Entry("a.md", std::string(63, 'a') + "g")),
       "install manifest path \"a.md\" has invalid sha256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one folder, and each write replaces the manifest of the row before.
    WriteFile(Manifest(), c.manifest);
    auto st = LoadForceRefreshStateWith(life_, false, "demo");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), c.error);
    // The ownership mark must be absent here, so that a caller can tell a bad manifest from a bad
    // ownership record.
    EXPECT_EQ(errors::As<installtxn::NativeOwnershipIndexError>(st.error()), nullptr);
  }
}

TEST_F(ForceRefreshStateLoad, AWellFormedManifestIsReadAndNamesTheKit) {
  // One digest is in capitals and the other in lower case, and both must be accepted.
  WriteFile(Manifest(), ManifestWith("demo", Entry("a.md", std::string(64, 'A')) + ", " +
                                                 Entry("sub/b.md")));
  // No kit name is passed, so "demo" has to come from the manifest. The trailing "/./" must be
  // cleaned away for root to equal life_.
  auto st = LoadForceRefreshState(life_ + "/./");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->root, life_);
  EXPECT_EQ(st->kitName, "demo");
  ASSERT_TRUE(st->manifest.has_value());
  EXPECT_EQ(st->manifest->Files.size(), 2u);
}

TEST_F(ForceRefreshStateLoad, AManifestOrRootThatIsNotAPlainEntryIsRefused) {
  // Creates a directory at the very path where the manifest file belongs.
  fs::create_directories(Manifest());
  auto dir = LoadForceRefreshStateWith(life_, false, "demo");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Message(), "install manifest is not a regular file: " + Manifest());

  const std::string link = life_ + "-link";
  // The link leads to a real directory, so a check that followed it would pass; the refusal shows
  // that the link itself is examined.
  fs::create_directory_symlink(life_, link);
  auto linked = LoadForceRefreshStateWith(link, false, "demo");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Message(), "install root is not a directory: " + link);

  // A linked folder on the way to the manifest is refused too.
  fs::remove_all(life_ + "/.zolvane");
  // The target has to exist, so that the refusal is due to the link and not to a dangling path.
  fs::create_directories(life_ + "-elsewhere");
  fs::create_directory_symlink(life_ + "-elsewhere", life_ + "/.zolvane");
  auto through = LoadForceRefreshStateWith(life_, false, "demo");
  ASSERT_FALSE(through.ok());
  EXPECT_TRUE(strutil::HasPrefix(through.error().Message(), "validate install manifest path " +
                                                            Manifest() + ": "))
      << through.error().Message();
}

TEST_F(ForceRefreshStateLoad, WithoutAManifestTheFolderNameCanNameTheKit) {
  struct Case {
    std::string rel;
    std::string kit;
  };
  // The name is what follows "zolvane-hooks-" below hooks, or the folder name itself below pi. An
  // empty remainder, a name with spaces or another parent folder gives an empty kit name and still
  // no error.
  const std::vector<Case> cases = {
      {"hooks/zolvane-hooks-demo", "demo"},
      {"hooks/zolvane-hooks-", ""},
      {"pi/demo", "demo"},
      {"pi/Not A Kit", ""},
      {"other/demo", ""},
      {"missing/never-made", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string dir = base_ + "/" + c.rel;
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    // The "missing/" folder is left uncreated to show that an absent root loads as an empty state.
    if (c.rel.rfind("missing/", 0) != 0) fs::create_directories(dir);
    auto st = LoadForceRefreshStateWith(dir, false);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(st->kitName, c.kit);
    EXPECT_FALSE(st->manifest.has_value());
  }
  // A name given by the caller wins over the folder's.
  auto named = LoadForceRefreshStateWith(base_ + "/pi/demo", false, " other ");
  ASSERT_TRUE(named.ok());
  // The name was passed as " other ", so this also checks that surrounding spaces are trimmed.
  EXPECT_EQ(named->kitName, "other");
}

TEST_F(ForceRefreshStateLoad, TheOwnershipRecordIsReadUnlessItIsBeingRebuilt) {
  WriteFile(Manifest(), ManifestWith("demo", ""));
  // Both paths go into the record but just this one is written to disk, which is what separates
  // nativePaths from missingNativePaths below.
  const std::string present = base_ + "/runtime/skill.md";
  const std::string gone = base_ + "/runtime/gone.md";
  WriteFile(present, "x");
  WriteFile(life_ + "/.zolvane/native-skill-paths.json",
            "[\"" + present + "\", \"" + gone + "\"]");
  // The recorded digest is not that of the content "x", yet the load succeeds: reading the record
  // does not compare it with the file.
  WriteFile(life_ + "/.zolvane/native-skill-hashes.json", "{\"" + present + "\": \"" + kHash +
                                                               "\"}");
  auto st = LoadForceRefreshState(life_, "demo");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->nativePaths, std::vector<std::string>{present});
  EXPECT_EQ(st->missingNativePaths, std::vector<std::string>{gone});
  EXPECT_EQ(st->nativeHashes.size(), 1u);

  // Breaks the hash file alone; the list of paths beside it stays readable, so the failure comes
  // from the hashes.
  WriteFile(life_ + "/.zolvane/native-skill-hashes.json", "{");
  auto broken = LoadForceRefreshState(life_, "demo");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(errors::As<installtxn::NativeOwnershipIndexError>(broken.error()), nullptr)
      << broken.error().Message();

  // The broken hash file is still in place. Success with the flag set therefore shows that the
  // record is passed over, while the manifest is still read.
  auto skipped = LoadForceRefreshStateWith(life_, true, "demo");
  ASSERT_TRUE(skipped.ok()) << skipped.error().Message();
  EXPECT_TRUE(skipped->nativePaths.empty());
  EXPECT_TRUE(skipped->nativeHashes.empty());
  EXPECT_TRUE(skipped->missingNativePaths.empty());
  EXPECT_TRUE(skipped->manifest.has_value());
}

}  // namespace
}  // namespace zv::kitengine
