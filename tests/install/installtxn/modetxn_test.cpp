/*
 * Runs the install-mode transaction through its life on a temporary home laid out like a real one.
 * Beginning a transaction works out which folders and files a mode switch may touch, takes one
 * snapshot of them and opens a journal; the tests then change the tree by hand and record
 * post-images. After that they either commit or roll back. A rollback goes ahead only if the
 * post-images exist and still match the disk, so the order of begin, mutate, record and finish
 * matters in each test that mutates. The last test covers how a project folder is resolved from
 * the current directory.
 */
#include "install/installtxn/modetxn.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "state/backups/store.h"
#include "support/backups_fixture.h"

namespace zv::installtxn {
namespace {

namespace fs = std::filesystem;
using backups::testing::Bg;
using backups::testing::Exists;
using backups::testing::Tree;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

class ModeTxnTest : public ::testing::Test {
 protected:
  backups::testing::Home home;

  std::string claude() const { return home.claude(); }
  std::string metadata() const { return home.zolvane() + "/adapters/claude-code/demo"; }
  std::string plugin_dir() const { return claude() + "/plugins/zv-demo"; }

  // The lambdas capture this, so the returned services must not be used after the fixture is gone.
  // Every path they give lies under the temporary home, unless a test passes its own baseDir.
  InstallModeServices Services() const {
    InstallModeServices svc;
    svc.home = home.zolvane();
    svc.transition_project_dir = [this](const InstallModeParams& p) -> Result<std::string> {
      return p.baseDir.empty() ? home.Join("work") : p.baseDir;
    };
    svc.runtime_homes.ByRow["claude-code"] = [this]() -> Result<std::string> { return claude(); };
    svc.native_metadata_dir = [this](const std::string& kit) -> Result<std::string> {
      return home.zolvane() + "/adapters/claude-code/" + kit;
    };
    svc.project_runtime_ownership_dir = [this](const std::string& project,
                                               const std::string& plugin) -> Result<std::string> {
      return home.zolvane() + "/runtime-ownership/" + pathx_base(project) + "/" + plugin;
    };
    svc.global_install_path = [this](const std::string& kit, const std::string& target,
                                     const std::string&) -> Result<std::string> {
      // One target name that fails to resolve, so that a test can mix it with good ones and see
      // what happens to the rest of the list.
      if (target == "unknown") return Errorf("no adapter {}", target);
      return home.Join("global/" + target + "/" + kit);
    };
    return svc;
  }
  // Gives the last path component, so ".../proj" becomes "proj". The ownership folder is therefore
  // keyed by the project's name here, not by its whole path.
  static std::string pathx_base(const std::string& p) { return fs::path(p).filename().string(); }

  // Builds an operation with a pending transition, which is enough to make it take part in the
  // transaction. The empty second field of the target is the project, which a user-scope target
  // does not have.
  static InstallModeTransactionOperation NativeToPlugin(const std::string& kit,
                                                        const std::string& plugin_dir,
                                                        const std::string& parent) {
    InstallModeTransactionOperation op;
    op.params.kitName = kit;
    op.params.targets = {"claude-code"};
    op.pending.Kind = "native-to-plugin";
    op.pending.PluginTargets = {{"user", "", plugin_dir}};
    op.parentDir = parent;
    return op;
  }

  // A kit delivered natively, beside what Claude Code keeps for itself.
  void SeedNative() {
    WriteFile(claude() + "/settings.json", "{\"model\":\"x\"}\n");
    WriteFile(claude() + "/.zolvane-managed", "zv\n");
    WriteFile(claude() + "/skills/demo/SKILL.md", "native demo\n");
    WriteFile(claude() + "/skills/mine/SKILL.md", "the user's own\n");
    WriteFile(claude() + "/projects/p1/session.jsonl", "{\"turn\":1}\n");
    WriteFile(claude() + "/plugins/cache/other-market/tool/x.js", "cached\n");
    // This file is in the second root; without it a rollback that handled only the Claude home
    // would go unnoticed.
    WriteFile(metadata() + "/.zolvane/install-manifest.json", "{\"version\":1}\n");
  }

