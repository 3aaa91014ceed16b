#include "state/planstore/gitcontext.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdlib.h>

#include <filesystem>

#include "support/testenv.h"

namespace zv::planstore {
namespace {

using testing::ScopedHome;
using testing::TempDir;

TEST(RemoteURL, Normalise) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"git@github.com:Team/App.git", "github.com/Team/App"},
      {"ssh://git@github.com/Team/App.git", "github.com/Team/App"},
      {"https://github.com/Team/App.git", "github.com/Team/App"},
      {"https://user:tok@host.example:8443//team/app//", "host.example:8443/team/app"},
      {"https://host/team/app.git/", "host/team/app.git"},
      {"ssh://git@host:2222/team/app.git", "host/2222/team/app"},
      {"/srv/repos/app.git", "/srv/repos/app"},
      {".git", ""},
      {"  \t ", ""},
      {" http://Host/Path ", "Host/Path"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeRemoteURL(in), want) << in;
}

TEST(ProjectSlug, Rule) {
  EXPECT_EQ(ProjectSlugOf({"host/team/app", "", "/w/top", "/w/top"}, "/w/top/sub"), "app");
  EXPECT_EQ(ProjectSlugOf({"single", "", "", ""}, "/x"), "single");
  EXPECT_EQ(ProjectSlugOf({"host/team/", "", "", ""}, "/x"), "host/team/");
  EXPECT_EQ(ProjectSlugOf({"", "", "/w/top", "/w/top"}, "/w/top/sub"), "top");
  EXPECT_EQ(ProjectSlugOf({"", "", "", "/d/here"}, "/d/here"), "here");
  PlanIdentity id = IdentityFromGitContext({"h/t/app", "main", "/w/top", "/w/top"}, "/w/top/a");
  EXPECT_EQ(id.ProjectSlug, "app");
  EXPECT_EQ(id.RepoURL, "h/t/app");
  EXPECT_EQ(id.ProjectPath, "/w/top");
  EXPECT_EQ(id.Branch, "main");
  EXPECT_EQ(id.Worktree, "/w/top");
}

class GitFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    root_ = std::filesystem::canonical(tmp_.path()).string();
  }
  // A repository with one commit on branch main.
  std::string Repo(const std::string& name, const std::string& origin) {
    std::string dir = root_ + "/" + name;
    std::filesystem::create_directories(dir + "/sub/deeper");
    Git(dir, "init -q -b main");
    Git(dir, "-c user.name=t -c user.email=t@example.com commit -q --allow-empty -m one");
    if (!origin.empty()) Git(dir, "remote add origin '" + origin + "'");
    return dir;
  }
  void Git(const std::string& dir, const std::string& args) {
    std::string cmd = "env -u GIT_DIR -u GIT_WORK_TREE git -C '" + dir + "' " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  ScopedHome home_;
  TempDir tmp_;
  std::string root_;
};

TEST_F(GitFixture, FactsOfFixtureRepositories) {
  struct Case {
    std::string name, origin;
    bool detach;
    std::string repo_url, branch;
  };
  const std::vector<Case> cases = {
      {"scp", "git@github.com:team/scp-app.git", false, "github.com/team/scp-app", "main"},
      {"ssh", "ssh://git@git.example:2222/team/ssh-app.git", false, "git.example/2222/team/ssh-app",
       "main"},
      {"https", "https://bot:secret@git.example:8443/team/https-app.git", false,
       "git.example:8443/team/https-app", "main"},
      {"detached", "https://h/t/d.git", true, "h/t/d", ""},
      {"no-origin", "", false, "", "main"},
  };
  for (const Case& c : cases) {
    std::string dir = Repo(c.name, c.origin);
    if (c.detach) Git(dir, "checkout -q --detach");
    auto ctx = GatherGitContext(dir + "/sub/deeper");
    ASSERT_TRUE(ctx.ok()) << c.name;
    EXPECT_EQ(ctx->RepoURL, c.repo_url) << c.name;
    EXPECT_EQ(ctx->Branch, c.branch) << c.name;
    EXPECT_EQ(ctx->Worktree, dir) << c.name;
    EXPECT_EQ(ctx->ProjectPath, dir) << c.name;
    PlanIdentity id = IdentityFromGitContext(*ctx, dir + "/sub/deeper");
    std::string slug = c.repo_url.empty() ? c.name : c.repo_url.substr(c.repo_url.rfind('/') + 1);
    EXPECT_EQ(id.ProjectSlug, slug) << c.name;
  }
}

TEST_F(GitFixture, OutsideARepositoryAndThroughALink) {
  std::string plain = root_ + "/plain";
  std::filesystem::create_directories(plain);
  std::filesystem::create_symlink(plain, root_ + "/alias");
  auto ctx = GatherGitContext(root_ + "/alias");
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx->RepoURL, "");
  EXPECT_EQ(ctx->Branch, "");
  EXPECT_EQ(ctx->Worktree, "");
  EXPECT_EQ(ctx->ProjectPath, plain);
  EXPECT_EQ(IdentityFromGitContext(*ctx, root_ + "/alias").ProjectSlug, "alias");
}

TEST_F(GitFixture, GitRunsOnlyInsideARepository) {
  // A git on PATH that only records that it ran.
  const std::string bin = root_ + "/bin";
  const std::string mark = root_ + "/ran";
  std::filesystem::create_directories(bin);
  {
    std::ofstream f(bin + "/git");
    f << "#!/bin/sh\necho \"$@\" >> '" << mark << "'\n";
  }
  std::filesystem::permissions(bin + "/git", std::filesystem::perms::owner_all);
  std::string repo = Repo("repo", "");
  std::string plain = root_ + "/plain";
  std::filesystem::create_directories(plain);
  const char* old = std::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", (bin + ":" + saved).c_str(), 1);
  auto outside = GatherGitContext(plain);
  const bool ran_outside = std::filesystem::exists(mark);
  auto inside = GatherGitContext(repo);
  const bool ran_inside = std::filesystem::exists(mark);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(outside.ok());
  ASSERT_TRUE(inside.ok());
  EXPECT_FALSE(ran_outside) << "no repository, no git";
  EXPECT_TRUE(ran_inside);
  EXPECT_EQ(outside->ProjectPath, plain);
  EXPECT_EQ(inside->Worktree, repo);
}

TEST_F(GitFixture, CallersGitVariablesDoNotRedirect) {
  std::string a = Repo("repo-a", "https://h/t/a.git");
  std::string b = Repo("repo-b", "https://h/t/b.git");
  Git(b, "checkout -q -b other");
  ::setenv("GIT_DIR", (b + "/.git").c_str(), 1);
  ::setenv("GIT_WORK_TREE", b.c_str(), 1);
  auto ctx = GatherGitContext(a);
  std::vector<std::string> clean = GitCleanEnv();
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx->RepoURL, "h/t/a");
  EXPECT_EQ(ctx->Branch, "main");
  EXPECT_EQ(ctx->Worktree, a);
  for (const std::string& kv : clean) {
    EXPECT_NE(kv.rfind("GIT_DIR=", 0), 0u);
    EXPECT_NE(kv.rfind("GIT_WORK_TREE=", 0), 0u);
  }
}

}  // namespace
}  // namespace zv::planstore
