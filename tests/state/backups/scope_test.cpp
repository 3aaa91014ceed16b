/*
 * Tests how restore decides where it may write, how it reaches those places without following
 * links, and what it tells the user to run. Paths are first made canonical, then matched against
 * the roots and single files of the RestoreScope, which yields the authority root for a
 * destination. The anchored functions open a real directory at or above that root and work
 * relative to it. The guidance tests use the same scope: a snapshot inside it gets a restore
 * command, one outside gets the path of its data folder.
 */
#include "state/backups/scope.h"

#include <gtest/gtest.h>

#include "state/backups/anchored.h"
#include "state/backups/capture.h"
#include "state/backups/guidance.h"
#include "support/backups_fixture.h"

namespace zv::backups {
namespace {

using namespace zv::backups::testing;

TEST(BackupsScope, CanonicalPathsResolveTheExistingPart) {
  Home home;
  ASSERT_FALSE(fsutil::MkdirAll(home.Join("real/sub"), 0750));
  ASSERT_EQ(::symlink(home.Join("real").c_str(), home.Join("link").c_str()), 0);
  // link and sub exist and are resolved; missing/x.txt doesn't exist and is appended unchanged.
  EXPECT_EQ(*CanonicalRestorePath(home.Join("link/sub/missing/x.txt")),
            home.Join("real/sub/missing/x.txt"));
  EXPECT_EQ(*CanonicalRestorePath(home.Join("link")), home.Join("real"));
  // A destination keeps a link in its last place; its folders resolve.
  EXPECT_EQ(*CanonicalDestinationPath(home.Join("link")), home.Join("link"));
  EXPECT_EQ(*CanonicalDestinationPath(home.Join("link/sub/f")), home.Join("real/sub/f"));
}

TEST(BackupsScope, OneResolverKeepsEachFolderApart) {
  Home home;
  ASSERT_FALSE(fsutil::MkdirAll(home.Join("real/sub"), 0750));
  ASSERT_FALSE(fsutil::MkdirAll(home.Join("plain/sub"), 0750));
  ASSERT_EQ(::symlink(home.Join("real").c_str(), home.Join("link").c_str()), 0);
  // Paths of one folder and of look-alike folders, in an order that reuses
  // each folder: every answer must be that of its own folder.
  struct Case {
    std::string path, want;
  } cases[] = {
      {home.Join("link/sub/a"), home.Join("real/sub/a")},
      {home.Join("plain/sub/a"), home.Join("plain/sub/a")},
      {home.Join("link/sub/b"), home.Join("real/sub/b")},
      {home.Join("link/sub"), home.Join("real/sub")},
      {home.Join("link"), home.Join("link")},
      {home.Join("link/missing/c"), home.Join("real/missing/c")},
      {home.Join("plain/sub/b"), home.Join("plain/sub/b")},
      {home.Join("link/sub/../sub/d"), home.Join("real/sub/d")},
      {"/", "/"},
  };
  // One resolver serves all the cases, and the second pass asks again once every folder has been
  // seen, so an answer remembered for the wrong folder would show. Note that "link" alone stays a
  // link while "link/sub" goes through it, and that ".." is worked out before the result is given.
  DestinationResolver resolver;
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& k : cases) {
      auto got = resolver.Canonical(k.path);
      ASSERT_TRUE(got.ok()) << k.path << ": " << got.error().Message();
      EXPECT_EQ(*got, k.want) << k.path << " (pass " << pass << ")";
    }
  }
}

TEST(BackupsScope, TheScopeFollowsTheHomes) {
  Home home;
  auto scope = ResolveRestoreScope();
  ASSERT_TRUE(scope.ok()) << scope.error().Message();
  std::vector<std::string> roots, files;
  // The order is part of the expectation: the plugins and skills folders stand before the homes
  // that contain them, and another test reads claude-home by its index 2.
  for (const ScopeDir& r : scope->roots) roots.push_back(r.prefix + "=" + r.abs);
  for (const ScopeFile& f : scope->files) files.push_back(f.prefix + "=" + f.abs);
  EXPECT_EQ(roots,
            (std::vector<std::string>{
                "claude-plugins=" + home.claude() + "/plugins",
                "zolvane-skills=" + home.zolvane() + "/skills", "claude-home=" + home.claude(),
                "zolvane-home=" + home.zolvane(), "codex-home=" + home.path() + "/.codex"}));
  EXPECT_EQ(files,
            (std::vector<std::string>{"projects.json=" + home.zolvane() + "/projects.json",
                                      "config.json=" + home.zolvane() + "/config.json",
                                      "claude-runtime-config=" + home.path() + "/.claude.json"}));
}