  // What a switch to plugin delivery writes, up to the failure at `steps`.
  void SwitchToPlugin(int steps = 100) {
    int n = 0;
    // Counts each call and answers true for the first `steps` of them. With steps = 3 the calls
    // give 1, 2 and 3, which pass, then 4, 5 and 6, which do not, so the writes stop after
    // plugin.json. The default of 100 lets all six through.
    auto step = [&] { return ++n <= steps; };
    if (step()) fs::remove_all(claude() + "/skills/demo");
    if (step()) fs::remove_all(metadata() + "/.zolvane");
    if (step()) WriteFile(plugin_dir() + "/.claude-plugin/plugin.json", "{\"name\":\"zv-demo\"}\n");
    if (step()) WriteFile(claude() + "/plugins/installed_plugins.json", "{\"zv-demo\":{}}\n");
    if (step()) WriteFile(claude() + "/plugins/cache/zolvane-local/zv-demo/SKILL.md", "copy\n");
    // The last step overwrites a file that was there before, whereas the three writes above it
    // create new ones. Undoing the whole switch thus needs old content put back, deleted files
    // recreated and added files removed.
    if (step())
      WriteFile(claude() + "/settings.json",
                "{\"model\":\"x\",\"enabledPlugins\":{\"zv-demo@zolvane-local\":true}}\n");
  }

  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. If
  // the listing fails, the test is marked failed and the caller goes on with an empty list.
  std::vector<backups::BackupRecord> Snapshots() {
    auto list = backups::List(Bg());
    EXPECT_TRUE(list.ok());
    return list.ok() ? *list : std::vector<backups::BackupRecord>{};
  }
};

// An empty list still yields a usable word, "repair". The repeated names in these cases stand next
// to each other.
TEST_F(ModeTxnTest, JoinUniqueNamesTheKitsOnce) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  } cases[] = {{{}, "repair"}, {{"a"}, "a"}, {{"a", "b", "b"}, "a,b"}, {{"a", "a", "c"}, "a,c"}};
  for (const Case& c : cases) EXPECT_EQ(StringsJoinUnique(c.in), c.want);
}

TEST_F(ModeTxnTest, OperationsThatTakeNoPartGiveNoSnapshotAndRollbackRefuses) {
  // This operation has a pending transition that would normally count, but buildOnly takes it out.
  // The second one has neither a pending kind nor a requested switch, so the transaction begins
  // successfully with nothing to protect.
  InstallModeTransactionOperation build = NativeToPlugin("demo", plugin_dir(), claude());
  build.params.buildOnly = true;
  InstallModeTransactionOperation plain;
  plain.params.kitName = "solo";
  plain.params.targets = {"claude-code"};
  auto txn = BeginInstallModeTransaction(Bg(), {build, plain}, Services());
  ASSERT_TRUE(txn.ok()) << txn.error().Message();
  EXPECT_TRUE((*txn)->Roots().empty());
  EXPECT_TRUE((*txn)->ExactFiles().empty());
  EXPECT_TRUE((*txn)->SnapshotID().empty());
  EXPECT_TRUE(Snapshots().empty());
  // An Error tests true when it holds a failure. Without a snapshot a rollback has nothing to
  // restore from and says so instead of reporting success; a null transaction, checked below,
  // counts as nothing to do.
  Error err = (*txn)->Rollback(Bg());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "rollback conflict: install-mode recovery bundle is missing");
  EXPECT_FALSE(RollbackInstallModeTransaction(nullptr, Bg()));
}

