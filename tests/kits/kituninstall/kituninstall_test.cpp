// The uninstall planner's pieces: evidence readers, removal order, project
// folders and nested installs, shell quoting and the rerun command.
#include "kits/kituninstall/kituninstall.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/marker.h"
#include "kits/uninstallplan/evidence.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "support/testenv.h"

namespace zv::kituninstall {
namespace {

namespace fs = std::filesystem;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Builds small trees of records in temporary folders and checks what the uninstall functions
// conclude from them. The evidence tests write JSON under .zolvane and read it back through
// uninstallplan. The plan tests either ask the planner for a Plan or fill one by hand and let a
// function rewrite it in place. The last test covers only text: the quoting of arguments and the
// command offered to the user. Tests share no state, since each one builds its own folders and
// records.
TEST(Evidence, PathIndexForms) {
  struct Case {
    const char* content;  // nullptr: no file
    bool strict_ok;
    // Compared only when the strict read succeeds, so the zeros in the failing rows are not looked
    // at.
    size_t strict_size;
    // The lenient read has no ok flag here because it has to succeed for each row, with damaged
    // content counting as an empty index.
    size_t lenient_size;
  };
  // A missing file is an empty index in both modes. A null, an object, a list holding a number and
  // text that is no JSON all fail the strict read, so damage is not mistaken for "nothing
  // recorded".
  const std::vector<Case> cases = {
      {nullptr, true, 0, 0},    {"null", false, 0, 0},  {"[]", true, 0, 0},
      {"[\"/a\",\"/b\"]", true, 2, 2}, {"{\"a\":1}", false, 0, 0}, {"[1]", false, 0, 0},
      {"not json", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content == nullptr ? "missing" : c.content);
    // A new root for each row, so that the nullptr row cannot find an index written by an earlier
    // one.
    TempDir root;
    if (c.content != nullptr) WriteFile(root.Join(".zolvane/native-skill-paths.json"), c.content);
    auto strict = uninstallplan::ReadRecordedNativeSkillIndex(root.path(), true);
    EXPECT_EQ(strict.ok(), c.strict_ok);
    if (strict.ok()) {
      EXPECT_EQ(strict->size(), c.strict_size);
    }
    auto lenient = uninstallplan::ReadRecordedNativeSkillIndex(root.path(), false);
    ASSERT_TRUE(lenient.ok());
    EXPECT_EQ(lenient->size(), c.lenient_size);
  }
}

TEST(Evidence, ExistingPathsAndListing) {
  TempDir root;
  WriteFile(root.Join("here.txt"), "");
  WriteFile(root.Join(".zolvane/native-skill-paths.json"),
            "[\"" + root.Join("here.txt") + "\",\"" + root.Join("gone.txt") + "\"]");
  // Unlike the recorded index above, this reader drops entries whose file is gone: two paths are
  // recorded, and only here.txt comes back.
  auto now = uninstallplan::ReadNativeSkillIndex(root.path(), true);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(*now, std::vector<std::string>{root.Join("here.txt")});
  // The link points at a regular file inside the same root, so its absence from the listing shows
  // that links are judged as links and not by their target.
  fs::create_symlink(root.Join("here.txt"), root.Join("link.txt"));
  auto listed = uninstallplan::ListRegularFiles(root.path());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->count("link.txt"), 0u);
  // Keys are relative to the listed root, so the file is found as here.txt and not under its full
  // path.
  EXPECT_EQ(listed->at("here.txt"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A root that does not exist is an error, not an empty listing, so a caller can tell the two
  // apart.
  EXPECT_FALSE(uninstallplan::ListRegularFiles(root.Join("missing")).ok());
}

// Each row that builds plugins answers for its own manifest's layout:
// Claude Code's names its author as an object, Codex's in its interface (a
// name or an object). A manifest laid out as the other row's is refused.
TEST(Evidence, PluginManifestMustBeOursExactly) {
  struct Case {
    std::string_view row;
    const char* manifest;
    const char* want;  // "" accepted
  };
  const std::string_view claude = runtimeinfo::kClaudeCode, codex = runtimeinfo::kCodex;
  const std::vector<Case> cases = {
      {claude, R"({"name":"zv-t","author":{"name":"Zolvane"}})", ""},
      {claude, R"({"name":"zv-t","author":{"name":"zolvane"}})", "refusing non-Zolvane plugin"},
      {claude, R"({"name":"zv-other","author":{"name":"Zolvane"}})", "refusing non-Zolvane plugin"},
      {claude, R"({"name":"zv-t","author":"Zolvane"})", "refusing non-Zolvane plugin"},
      {claude, R"({"name":"zv-t","interface":{"author":"Zolvane"}})",
       "refusing non-Zolvane plugin"},
      {claude, "{", "parse plugin manifest"},
      {codex, R"({"name":"zv-t","interface":{"author":"Zolvane"}})", ""},
      {codex, R"({"name":"zv-t","interface":{"author":{"name":"Zolvane"}}})", ""},
      {codex, R"({"name":"zv-o","interface":{"author":"Zolvane"}})",
       "refusing non-Zolvane codex plugin"},
      {codex, R"({"name":"zv-t","author":{"name":"Zolvane"}})",
       "refusing non-Zolvane codex plugin"},
      {codex, "[]", "refusing non-Zolvane codex plugin"},
      {codex, "{", "parse codex plugin manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.row) + " " + c.manifest);
    const framework::PluginManifestCapability* m = framework::BehaviourOf(c.row).plugin_manifest;
    // The check stops the test before the pointer is used below; the hook hangs on the row's
    // behaviour and is reached only through it.
    ASSERT_NE(m, nullptr);
    TempDir dir;
    // The manifest goes to the path the row itself names, so a row given the other's layout fails
    // on the content and not because the file is missing.
    WriteFile(dir.Join(std::string(m->Rel)), c.manifest);
    // The expected plugin name comes from the row and kit "t". The accepted manifests say zv-t,
    // while zv-other and zv-o are refused although their author is right.
    Error e = m->Verify(runtimeinfo::PluginFolderName(c.row, "t"), dir.path());
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(e) << e.Message();
    } else {
      ASSERT_TRUE(e);
      EXPECT_NE(e.Message().find(c.want), std::string::npos) << e.Message();
    }
  }
  TempDir none;
  // An absent manifest has a message of its own, distinct from a parse failure and a refusal.
  // Neither row's text contains the other's, so the search also proves which row answered.
  for (std::string_view row : {claude, codex}) {
    Error missing = framework::BehaviourOf(row).plugin_manifest->Verify("zv-t", none.path());
    ASSERT_TRUE(missing);
    EXPECT_NE(missing.Message().find(row == codex ? "without Zolvane codex plugin manifest"
                                                  : "without Zolvane plugin manifest"),
              std::string::npos)
        << missing.Message();
  }
}

// Two sibling kits beside "own": one records the file at its current
// content, the other at an older one.
TEST(Evidence, SiblingScanOwnedAndStale) {
  // The recorded files live outside the scanned parent, which holds just the kit folders.
  TempDir parent, files;
  const std::string shared = files.Join("shared.md"), old = files.Join("old.md");
  WriteFile(shared, "now\n");
  WriteFile(old, "now\n");
  // Both siblings list the same two paths; only the hashes passed in decide whether a sibling
  // counts as an owner or as out of date.
  auto kit = [&](const std::string& name, const std::string& hashes) {
    const std::string dir = parent.Join(name);
    WriteFile(dir + "/.zolvane/install-manifest.json",
              "{\"version\":1,\"kit\":\"" + name + "\",\"files\":[]}");
    WriteFile(dir + "/.zolvane/native-skill-paths.json",
              "[\"" + shared + "\",\"" + old + "\"]");
    WriteFile(dir + "/.zolvane/native-skill-hashes.json", hashes);
  };
  auto now = uninstallplan::HashPath(shared);
  ASSERT_TRUE(now.ok());
  // Has the length of a real hex digest but matches neither file, so it reads as a record of other
  // content.
  const std::string stale_hash(64, 'a');
  kit("alpha", "{\"" + shared + "\":\"" + *now + "\",\"" + old + "\":\"" + stale_hash + "\"}");
  kit("beta", "{\"" + shared + "\":\"" + stale_hash + "\",\"" + old + "\":\"" + stale_hash + "\"}");
  fs::create_directories(parent.Join("own"));
  // The scan is told to leave out "own", the kit being removed, and looks at the folders beside
  // it.
  auto scan = uninstallplan::ScanSiblingNativeOwnership(parent.path(), "own", true, nullptr);
  ASSERT_TRUE(scan.ok()) << scan.error().Message();
  // One sibling with a matching hash is enough: beta's outdated record of the shared file does not
  // weaken alpha's claim.
  EXPECT_EQ(scan->owned.count(shared), 1u);
  EXPECT_EQ(scan->stale.count(shared), 0u);  // alpha owns it at its current content
  ASSERT_EQ(scan->stale.count(old), 1u);
  // No sibling matches the old file, so it is stale, and the names of both kits are kept in order
  // for use in a warning.
  EXPECT_EQ(scan->stale.at(old), (std::vector<std::string>{"alpha", "beta"}));

  // A sibling without a path index makes a strict scan fail with the results.
  WriteFile(parent.Join("gamma/.zolvane/install-manifest.json"),
            "{\"version\":1,\"kit\":\"gamma\",\"files\":[]}");
  // Filled even though the call returns an error; alpha's claim on the shared file is still found
  // in it below.
  uninstallplan::SiblingOwnership partial;
  auto strict = uninstallplan::ScanSiblingNativeOwnership(parent.path(), "own", true, &partial);
  ASSERT_FALSE(strict.ok());
  // The error kind is checked apart from its text, so callers can single out an absent index
  // without parsing the message.
  EXPECT_TRUE(errors::Is(strict.error(), uninstallplan::ErrSiblingNativeIndexAbsent()));
  EXPECT_NE(strict.error().Message().find("gamma/.zolvane/native-skill-paths.json"),
            std::string::npos);
  EXPECT_EQ(partial.owned.count(shared), 1u);
}

TEST(Plan, RemovalOrderPutsRecordsLast) {
  Plan p;
  // A plain sort would put the records first, because a dot sorts before letters. Both groups are
  // given in reverse, which shows that each is also sorted by path within itself.
  p.removable = {"/r/.zolvane/native-skill-paths.json", "/r/b", "/r/.zolvane/install-manifest.json",
                 "/r/a"};
  SortRemovable(p);
  EXPECT_EQ(p.removable,
            (std::vector<std::string>{"/r/a", "/r/b", "/r/.zolvane/install-manifest.json",
                                      "/r/.zolvane/native-skill-paths.json"}));
}

TEST(Plan, RootsWithoutEvidence) {
  ScopedHome home;
  // Left without any callbacks; the roots below are settled by what is on disk.
  Services svc;
  TempDir dir;
  // Missing root: only skipped.
  auto missing = PlanPluginUninstallWithIntent(ctx::Context::Background(), svc, "t", "",
                                               dir.Join("none"), {}, {});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->skipped, std::vector<std::string>{dir.Join("none")});
  EXPECT_TRUE(missing->removable.empty());
  // A file where the root should be.
  WriteFile(dir.Join("file"), "x");
  auto file = PlanPluginUninstallWithIntent(ctx::Context::Background(), svc, "t", "",
                                            dir.Join("file"), {}, {});
  // Something other than a folder at the root stops the plan, where a missing root merely counts
  // as skipped.
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Message(), "kit uninstall: " + dir.Join("file") + " is not a directory");
  // A folder without any manifest keeps every file.
  WriteFile(dir.Join("zv-t/a.md"), "a");
  auto foreign = PlanPluginUninstallWithIntent(ctx::Context::Background(), svc, "t", "",
                                               dir.Join("zv-t"), {}, {});
  // The folder bears the name a plugin of kit t would have, yet the name is no evidence: its file
  // is preserved and the root itself is reported as skipped.
  ASSERT_TRUE(foreign.ok());
  EXPECT_EQ(foreign->preserved, std::vector<std::string>{dir.Join("zv-t/a.md")});
  EXPECT_EQ(foreign->skipped, std::vector<std::string>{dir.Join("zv-t")});
  EXPECT_TRUE(foreign->removable.empty());
}

// Kits committed with a project but without records in it are found by
// the row's own files: its marked project folder and the status-line
// scripts its row names. A row without such scripts finds none, even in a
// marked folder holding a script named as Claude Code's are.
TEST(Siblings, CommittedKitsAreFoundByTheRowsOwnNames) {
  struct Case {
    std::string_view runtime;
    std::string folder;  // the project folder the runtime's marker is put in
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {runtimeinfo::kClaudeCode, ".claude", {"side"}},
      {runtimeinfo::kCodex, ".codex", {}},
      {runtimeinfo::kCodex, ".claude", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.runtime) + " in " + c.folder);
    TempDir project;
    // Only a path: the lifecycle folder is not created, so the kits can be found from the
    // project's committed files alone.
    const std::string root = project.Join(".zolvane/adapters/" + std::string(c.runtime) + "/t");
    auto marker = framework::RuntimeMarkerData(c.runtime);
    ASSERT_TRUE(marker.ok()) << marker.error().Message();
    WriteFile(project.Join(c.folder + "/" + std::string(framework::kRuntimeMarkerRelPath)),
              *marker);
    // Only the first script yields a kit, "side". The second belongs to kit t, which is being
    // uninstalled, the third has an empty kit name and the fourth lacks the zv- prefix.
    for (const char* script : {"zv-side-statusline.cjs", "zv-t-statusline.cjs",
                               "zv--statusline.cjs", "side-statusline.cjs"})
      WriteFile(project.Join(c.folder + "/" + script), "// a status line\n");
    auto found = UnrecordedCommittedKits(root, "t", std::string(c.runtime));
    ASSERT_TRUE(found.ok()) << found.error().Message();
    EXPECT_EQ(found->kits, c.want);
  }
}

