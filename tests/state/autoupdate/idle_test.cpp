/*
 * Checks how heartbeat marker files decide whether a project has a live session, which markers
 * pruning deletes, and how the git state of a folder is reported. The heartbeat tests write small
 * JSON markers into a temporary folder, then scan or prune it, mostly against one fixed time so
 * that a marker's age is exact. The git tests use a temporary repository, first with the installed
 * git and then with a shell script that comes before it on PATH.
 */
#include "state/autoupdate/idle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/timefmt/timefmt.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::autoupdate {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

constexpr auto kMaxAge = hours(6);

class Heartbeats : public ::testing::Test {
 protected:
  // The hb folder is not created here, so a test that writes no marker runs against a missing
  // folder.
  void SetUp() override {
    ASSERT_EQ(::mkdir(root_.Join("project").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root_.Join("project-two").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root_.Join("project/sub").c_str(), 0755), 0);
  }
  std::string Dir() const { return root_.Join("hb"); }
  std::string Project() const { return root_.Join("project"); }
  // Writes a marker at rel below hb and returns its path so that the caller can unlink it. The cwd
  // goes into the JSON unescaped, so it must hold no quote or backslash.
  std::string Marker(const std::string& rel, const std::string& cwd, Time at) {
    const std::string path = root_.Join("hb/" + rel);
    testing::WriteFile(path, fmt::format("{{\"cwd\":\"{}\",\"session_id\":\"s\",\"runtime\":\"r\","
                                         "\"updated_at\":\"{}\"}}",
                                         cwd, timefmt::FormatRFC3339NanoUTC(at)));
    return path;
  }
  // A scan error fails the test and counts as not live. Tests that depend on a marker's age pass
  // now_, so the marker and the scan share one clock reading.
  bool Live(Time now = std::chrono::system_clock::now()) {
    auto r = ProjectHasLiveSession(Dir(), Project(), now, kMaxAge);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() && r->Live;
  }
  testing::TempDir root_;
  const Time now_ = std::chrono::system_clock::now();
};

TEST_F(Heartbeats, NoFolderIsNoSessionAndNothingToPrune) {
  EXPECT_FALSE(Live());
  auto pruned = PruneStaleHeartbeats(Dir(), now_, kMaxAge);
  ASSERT_TRUE(pruned.ok());
  EXPECT_EQ(*pruned, 0);
}

TEST_F(Heartbeats, WhichMarkersNameTheProject) {
  struct Case {
    std::string name;
    std::string cwd;
    std::chrono::nanoseconds ago;
    bool live;
  };
  // A directory matches when it is the project, lies inside it or contains it; sharing a name
  // prefix is not enough. A relative or blank cwd cannot be placed, so it counts for any project.
  // A negative ago puts the marker in the future: -minutes(4) gives now_ plus four minutes, which
  // is still accepted, while ten minutes ahead is not.
  const std::vector<Case> cases = {
      {"the project", Project(), minutes(1), true},
      {"inside it", Project() + "/sub", minutes(1), true},
      {"its parent", root_.path(), minutes(1), true},
      {"a sibling sharing its prefix", root_.Join("project-two"), minutes(1), false},
      {"another case", root_.Join("PROJECT"), minutes(1), false},
      {"through a trailing slash", Project() + "/", minutes(1), true},
      {"relative: anywhere", "project", minutes(1), true},
      {"blank: anywhere", "", minutes(1), true},
      {"seven hours old", Project(), hours(7), false},
      {"ten minutes ahead", Project(), -minutes(10), false},
      {"four minutes ahead", Project(), -minutes(4), true},
  };
  for (const Case& c : cases) {
    // The cases share one file name, and the unlink below keeps a marker from deciding the next
    // case.
    const std::string path = Marker("h/m.json", c.cwd, now_ - c.ago);
    EXPECT_EQ(Live(now_), c.live) << c.name;
    ::unlink(path.c_str());
  }
}