TEST_F(ModeTxnTest, PendingTransitionWithoutBackupFailsBeforeAnySnapshot) {
  // The valid operation comes first on purpose: the refusal of the second must cover the whole
  // batch, leaving neither a snapshot nor a journals folder for the first.
  InstallModeTransactionOperation fine = NativeToPlugin("alpha", plugin_dir(), claude());
  InstallModeTransactionOperation bad = NativeToPlugin("demo", plugin_dir(), claude());
  bad.params.noBackup = true;
  auto txn = BeginInstallModeTransaction(Bg(), {fine, bad}, Services());
  ASSERT_FALSE(txn.ok());
  EXPECT_EQ(txn.error().Message(),
            "init: mixed Claude Code install modes require a recovery snapshot; re-run without "
            "--no-backup");
  EXPECT_TRUE(Snapshots().empty());
  EXPECT_FALSE(Exists(InstallModeJournalsDir(home.zolvane())));
}

TEST_F(ModeTxnTest, PathsOfProjectAndUserTargetsAreAbsoluteSortedAndOnce) {
  ::mkdir(home.Join("cwd").c_str(), 0755);
  // One operation below has a relative parent folder, which is resolved against the current
  // directory, so the directory has to be switched before the transaction begins.
  const std::string old = fs::current_path().string();
  fs::current_path(home.Join("cwd"));
  const std::string proj = home.Join("proj");
  InstallModeTransactionOperation a = NativeToPlugin("demo", plugin_dir(), claude());
  a.pending.Kind = "plugin-to-native";
  a.pending.PluginTargets = {{"user", "", plugin_dir()}, {"project", proj, proj + "/zv-demo"}};
  // Has no pending kind and takes part only through switchToPlugin. Its parent "out/../rel" cleans
  // to "rel", which gives the output root "<home>/cwd/rel/zv-demo". Its baseDir is the same
  // project that the other operation names, so the project's paths are reached twice.
  InstallModeTransactionOperation b = NativeToPlugin("demo", plugin_dir(), "out/../rel");
  b.pending.Kind = "";
  b.params.switchToPlugin = true;
  b.params.baseDir = proj;
  auto txn = BeginInstallModeTransaction(Bg(), {b, a}, Services());
  // Restored before the assertion, because a failing ASSERT leaves the test at once and the
  // current directory is shared by the whole process.
  fs::current_path(old);
  ASSERT_TRUE(txn.ok()) << txn.error().Message();
  const std::string own = home.zolvane() + "/runtime-ownership/proj/zv-demo";
  // The Claude home and the metadata folder come from the user scope, the ownership folder and the
  // three under the project from the project scope. Each is expected once, although both
  // operations lead to some of them.
  std::vector<std::string> roots = {claude(),
                                    home.Join("cwd/rel/zv-demo"),
                                    own,
                                    metadata(),
                                    proj + "/.claude",
                                    proj + "/.claude-plugin",
                                    proj + "/zv-demo"};
  // Sorted here as well, since the transaction returns its paths in sorted order and the
  // comparison is element by element.
  std::sort(roots.begin(), roots.end());
  EXPECT_EQ((*txn)->Roots(), roots);
  // The user target's plugin folder lies under the Claude home: not a root.
  EXPECT_EQ(std::count((*txn)->Roots().begin(), (*txn)->Roots().end(), plugin_dir()), 0);
  // Single files are listed for the project's runtime only; the user's Claude home adds none to
  // this list.
  std::vector<std::string> files = {proj + "/.claude-plugin/marketplace.json",
                                    proj + "/.claude/.claude.json",
                                    proj + "/.claude/.claude.json.lock",
                                    proj + "/.claude/plugins/installed_plugins.json",
                                    proj + "/.claude/plugins/known_marketplaces.json",
                                    proj + "/.claude/settings.json"};
  std::sort(files.begin(), files.end());
  EXPECT_EQ((*txn)->ExactFiles(), files);
  auto snaps = Snapshots();
  // Two operations share one snapshot, and its label names their common kit once.
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].ID, (*txn)->SnapshotID());
  EXPECT_EQ(snaps[0].Label, "pre-kit-repair-install-mode demo");
  (*txn)->MarkCommitted();
}

