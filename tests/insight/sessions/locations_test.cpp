/*
 * These tests cover how sessions are located on disk: turning a project path into folder names,
 * resolving a session ID to a file, deciding which folders belong to a project, and listing
 * transcripts below a root. They build real directory trees with symbolic links, .git files and
 * locked folders, because the answers depend on what the file system holds. Path comparisons are
 * checked in tables that mix Windows and POSIX forms. The last test matches Codex transcripts to a
 * project by the working directories named in their first lines.
 */
#include "insight/sessions/locations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/pathx/pathx.h"
#include "platform/fsutil/errors.h"
#include "support/testenv.h"
#include "insight/sessions/sessions_fixtures.h"

namespace zv::sessions {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(Slugs, TwoCandidatesWhenSanitisingDiffers) {
  // The colon, the backslash and the dot each become one dash, which is why the drive gives "C--".
  EXPECT_EQ(DeriveSlug("C:\\work\\app.core"), "C--work-app-core");
  // The first candidate keeps the space and the underscore, the second turns them into dashes as
  // well; a path where both come out equal, like the one below, gives a single candidate.
  EXPECT_EQ(DeriveSlugs("C:\\my work\\app_1"),
            (std::vector<std::string>{"C--my work-app_1", "C--my-work-app-1"}));
  EXPECT_EQ(DeriveSlugs("/home/u/app"), (std::vector<std::string>{"-home-u-app"}));
}

TEST(SessionFiles, IdsAndResolution) {
  TempDir claude;
  const std::string project = "C:\\my work\\app_1";
  // Only the second candidate folder holds the file.
  WriteFile(claude.Join("projects/C--my-work-app-1/s1.jsonl"), "{}\n");
  auto found = ResolveSessionFilePath(claude.path(), project, "s1");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(*found, claude.Join("projects/C--my-work-app-1/s1.jsonl"));
  auto missing = ResolveSessionFilePath(claude.path(), project, "nope");
  ASSERT_TRUE(missing.ok());
  // A file found in no candidate folder is not an error: the path under the first candidate comes
  // back, so success does not mean that the file exists.
  EXPECT_EQ(*missing, claude.Join("projects/C--my work-app_1/nope.jsonl"));

  // Dots, slashes and spaces are refused before they can become part of a path, which also rules
  // out climbing with "../".
  for (std::string bad : {"a.b", "a/b", "a b", "../x"}) {
    auto r = ResolveSessionFilePath(claude.path(), project, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("contains invalid characters"), std::string::npos);
  }
  EXPECT_EQ(ValidateSessionID("").Message(), "sessions: sessionID is empty");

  TempDir outside;
  WriteFile(outside.Join("secret.jsonl"), "{}\n");
  const std::string dir = claude.Join("projects/-w-app");
  ::mkdir(claude.Join("projects").c_str(), 0700);
  ::mkdir(dir.c_str(), 0700);
  // The ID "link" is well formed and the link lies in the right folder, so only following it shows
  // that its target is outside.
  ASSERT_EQ(::symlink(outside.Join("secret.jsonl").c_str(), (dir + "/link.jsonl").c_str()), 0);
  ::mkdir((dir + "/folder.jsonl").c_str(), 0700);
  EXPECT_EQ(ResolveSessionFilePath(claude.path(), "/w/app", "link").error().Message(),
            "sessions: symlink escape detected for sessionID \"link\"");
  // A directory named like a transcript is refused with a message of its own, distinct from the
  // one for links.
  EXPECT_EQ(ResolveSessionFilePath(claude.path(), "/w/app", "folder").error().Message(),
            "sessions: unsafe session file for sessionID \"folder\"");
}

// Drive-letter paths compare without regard to case or slash direction, POSIX paths by exact case.
// A match must end at a path separator, so /w/apple is not inside /w/app, and an empty path is
// inside nothing.
TEST(ProjectDirs, PathWithinProject) {
  struct Case {
    std::string path, project;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"c:/Work/App/sub", "C:\\work\\app", true},
                                         {"C:\\work\\application", "C:\\work\\app", false},
                                         {"/w/app", "/w/app/", true},
                                         {"/w/app/x", "/w/app", true},
                                         {"/w/App/x", "/w/app", false},
                                         {"/w/apple", "/w/app", false},
                                         {"", "/w/app", false}}) {
    EXPECT_EQ(PathWithinProjectDir(c.path, c.project), c.want) << c.path << " in " << c.project;
  }
}