TEST_F(Heartbeats, SizeCapLinksAndPruning) {
  // Exactly at the cap the marker is read, and it names another folder.
  std::string body = fmt::format("{{\"cwd\":\"{}\",\"updated_at\":\"{}\"}}",
                                 root_.Join("project-two"), timefmt::FormatRFC3339NanoUTC(now_));
  // JSON allows trailing spaces, so the padding brings the file to exactly 65536 bytes without
  // making it malformed.
  body.resize(65536, ' ');
  testing::WriteFile(root_.Join("hb/a/at-cap.json"), body);
  EXPECT_FALSE(Live(now_));
  // One byte more and it is malformed: judged by its fresh modification
  // time, with no directory, so it keeps every project busy.
  testing::WriteFile(root_.Join("hb/a/over-cap.json"), body + " ");
  EXPECT_TRUE(Live(now_));
  ::unlink(root_.Join("hb/a/over-cap.json").c_str());

  // A live marker reached through a link, a linked marker folder, and a
  // stale marker the pruning removes.
  const std::string outside = root_.Join("outside/m.json");
  testing::WriteFile(outside, fmt::format("{{\"cwd\":\"{}\",\"updated_at\":\"{}\"}}", Project(),
                                          timefmt::FormatRFC3339NanoUTC(now_)));
  // The target is fresh and names the project, so following either the file link or the folder
  // link would make the next check live.
  ASSERT_EQ(::symlink(outside.c_str(), root_.Join("hb/a/link.json").c_str()), 0);
  ASSERT_EQ(::symlink(root_.Join("outside").c_str(), root_.Join("hb/linked").c_str()), 0);
  EXPECT_FALSE(Live(now_));
  Marker("b/old.json", Project(), now_ - hours(7));
  Marker("c/live.json", root_.Join("project-two"), now_ - minutes(1));

  auto pruned = PruneStaleHeartbeats(Dir(), now_, kMaxAge);
  ASSERT_TRUE(pruned.ok()) << pruned.error().Message();
  // Just b/old.json is past the six hours. The removal of its emptied folder does not add to the
  // count.
  EXPECT_EQ(*pruned, 1);
  EXPECT_NE(::access(root_.Join("hb/b").c_str(), F_OK), 0);  // emptied and removed
  for (const char* kept : {"hb/a/at-cap.json", "hb/c/live.json", "outside/m.json"})
    EXPECT_EQ(::access(root_.Join(kept).c_str(), F_OK), 0) << kept;
  // lstat looks at the link itself, so these checks prove that pruning left both links in place,
  // whatever happened to their targets.
  struct stat st {};
  EXPECT_EQ(::lstat(root_.Join("hb/a/link.json").c_str(), &st), 0);
  EXPECT_EQ(::lstat(root_.Join("hb/linked").c_str(), &st), 0);

  // A heartbeats folder that is itself a link is refused.
  ASSERT_EQ(::symlink(Dir().c_str(), root_.Join("hb-link").c_str()), 0);
  auto refused = PruneStaleHeartbeats(root_.Join("hb-link"), now_, kMaxAge);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("is not a real directory"), std::string::npos);
}

TEST_F(Heartbeats, ScanStopsAfterFiveHundredTwelveMarkers) {
  struct Case {
    int markers;
    int match;  // index of the matching marker, -1 for none
    bool live;
    bool limit;
  };
  // The index starts at 0. A match at 511 is the 512th marker and is still found; one at 512 is
  // the 513th, and the scan gives up with an error before it. Exactly 512 markers without a match
  // end normally, so the limit is an error only when more markers remain.
  for (const Case& c : std::vector<Case>{{600, 512, false, true},
                                         {600, 511, true, false},
                                         {512, -1, false, false}}) {
    // A new folder for each case keeps the 600 markers of one case out of the 512 of another.
    testing::TempDir hb;
    for (int i = 0; i < c.markers; ++i) {
      const std::string cwd = i == c.match ? Project() : root_.Join("project-two");
      // Zero padding makes name order equal index order, which the cases at 511 and 512 depend on.
      testing::WriteFile(hb.Join(fmt::format("h/m{:03}.json", i)),
                         fmt::format("{{\"cwd\":\"{}\",\"updated_at\":\"{}\"}}", cwd,
                                     timefmt::FormatRFC3339NanoUTC(now_)));
    }
    auto r = ProjectHasLiveSession(hb.path(), Project(), now_, kMaxAge);
    if (c.limit) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(errors::Is(r.error(), ErrHeartbeatScanLimit()));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Live, c.live) << c.match;
  }
}