TEST_F(ModeTxnTest, OutputFoldersFollowScopeAndTargets) {
  InstallModeServices svc = Services();
  InstallModeParams p;
  p.kitName = "demo";
  p.targets = {"claude-code", "codex"};
  // Neither a switch nor a global install is asked for, so the kit has no output folder to
  // protect.
  EXPECT_TRUE(TransactionOutputDirs("/out", p, svc).empty());
  p.switchToPlugin = true;
  // The folder name depends on the target: claude-code gets the "zv-" prefix, codex the bare kit
  // name.
  EXPECT_EQ(TransactionOutputDirs("/out", p, svc),
            (std::vector<std::string>{"/out/zv-demo", "/out/demo"}));
  p.switchToPlugin = false;
  p.global = true;
  // The target that cannot be resolved is left out without failing the others, and the repeated
  // codex gives one folder, so four targets leave two paths in the order given.
  p.targets = {"claude-code", "unknown", "codex", "codex"};
  EXPECT_EQ(TransactionOutputDirs("/out", p, svc),
            (std::vector<std::string>{home.Join("global/claude-code/demo"),
                                      home.Join("global/codex/demo")}));
  // buildOnly wins even though global is still set from the case above.
  p.buildOnly = true;
  EXPECT_TRUE(TransactionOutputDirs("/out", p, svc).empty());
}

TEST_F(ModeTxnTest, ImagesTellMissingPathsContentModesAndLinks) {
  // A path that is not there is a valid image, not an error, which lets a transaction remember
  // that a root did not exist.
  auto missing = CaptureInstallModePathImage(home.Join("nothing"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->existed);
  EXPECT_EQ(missing->digest, (std::array<uint8_t, 32>{}));

  const std::string dir = home.Join("tree");
  WriteFile(dir + "/a/b.txt", "one\n");
  auto first = CaptureInstallModePathImage(dir);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->existed);
  EXPECT_EQ(*CaptureInstallModePathImage(dir), *first);
  WriteFile(dir + "/a/b.txt", "two\n");
  auto changed = CaptureInstallModePathImage(dir);
  // The content differs but has the same length, so a comparison of sizes alone would miss it.
  EXPECT_NE(*changed, *first);
  ::chmod((dir + "/a/b.txt").c_str(), 0600);
  // Only the permission bits have changed since the previous image, and that is enough to make the
  // images differ.
  EXPECT_NE(*CaptureInstallModePathImage(dir), *changed);
  WriteFile(dir + "/a/b.txt", "one\n");
  ::chmod((dir + "/a/b.txt").c_str(), 0644);
  // With the first content and mode back in place the image equals the first one again, although
  // the file has been rewritten twice. Nothing but the state of the tree counts, not its history.
  EXPECT_EQ(*CaptureInstallModePathImage(dir), *first);
  ::mkdir((dir + "/empty").c_str(), 0755);
  // An empty folder holds no file content, yet it is part of the image.
  EXPECT_NE(*CaptureInstallModePathImage(dir), *first);

  // A linked root is its link: what the target holds does not count.
  const std::string link = home.Join("link");
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  auto linked = CaptureInstallModePathImage(link);
  ASSERT_TRUE(linked.ok());
  WriteFile(dir + "/a/c.txt", "more\n");
  EXPECT_EQ(*CaptureInstallModePathImage(link), *linked);
  EXPECT_NE(*CaptureInstallModePathImage(dir), *first);
}

TEST_F(ModeTxnTest, RollbackWithoutPostImagesRefusesAndRestoresNothing) {
  SeedNative();
  auto txn = BeginInstallModeTransaction(Bg(), {NativeToPlugin("demo", plugin_dir(), claude())},
                                         Services());
  ASSERT_TRUE(txn.ok()) << txn.error().Message();
  // Stops halfway and deliberately skips RecordPostImages, as when a process dies during the
  // switch.
  SwitchToPlugin(3);
  const auto mid = Tree(claude());
  Error err = (*txn)->Rollback(Bg());
  ASSERT_TRUE(err);
  // Without post-images the transaction cannot tell its own changes from someone else's, so it
  // leaves the half-switched tree as it is and keeps the snapshot for a manual restore.
  EXPECT_EQ(err.Message(), "rollback conflict: install-mode mutation completion is unproven");
  EXPECT_EQ(Tree(claude()), mid);
  EXPECT_EQ(Snapshots().size(), 1u);
}

