// The stale-file reconcile of a forced install, on small fixtures: a
// lifecycle folder with its install manifest and a native skills root with
// the ownership index, reconciled against what an emission reported.
#include "kits/kitengine/reconcile.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "kits/kitengine/run.h"
#include "platform/fsutil/file.h"
#include "install/installtxn/exact.h"
#include "install/installtxn/nativepaths.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Runs the stale-file reconcile on real files and checks what is deleted, what stays and what the
// returned records list. A case records files with the hash of chosen content, so a hash that does
// not match the bytes stands for an edit, then names the paths an emission wrote; recorded paths
// outside that list are stale. Callbacks run between the judgment and the removal, which lets a
// case change a file at that moment. The last fixture drives complete installs through RunInstall,
// with a fault hook that is global and has to be put back.
std::string Hash(const std::string& s) { return installtxn::Sha256Hex(s); }

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Used for warnings and notices whose remaining wording is not pinned.
bool AnyContains(const std::vector<std::string>& v, const std::string& s) {
  for (const std::string& x : v)
    if (x.find(s) != std::string::npos) return true;
  return false;
}

class ForceReconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    // Paths reached through a link are treated differently by the reconcile, so a temporary home
    // that itself lies behind a link must be resolved first or every case would meet that rule.
    ASSERT_NE(::realpath(home_.home().c_str(), buf), nullptr);
    base_ = buf;
    root_ = base_ + "/.zolvane/adapters/claude-code/demo";
    claude_ = base_ + "/.claude";
    skills_ = claude_ + "/skills";
    // The Claude folder is the only place where native files may be removed; a recorded path
    // elsewhere below base_ counts as outside.
    boundary_.mutationRoots = {claude_};
    boundary_.validationAnchors = {claude_};
    state_.root = root_;
    state_.kitName = "demo";
    fs::create_directories(root_);
  }

  // A lifecycle file recorded with the hash of recorded_content.
  void Lifecycle(const std::string& rel, const std::string& content,
                 const std::string& recorded_content) {
    WriteFile(root_ + "/" + rel, content);
    // The manifest is created with the first lifecycle file, so a test with native files alone
    // runs without one.
    if (!state_.manifest) state_.manifest.emplace();
    state_.manifest->Files.push_back({rel, Hash(recorded_content)});
  }
  // A native file recorded with the hash of recorded_content.
  std::string Native(const std::string& rel, const std::string& content,
                     const std::string& recorded_content) {
    const std::string p = skills_ + "/" + rel;
    WriteFile(p, content);
    // The path list and the hash map have to agree: a recorded path without a hash makes the
    // reconcile refuse.
    state_.nativePaths.push_back(p);
    state_.nativeHashes[p] = Hash(recorded_content);
    return p;
  }

  // Passes no record callback, so the reconcile itself removes folders it empties. Tests that need
  // a record callback call ReconcileForceRefreshWithOptions directly.
  Result<kitengine::ForceRefreshReconcileResult> Run(
      const std::vector<std::string>& written, const std::vector<std::string>& native,
      const kitengine::StalePathCallback& prepare = nullptr,
      const kitengine::ForceReconcileOptions& opts = {}) {
    return kitengine::ReconcileForceRefreshWithOptions(written, {}, native, state_, boundary_,
                                                       prepare, nullptr, opts);
  }

  ScopedHome home_;
  std::string base_, root_, claude_, skills_;
  kitengine::NativeRuntimeBoundary boundary_;
  kitengine::ForceRefreshState state_;
};

// The kit dropped b: its unchanged file goes, also when only its line
// endings differ from what was recorded; an edited one stays with its
// entry; what the emission wrote is listed for the new manifest.
TEST_F(ForceReconcile, LifecycleFilesTheKitDroppedGoOnlyWhenUnchanged) {
  // This file is both recorded and emitted, so it is not stale. It also gives the emission a path
  // below the folder, without which no lifecycle file there would be judged.
  Lifecycle("a.md", "a\n", "a\n");
  Lifecycle("b/unchanged.md", "b\n", "b\n");
  Lifecycle("c/crlf.md", "one\r\ntwo\r\n", "one\ntwo\n");
  Lifecycle("d/edited.md", "mine\n", "kit\n");
  auto r = Run({root_ + "/a.md"}, {});
  ASSERT_TRUE(r.ok()) << r.error().Message();

  EXPECT_TRUE(fs::exists(root_ + "/a.md"));
  EXPECT_FALSE(fs::exists(root_ + "/b/unchanged.md"));
  EXPECT_FALSE(fs::exists(root_ + "/b")) << "the empty folder goes with its file";
  EXPECT_FALSE(fs::exists(root_ + "/c/crlf.md"));
  EXPECT_EQ(ReadFile(root_ + "/d/edited.md"), "mine\n");
  // The vectors are compared as a whole, so the order of removal is pinned along with the paths.
  EXPECT_EQ(r->removedPaths, (std::vector<std::string>{root_ + "/b/unchanged.md",
                                                       root_ + "/c/crlf.md"}));
  EXPECT_EQ(r->managedManifestPaths, std::vector<std::string>{root_ + "/a.md"});
  ASSERT_EQ(r->preservedManifestEntries.size(), 1u);
  EXPECT_EQ(r->preservedManifestEntries[0].relPath, "d/edited.md");
  // The entry keeps the hash of "kit\n", not of the edited "mine\n", so a later run can still tell
  // that the file was changed.
  EXPECT_EQ(r->preservedManifestEntries[0].sha256, Hash("kit\n"));
}