TEST(Confine, ProjectRootsAndNestedOwners) {
  // The project is what precedes .zolvane/adapters or .pi/extensions. An adapters folder without
  // .zolvane above it gives an empty string, meaning no project.
  EXPECT_EQ(uninstallplan::ProjectRootForNativeLifecycle("/p/.zolvane/adapters/codex/torvik"),
            "/p");
  EXPECT_EQ(uninstallplan::ProjectRootForNativeLifecycle("/p/.pi/extensions/zolvane-hooks-torvik"),
            "/p");
  EXPECT_EQ(uninstallplan::ProjectRootForNativeLifecycle("/p/adapters/codex/torvik"), "");

  TempDir p;
  fs::create_directories(p.Join("sub/.zolvane/adapters"));
  fs::create_directories(p.Join("sub/deeper/.zolvane/adapters"));
  NestedLifecycleGuard guard(p.path());
  // Both sub and sub/deeper hold an install, and the outermost one below the project is named as
  // the owner.
  EXPECT_EQ(guard.Owner(p.Join("sub/deeper/x.md")), p.Join("sub"));
  EXPECT_EQ(guard.Owner(p.Join("top.md")), "");
  EXPECT_EQ(guard.Owner(p.Join("other/x.md")), "");

  // A plan whose paths lie outside, in a nested install and behind a link.
  TempDir elsewhere;
  fs::create_directories(p.Join(".claude"));
  // Paths below this link look as if they were inside the project, but lead to the other folder;
  // comparing path text alone would let them through.
  fs::create_symlink(elsewhere.path(), p.Join(".claude/linked"));
  Plan plan;
  plan.kitName = "torvik";
  // One path to remove, then one for each reason to keep: outside the project, in the nested
  // install, and behind the link.
  plan.removable = {p.Join(".claude/own.md"), elsewhere.Join("far.md"), p.Join("sub/x.md"),
                    p.Join(".claude/linked/y.md")};
  ConfineProjectNativePlanToOwnProject(plan, p.path());
  EXPECT_EQ(plan.removable, std::vector<std::string>{p.Join(".claude/own.md")});
  EXPECT_EQ(plan.preserved.size(), 3u);
  // There is one warning for each reason, in the order outside, link, nested, which is not the
  // order of the paths. The count must hold before the entries are indexed.
  ASSERT_EQ(plan.warnings.size(), 3u);
  EXPECT_NE(plan.warnings[0].find("kept 1 recorded path(s) outside " + p.path()), std::string::npos);
  EXPECT_NE(plan.warnings[1].find("reached through a link inside"), std::string::npos);
  // The nested install gets a command naming its own project folder, so the user can remove it
  // from there.
  EXPECT_NE(plan.warnings[2].find("run `zv kit uninstall torvik --project-dir " + p.Join("sub")),
            std::string::npos)
      << plan.warnings[2];
}

