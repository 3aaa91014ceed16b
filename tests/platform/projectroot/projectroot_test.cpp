/*
 * Checks how a start folder is mapped to the project it belongs to. Most tests build a small tree
 * below a temporary folder and call ProjectScopeFor through the fixture, then read both the chosen
 * root and the record of markers or configs passed over. Others call NearestMarkedRoot with their
 * own marker list, or ForeignOwnerOfRootWrite for the owner check before a write. Ownership comes
 * from a Platform value, so strangers can be simulated without privileges; the last test uses real
 * owners and needs root.
 */
#include "platform/projectroot/projectroot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/testenv.h"

namespace zv::projectroot {
namespace {

namespace fs = std::filesystem;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// gtest builds a new fixture object for each test, so no tree made by one test is seen by another.
// The layout is a base folder with a home inside it and the product home inside that.
class ProjectRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved up front because the tests compare whole path strings, and several of them turn on
    // whether a link lies in the path. A link above the temporary folder must not add to that.
    base_ = fs::canonical(tmp_.path()).string();
    home_ = base_ + "/home";
    product_ = home_ + "/.zolvane";
    // Creates the user's home as well, since the product home lies inside it.
    fs::create_directories(product_);
  }
  // Plain joining without cleaning, so a trailing "/./" in rel reaches the code under test as
  // written.
  std::string P(const std::string& rel) const { return base_ + "/" + rel; }
  void Mkdir(const std::string& rel) { fs::create_directories(P(rel)); }
  // The target goes into the link unchanged, so callers pass an absolute path from P(). The parent
  // of rel must already exist and rel itself must not, or the filesystem call throws.
  void Link(const std::string& target, const std::string& rel) {
    fs::create_directory_symlink(target, P(rel));
  }
  // By default the real owners of the files count. Tests about strangers pass a Platform with
  // made-up owners instead.
  ProjectScope Scope(const std::string& start, const Platform& pf = HostPlatform()) {
    return ProjectScopeFor(product_, home_, start, pf);
  }

  TempDir tmp_;
  std::string base_, home_, product_;
};

TEST_F(ProjectRootTest, EmptyStartIsTheZeroRecord) {
  ProjectScope s = Scope("");
  EXPECT_EQ(s.Root, "");
  EXPECT_EQ(s.Start, "");
  // The owners are 0 here because no lookup took place. A lookup that ran and passed nothing over
  // reports -1, as the next test shows.
  EXPECT_EQ(s.SkippedOwner, 0);
  EXPECT_EQ(s.UntrustedConfigOwner, 0);
}

TEST_F(ProjectRootTest, NestedStartFindsTheRepositoryRoot) {
  Mkdir("repo/.git");
  Mkdir("repo/a/b/c");
  // The trailing "/./" checks that Start is reported in cleaned form.
  ProjectScope s = Scope(P("repo/a/b/c/./"));
  EXPECT_EQ(s.Start, P("repo/a/b/c"));
  EXPECT_EQ(s.Root, P("repo"));
  // The config path is derived from the root and does not mean the file exists: this tree holds
  // just a .git folder.
  EXPECT_EQ(s.ConfigPath(), P("repo/.zolvane/config.yaml"));
  EXPECT_EQ(s.SkippedMarker, "");
  EXPECT_EQ(s.SkippedOwner, -1);
  EXPECT_FALSE(s.StrayFallback());
}

// From repo/sub/deep the walk meets the config in repo/sub before it gets to repo/.git, so the
// nearer folder is the project.
TEST_F(ProjectRootTest, NearestMarkerWinsAndConfigBeatsGit) {
  Mkdir("repo/.git");
  WriteFile(P("repo/sub/.zolvane/config.yaml"), "{}\n");
  Mkdir("repo/sub/deep");
  EXPECT_EQ(Scope(P("repo/sub/deep")).Root, P("repo/sub"));
}

TEST_F(ProjectRootTest, LinkedZolvaneInWorkingDirectoryIsTrusted) {
  WriteFile(P("elsewhere/config.yaml"), "{}\n");
  Mkdir("proj");
  // The link sits in the start folder itself, which is why it is accepted. The next test puts the
  // same link one level above the start and gets the opposite answer.
  Link(P("elsewhere"), "proj/.zolvane");
  ProjectScope s = Scope(P("proj"));
  EXPECT_EQ(s.Root, P("proj"));
  EXPECT_EQ(s.UntrustedConfig, "");
  EXPECT_EQ(s.ConfigPath(), P("proj/.zolvane/config.yaml"));
}