TEST(BackupsScope, MembershipRestorabilityAndAuthority) {
  Home home;
  RestoreScope scope = *ResolveRestoreScope();
  const std::string c = home.claude();
  // The three answers differ on purpose. The Claude home itself is in scope but can't be restored
  // as a file and has no authority root. The .claude.json file lies outside the roots, yet is
  // restorable as a single listed file, with its parent folder as authority. A plugin file gets
  // the narrower plugins folder, not the home around it.
  struct Case {
    std::string path;
    bool in_scope;    // PathInRestoreScope
    bool restorable;  // assertCanonicalSrcInScope
    std::string authority;
  } cases[] = {
      {c, true, false, ""},
      {c + "/settings.json", true, true, c},
      {c + "/plugins/zv-k/plugin.json", true, true, c + "/plugins"},
      {home.zolvane() + "/skills/s/SKILL.md", true, true, home.zolvane() + "/skills"},
      {home.path() + "/.claude.json", false, true, home.path()},
      {home.zolvane() + "/config.json", true, true, home.zolvane()},
      {home.Join("project/a"), false, false, ""},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(PathInRestoreScope(k.path), k.in_scope) << k.path;
    Error e = AssertCanonicalSrcInScope(k.path, scope.roots, scope.files);
    EXPECT_EQ(!e, k.restorable) << k.path;
    if (e) {
      EXPECT_EQ(e.Message(),
                "backups: snapshot corrupt: src_abs outside snapshot scope: " + k.path);
    }
    auto auth = AuthorityRootForDestination(k.path, scope.roots, scope.files);
    // A destination without an authority root is an error, which the table writes as an empty
    // string.
    EXPECT_EQ(auth.ok() ? *auth : "", k.authority) << k.path;
  }
  // A relative path is turned down with a message of its own, before any comparison with the
  // roots.
  EXPECT_EQ(AssertCanonicalSrcInScope("rel/x", scope.roots, scope.files).Message(),
            "backups: snapshot corrupt: src_abs not absolute: rel/x");
}

TEST(BackupsScope, ALinkedClaudeHomeIsItsTarget) {
  Home home;
  ASSERT_FALSE(fsutil::MkdirAll(home.Join("elsewhere/claude"), 0750));
  // The link can only be made while nothing exists at home.claude(), so it comes before any write
  // there.
  ASSERT_EQ(::symlink(home.Join("elsewhere/claude").c_str(), home.claude().c_str()), 0);
  RestoreScope scope = *ResolveRestoreScope();
  EXPECT_EQ(scope.roots[2].abs, home.Join("elsewhere/claude"));
  // The path is given through the link while the root holds the target; they match because the
  // path is made canonical before it is compared.
  EXPECT_TRUE(PathInRestoreScope(home.claude() + "/settings.json"));
}

TEST(BackupsAnchored, OpensOnlyRealDirectories) {
  Home home;
  ASSERT_FALSE(fsutil::MkdirAll(home.Join("a/b"), 0750));
  ASSERT_EQ(::symlink(home.Join("a").c_str(), home.Join("l").c_str()), 0);
  EXPECT_TRUE(OpenRestoreRootNoFollow(home.Join("a/b")).ok());
  // Every component is checked, not just the last: b is a real directory, but it is reached
  // through the link l, and the message names l.
  EXPECT_EQ(OpenRestoreRootNoFollow(home.Join("l/b")).error().Message(),
            "restore root component is not a real directory: " + home.Join("l"));
  EXPECT_EQ(OpenRestoreRootNoFollow("rel").error().Message(), "restore root is not absolute: rel");

  AnchorCache cache;
  // A missing authority root anchors at its nearest existing ancestor.
  auto d = OpenAnchoredDestinationWithin(home.Join("a/new/x/f.txt"), home.Join("a/new"), cache);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  // a/new doesn't exist, so a is opened instead and the missing folder moves into the relative
  // part, new/x/f.txt.
  EXPECT_EQ(d->anchorPath, home.Join("a"));
  EXPECT_EQ(d->rel, "new/x/f.txt");
  // A destination equal to its authority root leaves no name to write below it and is refused.
  EXPECT_EQ(OpenAnchoredDestinationWithin(home.Join("a"), home.Join("a"), cache).error().Message(),
            "backups: unsafe anchored destination " + home.Join("a"));
  EXPECT_EQ(
      OpenAnchoredDestinationWithin(home.Join("b/x"), home.Join("a"), cache).error().Message(),
      "backups: destination " + home.Join("b/x") + " exceeds authority root " + home.Join("a"));
  EXPECT_EQ(
      OpenAnchoredDestinationWithin(home.Join("l/x"), home.Join("l"), cache).error().Message(),
      "backups: destination ancestor is not a real directory: " + home.Join("l"));

  // Swapping the anchor for another folder is noticed before any write.
  auto swap = OpenAnchoredDestinationWithin(home.Join("a/b/f"), home.Join("a/b"), cache);
  ASSERT_TRUE(swap.ok());
  // The folder is renamed and a new one made at the same path. The path looks unchanged, so
  // ValidateAnchor has to compare the directory itself with the one it opened.
  ASSERT_EQ(::rename(home.Join("a/b").c_str(), home.Join("a/old").c_str()), 0);
  ASSERT_FALSE(fsutil::MkdirAll(home.Join("a/b"), 0750));
  EXPECT_EQ(swap->ValidateAnchor().Message(), "backups: destination anchor changed: " + home.Join("a/b"));
}

