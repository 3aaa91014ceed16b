/*
 * Takes real snapshots, damages their data or manifest, and checks which status and message
 * verification gives. Corrupt means that damage was found, while Unknown means that no verdict was
 * reached, for instance because the snapshot is missing or the call was cancelled. Restoring runs
 * the same verification first and must leave live files alone when it fails. The last test skips
 * the disk snapshot and checks hand-built manifests for paths that climb, repeat or contradict
 * each other.
 */
#include "state/backups/verify.h"

#include <gtest/gtest.h>

#include "base/strutil/strutil.h"
#include "state/backups/capture.h"
#include "state/backups/restore.h"
#include "support/backups_fixture.h"

namespace zv::backups {
namespace {

using namespace zv::backups::testing;

struct Snap {
  BackupID id;
  std::string dir;
};

// The two live files end up as data/root/a.txt and data/root/sub/b.txt in the snapshot. The damage
// functions and expected messages below use those paths, so the names must change together.
Snap TakeSnapshot(const Home& home) {
  WriteFile(home.claude() + "/a.txt", "alpha");
  WriteFile(home.claude() + "/sub/b.txt", "beta");
  auto id = SnapshotDir(Bg(), home.claude(), {});
  EXPECT_TRUE(id.ok());
  return {*id, home.backups() + "/" + *id};
}

TEST(BackupsVerify, CorruptionOfTheDataIsFoundAndNamed) {
  // The flipped byte turns "beta" into "bets", which has the same length, so a size comparison
  // would miss it and only the hash shows the change.
  struct Case {
    const char* name;
    void (*damage)(const std::string& data);
    const char* message;
  } cases[] = {
      {"flipped byte", [](const std::string& d) { WriteFile(d + "/root/sub/b.txt", "bets"); },
       "backups: snapshot corrupt: hash mismatch on root/sub/b.txt"},
      {"missing file", [](const std::string& d) { ::unlink((d + "/root/a.txt").c_str()); },
       "backups: snapshot corrupt: missing file root/a.txt"},
      {"link in place",
       [](const std::string& d) {
         ::unlink((d + "/root/a.txt").c_str());
         // The link points at a regular file that exists in the snapshot. A check that followed
         // links would take it for a file, so the expected message requires looking at the link
         // itself.
         ASSERT_EQ(::symlink("sub/b.txt", (d + "/root/a.txt").c_str()), 0);
       },
       "backups: snapshot corrupt: root/a.txt is not a regular file"},
      {"folder in place",
       [](const std::string& d) {
         ::unlink((d + "/root/a.txt").c_str());
         ::mkdir((d + "/root/a.txt").c_str(), 0700);
       },
       "backups: snapshot corrupt: root/a.txt is not a regular file"},
  };
  for (const Case& c : cases) {
    // Every row gets its own home and snapshot, since the damage is permanent.
    Home home;
    Snap s = TakeSnapshot(home);
    std::string live = ReadFile(home.claude() + "/a.txt");
    c.damage(s.dir + "/data");
    VerifyResult v = Verify(Bg(), s.id);
    EXPECT_EQ(v.status, Status::Corrupt) << c.name;
    EXPECT_TRUE(errors::Is(v.err, ErrSnapshotCorrupt())) << c.name;
    EXPECT_EQ(v.err.Message(), c.message) << c.name;
    // A corrupt snapshot is never restored.
    WriteFile(home.claude() + "/a.txt", "edited");
    // The live file was just changed to "edited", which differs from the captured "alpha", so a
    // restore that wrote anything before verifying would show in the next check.
    Error r = RestoreBundle(Bg(), s.id, {});
    EXPECT_EQ(r.Message(), std::string("backups: pre-restore verify failed: ") + c.message);
    EXPECT_EQ(ReadFile(home.claude() + "/a.txt"), "edited") << c.name;
    // Preparing a restore must refuse as well, not only carrying it out.
    EXPECT_FALSE(PrepareRestore(Bg(), s.id, {}).ok()) << c.name;
  }
}

TEST(BackupsVerify, EditedManifestsAreCorrupt) {
  Home home;
  Snap s = TakeSnapshot(home);
  // Upper-case digest without resealing: the seal breaks first.
  EditManifest(
      s.dir, [](BackupRecord& r) { r.Files[0].SHA256 = strutil::ToUpper(r.Files[0].SHA256); },
      false);
  EXPECT_EQ(Verify(Bg(), s.id).err.Message(),
            "backups: snapshot corrupt: manifest restore metadata hash mismatch");
  // Resealed, the digest comparison is exact and fails.
  EditManifest(
      s.dir, [](BackupRecord&) {}, true);
  // The second edit changes no field and only seals again, over the upper-case digest left by the
  // first. The seal now holds, so verification goes on to the file, whose computed digest is lower
  // case and does not match.
  EXPECT_EQ(Verify(Bg(), s.id).err.Message(),
            "backups: snapshot corrupt: hash mismatch on root/a.txt");
}

TEST(BackupsVerify, LabelAndTimeEditsKeepItVerifiable) {
  Home home;
  Snap s = TakeSnapshot(home);
  // Neither field is under the seal, so the manifest can be rewritten without sealing again.
  EditManifest(
      s.dir,
      [](BackupRecord& r) {
        r.Label = "renamed";
        r.CreatedAt -= std::chrono::hours(24);
      },
      false);
  EXPECT_EQ(Verify(Bg(), s.id).status, Status::OK);
  // Verification goes by the manifest's list, not by the folder's contents, so an extra file is no
  // corruption.
  WriteFile(s.dir + "/data/stray.txt", "not named by the manifest");
  EXPECT_EQ(Verify(Bg(), s.id).status, Status::OK);
  // The live files changing does not matter either.
  WriteFile(home.claude() + "/a.txt", "changed");
  EXPECT_EQ(Verify(Bg(), s.id).status, Status::OK);
}

TEST(BackupsVerify, UnknownWhenItCannotFinish) {
  Home home;
  VerifyResult missing = Verify(Bg(), "20260426T123005Z-deadbeef");
  // A missing snapshot is not a damaged one. Reporting Corrupt here would claim that damage had
  // been found.
  EXPECT_EQ(missing.status, Status::Unknown);
  EXPECT_TRUE(errors::Is(missing.err, ErrSnapshotNotFound()));
  EXPECT_EQ(Verify(Bg(), "nope").status, Status::Unknown);
  Snap s = TakeSnapshot(home);
  auto cancelled = ctx::WithCancel(Bg());
  cancelled.cancel();
  VerifyResult c = Verify(cancelled.ctx, s.id);
  EXPECT_EQ(c.status, Status::Unknown);
  EXPECT_TRUE(errors::Is(c.err, errors::ErrCanceled()));
  EXPECT_EQ(String(Status::OK), "ok");
  // A value outside the enum still gets a printable name.
  EXPECT_EQ(String(static_cast<Status>(7)), "unknown");
}

TEST(BackupsTopology, RefusesUnsafeAndContradictoryManifests) {
  Home home;
  const std::string h = home.path();
  // Only the two paths matter in these cases. The digest, mode and size are fillers and have no
  // file behind them.
  auto entry = [&](std::string rel, std::string src) {
    return FileEntry{std::move(rel), std::move(src), std::string(64, 'a'), 0644, 1};
  };
  ASSERT_FALSE(fsutil::MkdirAll(h + "/k", 0750));
  // The linked bundle root needs a real link on disk, because its path looks ordinary as text.
  ASSERT_EQ(::symlink((h + "/k").c_str(), (h + "/linked").c_str()), 0);
  struct Case {
    const char* name;
    BackupRecord rec;
    std::string message;
  };
  std::vector<Case> cases;
  {
    BackupRecord r;
    r.Files = {entry("../x", h + "/a")};
    cases.push_back({"climbing rel path", r, "unsafe or empty rel path ../x"});
  }
  {
    BackupRecord r;
    r.Files = {entry("/abs", h + "/a")};
    cases.push_back({"absolute rel path", r, "unsafe or empty rel path /abs"});
  }
  {
    BackupRecord r;
    // "root/./a" means the same place as "root/a", so comparing the raw strings would miss the
    // repeat. The message quotes the path as it was written.
    r.Files = {entry("root/a", h + "/a"), entry("root/./a", h + "/b")};
    cases.push_back({"duplicate data path", r, "duplicate data path root/./a"});
  }
  {
    BackupRecord r;
    // The second source cleans up to the first: x/../a is a. Two entries would then be restored to
    // one destination, and the message names both of them.
    r.Files = {entry("root/a", h + "/a"), entry("root/b", h + "/x/../a")};
    cases.push_back({"duplicate destination", r,
                     "duplicate canonical destination " + h + "/a (root/a and root/b)"});
  }
  {
    BackupRecord r;
    r.Files = {entry("files/000000", h + "/a")};
    // One path cannot be both restored from a copy and recorded as absent.
    r.AbsentFiles = {h + "/a"};
    cases.push_back({"absent and captured", r,
                     "contradictory canonical destination " + h + "/a (files/000000 and absent)"});
  }
  {
    BackupRecord r;
    r.AbsentFiles = {h + "/a", h + "/a"};
    cases.push_back(
        {"absent twice", r, "contradictory canonical destination " + h + "/a (absent and absent)"});
  }
  {
    BackupRecord r;
    r.BundleRoots = {h + "/linked"};
    cases.push_back({"linked bundle root", r, "non-canonical bundle root " + h + "/linked"});
  }
  {
    BackupRecord r;
    r.BundleRoots = {h + "/k", h + "/k"};
    cases.push_back({"duplicate bundle root", r, "duplicate bundle root " + h + "/k"});
  }
  for (const Case& c : cases) {
    auto topo = ValidateManifestTopology(c.rec);
    ASSERT_FALSE(topo.ok()) << c.name;
    EXPECT_TRUE(errors::Is(topo.error(), ErrSnapshotCorrupt())) << c.name;
    EXPECT_EQ(topo.error().Message(), "backups: snapshot corrupt: " + c.message) << c.name;
  }
}

}  // namespace
}  // namespace zv::backups