TEST(ProjectDirs, NestedFoldersAndWorktreesJoinTheProject) {
  TempDir claude, disk;
  const std::string project = disk.Join("app");
  const std::string slug = DeriveSlug(project);
  const std::string projects = claude.Join("projects");
  // Nested: named under the project's slug, newest transcript ran inside it.
  WriteFile(projects + "/" + slug + "-web/a.jsonl", fixtures::userLine("t", "x", project + "/web") + "\n");
  // Named like a nested folder but ran elsewhere.
  WriteFile(projects + "/" + slug + "-other/a.jsonl", fixtures::userLine("t", "x", "/elsewhere") + "\n");
  // A worktree anywhere whose .git file points into the project's own .git.
  const std::string wt = disk.Join("wt/feature");
  // A linked worktree has a .git file instead of a folder; its gitdir line leads back to the main
  // repository, whatever the transcript folder is called.
  WriteFile(wt + "/.git", "gitdir: " + project + "/.git/worktrees/feature\n");
  WriteFile(projects + "/-anywhere-feature/a.jsonl", fixtures::userLine("t", "x", wt) + "\n");
  // A relative gitdir, and an over-long .git file, make no worktree.
  const std::string rel = disk.Join("wt/rel");
  WriteFile(rel + "/.git", "gitdir: ../app/.git/worktrees/rel\n");
  WriteFile(projects + "/-anywhere-rel/a.jsonl", fixtures::userLine("t", "x", rel) + "\n");
  const std::string big = disk.Join("wt/big");
  // The first line alone would qualify as a worktree; the 5000 bytes after it make the file too
  // long to be accepted.
  WriteFile(big + "/.git", "gitdir: " + project + "/.git/worktrees/big\n" + std::string(5000, '#'));
  WriteFile(projects + "/-anywhere-big/a.jsonl", fixtures::userLine("t", "x", big) + "\n");

  std::vector<std::string> dirs = ProjectSessionsDirsIncludingNested(claude.path(), project);
  // The project's own folder comes first, even though no transcript was written there and it does
  // not exist.
  EXPECT_EQ(dirs, (std::vector<std::string>{projects + "/" + slug, projects + "/-anywhere-feature",
                                            projects + "/" + slug + "-web"}));
  // The search climbs from a folder that does not exist up to the one holding the .git file; a
  // relative path gives no answer.
  EXPECT_EQ(WorktreeMainRoot(wt + "/deep/er").value_or(""), project);
  EXPECT_FALSE(WorktreeMainRoot("relative/dir").has_value());
}