// A fresh reset removes changed files too, and says which were changed.
TEST_F(ForceReconcile, RemoveModifiedTakesEditedFilesAndListsThem) {
  Lifecycle("a.md", "a\n", "a\n");
  Lifecycle("edited.md", "mine\n", "kit\n");
  kitengine::ForceReconcileOptions opts;
  // The same edited file would be kept without this option, as the test above shows for
  // d/edited.md.
  opts.removeModified = true;
  auto r = Run({root_ + "/a.md"}, {}, nullptr, opts);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(fs::exists(root_ + "/edited.md"));
  EXPECT_EQ(r->removedModified, std::vector<std::string>{root_ + "/edited.md"});
}

// No path of the emission below the folder: nothing there is judged.
TEST_F(ForceReconcile, AnEmissionWithNothingBelowTheFolderCarriesTheWholeManifest) {
  Lifecycle("a.md", "a\n", "a\n");
  Lifecycle("b.md", "b\n", "b\n");
  // Both files are unchanged and absent from the emission, which would make them stale in a folder
  // that is judged. The empty list is taken as no evidence about the folder, so both entries are
  // carried.
  auto r = Run({}, {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(fs::exists(root_ + "/b.md"));
  EXPECT_EQ(r->preservedManifestEntries.size(), 2u);
  EXPECT_TRUE(AnyContains(r->warnings, "skipped stale lifecycle cleanup for " + root_));
}

TEST_F(ForceReconcile, AStaleFileReachedThroughALinkStays) {
  Lifecycle("a.md", "a\n", "a\n");
  WriteFile(base_ + "/elsewhere/x.md", "x\n");
  fs::create_directories(root_);
  fs::create_directory_symlink(base_ + "/elsewhere", root_ + "/linked");
  // The recorded hash matches the bytes, so the link alone is what keeps the file. Removing it
  // would delete a file that really lies in elsewhere.
  state_.manifest->Files.push_back({"linked/x.md", Hash("x\n")});
  auto r = Run({root_ + "/a.md"}, {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(fs::exists(base_ + "/elsewhere/x.md"));
  EXPECT_TRUE(AnyContains(r->warnings, "preserved linked stale lifecycle path: " + root_ +
                                           "/linked/x.md"));
}

// The kit dropped skill b: its file and the folder it leaves empty go, a
// stays, and the new index lists only a; an edited native file stays with
// its recorded hash.
TEST_F(ForceReconcile, NativeFilesTheKitDroppedGoAndTheIndexKeepsTheRest) {
  Lifecycle("a.md", "a\n", "a\n");
  const std::string a = Native("zv-a/SKILL.md", "a\n", "a\n");
  const std::string b = Native("zv-b/SKILL.md", "b\n", "b\n");
  const std::string c = Native("zv-c/SKILL.md", "user edit\n", "c\n");
  // Only a is emitted, which leaves b and c stale. Their fates differ by hash: b still has its
  // recorded bytes and c does not.
  auto r = Run({root_ + "/a.md"}, {a});
  ASSERT_TRUE(r.ok()) << r.error().Message();

  EXPECT_FALSE(fs::exists(skills_ + "/zv-b"));
  EXPECT_TRUE(fs::exists(skills_)) << "the skills root itself is never removed";
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(ReadFile(c), "user edit\n");
  EXPECT_EQ(r->removedPaths, std::vector<std::string>{b});
  // The edited file stays in the index, so ownership of it is not lost between refreshes.
  EXPECT_EQ(r->nativePaths, (std::vector<std::string>{a, c}));
  EXPECT_EQ(r->nativeHashes.at(a), Hash("a\n"));
  EXPECT_EQ(r->nativeHashes.at(c), Hash("c\n")) << "the kept file keeps its record";
  EXPECT_EQ(r->preservedNativePaths, std::vector<std::string>{c});
}

// The emitter's hash of a file it wrote is recorded without reading the
// file while the file still looks as it did; once it was changed or
// replaced since, what is there now is hashed instead.
TEST_F(ForceReconcile, AnEmittedFileKeepsTheEmittersHashOnlyWhileItIsUnchanged) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> after_emit;
    bool emitters_hash;
  };
  const std::vector<Case> cases = {
      {"untouched", [](const std::string&) {}, true},
      {"rewritten with other bytes", [](const std::string& p) { WriteFile(p, "edited later\n"); },
       false},
      {"replaced by another file of the same size",
       [](const std::string& p) {
         WriteFile(p + ".new", "b\n");
         fs::rename(p + ".new", p);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = skills_ + "/zv-a/SKILL.md";
    WriteFile(a, "a\n");
    // The look is taken right after the write and before the case changes the file, as it is the
    // state that the emitter's hash belongs to.
    auto look = fsutil::Lstat(a);
    ASSERT_TRUE(look.ok());
    framework::WrittenFiles written;
    // A hash no bytes on the disk have: taking it shows the file was not read.
    written[a] = framework::WrittenFile{"emitters-own-hash", {}, *look};
    kitengine::ForceReconcileOptions opts;
    opts.written = &written;
    // This has to run after the look is stored and before the reconcile, in order to stand for a
    // change made between the two.
    c.after_emit(a);
    auto r = Run({}, {a}, nullptr, opts);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->nativeHashes.at(a),
              c.emitters_hash ? std::string("emitters-own-hash") : Hash(ReadFile(a)));
  }
}

// A native file changed after it was judged stale stops the reconcile.
TEST_F(ForceReconcile, ANativeFileChangedBeforeItsRemovalStopsTheRun) {
  const std::string a = Native("zv-a/SKILL.md", "a\n", "a\n");
  const std::string b = Native("zv-b/SKILL.md", "b\n", "b\n");
  // The preparation is called once a path has been judged stale and before it is deleted.
  // Rewriting b there makes the earlier judgment out of date, and only a second hash can notice
  // it.
  auto r = Run({}, {a}, [&](const std::string& path) -> Error {
    if (path == b) WriteFile(b, "changed meanwhile\n");
    return {};
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "stale native installed file changed before removal: " + b);
  EXPECT_EQ(ReadFile(b), "changed meanwhile\n");
}

// A preparation that refuses with the kept-path mark keeps the file and its
// record and tells why; any other refusal stops the run.
TEST_F(ForceReconcile, APreparationThatKeepsAPathIsAWarningAndAnyOtherFailureStops) {
  const std::string a = Native("zv-a/SKILL.md", "a\n", "a\n");
  const std::string b = Native("zv-b/SKILL.md", "b\n", "b\n");
  // Only b is stale here, so it is the only path for which the kept-path error can be returned.
  auto kept = Run(
      {}, {a}, [](const std::string&) { return kitengine::KeepStalePathError("held by a hook"); });
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_TRUE(fs::exists(b));
  EXPECT_TRUE(Has(kept->nativePaths, b));
  EXPECT_TRUE(Has(kept->warnings, "held by a hook"));

  // The first run left b and its record in place, so the same state can be used again. This error
  // lacks the mark, so it is returned with the operation and the path put in front.
  auto failed = Run({}, {a}, [](const std::string&) { return Error::New("journal full"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "prepare stale native removal " + b + ": journal full");
  EXPECT_TRUE(fs::exists(b));
}

// A recorded path under a runtime home this run does not manage (a former
// CODEX_HOME) stays with its record and is counted in one notice.
TEST_F(ForceReconcile, APathOutsideTheMutationRootsStaysAndIsCounted) {
  const std::string a = Native("zv-a/SKILL.md", "a\n", "a\n");
  // The file is unchanged and stale, so inside the managed root it would be removed. It lies
  // beside .claude, not below it, and that alone keeps it.
  const std::string other = base_ + "/old-codex/skills/zv-x/SKILL.md";
  WriteFile(other, "x\n");
  state_.nativePaths.push_back(other);
  state_.nativeHashes[other] = Hash("x\n");
  auto r = Run({}, {a});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(Has(r->nativePaths, other));
  // Carried paths of this sort are counted instead of getting a warning each.
  EXPECT_EQ(r->outsideRootsStale, 1);
  EXPECT_TRUE(AnyContains(r->notices, "left 1 recorded path(s) untouched"));
}

// With no native path reported, nothing native is removed: the recorded
// paths are carried (except those gone and those preserved with an empty
// claim), with one warning.
TEST_F(ForceReconcile, AnEmissionWithoutNativePathsRemovesNoNativeFile) {
  const std::string a = Native("zv-a/SKILL.md", "a\n", "a\n");
  const std::string gone = Native("zv-gone/SKILL.md", "g\n", "g\n");
  const std::string released = Native("zv-r/SKILL.md", "r\n", "r\n");
  fs::remove(gone);
  kitengine::ForceReconcileOptions opts;
  // The empty claim gives up ownership: the file stays on disk but leaves the index. The file
  // deleted just above also leaves the index, so only a remains listed.
  opts.preservedClaims[released] = "";
  auto r = Run({}, {}, nullptr, opts);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(released));
  EXPECT_EQ(r->nativePaths, std::vector<std::string>{a});
  EXPECT_TRUE(AnyContains(r->warnings, "skipped stale native cleanup for " + root_));
}

TEST_F(ForceReconcile, ARecordedPathWithoutAHashIsRefused) {
  const std::string a = Native("zv-a/SKILL.md", "a\n", "a\n");
  // Without a recorded hash an unchanged file cannot be told from an edited one, so the run fails
  // instead of guessing.
  state_.nativeHashes.clear();
  auto r = Run({}, {a});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "native ownership for \"" + a + "\" has no recorded hash; refusing cleanup");
}

// A native file a sibling kit records at its current bytes is neither
// removed nor kept in this kit's index.
TEST_F(ForceReconcile, ASiblingsFileIsLeftInPlaceAndDroppedFromTheRecords) {
  const std::string a = Native("zv-a/SKILL.md", "a\n", "a\n");
  const std::string shared = Native("zv-shared/SKILL.md", "s\n", "s\n");
  // The sibling's lifecycle folder lies next to this kit's own. Its manifest, path index and hash
  // index together make its claim to the file.
  const std::string sibling = base_ + "/.zolvane/adapters/claude-code/other";
  WriteFile(sibling + "/.zolvane/install-manifest.json",
            "{\"version\": 1, \"kit\": \"other\", \"kit_version\": \"1.0.0\", \"files\": []}");
  WriteFile(sibling + "/.zolvane/native-skill-paths.json", "[\"" + shared + "\"]\n");
  // The sibling's hash equals that of the bytes on disk, which is what protects the file. With a
  // different hash it would be removed, as a case in the table further down shows.
  WriteFile(sibling + "/.zolvane/native-skill-hashes.json",
            "{\"" + shared + "\": \"" + Hash("s\n") + "\"}\n");
  auto r = Run({}, {a});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(fs::exists(shared));
  EXPECT_FALSE(Has(r->nativePaths, shared));
  EXPECT_FALSE(Has(r->removedPaths, shared));
}

// Each way the sweep carries a stale path, notes it gone, warns or stops,
// one small fixture per case: a kept preparation, a file gone before its
// hash or after its preparation, a recorded removal (its folder stays for the record's
// owner), a failing record, a claim, a link, a sibling's older version, a
// sibling index absent or unreadable, a missing recorded path.
TEST_F(ForceReconcile, EachStaleBranchCarriesNotesWarnsOrStops) {
  // A setup fills these in and may also change state_ directly; the loop then passes them to the
  // reconcile.
  struct Inputs {
    std::vector<std::string> written, native;
    kitengine::StalePathCallback prepare, record;
    kitengine::ForceReconcileOptions opts;
  };
  using Out = Result<kitengine::ForceRefreshReconcileResult>;
  struct Case {
    const char* name;
    std::function<void(Inputs&)> setup;
    std::function<void(const Out&)> check;
  };
  std::vector<std::string> noted, recorded;
  // The setups assign these paths and the checks read them later, so the lambdas capture them by
  // reference. They are still empty while the table is being built.
  std::string a, b, c;
  auto note = [&](Inputs& in) {
    in.opts.noteMissing = [&](const std::string& p) { noted.push_back(p); };
  };
  auto record_ok = [&](Inputs& in) {
    in.record = [&](const std::string& p) -> Error {
      recorded.push_back(p);
      return {};
    };
  };
  auto record_fails = [](Inputs& in) {
    in.record = [](const std::string&) { return Error::New("ledger full"); };
  };
  // The first file is emitted and the second is stale. The stale one has the folder d to itself,
  // so a check can see whether the emptied folder was removed.
  auto lifecycle_pair = [&](Inputs& in) {
    Lifecycle("a.md", "a\n", "a\n");
    Lifecycle("d/b.md", "b\n", "b\n");
    a = root_ + "/a.md";
    b = root_ + "/d/b.md";
    in.written = {a};
  };
  // The same arrangement for native files, with zv-b as the folder that would be emptied.
  auto native_pair = [&](Inputs& in) {
    a = Native("zv-a/SKILL.md", "a\n", "a\n");
    b = Native("zv-b/SKILL.md", "b\n", "b\n");
    in.native = {a};
  };
  // An empty argument leaves that index file out altogether, which is how a sibling without a path
  // index is made. The manifest is written in either case.
  auto sibling = [&](const std::string& paths, const std::string& hashes) {
    const std::string dir = base_ + "/.zolvane/adapters/claude-code/other";
    WriteFile(dir + "/.zolvane/install-manifest.json",
              "{\"version\": 1, \"kit\": \"other\", \"kit_version\": \"1.0.0\", \"files\": []}");
    if (!paths.empty()) WriteFile(dir + "/.zolvane/native-skill-paths.json", paths);
    if (!hashes.empty()) WriteFile(dir + "/.zolvane/native-skill-hashes.json", hashes);
  };
  // Returns whether the run succeeded, so that a check can leave before it reads the result. An
  // ASSERT could not be used here, because it returns without a value.
  auto ok = [](const Out& r) {
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok();
  };
  // The message is captured by value because the returned lambda outlives the argument. Checks
  // build it at the time they run, when a and b already hold their paths.
  auto fails = [](const std::string& message) {
    return [message](const Out& r) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), message);
    };
  };

  const std::vector<Case> cases = {
      {"lifecycle: a kept preparation carries the entry with its recorded hash",
       [&](Inputs& in) {
         lifecycle_pair(in);
         in.prepare = [](const std::string&) { return kitengine::KeepStalePathError("held"); };
       },
       [&](const Out& r) {
         if (!ok(r)) return;
         EXPECT_TRUE(fs::exists(b));
         ASSERT_EQ(r->preservedManifestEntries.size(), 1u);
         EXPECT_EQ(r->preservedManifestEntries[0].relPath, "d/b.md");
         EXPECT_EQ(r->preservedManifestEntries[0].sha256, Hash("b\n"));
         // The reason given to KeepStalePathError becomes the warning word for word, with no
         // prefix.
         EXPECT_EQ(r->warnings, std::vector<std::string>{"held"});
         EXPECT_TRUE(r->removedPaths.empty());
       }},
      {"lifecycle: a file gone by its removal is noted and listed removed",
       [&](Inputs& in) {
         lifecycle_pair(in);
         note(in);
         // Deleting the file in the preparation makes it vanish after the judgment. For a
         // lifecycle file that counts as a completed removal; the native sweep stops instead.
         in.prepare = [&](const std::string& p) -> Error {
           fs::remove(p);
           return {};
         };
       },
       [&](const Out& r) {
         if (!ok(r)) return;
         EXPECT_EQ(noted, std::vector<std::string>{b});
         EXPECT_EQ(r->removedPaths, std::vector<std::string>{b});
       }},
      {"lifecycle: a reset stops on a file changed before its removal",
       [&](Inputs& in) {
         lifecycle_pair(in);
         // The option permits removing files that were already edited when judged. It does not
         // cover bytes that appear afterwards, so the run still stops.
         in.opts.removeModified = true;
         in.prepare = [&](const std::string& p) -> Error {
           WriteFile(p, "changed meanwhile\n");
           return {};
         };
       },
       [&](const Out& r) {
         fails("stale installed file changed before removal: " + b)(r);
         EXPECT_EQ(ReadFile(b), "changed meanwhile\n");
       }},
      {"lifecycle: a recorded removal leaves the emptied folder to the record's owner",
       [&](Inputs& in) {
         lifecycle_pair(in);
         // With a record callback in place the emptied folder d stays. In the earlier test without
         // one, the folder b was removed together with its file.
         record_ok(in);
       },
       [&](const Out& r) {
         if (!ok(r)) return;
         EXPECT_EQ(recorded, std::vector<std::string>{b});
         EXPECT_FALSE(fs::exists(b));
         EXPECT_TRUE(fs::exists(root_ + "/d"));
       }},
      {"lifecycle: a record that fails stops the run",
       [&](Inputs& in) {
         lifecycle_pair(in);
         record_fails(in);
       },
       [&](const Out& r) { fails("record stale lifecycle removal " + b + ": ledger full")(r); }},
      {"native: a record that fails stops the run",
       [&](Inputs& in) {
         native_pair(in);
         record_fails(in);
       },
       [&](const Out& r) { fails("record stale native removal " + b + ": ledger full")(r); }},
      {"native: a recorded removal leaves the emptied folder to the record's owner",
       [&](Inputs& in) {
         // Native files follow the same rule: the file is deleted and listed, while zv-b is left
         // for whoever holds the record.
         native_pair(in);
         record_ok(in);
       },
       [&](const Out& r) {
         if (!ok(r)) return;
         EXPECT_EQ(recorded, std::vector<std::string>{b});
         EXPECT_EQ(r->removedPaths, std::vector<std::string>{b});
         EXPECT_FALSE(fs::exists(b));
         EXPECT_TRUE(fs::exists(skills_ + "/zv-b"));
       }},
      {"native: a file gone before it is hashed is noted and dropped",
       [&](Inputs& in) {
         native_pair(in);
         note(in);
         // The file is gone before the reconcile starts, so it is noted but not listed as removed,
         // since this run did not remove it.
         fs::remove_all(skills_ + "/zv-b");
       },
       [&](const Out& r) {
         if (!ok(r)) return;
         EXPECT_EQ(noted, std::vector<std::string>{b});
         EXPECT_EQ(r->nativePaths, std::vector<std::string>{a});
         EXPECT_TRUE(r->removedPaths.empty());
       }},
      {"native: a file gone after its preparation stops the run at the re-hash",
       [&](Inputs& in) {
         native_pair(in);
         // The native sweep hashes a file again just before deleting it, and here there is nothing
         // left to read. The check compares only the start of the message, as the rest is the file
         // system's own error.
         in.prepare = [&](const std::string& p) -> Error {
           fs::remove(p);
           return {};
         };
       },
       [&](const Out& r) {
         ASSERT_FALSE(r.ok());
         EXPECT_EQ(r.error().Message().rfind("re-hash stale native installed file " + b + ": ", 0),
                   0u)
             << r.error().Message();
       }},
      {"native: a claimed path is carried with its claim, an empty claim drops it",
       [&](Inputs& in) {
         native_pair(in);
         c = Native("zv-c/SKILL.md", "c\n", "c\n");
         // The claim replaces the recorded hash in the new index: b is listed with "claimed-hash"
         // although its bytes hash to something else. The empty claim on c drops the entry. Both
         // files stay on disk.
         in.opts.preservedClaims[b] = "claimed-hash";
         in.opts.preservedClaims[c] = "";
       },
       [&](const Out& r) {
         if (!ok(r)) return;
         EXPECT_TRUE(fs::exists(b));
         EXPECT_TRUE(fs::exists(c));
         EXPECT_EQ(r->nativePaths, (std::vector<std::string>{a, b}));
         EXPECT_EQ(r->nativeHashes.at(b), "claimed-hash");
         EXPECT_TRUE(r->removedPaths.empty());
       }},
      {"native: a path reached through a link is kept with its record and a warning",
       [&](Inputs& in) {
         native_pair(in);
         // The link's target is also below the Claude folder, so the path is not outside the
         // managed roots. The link itself is the reason for keeping it, and the outside count
         // stays at zero.
         WriteFile(claude_ + "/real/zv-l/SKILL.md", "l\n");
         fs::create_directory_symlink(claude_ + "/real/zv-l", skills_ + "/zv-l");
         c = skills_ + "/zv-l/SKILL.md";
         state_.nativePaths.push_back(c);
         state_.nativeHashes[c] = Hash("l\n");
       },
       [&](const Out& r) {
         if (!ok(r)) return;
         EXPECT_TRUE(fs::exists(claude_ + "/real/zv-l/SKILL.md"));
         EXPECT_EQ(r->nativeHashes.at(c), Hash("l\n"));
         EXPECT_TRUE(AnyContains(r->warnings, "preserved unsafe stale native path: " + c + " ("));
         EXPECT_EQ(r->outsideRootsStale, 0);
       }},
      {"native: a shared file a sibling lists at an older version goes with a warning",
       [&](Inputs& in) {
         native_pair(in);
         // The sibling records the hash of "older\n" while the file holds "b\n", so its claim does
         // not match the current bytes and does not protect them.
         sibling("[\"" + b + "\"]\n", "{\"" + b + "\": \"" + Hash("older\n") + "\"}\n");
       },
       [&](const Out& r) {
         if (!ok(r)) return;
         EXPECT_EQ(r->removedPaths, std::vector<std::string>{b});
         EXPECT_TRUE(AnyContains(r->warnings, "removed shared native file " + b +
                                                  " that other still lists at an older version"));
       }},
      {"native: a sibling without a path index leaves a notice and protects nothing",
       [&](Inputs& in) {
         native_pair(in);
         // Only the sibling's manifest is written. Without a path index there is no file to
         // protect, so b is removed as usual and the gap is reported as a notice.
         sibling("", "");
       },
       [&](const Out& r) {
         if (!ok(r)) return;
         EXPECT_TRUE(AnyContains(r->notices, "force refresh: sibling native index absent: "));
         EXPECT_TRUE(AnyContains(r->notices, "remain protected"));
         EXPECT_EQ(r->removedPaths, std::vector<std::string>{b});
       }},
      {"native: a sibling index that cannot be read stops before anything goes",
       [&](Inputs& in) {
         native_pair(in);
         // An unreadable index could hide a claim on any stale file, so the run fails while b is
         // still on disk.
         sibling("not an index\n", "");
       },
       [&](const Out& r) {
         EXPECT_FALSE(r.ok());
         EXPECT_TRUE(fs::exists(b));
       }},
      {"native: a recorded path already missing is noted unless emitted or claimed",
       [&](Inputs& in) {
         native_pair(in);
         note(in);
         c = skills_ + "/zv-m/SKILL.md";
         // Of the three missing paths, a is in the emission and zv-n has a claim, even if an empty
         // one. Only c is left to be noted.
         state_.missingNativePaths = {c, a, skills_ + "/zv-n/SKILL.md"};
         in.opts.preservedClaims[skills_ + "/zv-n/SKILL.md"] = "";
       },
       [&](const Out& r) {
         if (!ok(r)) return;
         EXPECT_EQ(noted, std::vector<std::string>{c});
       }},
      {"nothing emitted: a sibling's file with other bytes is dropped, a claim carried",
       [&](Inputs& in) {
         // The disk holds "now\n" while this kit recorded "a\n" and the sibling records "now\n".
         // The sibling's record matches, so this kit gives up the entry instead of keeping it as
         // an edited file.
         a = Native("zv-a/SKILL.md", "now\n", "a\n");
         b = Native("zv-b/SKILL.md", "b\n", "b\n");
         sibling("[\"" + a + "\"]\n", "{\"" + a + "\": \"" + Hash("now\n") + "\"}\n");
         in.opts.preservedClaims[b] = "claimed-hash";
       },
       [&](const Out& r) {
         if (!ok(r)) return;
         EXPECT_EQ(r->nativePaths, std::vector<std::string>{b});
         EXPECT_EQ(r->nativeHashes.at(b), "claimed-hash");
         EXPECT_TRUE(fs::exists(a));
         EXPECT_TRUE(r->removedPaths.empty());
       }},
      {"nothing emitted: a recorded path without a hash is refused",
       [&](Inputs&) {
         // The hash rule holds on this route as well, although no native file would be removed
         // without an emission.
         a = Native("zv-a/SKILL.md", "a\n", "a\n");
         state_.nativeHashes.clear();
       },
       [&](const Out& r) {
         fails("native ownership for \"" + a + "\" has no recorded hash; refusing cleanup")(r);
       }},
      {"emitted: a path reached through a link stops the run",
       [&](Inputs& in) {
         // For a stale path a link leads to a warning and the file is kept. For a freshly emitted
         // path it is an error, so the path is never entered in the index.
         WriteFile(claude_ + "/real/zv-l/SKILL.md", "l\n");
         fs::create_directories(skills_);
         fs::create_directory_symlink(claude_ + "/real/zv-l", skills_ + "/zv-l");
         c = skills_ + "/zv-l/SKILL.md";
         in.native = {c};
       },
       [&](const Out& r) {
         ASSERT_FALSE(r.ok());
         EXPECT_EQ(r.error().Message().rfind("validate newly emitted native path " + c + ": ", 0),
                   0u)
             << r.error().Message();
       }},
  };
  // All cases share one fixture, so the product and Claude folders are wiped before each; this
  // also removes a sibling left by the case before.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(base_ + "/.zolvane");
    fs::remove_all(claude_);
    // Clearing the state also clears its root and kit name, which have to be set again before the
    // setup runs.
    state_ = {};
    state_.root = root_;
    state_.kitName = "demo";
    fs::create_directories(root_);
    noted.clear();
    recorded.clear();
    Inputs in;
    // The setup must run before the call, since it fills both the arguments and the files on disk.
    // The boundary is the same for every case.
    k.setup(in);
    k.check(kitengine::ReconcileForceRefreshWithOptions(in.written, {}, in.native, state_,
                                                        boundary_, in.prepare, in.record, in.opts));
  }
}