TEST(Scope, ShellQuotingAndRerun) {
  struct Case {
    const char* os;
    std::string arg;
    std::string want;
  };
  // On Windows a space brings double quotes and an inner quote is doubled. Elsewhere single quotes
  // are used, and an inner one closes the string, adds a double-quoted quote and reopens it. A
  // backslash needs quoting only on Linux, and an empty argument is quoted so that it does not
  // vanish.
  const std::vector<Case> cases = {
      {"windows", "C:\\Users\\me\\proj", "C:\\Users\\me\\proj"},
      {"windows", "C:\\My Projects", "\"C:\\My Projects\""},
      {"windows", "a\"b", "\"a\"\"b\""},
      {"windows", "", "\"\""},
      {"linux", "/home/me/proj", "/home/me/proj"},
      {"linux", "/home/me/it's", "'/home/me/it'\"'\"'s'"},
      {"linux", "C:\\x", "'C:\\x'"},
      {"linux", "", "''"},
      {"linux", "/caf\xc3\xa9", "'/caf\xc3\xa9'"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellQuoteArgFor(c.os, c.arg), c.want) << c.arg;
  Params p;
  p.kitName = "torvik";
  p.pluginMode = true;
  p.projectDir = "/p";
  p.kitsDir = "/k";
  // The command ends in --yes although p is not confirmed: running it again is what confirms the
  // uninstall.
  EXPECT_EQ(KitUninstallRerunCommand(p),
            "zv kit uninstall torvik --plugin-mode --project-dir /p --kits-dir /k --yes");
}

}  // namespace
}  // namespace zv::kituninstall
