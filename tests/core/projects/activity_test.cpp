/*
 * Builds small folder trees and session stores and checks how working directories turn into
 * projects. ProjectRoot maps a directory to the project that owns it, ResolveDashedSlug turns a
 * dashed name back into a folder that exists, and DiscoverActivity reads the stores of five
 * runtimes and reports sessions per project. The home and the slug root are shared by the whole
 * process, so each test replaces them through Seams before its first lookup.
 */
#include "core/projects/activity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/sqlitedb/sqlitedb.h"
#include "support/testenv.h"

namespace zv::projects {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// Points ProjectRoot's home and the slug root at test folders.
struct Seams {
  std::optional<std::string> old_home;
  std::string old_root;
  // Each swap call returns the value it replaces, which is kept here for the destructor.
  Seams(const std::string& home, const std::string& root)
      : old_home(SwapActivityHomeForTest(home)), old_root(SwapSlugRootForTest(root)) {}
  // Puts both values back even when an ASSERT leaves the test early, so later tests do not see
  // deleted folders.
  ~Seams() {
    SwapActivityHomeForTest(old_home);
    SwapSlugRootForTest(old_root);
  }
};

void mkdirs(const std::string& p) { std::filesystem::create_directories(p); }

TEST(ProjectRoot, RepositoriesWorktreesMarkersAndHome) {
  TempDir t;
  const std::string home = t.Join("home");
  Seams seams(home, "/");
  const std::string app = t.Join("code/app");
  // A linked worktree has a .git file that points into the main repository's .git/worktrees, so
  // wt/sub belongs to app and not to wt.
  mkdirs(app + "/.git/worktrees/feat");
  mkdirs(app + "/src/deep");
  const std::string wt = t.Join("trees/feat");
  mkdirs(wt + "/sub");
  WriteFile(wt + "/.git", "gitdir: " + app + "/.git/worktrees/feat\n");
  const std::string sub = t.Join("super/mod");
  mkdirs(t.Join("super/.git/modules/mod"));
  mkdirs(sub);
  // This gitdir is relative to the folder of the .git file: super/mod plus ../.git/modules/mod
  // gives super/.git/modules/mod, so the project is super.
  WriteFile(sub + "/.git", "gitdir: ../.git/modules/mod\n");
  mkdirs(home + "/.git");  // the home is never a repository
  mkdirs(home + "/notes");
  // No .git is made on this path; the .claude/worktrees part alone marks plain/proj as the
  // project.
  const std::string marked = t.Join("plain/proj/.claude/worktrees/x");
  mkdirs(marked);

  struct Case {
    std::string in, want;
  };
  // The home and home/notes come back unchanged despite the .git folder in the home. A relative or
  // blank path gives an empty string.
  for (const Case& c : std::vector<Case>{{app + "/src/deep", app},
                                         {wt + "/sub", app},
                                         {sub, t.Join("super")},
                                         {home, home},
                                         {home + "/notes", home + "/notes"},
                                         {marked, t.Join("plain/proj")},
                                         {"relative/dir", ""},
                                         {"  ", ""}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ProjectRoot(c.in), c.want);
  }
  EXPECT_TRUE(IsRepositoryRoot(app));
  // A .git file is enough here, although ProjectRoot sends the same worktree to app.
  EXPECT_TRUE(IsRepositoryRoot(wt));
  EXPECT_FALSE(IsRepositoryRoot(app + "/src"));
}

TEST(DashedSlug, DashesAreSeparatorsWhereFoldersExist) {
  TempDir t;
  Seams seams("", t.path());
  mkdirs(t.Join("Users/me/my-app"));
  mkdirs(t.Join("Users/me/a-b/c"));
  // Users/me/my does not exist, so the last dash is kept as part of my-app. The leading dash is
  // optional, as the next line shows.
  EXPECT_EQ(ResolveDashedSlug("-Users-me-my-app"), t.Join("Users/me/my-app"));
  EXPECT_EQ(ResolveDashedSlug("Users-me-a-b-c"), t.Join("Users/me/a-b/c"));
  EXPECT_EQ(ResolveDashedSlug("Users-me-nope"), std::nullopt);
  EXPECT_EQ(ResolveDashedSlug("---"), std::nullopt);
  // A name of 64 parts that never resolves ends quickly: every failed
  // (folder, pending name, next part) is remembered.
  mkdirs(t.Join("a/a/a/a"));
  std::string crafted = "a";
  // One part plus 63 more makes 64. The tree of a folders is four deep and has no dashed names, so
  // no split can match.
  for (int i = 0; i < 63; ++i) crafted += "-a";
  EXPECT_EQ(ResolveDashedSlug(crafted), std::nullopt);
  EXPECT_EQ(ResolveDashedSlug(crafted + "-a"), std::nullopt);  // 65 parts
}

TEST(Activity, PerRuntimeCountsFromFixtureStores) {
  TempDir t;
  const std::string home = t.Join("home");
  mkdirs(home);
  Seams seams(home, t.path());
  const std::string app = t.Join("code/app");
  mkdirs(app + "/.git");
  mkdirs(app + "/src");
  const std::string other = t.Join("code/other");
  mkdirs(other);

  ActivityRoots roots;
  // Claude Code: one project folder with two transcripts.
  roots.ClaudeHome = t.Join("claude");
  const std::string cp = roots.ClaudeHome + "/projects/-code-app";
  WriteFile(cp + "/s1.jsonl", "{\"type\":\"user\",\"cwd\":\"" + app + "/src\"}\n");
  WriteFile(cp + "/s2.jsonl", "{\"type\":\"user\",\"cwd\":\"" + app + "\"}\n");
  // Not a .jsonl file, so the count stays at two. The cwd in s1 lies below app and is counted for
  // app.
  WriteFile(cp + "/notes.txt", "x");
  // Codex: two sessions in the repository, one record of another type.
  roots.CodexSessionsDir = t.Join("codex/sessions");
  WriteFile(roots.CodexSessionsDir + "/2026/01/a.jsonl",
            "{\"type\":\"session_meta\",\"payload\":{\"cwd\":\"" + app + "/src\"}}\n{}\n");
  WriteFile(roots.CodexSessionsDir + "/2026/01/b.jsonl",
            "{\"type\":\"session_meta\",\"payload\":{\"cwd\":\"" + app + "\"}}\n");
  WriteFile(roots.CodexSessionsDir + "/c.jsonl", "{\"type\":\"other\"}\n");
  // A relative cwd names no project, so this session is left out.
  WriteFile(roots.CodexSessionsDir + "/rel.jsonl",
            "{\"type\":\"session_meta\",\"payload\":{\"cwd\":\"relative\"}}\n");
  // Grok Build: a folder named by the escaped path, three entries.
  roots.GrokSessionsDir = t.Join("grok/sessions");
  std::string escaped;
  // A folder name cannot hold a slash, so /a/b becomes %2Fa%2Fb.
  for (char c : other) escaped += c == '/' ? std::string("%2F") : std::string(1, c);
  WriteFile(roots.GrokSessionsDir + "/" + escaped + "/1.json", "{}");
  WriteFile(roots.GrokSessionsDir + "/" + escaped + "/2.json", "{}");
  // A subfolder counts as an entry too, which makes three with the two files.
  mkdirs(roots.GrokSessionsDir + "/" + escaped + "/sub");
  // OpenCode: a database row and the same session as a file count once; a
  // file without an id always counts.
  roots.OpenCodeStorage = t.Join("opencode/storage");
  mkdirs(roots.OpenCodeStorage + "/session");
  {
    sqlitedb::OpenOptions o;
    o.create = true;
    auto db = sqlitedb::DB::Open(t.Join("opencode/opencode.db"), o);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    // Row s2 has no directory and adds no project.
    ASSERT_FALSE(db->Exec("CREATE TABLE session (id TEXT, directory TEXT, time_updated INTEGER);"
                          "INSERT INTO session VALUES ('s1', '" + other + "', 1767225600000);"
                          "INSERT INTO session VALUES ('s2', NULL, 5);"));
  }
  WriteFile(roots.OpenCodeStorage + "/session/p/s1.json",
            "{\"id\":\"s1\",\"directory\":\"" + other + "\"}");
  WriteFile(roots.OpenCodeStorage + "/session/p/anon.json", "{\"directory\":\"" + app + "\"}");
  // Cursor: a slug that resolves, with no sessions of its own.
  roots.CursorProjects = t.Join("cursor/projects");
  const std::string slug = t.Join("cursor-only");
  mkdirs(slug);
  // Drops the test folder and the slash after it, leaving cursor-only, where the dash belongs to
  // the folder's own name.
  std::string dashed = slug.substr(t.path().size() + 1);
  mkdirs(roots.CursorProjects + "/" + dashed);

  std::vector<ActivityProject> found = DiscoverActivity(ctx::Context::Background(), roots);
  std::map<std::string, std::map<std::string, int64_t>> counts;
  std::map<std::string, int64_t> totals;
  // Flattens the result into maps, so the checks do not depend on the order of the runtimes.
  for (const ActivityProject& p : found) {
    for (const RuntimeActivity& r : p.Runtimes) counts[p.Dir][r.Runtime] = r.Sessions;
    totals[p.Dir] = p.Sessions;
  }
  EXPECT_EQ(counts[app], (std::map<std::string, int64_t>{{"claude-code", 2}, {"codex", 2}, {"opencode", 1}}));
  EXPECT_EQ(totals[app], 5);
  EXPECT_EQ(counts[other], (std::map<std::string, int64_t>{{"grok", 3}, {"opencode", 1}}));
  EXPECT_EQ(counts[slug], (std::map<std::string, int64_t>{{"cursor", 0}}));
  EXPECT_EQ(found.size(), 3u);
  // Projects come newest first; equal times are allowed.
  for (size_t i = 1; i < found.size(); ++i)
    EXPECT_GE(found[i - 1].LastActivity, found[i].LastActivity);

  ctx::Cancellable c = ctx::WithCancel(ctx::Context::Background());
  // Cancelled before the call, the discovery returns nothing rather than part of the result.
  c.cancel();
  EXPECT_TRUE(DiscoverActivity(c.ctx, roots).empty());
}

}  // namespace
}  // namespace zv::projects