// The decider's rulings, and the verdict without one.
TEST(ForceReconcileVerdict, RemovesStaleFollowsTheDecider) {
  // Inputs first, then the expected verdict. An unset keep_hash means that the verdict carries no
  // replacement hash.
  struct Case {
    const char* name;
    bool modified;
    bool remove_modified;
    std::optional<kitengine::StaleDecision> decision;
    bool remove, removed_modified, keep;
    std::optional<std::string> keep_hash;
  };
  // Each call below passes "h" as the current hash. A decision to keep with "other" therefore
  // yields a new hash, while one with "h" yields none. A default decision rules nothing, so the
  // ordinary rule applies: an unmodified file is removed.
  const std::vector<Case> cases = {
      {"modified stays", true, false, std::nullopt, false, false, false, std::nullopt},
      {"unchanged goes", false, false, std::nullopt, true, false, false, std::nullopt},
      {"reset takes modified", true, true, std::nullopt, true, true, false, std::nullopt},
      {"keep with new hash", false, false,
       kitengine::StaleDecision{true, false, false, "n", "other"}, false, false, true,
       std::string("other")},
      {"keep with same hash", false, false, kitengine::StaleDecision{true, false, false, "", "h"},
       false, false, true, std::nullopt},
      {"decided removal", false, false, kitengine::StaleDecision{false, true, true, "", ""}, true,
       true, false, std::nullopt},
      {"no ruling", false, false, kitengine::StaleDecision{}, true, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kitengine::ForceReconcileOptions opts;
    opts.removeModified = c.remove_modified;
    if (c.decision) {
      kitengine::StaleDecision d = *c.decision;
      // The decision is captured by value, so the callback does not depend on the table row.
      opts.decide = [d](const std::string&,
                        const std::string&) -> Result<kitengine::StaleDecision> { return d; };
    }
    auto v = opts.RemovesStale("/p", "h", c.modified);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->remove, c.remove);
    EXPECT_EQ(v->removedModified, c.removed_modified);
    EXPECT_EQ(v->keep, c.keep);
    EXPECT_EQ(v->keepHash, c.keep_hash);
  }
  kitengine::ForceReconcileOptions failing;
  // A failing decider must not be read as permission to delete: the error is returned, with the
  // path added in front.
  failing.decide = [](const std::string&, const std::string&) -> Result<kitengine::StaleDecision> {
    return Error::New("boom");
  };
  auto v = failing.RemovesStale("/p", "h", false);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), "decide stale path /p: boom");
}