TEST_F(ProjectRootTest, LinkedZolvaneAtRepositoryRootAboveIsUntrusted) {
  Mkdir("repo/.git");
  Mkdir("repo/src");
  WriteFile(P("elsewhere/config.yaml"), "{}\n");
  Link(P("elsewhere"), "repo/.zolvane");
  ProjectScope s = Scope(P("repo/src"));
  // The .git folder still makes repo the root. The linked config beside it is refused separately,
  // which leaves ConfigPath() empty.
  EXPECT_EQ(s.Root, P("repo"));
  EXPECT_EQ(s.UntrustedConfig, P("repo/.zolvane/config.yaml"));
  EXPECT_TRUE(s.UntrustedConfigDir);
  // No owner is named because the config was refused for the link, not for who owns it.
  EXPECT_EQ(s.UntrustedConfigOwner, -1);
  EXPECT_EQ(s.ConfigPath(), "");
  // The linked .zolvane/config.yaml was passed over on the way to .git.
  EXPECT_EQ(s.SkippedMarker, P("repo/.zolvane/config.yaml"));
  EXPECT_EQ(s.SkippedOwner, -1);
}

TEST_F(ProjectRootTest, LinkedMarkerWithoutGitIsSkippedAndWalkContinues) {
  Mkdir("outer/.git");
  Mkdir("outer/mid/work");
  WriteFile(P("elsewhere/config.yaml"), "{}\n");
  // Unlike the test before, mid has no .git of its own, so nothing but the refused link speaks for
  // it and the walk goes on to outer.
  Link(P("elsewhere"), "outer/mid/.zolvane");
  ProjectScope s = Scope(P("outer/mid/work"));
  EXPECT_EQ(s.Root, P("outer"));
  EXPECT_EQ(s.SkippedMarker, P("outer/mid/.zolvane/config.yaml"));
  // SkippedMarker tells of a marker passed on the way, while UntrustedConfig concerns the config
  // of the root that was chosen. The root outer has no config, so this stays empty.
  EXPECT_EQ(s.UntrustedConfig, "");
}

TEST_F(ProjectRootTest, StopsAtHomesAndFallsBackToStart) {
  Mkdir("home/proj/x");
  Mkdir("home/.zolvane/kits");
  struct Case {
    std::string start;
    std::string root;
  } cases[] = {
      {P("home"), ""},                   // the user's home itself
      {P("home/.zolvane/kits"), ""},     // inside the product home
      {P("home/proj/x"), P("home/proj/x")},  // no marker below the home
  };
  // Two kinds of "nothing found" are kept apart: at the home or inside the product home the root
  // is empty, while an unmarked folder below the home becomes its own root.
  for (const auto& c : cases) {
    ProjectScope s = Scope(c.start);
    EXPECT_EQ(s.Root, c.root) << c.start;
    EXPECT_FALSE(s.StrayFallback()) << c.start;
  }
}

TEST_F(ProjectRootTest, UserHomeHoldingProductHomeIsNotAProject) {
  // <home>/.zolvane/config.yaml looks like a marker, but the walk never
  // reaches the user's home.
  WriteFile(product_ + "/config.yaml", "{}\n");
  Mkdir("home/work");
  // If the walk looked into the home, the answer would be the home folder, not home/work.
  EXPECT_EQ(Scope(P("home/work")).Root, P("home/work"));
}

// The paths are not created on disk. What is taken off depends on the marker: two path parts for a
// file in .zolvane, one for .git.
TEST_F(ProjectRootTest, MarkerProjectDir) {
  EXPECT_EQ(MarkerProjectDir("/r/.zolvane/config.yaml"), "/r");
  EXPECT_EQ(MarkerProjectDir("/r/.git"), "/r");
  EXPECT_EQ(MarkerProjectDir("/r/.zolvane/ownership.json"), "/r");
}

// Owners injected: uid 1000 is "us", 2000 a stranger.
Platform FakeOwners(std::map<std::string, int64_t> owners) {
  Platform pf;
  // The map is captured by value because the returned Platform outlives the parameter. Paths not
  // listed belong to 1000, so a test names just what the stranger owns.
  pf.owner = [owners](const std::string& p) -> int64_t {
    auto it = owners.find(p);
    return it == owners.end() ? 1000 : it->second;
  };
  // Root's files are accepted along with our own.
  pf.trusted_owner = [](int64_t uid) { return uid == 1000 || uid == 0; };
  return pf;
}