TEST_F(ModeTxnTest, FailureInTheMiddleOfASwitchRestoresThePreviousModeWhole) {
  SeedNative();
  const auto claude_before = Tree(claude());
  const auto meta_before = Tree(metadata());
  // Cuts the switch after each of its six steps in turn. The tree is seeded once, so each pass
  // starts from what the rollback before it restored.
  for (int steps = 1; steps <= 6; ++steps) {
    auto txn = BeginInstallModeTransaction(
        Bg(), {NativeToPlugin("demo", plugin_dir(), claude())}, Services());
    ASSERT_TRUE(txn.ok()) << txn.error().Message();
    // The plugin folder is not listed because the Claude home already covers it.
    EXPECT_EQ((*txn)->Roots(), (std::vector<std::string>{claude(), metadata()}));
    SwitchToPlugin(steps);
    // Claude Code goes on writing its transcripts meanwhile.
    WriteFile(claude() + "/projects/p1/session.jsonl", "{\"turn\":" + std::to_string(steps) + "}\n");
    ASSERT_FALSE((*txn)->RecordPostImages());
    // One image for each root.
    EXPECT_EQ((*txn)->PostImages().size(), 2u);
    // This write comes after the post-images were taken, and the rollback still goes ahead,
    // because transcripts are not part of the comparison. The seeded text is put back since the
    // tree check below includes the file.
    WriteFile(claude() + "/projects/p1/session.jsonl", "{\"turn\":1}\n");
    Error err = (*txn)->Rollback(Bg());
    ASSERT_FALSE(err) << steps << ": " << err.Message();
    EXPECT_EQ(Tree(claude()), claude_before) << "after " << steps << " steps";
    EXPECT_EQ(Tree(metadata()), meta_before) << "after " << steps << " steps";
    // A finished rollback removes its journal; the folder itself may remain, so both an absent and
    // an empty one are accepted.
    const std::string journals = InstallModeJournalsDir(home.zolvane());
    EXPECT_TRUE(!Exists(journals) || fs::is_empty(journals));
  }
  // Every snapshot stays for a manual restore.
  EXPECT_EQ(Snapshots().size(), 6u);
}

TEST_F(ModeTxnTest, SnapshotLeavesTranscriptsAndOtherCachesOut) {
  SeedNative();
  auto txn = BeginInstallModeTransaction(Bg(), {NativeToPlugin("demo", plugin_dir(), claude())},
                                         Services());
  ASSERT_TRUE(txn.ok());
  auto snaps = Snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  std::vector<std::string> sources;
  for (const auto& f : snaps[0].Files) sources.push_back(f.SrcAbs);
  // Compares absolute source paths, so the files must be named as the snapshot recorded them,
  // under the temporary home.
  auto has = [&](const std::string& p) {
    return std::find(sources.begin(), sources.end(), p) != sources.end();
  };
  EXPECT_TRUE(has(claude() + "/skills/demo/SKILL.md"));
  EXPECT_TRUE(has(claude() + "/settings.json"));
  EXPECT_TRUE(has(metadata() + "/.zolvane/install-manifest.json"));
  // Both files lie below a protected root and are still left out. Other tests rely on this, since
  // a rollback must neither restore nor object to them.
  EXPECT_FALSE(has(claude() + "/projects/p1/session.jsonl"));
  EXPECT_FALSE(has(claude() + "/plugins/cache/other-market/tool/x.js"));
  (*txn)->MarkCommitted();
}