TEST(ForceReconcileKeep, TheKeptPathErrorReadsAsItsReasonAndMatchesTheMark) {
  Error e = kitengine::KeepStalePathError("the hook script is still registered");
  EXPECT_EQ(e.Message(), "the hook script is still registered");
  EXPECT_TRUE(Is(e, kitengine::ErrStalePathKept()));
  // Wording alone does not match the mark, so an unrelated error with such a text still stops a
  // run.
  EXPECT_FALSE(Is(Error::New("stale path kept"), kitengine::ErrStalePathKept()));
}

}  // namespace
}  // namespace zv::kitengine

namespace zv::kitengine {
namespace {

// A project install of a kit that later drops a skill, refreshed through
// the install run.
class ForcedRefreshRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(::realpath(tmp_.path().c_str(), buf), nullptr);
    root_ = buf;
    kits_ = root_ + "/kits";
    proj_ = root_ + "/proj";
    fs::create_directories(proj_);
    // The user's Claude home is placed below the scoped home and apart from the project, so the
    // project's own .claude folder is a different one.
    env_.Set("ZOLVANE_CLAUDE_HOME", home_.home() + "/.claude");
    env_.Unset("ZOLVANE_PLUGIN_DIR");
  }
  void Kit(const std::string& version, const std::vector<std::string>& skills) {
    // The old kit folder is deleted first, so a skill missing from the new list is really gone
    // from the source.
    fs::remove_all(kits_ + "/demo");
    std::string yaml = "name: demo\nversion: \"" + version +
                       "\"\ndescription: demo kit\nexports:\n  skills:\n";
    for (const std::string& s : skills) {
      yaml += "    - {path: skills/" + s + "/, name: " + s + "}\n";
      // The version is part of SKILL.md but not of refs/more.md. Going from 1.0.0 to 2.0.0 thus
      // changes one file of a kept skill and leaves the other with the same bytes.
      WriteFile(kits_ + "/demo/skills/" + s + "/SKILL.md",
                "---\nname: " + s + "\ndescription: d\n---\n" + s + " " + version + "\n");
      WriteFile(kits_ + "/demo/skills/" + s + "/refs/more.md", s + "\n");
    }
    WriteFile(kits_ + "/demo/kit.yaml", yaml);
  }
  InstallRequest Params(bool refresh) const {
    InstallRequest p;
    p.kitName = "demo";
    p.kitsDir = kits_;
    p.targets = {"claude-code"};
    p.baseDir = proj_;
    // A first install and a refresh differ in these three flags alone, which are switched
    // together.
    p.force = refresh;
    p.refresh = refresh;
    p.yes = refresh;
    return p;
  }
  std::string Skill(const std::string& s) const { return proj_ + "/.claude/skills/" + s; }