// The GIT_ prefix is matched in any letter case, and a bare GIT_ is dropped as well. GITHUB lacks
// the underscore, and A=GIT_DIR has the prefix only in its value, so both stay in their order.
TEST(WithoutGitEnv, DropsEveryGitVariable) {
  EXPECT_EQ(WithoutGitEnv({"PATH=/bin", "GIT_DIR=/x", "git_work_tree=/y", "GIT_", "GITHUB=1",
                           "A=GIT_DIR", "Git_Index_File=z"}),
            (std::vector<std::string>{"PATH=/bin", "GITHUB=1", "A=GIT_DIR"}));
}

class GitTree : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/git", X_OK) != 0) GTEST_SKIP() << "git is not installed";
    home_ = std::make_unique<testing::ScopedHome>();
  }
  // The command goes through the shell, so args needs shell quoting where it holds spaces. A
  // failed assertion here ends this helper but not the test that called it.
  void Git(const std::string& args) {
    ASSERT_EQ(std::system(("git -C " + repo_.path() + " " + args + " >/dev/null 2>&1").c_str()), 0)
        << args;
  }
  std::unique_ptr<testing::ScopedHome> home_;
  testing::TempDir repo_;
};

TEST_F(GitTree, States) {
  testing::TempDir plain;
  auto not_git = GitTreeState(ctx::Context::Background(), plain.path());
  ASSERT_TRUE(not_git.ok()) << not_git.error().Message();
  EXPECT_EQ(*not_git, "not_git");

  Git("init -q");
  // The identity is given on the command line, so the commit does not need a configured user.
  Git("-c user.email=a@b -c user.name=a commit -q --allow-empty -m init");
  testing::WriteFile(repo_.Join(".gitignore"), "*.log\n");
  Git("add .gitignore");
  Git("-c user.email=a@b -c user.name=a commit -q -m ignore");
  testing::WriteFile(repo_.Join("x.log"), "ignored");
  EXPECT_EQ(*GitTreeState(ctx::Context::Background(), repo_.path()), "clean");
  testing::WriteFile(repo_.Join("new.txt"), "untracked");
  EXPECT_EQ(*GitTreeState(ctx::Context::Background(), repo_.path()), "dirty");
  ::unlink(repo_.Join("new.txt").c_str());
  // This changes a tracked file, where the check above had an untracked one; both count as dirty.
  // The checkout below restores the committed text for the checks that follow.
  testing::WriteFile(repo_.Join(".gitignore"), "*.log\n*.tmp\n");
  EXPECT_EQ(*GitTreeState(ctx::Context::Background(), repo_.path()), "dirty");
  Git("checkout -q .gitignore");

  // An inherited GIT_DIR would point git at another repository.
  testing::ScopedEnv env;
  env.Set("GIT_DIR", plain.path());
  env.Set("git_work_tree", plain.path());
  EXPECT_EQ(*GitTreeState(ctx::Context::Background(), repo_.path()), "clean");

  // The folder holds no git program, so the lookup fails. That is reported as a state, not as an
  // error.
  env.Set("PATH", plain.path());
  EXPECT_EQ(*GitTreeState(ctx::Context::Background(), repo_.path()), "git_unavailable");
}

TEST_F(GitTree, TimeLimitAndFailures) {
  // A stand-in git that hangs, then one that fails another way.
  testing::TempDir bin;
  testing::WriteFile(bin.Join("git"), "#!/bin/sh\nsleep 5\n");
  ASSERT_EQ(::chmod(bin.Join("git").c_str(), 0755), 0);
  testing::ScopedEnv env;
  // The script's folder comes first, so its git is the one found; the system folders stay for
  // sleep.
  env.Set("PATH", bin.path() + ":/usr/bin:/bin");
  auto slow = GitTreeState(ctx::Context::Background(), repo_.path(), std::chrono::milliseconds(50));
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(errors::Is(slow.error(), ErrGitStatusTimedOut()));
  EXPECT_EQ(slow.error().Message(), "git status " + repo_.path() + ": git status timed out");

  // The script is rewritten without another chmod, so this step relies on the file keeping its
  // executable mode. The expected message joins the exit status with what the script wrote to
  // standard error.
  testing::WriteFile(bin.Join("git"), "#!/bin/sh\necho 'fatal: broken' >&2\nexit 3\n");
  auto broken = GitTreeState(ctx::Context::Background(), repo_.path());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(),
            "git status " + repo_.path() + ": exit status 3: fatal: broken");
}

}  // namespace
}  // namespace zv::autoupdate
