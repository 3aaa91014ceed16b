#include "core/execbroker/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/execbroker/execbroker.h"
#include "support/scoped_env.h"
#include "support/skillstore_fixture.h"
#include "support/testenv.h"

namespace zv::execbroker {
namespace {

namespace fs = std::filesystem;

class SnapshotTest : public zv::testing::SkillStoreTest {
 protected:
  // Publishes files as one store entry and returns its digest.
  std::string Publish(const std::map<std::string, std::string>& files) {
    auto t = store_->StageTree(ctx_, "", {"local"}, [&](const std::string& dir) -> zv::Error {
      for (const auto& [rel, content] : files) zv::testing::WriteFile(dir + "/" + rel, content);
      return {};
    });
    EXPECT_TRUE(t.ok()) << t.error().Message();
    const std::string digest = t->Digest();
    auto res = store_->Activate(ctx_, {*t}, {}, {});
    EXPECT_TRUE(res.ok()) << res.error().Message();
    return digest;
  }
  std::string Runs() { return home_ + "/tmp/exec-runs"; }
  static uint32_t Mode(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  const std::map<std::string, std::string> kFiles = {
      {"SKILL.md", "# skill\n"}, {"main.py", "print('hi')\n"}, {"lib/util.py", "x = 1\n"}};
};

TEST_F(SnapshotTest, CopiesVerifiesAndSealsTheTree) {
  const std::string digest = Publish(kFiles);
  auto s = NewSnapshot(ctx_, home_, digest);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const Snapshot& snap = **s;
  EXPECT_EQ(snap.ID.size(), 32u);
  EXPECT_EQ(snap.Dir, Runs() + "/" + snap.ID);
  EXPECT_EQ(snap.Files.size(), 3u);
  for (const auto& [rel, content] : kFiles) {
    EXPECT_EQ(zv::testing::ReadFile(snap.Package + "/" + rel), content) << rel;
    EXPECT_EQ(Mode(snap.Package + "/" + rel), 0444u) << rel;
  }
  EXPECT_EQ(Mode(snap.Dir), 0700u);
  EXPECT_EQ(Mode(Runs()), 0700u);
  EXPECT_EQ(zv::testing::ReadFile(snap.Dir + "/run.json"), R"({"digest":")" + digest + R"("})");
  for (const std::string& d : {snap.Inputs, snap.Output, snap.Tmp}) EXPECT_TRUE(fs::is_empty(d)) << d;
  EXPECT_TRUE(fs::exists(Runs() + "/" + snap.ID + ".lock"));
  EXPECT_FALSE(snap.Recheck("main.py"));
  ASSERT_FALSE((*s)->Close());
  EXPECT_FALSE(fs::exists(snap.Dir));
  EXPECT_FALSE(fs::exists(Runs() + "/" + snap.ID + ".lock"));
  EXPECT_FALSE((*s)->Close());
}

TEST_F(SnapshotTest, MissingDigestIsNotFoundAndBuildsNothing) {
  const std::string digest = "sha256:" + std::string(64, '0');
  auto s = NewSnapshot(ctx_, home_, digest);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(CodeOf(s.error()), "source.not_found");
  EXPECT_EQ(ErrorOf(s.error())->Detail, "the store has no entry " + digest + "; nothing is fetched implicitly");
  EXPECT_FALSE(fs::exists(home_ + "/tmp"));
}

TEST_F(SnapshotTest, TamperedStoreFileIsRefusedAndCleanedUp) {
  const std::string digest = Publish(kFiles);
  const std::string stored = home_ + "/store/sha256/" + digest.substr(7) + "/main.py";
  ::chmod(stored.c_str(), 0644);
  // Same size, other bytes: only the hash while copying can tell.
  zv::testing::WriteFile(stored, "print('HI')\n");
  auto s = NewSnapshot(ctx_, home_, digest);
  ASSERT_FALSE(s.ok());
  // The store's own verification or the copy catches it; either way nothing
  // of the run is left behind.
  EXPECT_FALSE(CodeOf(s.error()).empty()) << s.error().Message();
  if (fs::exists(Runs())) {
    EXPECT_TRUE(fs::is_empty(Runs()));
  }
}

TEST_F(SnapshotTest, RecheckFindsChangesAndUnknownPaths) {
  auto s = NewSnapshot(ctx_, home_, Publish(kFiles));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Snapshot& snap = **s;
  Status unknown = snap.Recheck("gone.py");
  EXPECT_EQ(unknown.Message(), R"(exec.entrypoint_undeclared: "gone.py" is not a file of the snapshot)");
  const std::string p = snap.Package + "/main.py";
  ::chmod(p.c_str(), 0600);
  zv::testing::WriteFile(p, "print('ho')\n");
  EXPECT_EQ(snap.Recheck("main.py").Message(), R"(exec.snapshot_refused: "main.py" changed since the snapshot)");
  ::unlink(p.c_str());
  ASSERT_EQ(::symlink("lib/util.py", p.c_str()), 0);
  EXPECT_EQ(snap.Recheck("main.py").Message(), R"(exec.snapshot_refused: "main.py" is no longer a regular file)");
}

TEST_F(SnapshotTest, InputsAreCopiedWithinTheirLimitAndSealed) {
  auto s = NewSnapshot(ctx_, home_, Publish(kFiles));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Snapshot& snap = **s;
  zv::testing::TempDir src;
  zv::testing::WriteFile(src.Join("data.csv"), "a,b\n");
  ASSERT_EQ(::symlink(src.Join("data.csv").c_str(), src.Join("link.csv").c_str()), 0);
  auto copy = snap.AddInput("data", src.Join("data.csv"), 4);
  ASSERT_TRUE(copy.ok()) << copy.error().Message();
  EXPECT_EQ(*copy, snap.Inputs + "/data");
  EXPECT_EQ(zv::testing::ReadFile(*copy), "a,b\n");
  EXPECT_EQ(Mode(*copy), 0444u);
  struct Case {
    std::string name, path;
    int64_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"data", src.Join("data.csv"), 10, R"(exec.request_denied: input "data" is bound twice)"},
      {"Bad", src.Join("data.csv"), 10, R"(exec.request_denied: input name "Bad" is invalid)"},
      {"big", src.Join("data.csv"), 3, R"(exec.request_denied: input "big" is 4 bytes; the limit is 3)"},
      {"link", src.Join("link.csv"), 10, R"(exec.snapshot_refused: input "link" is not a regular file (links are refused))"},
      {"nodir", src.Join("no/such.csv"), 10, R"(exec.request_denied: input "nodir" directory cannot be opened)"},
  };
  for (const Case& c : cases) EXPECT_EQ(snap.AddInput(c.name, c.path, c.max).error().Message(), c.want) << c.name;
  const std::string dir = snap.Dir;
  ASSERT_FALSE(snap.Close());
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(SnapshotTest, SweepRemovesOnlyRunsWhoseLockIsFree) {
  const std::string digest = Publish(kFiles);
  auto live = NewSnapshot(ctx_, home_, digest);
  ASSERT_TRUE(live.ok()) << live.error().Message();
  // A crashed run: its directory (sealed files included) without a lock holder.
  const std::string crashed = Runs() + "/" + std::string(32, 'a');
  zv::testing::WriteFile(crashed + "/pkg/main.py", "x");
  ::chmod((crashed + "/pkg/main.py").c_str(), 0444);
  ::chmod((crashed + "/pkg").c_str(), 0500);
  const std::string other = Runs() + "/not-a-run";
  ASSERT_TRUE(fs::create_directories(other));
  EXPECT_FALSE(SweepStaleRuns(home_));
  EXPECT_FALSE(fs::exists(crashed));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists((*live)->Dir));
  // Building another snapshot sweeps too, and leaves the live one alone.
  auto second = NewSnapshot(ctx_, home_, digest);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(fs::exists((*live)->Dir));
}

TEST_F(SnapshotTest, PreviewLivesInTheTemporaryFolderWithoutALock) {
  zv::testing::TempDir tmp;
  zv::testing::ScopedEnv env;
  env.Set("TMPDIR", tmp.path());
  auto s = NewPreviewSnapshot(ctx_, home_, Publish(kFiles));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const Snapshot& snap = **s;
  const std::string base = fs::path(snap.Dir).parent_path();
  EXPECT_EQ(fs::path(base).parent_path(), fs::path(tmp.path()));
  EXPECT_TRUE(fs::path(base).filename().string().starts_with("zv-exec-preview-"));
  EXPECT_EQ(zv::testing::ReadFile(snap.Package + "/main.py"), "print('hi')\n");
  EXPECT_EQ(Mode(snap.Package + "/main.py"), 0444u);
  EXPECT_FALSE(fs::exists(home_ + "/tmp"));
  ASSERT_FALSE((*s)->Close());
  EXPECT_FALSE(fs::exists(base));
}

TEST_F(SnapshotTest, StalePreviewsAreSweptAfterADay) {
  zv::testing::TempDir tmp;
  const std::string old = tmp.Join("zv-exec-preview-old"), fresh = tmp.Join("zv-exec-preview-new"),
                    other = tmp.Join("not-a-preview");
  zv::testing::WriteFile(old + "/id/pkg/a.py", "x");
  ::chmod((old + "/id/pkg/a.py").c_str(), 0444);
  zv::testing::WriteFile(fresh + "/id/pkg/a.py", "x");
  ASSERT_TRUE(fs::create_directories(other));
  const auto now = std::chrono::system_clock::now();
  struct timeval times[2] = {};
  times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(now - std::chrono::hours(25));
  ASSERT_EQ(::utimes(old.c_str(), times), 0);
  ASSERT_EQ(::utimes(other.c_str(), times), 0);
  SweepStalePreviews(tmp.path(), now);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(SnapshotTest, SweepWithoutRunsDirectoryIsNothing) {
  EXPECT_FALSE(SweepStaleRuns(home_));
  EXPECT_FALSE(fs::exists(home_ + "/tmp"));
}

}  // namespace
}  // namespace zv::execbroker