TEST_F(ModeTxnTest, RootChangedAfterThePostImagesIsNotRestored) {
  SeedNative();
  auto txn = BeginInstallModeTransaction(Bg(), {NativeToPlugin("demo", plugin_dir(), claude())},
                                         Services());
  ASSERT_TRUE(txn.ok());
  SwitchToPlugin(4);
  ASSERT_FALSE((*txn)->RecordPostImages());
  // The edited skill does not belong to the kit, but it lies in the Claude root, which is compared
  // as a whole. A restore of the root would put the old text back over the user's edit.
  WriteFile(claude() + "/skills/mine/SKILL.md", "edited by the user\n");
  const auto now = Tree(claude());
  Error err = (*txn)->Rollback(Bg());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "rollback conflict: " + claude() + " changed after Zolvane mutation");
  // The refusal comes before any write, so the kit's own changes stay in place as well.
  EXPECT_EQ(Tree(claude()), now);
  EXPECT_EQ(Snapshots().size(), 1u);
}

TEST_F(ModeTxnTest, CommittedTransactionNeverRollsBack) {
  SeedNative();
  auto txn = BeginInstallModeTransaction(Bg(), {NativeToPlugin("demo", plugin_dir(), claude())},
                                         Services());
  ASSERT_TRUE(txn.ok());
  // The journal is on disk as soon as the transaction begins, before the first change to the tree.
  EXPECT_TRUE(Exists(InstallModeJournalsDir(home.zolvane())));
  SwitchToPlugin();
  ASSERT_FALSE((*txn)->RecordPostImages());
  (*txn)->MarkCommitted();
  const auto after = Tree(claude());
  // After a commit a rollback is not an error: it reports success and does nothing, so cleanup
  // code may call it on either path.
  EXPECT_FALSE((*txn)->Rollback(Bg()));
  EXPECT_EQ(Tree(claude()), after);
  EXPECT_TRUE(fs::is_empty(InstallModeJournalsDir(home.zolvane())));
}

TEST_F(ModeTxnTest, ResolverFailureIsReturnedUnchangedAndNothingIsTaken) {
  InstallModeServices svc = Services();
  // Replaces the resolver in a local copy of the services, leaving the fixture's others in place.
  svc.runtime_homes.ByRow["claude-code"] = []() -> Result<std::string> {
    return Errorf("plugin activation: cannot determine home directory: gone");
  };
  auto txn = BeginInstallModeTransaction(Bg(), {NativeToPlugin("demo", plugin_dir(), claude())},
                                         svc);
  ASSERT_FALSE(txn.ok());
  // The text is compared whole, so the transaction may not add a prefix of its own to a resolver's
  // failure.
  EXPECT_EQ(txn.error().Message(), "plugin activation: cannot determine home directory: gone");
  EXPECT_TRUE(Snapshots().empty());
}

}  // namespace
}  // namespace zv::installtxn

namespace zv::installtxn {
namespace {

TEST(TransitionProjectDir, TrimsAndMakesAbsoluteAgainstTheCurrentFolder) {
  zv::testing::TempDir dir;
  const std::string old = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  // Read back instead of using dir.path(), because the system may report the same folder under
  // another spelling when a link is on the way to it.
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    // Blank input means the current folder. " a/../b " is trimmed, joined to the current folder
    // and cleaned to "<cwd>/b", and "/x/./y/" loses both its dot and its trailing slash.
    std::string base, want;
  } cases[] = {{"", cwd}, {"   ", cwd}, {" a/../b ", cwd + "/b"}, {"/x/./y/", "/x/y"}};
  for (const Case& c : cases) {
    InstallModeParams p;
    p.baseDir = c.base;
    auto got = TransitionProjectDir(p);
    EXPECT_TRUE(got.ok() && *got == c.want) << "'" << c.base << "'";
  }
  // The temporary folder is removed at the end of the test, so the process must not be left
  // standing in it.
  std::filesystem::current_path(old);
}

}  // namespace
}  // namespace zv::installtxn