TEST_F(ProjectRootTest, ForeignMarkerAboveStartIsSkipped) {
  Mkdir("shared/.git");
  Mkdir("shared/mine/.git");
  Mkdir("shared/mine/w");
  Mkdir("shared/other/w");
  // The stranger owns both the marker and the folder holding it, which is what sets
  // SkippedOwnsRepository. The start folder is not listed and so is ours, which leaves
  // SkippedOwnsCwd false.
  Platform pf = FakeOwners({{P("shared/.git"), 2000}, {P("shared"), 2000}});
  // A stranger's repository above our folder: our start is the project.
  ProjectScope s = Scope(P("shared/other/w"), pf);
  EXPECT_EQ(s.Root, P("shared/other/w"));
  EXPECT_EQ(s.SkippedMarker, P("shared/.git"));
  EXPECT_EQ(s.SkippedOwner, 2000);
  EXPECT_FALSE(s.SkippedOwnsCwd);
  EXPECT_TRUE(s.SkippedOwnsRepository);
  // Our own repository is still found.
  EXPECT_EQ(Scope(P("shared/mine/w"), pf).Root, P("shared/mine"));
}

TEST_F(ProjectRootTest, SkippedMarkerOwnedByStartOwnerIsAStrayFallback) {
  Mkdir("top/.git");
  Mkdir("top/w");
  // The start belongs to the same stranger as the marker (e.g. under sudo).
  Platform pf = FakeOwners({{P("top/.git"), 2000}, {P("top/w"), 2000}});
  // Marker and start both belong to 2000, so falling back to the start is reported as a stray
  // fallback. In the test above the start was ours, and the same fallback would not be one on that
  // ground.
  ProjectScope s = Scope(P("top/w"), pf);
  EXPECT_EQ(s.Root, P("top/w"));
  EXPECT_TRUE(s.SkippedOwnsCwd);
  EXPECT_FALSE(s.SkippedOwnsRepository);  // top itself is ours
  EXPECT_TRUE(s.StrayFallback());
}

