/*
 * Tests how Discover lists the folders a migration could start from, and how ProbeCandidate and
 * Sha256File describe what is in them. Results depend on the home folder and the working folder,
 * so the Discover tests set both, with ScopedHome and ScopedCwd, before calling it. Candidates
 * come back in a fixed order, which lets the tests compare ID lists and index into them.
 */
#include "state/migrate/discover.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "state/migrate/paths.h"
#include "support/testenv.h"

namespace zv::migrate {
namespace {

namespace fs = std::filesystem;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Runs the test body from a working folder and goes back afterwards.
class ScopedCwd {
 public:
  // old_ is initialised before the body changes folder, so it holds the place to return to.
  // Declare this after the TempDir it enters: destruction runs in reverse, so the process leaves
  // the folder before that TempDir is destroyed.
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

std::vector<std::string> Ids(const Discovery& d) {
  std::vector<std::string> out;
  for (const Candidate& c : d.Candidates) out.push_back(c.ID);
  return out;
}

TEST(MigrateDiscoverTest, FixedSourcesProbedAndHomeDuplicatesDropped) {
  ScopedHome home;
  WriteFile(home.home() + "/.claude/agents/a.md", "12345");
  WriteFile(home.home() + "/.claude/.zolvane/ownership.json", "{}");
  WriteFile(home.home() + "/.quillmere", "a file, not a folder");
  TempDir project;
  ScopedCwd cwd(project.path());
  auto d = Discover(ctx::Context::Background(), {});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(Ids(*d), (std::vector<std::string>{"qm-global", "qm-legacy", "qm-project-claude",
                                               "qm-project-quillmere", "zv-existing"}));
  const Candidate& global = d->Candidates[0];
  EXPECT_TRUE(global.Exists);
  EXPECT_TRUE(global.ManifestPresent);
  // Two files, counting the manifest in the hidden subfolder: 5 + 2 = 7 bytes.
  EXPECT_EQ(global.FileCount, 2);
  EXPECT_EQ(global.SizeBytes, 7);
  EXPECT_EQ(global.LastModifiedAt.size(), 20u);
  EXPECT_EQ(global.LastModifiedAt.back(), 'Z');
  // The path exists but is a plain file, so the candidate stays in the list, marked absent and
  // with zero counts.
  const Candidate& legacy = d->Candidates[1];
  EXPECT_FALSE(legacy.Exists);
  EXPECT_EQ(legacy.FileCount, 0);
  EXPECT_EQ(legacy.LastModifiedAt, "");
  EXPECT_EQ(d->Host.ZolvaneHome, home.zolvane_home());
  EXPECT_EQ(d->Host.DefaultProjectDir, fs::current_path().string());

  // From the home folder itself, the project sources are the global ones.
  ScopedCwd at_home(home.home());
  auto same = Discover(ctx::Context::Background(), {});
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(Ids(*same), (std::vector<std::string>{"qm-global", "qm-legacy", "zv-existing"}));
}

TEST(MigrateDiscoverTest, NamedFoldersKeepTheirPositionAndFailTheWholeCall) {
  ScopedHome home;
  TempDir t;
  fs::create_directories(t.Join("b"));
  ScopedCwd cwd(t.path());
  fs::create_directories(home.home() + "/.claude");
  auto d = Discover(ctx::Context::Background(), {{home.home() + "/.claude", t.Join("b")}});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  const std::vector<std::string> ids = Ids(*d);
  // The first folder repeats qm-global and is dropped, yet the second keeps the number of its
  // place in the request and is not renumbered to custom-0.
  EXPECT_EQ(ids.back(), "custom-1");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "custom-0"), 0);

  struct Case {
    std::string path;
    const Error* want;
  };
  const std::vector<Case> cases = {{"rel/dir", &ErrPathNotAbsolute()},
                                   {t.Join("missing"), &ErrCandidateGone()}};
  for (const Case& c : cases) {
    // One bad folder fails the call instead of being left out, and the message gives its index and
    // path.
    auto r = Discover(ctx::Context::Background(), {{c.path}});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(errors::Is(r.error(), *c.want));
    EXPECT_EQ(r.error().Message().rfind("migrate: custom path[0] \"" + c.path + "\": ", 0), 0u)
        << r.error().Message();
  }

  auto cancel = ctx::WithCancel(ctx::Context::Background());
  cancel.cancel();
  EXPECT_FALSE(Discover(cancel.ctx, {}).ok());
}

TEST(MigrateDiscoverTest, ProbeCountsUpToTheCapAndReadsManifests) {
  TempDir t;
  const std::string big = t.Join("big");
  fs::create_directories(big);
  for (int i = 0; i < kProbeFileCap; ++i) ::close(::creat((big + "/f" + std::to_string(i)).c_str(), 0644));
  EXPECT_EQ(ProbeCandidate("x", kKindProject, big).FileCount, kProbeFileCap);
  WriteFile(big + "/extra1", "ab");
  WriteFile(big + "/extra2", "cd");
  const Candidate over = ProbeCandidate("x", kKindProject, big);
  // The folder now holds cap + 2 files but the count stops at cap + 1, which is enough to tell
  // over the cap from exactly at it.
  EXPECT_EQ(over.FileCount, kProbeFileCap + 1);

  // A folder with the manifest's name does not count as a manifest.
  fs::create_directories(t.Join("m/ownership.json"));
  EXPECT_FALSE(ProbeCandidate("m", kKindProject, t.Join("m")).ManifestPresent);
  WriteFile(t.Join("m/.zolvane/ownership.json"), "{}");
  EXPECT_TRUE(ProbeCandidate("m", kKindProject, t.Join("m")).ManifestPresent);
}

TEST(MigrateDiscoverTest, Sha256FileOfFilesFoldersAndMissing) {
  TempDir t;
  WriteFile(t.Join("f"), "abc");
  EXPECT_EQ(Sha256File(t.Join("f")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A folder and a missing path give the same result, so callers cannot tell them apart by it.
  EXPECT_EQ(Sha256File(t.path()), "");
  EXPECT_EQ(Sha256File(t.Join("missing")), "");
}

}  // namespace
}  // namespace zv::migrate