  ScopedHome home_;
  zv::testing::ScopedEnv env_;
  zv::testing::TempDir tmp_;
  std::string root_, kits_, proj_;
};

// A failure in the middle of the sweep rolls the whole refresh back: the
// removed file of the dropped skill is there again, with the rest of the
// earlier install.
TEST_F(ForcedRefreshRun, AFailureMidSweepRollsTheRefreshBack) {
  Kit("1.0.0", {"alpha", "beta"});
  auto first = RunInstall(ctx::Context::Background(), Params(false));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The index is saved as text so that it can be compared byte for byte after the rollback.
  const std::string index =
      ReadFile(proj_ + "/.zolvane/adapters/claude-code/demo/.zolvane/native-skill-paths.json");

  Kit("2.0.0", {"alpha"});
  int removals = 0;
  kitengine::ReconcileFaultHook prev =
      kitengine::SetReconcileFaultHook([&](std::string_view point) -> Error {
        // The dropped skill leaves two stale files, SKILL.md and refs/more.md. The first pass
        // through this point succeeds and the second fails, so the sweep is stopped when it is
        // already under way. Other points are not counted.
        if (point == "mid-sweep" && ++removals == 2)
          return Error::New("injected mid-sweep failure");
        return {};
      });
  auto r = RunInstall(ctx::Context::Background(), Params(true));
  // The hook is global, so it is put back before any assertion can leave the test; otherwise it
  // would fail later installs too.
  kitengine::SetReconcileFaultHook(prev);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("injected mid-sweep failure"), std::string::npos)
      << r.error().Message();
  EXPECT_EQ(removals, 2);
  EXPECT_EQ(ReadFile(Skill("beta") + "/SKILL.md"), "---\nname: beta\ndescription: d\n---\nbeta 1.0.0\n");
  EXPECT_EQ(ReadFile(Skill("beta") + "/refs/more.md"), "beta\n");
  // The refresh carried version 2.0.0 of alpha, so finding 1.0.0 here shows that the rollback
  // covers emitted files as well as removed ones.
  EXPECT_EQ(ReadFile(Skill("alpha") + "/SKILL.md"),
            "---\nname: alpha\ndescription: d\n---\nalpha 1.0.0\n");
  EXPECT_EQ(ReadFile(proj_ + "/.zolvane/adapters/claude-code/demo/.zolvane/native-skill-paths.json"),
            index);

  // The same request without the fault has to succeed, which shows that the rollback left a state
  // that can be refreshed again.
  auto again = RunInstall(ctx::Context::Background(), Params(true));
  ASSERT_TRUE(again.ok()) << again.error().Message();

  EXPECT_FALSE(fs::exists(Skill("beta")));
  EXPECT_EQ(ReadFile(Skill("alpha") + "/SKILL.md"),
            "---\nname: alpha\ndescription: d\n---\nalpha 2.0.0\n");
  // The index records what is on the disk, whether the refresh rewrote a
  // file or found it holding its bytes, and again after an unchanged one.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string hashes = ReadFile(
        proj_ + "/.zolvane/adapters/claude-code/demo/.zolvane/native-skill-hashes.json");
    // SKILL.md was rewritten by the upgrade, while refs/more.md kept its bytes. The search expects
    // each path and its hash as one JSON pair with a single space after the colon.
    for (const std::string& f : {Skill("alpha") + "/SKILL.md", Skill("alpha") + "/refs/more.md"})
      EXPECT_NE(hashes.find("\"" + f + "\": \"" + Hash(ReadFile(f)) + "\""), std::string::npos)
          << hashes;
    auto unchanged = RunInstall(ctx::Context::Background(), Params(true));
    ASSERT_TRUE(unchanged.ok()) << unchanged.error().Message();
  }
}

}  // namespace
}  // namespace zv::kitengine