TEST(BackupsAnchored, RemovingAbsentFiles) {
  Home home;
  ASSERT_FALSE(fsutil::MkdirAll(home.Join("p/dir"), 0750));
  WriteFile(home.Join("p/target"), "kept");
  ASSERT_EQ(::symlink(home.Join("p/target").c_str(), home.Join("p/link").c_str()), 0);
  AnchorCache cache;
  auto open = [&](const char* name) {
    return *OpenAnchoredDestinationWithin(home.Join("p/") + name, home.Join("p"), cache);
  };
  // The file was recorded as absent, so finding nothing there is already the wanted state and
  // counts as success.
  EXPECT_FALSE(RemoveAbsentAnchoredWithPrecondition("missing", open("missing"), nullptr));
  // The link itself is removed and not followed; its target keeps its content.
  EXPECT_FALSE(RemoveAbsentAnchoredWithPrecondition("link", open("link"), nullptr));
  EXPECT_FALSE(Exists(home.Join("p/link")));
  EXPECT_EQ(ReadFile(home.Join("p/target")), "kept");
  EXPECT_EQ(RemoveAbsentAnchoredWithPrecondition("dir", open("dir"), nullptr).Message(),
            "backups: refuse to remove directory recorded as absent file: dir");
  // The precondition runs before the removal. Its error comes back unchanged and the file stays.
  Error stop = RemoveAbsentAnchoredWithPrecondition("target", open("target"),
                                                    [] { return Error::New("not approved"); });
  EXPECT_EQ(stop.Message(), "not approved");
  EXPECT_TRUE(Exists(home.Join("p/target")));
}

TEST(BackupsGuidance, CommandsAreQuotedForTheShell) {
  EXPECT_EQ(QuoteShellArgForOS("a b", "linux"), "'a b'");
  // Inside single quotes the shell expands nothing, so $(...) stays text. A single quote in the
  // value closes the string, adds an escaped quote and opens it again, which gives '\''.
  EXPECT_EQ(QuoteShellArgForOS("$(rm -rf ~)'x", "linux"), "'$(rm -rf ~)'\\''x'");
  // For Windows the argument is put in double quotes and each inner double quote is doubled;
  // backslashes stay single.
  EXPECT_EQ(QuoteShellArgForOS("C:\\p \"q\"", "windows"), "\"C:\\p \"\"q\"\"\"");
  // The roots are sorted and repeated ones dropped, so three inputs give two --allow-root options
  // in a fixed order.
  RestoreGuidance g = BundleRestoreGuidance("ID", {"/b", "/a", "/a"});
  EXPECT_EQ(g.Roots, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(g.Command, "zv backups restore 'ID' --allow-root '/a' --allow-root '/b'");
  EXPECT_EQ(g.ManualDataPath, "");
}

TEST(BackupsGuidance, CommandInsideTheScopeDataFolderOutside) {
  Home home;
  // Both folders need a file, because the scoped snapshot below is expected to list both as its
  // roots.
  WriteFile(home.claude() + "/plugins/zv-a/x", "x");
  WriteFile(home.zolvane() + "/skills/s/SKILL.md", "s");
  WriteFile(home.Join("proj/a"), "a");
  auto inside = SnapshotDir(Bg(), home.claude(), {});
  auto outside = SnapshotDir(Bg(), home.Join("proj"), {});
  RestoreGuidance dir_in = DirectoryRestoreGuidance(*inside, home.claude());
  // The Claude home lies in the restore scope, so the command needs no --allow-root. The project
  // folder doesn't, so its command stays empty and the data folder is named for copying by hand.
  EXPECT_EQ(dir_in.Command, "zv backups restore '" + *inside + "'");
  RestoreGuidance dir_out = DirectoryRestoreGuidance(*outside, home.Join("proj"));
  EXPECT_EQ(dir_out.Command, "");
  EXPECT_EQ(dir_out.ManualDataPath, home.backups() + "/" + *outside + "/data");

  BackupRecord rec = *ReadManifest(home.backups() + "/" + *outside);
  // View works from the manifest alone and must reach the same guidance as the call made right
  // after the snapshot.
  SnapshotView v = View(rec);
  EXPECT_EQ(v.RestoreCommand, "");
  EXPECT_EQ(v.ManualDataPath, home.backups() + "/" + *outside + "/data");
  EXPECT_EQ(v.TargetRoot, home.Join("proj"));
  EXPECT_EQ(v.FileCount, 1);

  auto scoped = Snapshot(Bg(), "default");
  BackupRecord srec = *ReadManifest(home.backups() + "/" + *scoped);
  RestoreGuidance sg = GuidanceFor(srec);
  EXPECT_EQ(sg.Command, "zv backups restore '" + *scoped + "'");
  EXPECT_EQ(sg.Roots,
            (std::vector<std::string>{home.claude() + "/plugins", home.zolvane() + "/skills"}));
  // Paths are compared by whole components: the two share /a/b, while /a and /b share nothing but
  // the root.
  EXPECT_EQ(CommonAncestorDir("/a/b/c", "/a/b/d"), "/a/b");
  EXPECT_EQ(CommonAncestorDir("/a", "/b"), "/");
}

}  // namespace
}  // namespace zv::backups