// Every marker of the one rule makes its folder the project, the nearest
// folder wins over a farther one, and the manifest counts only as a file.
TEST_F(ProjectRootTest, AnyMarkerMakesTheNearestFolderTheProject) {
  struct Case {
    const char* name;
    std::vector<std::string> files, dirs;  // below base
    std::string start, root;
  } cases[] = {
      {"config", {"p/.zolvane/config.yaml"}, {"p/a"}, "p/a", "p"},
      {"manifest", {"p/.zolvane/ownership.json"}, {"p/a"}, "p/a", "p"},
      {"git", {}, {"p/.git", "p/a"}, "p/a", "p"},
      {"manifest nearer than git", {"p/a/.zolvane/ownership.json"}, {"p/.git", "p/a/b"}, "p/a/b",
       "p/a"},
      {"git nearer than manifest", {"p/.zolvane/ownership.json"}, {"p/a/.git", "p/a/b"}, "p/a/b",
       "p/a"},
      {"manifest folder is no marker", {}, {"p/.git", "p/a/.zolvane/ownership.json", "p/a/b"},
       "p/a/b", "p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows build below the same folder p, so markers of the previous row must go first.
    fs::remove_all(P("p"));
    // After the removal nothing of p is left, so WriteFile has to create the parent folders
    // itself.
    for (const std::string& f : c.files) WriteFile(P(f), "{}\n");
    for (const std::string& d : c.dirs) Mkdir(d);
    EXPECT_EQ(Scope(P(c.start)).Root, P(c.root));
    // The general lookup, given the standard marker list, must agree with ProjectScopeFor.
    EXPECT_EQ(NearestMarkedRoot(product_, home_, P(c.start), ProjectMarkers()).Root, P(c.root));
  }
}

// A lookup that names its own markers (the ownership manifest alone) walks
// past the others, with the same home stop and owner check.
TEST_F(ProjectRootTest, OwnMarkersWalkPastOthersWithTheSameChecks) {
  const std::vector<Marker> manifest{{".zolvane/ownership.json", true}};
  WriteFile(P("outer/.zolvane/ownership.json"), "{}\n");
  Mkdir("outer/repo/.git");
  WriteFile(P("outer/repo/.zolvane/config.yaml"), "{}\n");
  Mkdir("outer/repo/src");
  // The walk goes src, repo, outer. It passes repo although that holds both .git and a config,
  // because neither is in the list.
  MarkedRoot found = NearestMarkedRoot(product_, home_, P("outer/repo/src"), manifest);
  EXPECT_EQ(found.Root, P("outer"));
  EXPECT_TRUE(found.Skipped.empty());

  // A stranger's manifest above the start is passed over and reported.
  Platform pf = FakeOwners({{P("outer/.zolvane/ownership.json"), 2000}});
  found = NearestMarkedRoot(product_, home_, P("outer/repo/src"), manifest, pf);
  // There is no fallback to the start here, unlike in ProjectScopeFor: an empty root means nothing
  // was found.
  EXPECT_EQ(found.Root, "");
  EXPECT_EQ(found.Skipped, std::vector<std::string>{P("outer/.zolvane/ownership.json")});

  // Nothing at or above the user's home counts, the product's own records
  // included.
  WriteFile(product_ + "/ownership.json", "{}\n");
  Mkdir("home/work");
  EXPECT_EQ(NearestMarkedRoot(product_, home_, P("home/work"), manifest).Root, "");
}

TEST_F(ProjectRootTest, ForeignConfigIsUntrustedEvenInWorkingDirectory) {
  WriteFile(P("proj/.zolvane/config.yaml"), "{}\n");
  Platform pf = FakeOwners({{P("proj/.zolvane/config.yaml"), 2000}});
  ProjectScope s = Scope(P("proj"), pf);
  // The folder stays the project and just its config is refused. UntrustedConfigDir is false
  // because the reason is the file's owner, not a link.
  EXPECT_EQ(s.Root, P("proj"));
  EXPECT_EQ(s.UntrustedConfig, P("proj/.zolvane/config.yaml"));
  EXPECT_EQ(s.UntrustedConfigOwner, 2000);
  EXPECT_FALSE(s.UntrustedConfigDir);
  EXPECT_FALSE(s.UntrustedConfigOwnsCwd);
  EXPECT_EQ(s.ConfigPath(), "");
}

TEST_F(ProjectRootTest, WithoutNumericOwnersNothingIsForeign) {
  Mkdir("top/.git");
  Mkdir("top/w");
  WriteFile(P("elsewhere/config.yaml"), "{}\n");
  Link(P("elsewhere"), "top/w/.zolvane");
  Mkdir("top/w/in");
  // Link checks work without owners, so top/w is still passed over. Owner fields stay at -1, and
  // the comparisons built on them at false.
  ProjectScope s = Scope(P("top/w/in"), NoOwnersPlatform());
  EXPECT_EQ(s.Root, P("top"));
  EXPECT_EQ(s.SkippedMarker, P("top/w/.zolvane/config.yaml"));
  EXPECT_EQ(s.SkippedOwner, -1);
  EXPECT_FALSE(s.SkippedOwnsCwd);
  ForeignOwner f = ForeignOwnerOfRootWrite(P("top"), true, NoOwnersPlatform());
  EXPECT_EQ(f.Path, "");
  EXPECT_EQ(f.Owner, -1);
  EXPECT_FALSE(f.Foreign);
}

TEST_F(ProjectRootTest, ForeignOwnerOfRootWriteChecksWhatTheWriteChanges) {
  Mkdir("r");
  Platform pf = FakeOwners({{P("r"), 2000}});
  // No config exists yet, so the folder r is what gets checked, and it belongs to the stranger.
  ForeignOwner f = ForeignOwnerOfRootWrite(P("r"), true, pf);
  EXPECT_EQ(f.Path, P("r"));
  EXPECT_EQ(f.Owner, 2000);
  EXPECT_TRUE(f.Foreign);
  WriteFile(P("r/.zolvane/config.yaml"), "{}\n");
  // Now the config file exists and is checked in place of the folder. It is ours, so the write is
  // not foreign even though r still belongs to 2000.
  f = ForeignOwnerOfRootWrite(P("r"), false, pf);
  EXPECT_EQ(f.Path, P("r/.zolvane/config.yaml"));
  EXPECT_FALSE(f.Foreign);
}

// Real owners: needs root to hand files to another account.
TEST_F(ProjectRootTest, HostOwnersFromChown) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  ::unsetenv("SUDO_UID");
  // SUDO_UID is cleared beforehand because the uid it names counts as ours, as shown further down.
  // A test run started through sudo would otherwise bring its own value.
  Mkdir("cl/.git");
  Mkdir("cl/src");
  WriteFile(P("cl/.zolvane/config.yaml"), "{}\n");
  // Just the config changes hands. The .git folder stays with root, so cl is still found as the
  // project.
  ASSERT_EQ(::lchown(P("cl/.zolvane/config.yaml").c_str(), 4242, 4242), 0);
  ProjectScope s = Scope(P("cl/src"));
  EXPECT_EQ(s.Root, P("cl"));
  EXPECT_EQ(s.UntrustedConfig, P("cl/.zolvane/config.yaml"));
  EXPECT_EQ(s.UntrustedConfigOwner, 4242);
  ::setenv("SUDO_UID", "4242", 1);
  // With SUDO_UID naming 4242, the same file on disk is accepted.
  EXPECT_EQ(Scope(P("cl/src")).UntrustedConfig, "");
  ::unsetenv("SUDO_UID");
  ASSERT_EQ(::lchown(P("cl/.git").c_str(), 4242, 4242), 0);
  // Both markers of cl now belong to 4242, so the folder no longer counts and the start becomes
  // the root.
  EXPECT_EQ(Scope(P("cl/src")).Root, P("cl/src"));
  EXPECT_TRUE(ForeignOwnerOfRootWrite(P("cl"), false).Foreign);
}

}  // namespace
}  // namespace zv::projectroot