TEST(SourceRoots, CanonicalFormAndListings) {
  TempDir root;
  WriteFile(root.Join("b/2.jsonl"), "x");
  WriteFile(root.Join("a/1.jsonl"), "x");
  WriteFile(root.Join("top.jsonl"), "x");
  // Walking in name order meets a/1.jsonl before this link to it, so the link is the one left out.
  ASSERT_EQ(::symlink(root.Join("a/1.jsonl").c_str(), root.Join("b/again.jsonl").c_str()), 0);
  TempDir outside;
  WriteFile(outside.Join("o.jsonl"), "x");
  ASSERT_EQ(::symlink(outside.Join("o.jsonl").c_str(), root.Join("out.jsonl").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), root.Join("dirlink").c_str()), 0);

  auto files = RecursiveRegularSourceFiles(root.path());
  ASSERT_TRUE(files.ok());
  std::vector<std::string> names;
  for (const SourceFile& f : *files) names.push_back(f.Name);
  // Walk order; a second link to one file, a link out and a linked folder are left out.
  EXPECT_EQ(names, (std::vector<std::string>{"1.jsonl", "2.jsonl", "top.jsonl"}));

  auto direct = DirectRegularSourceFiles(root.path());
  ASSERT_TRUE(direct.ok());
  // Only top.jsonl lies directly in the root as a regular file; out.jsonl is a link leading
  // outside.
  ASSERT_EQ(direct->size(), 1u);
  EXPECT_EQ((*direct)[0].Name, "top.jsonl");

  auto file_root = CanonicalizeSourceRoot(root.Join("top.jsonl"));
  ASSERT_FALSE(file_root.ok());
  EXPECT_EQ(file_root.error().Message(),
            "sessions: source root \"" + root.Join("top.jsonl") + "\" is not a directory");
  // A blank root reports the same kind of error as a missing folder, unlike a root that is a file.
  EXPECT_TRUE(fsutil::IsNotExist(CanonicalizeSourceRoot("  ").error()));
  // "..x" is an ordinary name that merely starts with two dots, while "/r/../x" climbs out of the
  // root to /x.
  EXPECT_TRUE(IsPathWithinSourceRoot("/r", "/r/..x"));
  EXPECT_FALSE(IsPathWithinSourceRoot("/r", "/r/../x"));

  // Root ignores permission bits, so an unreadable folder cannot be set up when the tests run as
  // root.
  if (::geteuid() != 0) {
    ::mkdir(root.Join("locked").c_str(), 0700);
    WriteFile(root.Join("locked/hidden.jsonl"), "x");
    ::chmod(root.Join("locked").c_str(), 0);
    // The folder is unlocked again before any assertion can end the test, so that the temporary
    // tree can still be removed.
    auto partial = RecursiveRegularFiles(root.path());
    ::chmod(root.Join("locked").c_str(), 0700);
    ASSERT_TRUE(partial.ok());
    EXPECT_TRUE(partial->Partial);
    // One unreadable folder does not fail the listing: the three reachable files are returned and
    // Partial is set.
    EXPECT_EQ(partial->Files->size(), 3u);
  }
}

TEST(CodexMatching, DirectoriesAndTranscriptHeads) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // Case, slash direction and a trailing separator do not matter for drive-letter paths; for POSIX
  // paths only the trailing slash is ignored. A bare "/" or a blank matches nothing, not even
  // itself.
  for (const Case& c : std::vector<Case>{{"C:\\Work\\App\\", "c:/work/app", true},
                                         {"/home/u/app/", "/home/u/app", true},
                                         {"/home/u/app", "/home/u/App", false},
                                         {"/", "/", false},
                                         {" ", "/x", false}}) {
    EXPECT_EQ(SameCodexProjectDir(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
  EXPECT_TRUE(CodexSessionLineMatchesProject(R"({"payload":{"cwd":"/w/app"}})", "/w/app"));
  // A cwd that is a number or only blanks is passed over instead of failing the line.
  EXPECT_FALSE(CodexSessionLineMatchesProject(R"({"cwd":5,"x":[{"cwd":" "}]})", "/w/app"));

  TempDir dir;
  std::string head;
  for (int i = 0; i < 64; ++i) head += "{}\n";
  WriteFile(dir.Join("late.jsonl"), head + R"({"cwd":"/w/app"})" + "\n");
  EXPECT_FALSE(CodexSessionMatchesProject(dir.Join("late.jsonl"), "/w/app"));
  EXPECT_TRUE(CodexSessionCwds(dir.Join("late.jsonl")).empty());

  std::string many;
  for (int i = 0; i < 10; ++i) many += R"({"cwd":"/w/b"})" "\n";
  WriteFile(dir.Join("many.jsonl"), many + R"({"payload":{"cwd":"/w/a"}})");  // no final LF
  // Ten mentions of /w/b give one entry, and /w/a comes first although it was read last: the
  // result is sorted and free of duplicates.
  EXPECT_EQ(CodexSessionCwds(dir.Join("many.jsonl")), (std::vector<std::string>{"/w/a", "/w/b"}));
  EXPECT_TRUE(CodexSessionMatchesProject(dir.Join("many.jsonl"), "/w/a"));
}

}  // namespace
}  // namespace zv::sessions
