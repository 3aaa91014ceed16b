// Staging, publishing and verifying store trees.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/fsutil/errors.h"
#include "platform/lockhome/lockhome.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/mode.h"
#include "install/skillstore/store.h"
#include "support/skillstore_fixture.h"
#include "support/testenv.h"

namespace zv::skillstore {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Files makes a callback that writes a map of relative paths and contents into the staging folder;
// Publish runs such a tree through staging and publishing. Tests that need a staged tree which is
// not yet published call StageTree themselves.
class TreeTest : public zv::testing::SkillStoreTest {
 protected:
  Store::Fill Files(std::map<std::string, std::string> files) {
    // The map is captured by value, so the callback stays valid after the argument of Files is
    // gone.
    return [files](const std::string& dir) -> zv::Error {
      for (const auto& [rel, content] : files) WriteFile(dir + "/" + rel, content);
      return {};
    };
  }
  // A published entry of these files.
  StagedTree Publish(std::map<std::string, std::string> files) {
    // The empty digest means that no particular tree is expected, so the caller learns the digest
    // from the returned value.
    auto t = store_->StageTree(ctx_, "", {"kit"}, Files(files));
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a StagedTree.
    EXPECT_TRUE(t.ok());
    auto made = store_->PublishTree(ctx_, *t);
    EXPECT_TRUE(made.ok()) << made.error().Message();
    return *t;
  }
};

TEST_F(TreeTest, StagingChecksDigestPrunesNoiseAndNormalizesProviders) {
  auto free = store_->StageTree(ctx_, "", {"kit", "local", "kit"},
                                Files({{"SKILL.md", "a"}, {".DS_Store", "noise"}}));
  ASSERT_TRUE(free.ok()) << free.error().Message();
  EXPECT_EQ(free->providers, (std::vector<std::string>{"kit", "local"}));
  std::string dir = home_ + "/store/staging/" + free->id;
  struct stat st;
  // lstat must fail here: the noise file was written by the fill callback and has to be gone from
  // the staged folder.
  EXPECT_NE(::lstat((dir + "/.DS_Store").c_str(), &st), 0);
  EXPECT_EQ(ReadFile(dir + "/SKILL.md"), "a");

  // Expecting the digest of the first tree shows that neither the pruned .DS_Store nor the
  // different provider has a part in it.
  auto same = store_->StageTree(ctx_, free->Digest(), {"vendra"}, Files({{"SKILL.md", "a"}}));
  ASSERT_TRUE(same.ok());
  // A well-formed digest gets past the format check, so the refusal must come from comparing it
  // with the staged tree.
  std::string other = "sha256:" + std::string(64, '1');
  auto mismatch = store_->StageTree(ctx_, other, {"vendra"}, Files({{"SKILL.md", "a"}}));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(CodeOf(mismatch.error()), kCodeDigestMismatch);
  EXPECT_NE(mismatch.error().Message().find("staged tree digest is " + free->Digest()),
            std::string::npos);
  auto badDigest = store_->StageTree(ctx_, "sha256:ABC", {}, Files({{"SKILL.md", "a"}}));
  ASSERT_FALSE(badDigest.ok());
  EXPECT_EQ(badDigest.error().Message(),
            "skillstore: digest \"sha256:ABC\" is not sha256:<64 lowercase hex>");
  // The error of the callback is passed on with a prefix that names the step which failed.
  auto fillFails = store_->StageTree(
      ctx_, "", {}, [](const std::string&) { return zv::Error::New("source went away"); });
  ASSERT_FALSE(fillFails.ok());
  EXPECT_EQ(fillFails.error().Message(), "fill staging directory: source went away");
  // Failed stagings leave nothing behind: only the two good ones are there.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(home_ + "/store/staging"))
    left.push_back(e.path().filename().string());
  // A directory iterator promises no order, so both lists are sorted before they are compared.
  std::sort(left.begin(), left.end());
  std::vector<std::string> want{free->id, same->id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  ASSERT_FALSE(store_->Discard(*free));
  ASSERT_FALSE(store_->Discard(*same));
  // rmdir succeeds on an empty folder only, which shows that both Discard calls removed their
  // trees completely.
  EXPECT_EQ(::rmdir((home_ + "/store/staging").c_str()), 0);  // empty
}

// Takes one digest through three states of its entry: complete, without a manifest but with the
// right tree, and without a manifest and with a wrong tree. What makes an entry complete is the
// manifest file beside its folder.
TEST_F(TreeTest, PublishOntoCompleteAndIncompleteEntries) {
  StagedTree first = Publish({{"SKILL.md", "x"}});
  std::string dir = *store_->EntryDir(first.Digest());
  // The manifest lies next to the tree, at the folder path plus .tree.json, and not inside it. Its
  // text is kept to show later that a lost publish did not rewrite it.
  std::string manifest = ReadFile(dir + ".tree.json");

  // A complete entry: the race is lost visibly and the entry stays.
  auto again = store_->StageTree(ctx_, "", {"kit"}, Files({{"SKILL.md", "x"}}));
  ASSERT_TRUE(again.ok());
  auto lost = store_->PublishTree(ctx_, *again);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(CodeOf(lost.error()), kCodeModified);
  // The specific error is checked besides the code, because kCodeModified alone would not say that
  // the entry was already there.
  EXPECT_TRUE(errors::Is(lost.error(), ErrEntryAppeared()));
  EXPECT_EQ(ReadFile(dir + ".tree.json"), manifest);

  // An incomplete entry holding exactly the tree is completed.
  ASSERT_EQ(::unlink((dir + ".tree.json").c_str()), 0);
  // With the manifest removed, the same content is staged again, so it has the same digest and
  // aims at the same entry.
  auto fresh = store_->StageTree(ctx_, "", {"kit"}, Files({{"SKILL.md", "x"}}));
  auto completed = store_->PublishTree(ctx_, *fresh);
  ASSERT_TRUE(completed.ok()) << completed.error().Message();
  EXPECT_TRUE(store_->VerifyEntry(ctx_, first.Digest()).ok());

  // An incomplete entry with an extra file is replaced by the staged tree.
  ASSERT_EQ(::unlink((dir + ".tree.json").c_str()), 0);
  WriteFile(dir + "/planted.txt", "extra");
  auto replacing = store_->StageTree(ctx_, "", {"kit"}, Files({{"SKILL.md", "x"}}));
  // The leftover tree now differs from its digest by one file, so completing it with a new
  // manifest would give an entry that fails verification. The staged tree has to take its place.
  ASSERT_TRUE(store_->PublishTree(ctx_, *replacing).ok());
  struct stat st;
  EXPECT_NE(::lstat((dir + "/planted.txt").c_str(), &st), 0);
  EXPECT_TRUE(store_->VerifyEntry(ctx_, first.Digest()).ok());
}

// Each case damages one published entry, checks the code and message of the refusal, then repairs
// the entry and verifies it again. The cases share the entry, so a repair must undo its damage
// completely.
TEST_F(TreeTest, VerificationFindsEveryKindOfDamage) {
  StagedTree t = Publish({{"SKILL.md", "x"}, {"ref/a.md", "a"}});
  std::string dir = *store_->EntryDir(t.Digest());
  std::string manifestPath = dir + ".tree.json";
  std::string manifest = ReadFile(manifestPath);
  // Makes the manifest writable before it is written, and serves for damage as well as repair. The
  // mode is not set back, and the verification after a repair passes nevertheless, so the
  // manifest's own mode is not part of the verdict.
  auto restoreManifest = [&](const std::string& text) {
    ::chmod(manifestPath.c_str(), 0644);
    WriteFile(manifestPath, text);
  };
  // An empty detail matches any message. The noise case is the counterpart of pruning during
  // staging: a .DS_Store that turns up in a published tree is reported as an unlisted entry. The
  // missing file is moved next to the entry folder, outside the tree, so that the repair can move
  // it back.
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::function<void()> repair;
    std::string code;
    std::string detail;
  } cases[] = {
      {"edited file",
       [&] {
         ::chmod((dir + "/SKILL.md").c_str(), 0644);
         // The published file is sealed at 0444, hence the chmod before the write. The repair
         // writes the old content and then seals the file again.
         WriteFile(dir + "/SKILL.md", "y");
       },
       [&] {
         WriteFile(dir + "/SKILL.md", "x");
         ::chmod((dir + "/SKILL.md").c_str(), 0444);
       },
       std::string(kCodeCorrupt), "and does not match its manifest"},
      {"extra empty folder", [&] { ::mkdir((dir + "/empty").c_str(), 0755); },
       [&] { ::rmdir((dir + "/empty").c_str()); }, std::string(kCodeCorrupt),
       "stored tree holds entries its manifest does not list: empty"},
      {"extra noise file", [&] { WriteFile(dir + "/ref/.DS_Store", "n"); },
       [&] { ::unlink((dir + "/ref/.DS_Store").c_str()); }, std::string(kCodeCorrupt),
       "does not list: ref/.DS_Store"},
      {"missing file", [&] { ::rename((dir + "/ref/a.md").c_str(), (dir + "/../a.md").c_str()); },
       [&] { ::rename((dir + "/../a.md").c_str(), (dir + "/ref/a.md").c_str()); },
       std::string(kCodeCorrupt), ""},
      {"newer manifest", [&] { restoreManifest(R"({"schema":"zolvane.skill-store-entry/v2"})"); },
       [&] { restoreManifest(manifest); }, std::string(kCodeUnsupportedVersion),
       "store manifest schema \"zolvane.skill-store-entry/v2\" is not supported"},
      {"other schema", [&] { restoreManifest(R"({"schema":"zolvane.other/v1"})"); },
       [&] { restoreManifest(manifest); }, std::string(kCodeCorrupt),
       "store manifest names schema"},
      {"other digest",
       [&] {
         std::string m = manifest;
         // Both digests have the same length, and the rest of the text stays as it was, so the
         // manifest is still valid JSON with the right schema and is refused for its digest alone.
         m.replace(m.find(t.Digest()), t.Digest().size(), "sha256:" + std::string(64, '2'));
         restoreManifest(m);
       },
       [&] { restoreManifest(manifest); }, std::string(kCodeCorrupt),
       "store manifest names schema \"zolvane.skill-store-entry/v1\" and digest"},
      {"not JSON", [&] { restoreManifest("{"); }, [&] { restoreManifest(manifest); },
       std::string(kCodeCorrupt), "store manifest is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto v = store_->VerifyEntry(ctx_, t.Digest());
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(CodeOf(v.error()), c.code) << v.error().Message();
    EXPECT_NE(v.error().Message().find(c.detail), std::string::npos) << v.error().Message();
    c.repair();
    // ASSERT stops the test when a repair did not work, as later cases would otherwise report
    // damage that is not their own.
    ASSERT_TRUE(store_->VerifyEntry(ctx_, t.Digest()).ok());
  }

  // A cancelled walk is no verdict on the entry.
  auto cancelled = ctx::WithCancel(ctx_);
  // The context is cancelled before the call, on an entry that has just been verified as intact.
  cancelled.cancel();
  auto v = store_->VerifyEntry(cancelled.ctx, t.Digest());
  ASSERT_FALSE(v.ok());
  // An empty code keeps a cancellation apart from corruption; a caller that saw kCodeCorrupt here
  // could give up a good entry.
  EXPECT_EQ(CodeOf(v.error()), "");
  EXPECT_TRUE(errors::Is(v.error(), errors::ErrCanceled()));

  // A manifest slot that is a folder names both paths.
  ASSERT_EQ(::unlink(manifestPath.c_str()), 0);
  // A folder now stands at the manifest path. Nothing repairs this, so the step has to stay last
  // in the test.
  ASSERT_EQ(::mkdir(manifestPath.c_str(), 0755), 0);
  auto slot = store_->VerifyEntry(ctx_, t.Digest());
  ASSERT_FALSE(slot.ok());
  EXPECT_EQ(CodeOf(slot.error()), kCodeCorrupt);
  EXPECT_NE(
      slot.error().Message().find(manifestPath + " is not a regular file; move it and " + dir),
      std::string::npos);
}

TEST_F(TreeTest, MissingEntryIsNotExistAndEntryDirChecksDigest) {
  // This digest is well formed, so the error comes from looking for the entry and must be
  // recognizable as "does not exist", not as damage.
  auto v = store_->VerifyEntry(ctx_, "sha256:" + std::string(64, '3'));
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(fsutil::IsNotExist(v.error()));
  // Uppercase hex is refused, and on the next line so is a digest without the sha256: prefix.
  EXPECT_FALSE(store_->EntryDir("sha256:" + std::string(64, 'A')).ok());
  EXPECT_FALSE(store_->EntryDir(std::string(64, 'a')).ok());
  // The path is worked out from the digest alone: no such entry was published, and the call still
  // succeeds. The part before the colon becomes a folder and the 64 digits become the name below
  // it.
  EXPECT_EQ(*store_->EntryDir("sha256:" + std::string(64, 'a')),
            home_ + "/store/sha256/" + std::string(64, 'a'));
  // The home must be an absolute path, and being absolute is not enough: /a/../b is refused for
  // its ".." part.
  EXPECT_FALSE(Store::New("relative/home").ok());
  EXPECT_FALSE(Store::New("/a/../b").ok());
}

}  // namespace
}  // namespace zv::skillstore
