/*
 * Runs the undoing of a plugin activation against real files in a temporary home and project. A
 * test usually calls Activate, which captures the project's files, changes them and commits an
 * ownership record. MustPrepare then turns that record into a restore plan, which ApplyEntries,
 * PruneCreatedDirs and CommitRemoval carry out in that order. Plan and boundary live in the
 * fixture and are shared by these steps. What a test writes between two steps plays the part of a
 * user or another process acting at that moment, and the outcome is checked on disk and by exact
 * error text.
 */
#include "adapters/claude_code/projectruntime_restore.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "adapters/claude_code/projectruntime_snapshot.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/links.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

using PlanPtr = std::unique_ptr<ProjectRuntimeRestorePlan>;

// These paths are relative to the project, the form in which the record and the plan name their
// entries; P() makes them absolute for direct file access.
constexpr const char* kSettings = ".claude/settings.json";
constexpr const char* kCache = ".claude/plugins/cache/zolvane-local/zv-demo";
constexpr const char* kInstalled = ".claude/plugins/installed_plugins.json";
constexpr const char* kKnown = ".claude/plugins/known_marketplaces.json";
// ActivatePlugin does not write this path, yet the plan holds a guarded entry for it, which the
// lock folder test relies on.
constexpr const char* kLock = ".claude/.claude.json.lock";

// Looks at the path itself with lstat, so a symbolic link exists even when its target is missing.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Drops the file type and the set-id and sticky bits, so the result compares directly with a value
// such as 0640. If lstat fails, the failure is recorded and the zeroed struct yields 0.
uint32_t Perm(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A new file with the given bytes and the old file's permission bits renamed
// over path: another leaf, even when the bytes are the same.
void ReplaceWithNewFile(const std::string& p, const std::string& data) {
  // The new file is created while the old one still exists, so the path has a different inode
  // after the rename. Copying the mode first keeps the permission bits from being a second
  // difference.
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  WriteFile(p + ".new", data);
  ASSERT_EQ(::chmod((p + ".new").c_str(), st.st_mode & 0777), 0);
  ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
}

// Every path below dir, folders with a trailing slash, sorted.
std::vector<std::string> Tree(const std::string& dir, const std::string& prefix = "") {
  // A folder comes right before its contents, as in "cache/", "cache/user.md". Because lstat does
  // not follow links, a link to a folder is listed as a plain name and the walk stays below dir.
  std::vector<std::string> out;
  for (const std::string& name : zv::testing::ListNames(dir)) {
    struct stat st {};
    const std::string path = dir + "/" + name;
    bool folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back(prefix + name + (folder ? "/" : ""));
    if (folder)
      for (auto& sub : Tree(path, prefix + name + "/")) out.push_back(std::move(sub));
  }
  return out;
}

// Errors and statuses convert to true on failure, so ASSERT_FALSE around such a call means that it
// has to succeed, here and in the tests below.
void MkdirP(const std::string& dir) { ASSERT_FALSE(fsutil::MkdirAll(dir, 0755)); }

// Removes a folder and everything below it.
void RemoveTree(const std::string& dir) {
  // With -f a missing folder is no failure, so loops can call this before anything was created.
  // The path is quoted for the shell and must not contain a single quote.
  ASSERT_EQ(::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// Tells a path that was found changed and therefore left alone from other failures, such as a link
// that could not be created.
bool IsConflict(const Error& err) {
  return errors::As<ProjectRuntimeLeafConflictError>(err) != nullptr;
}

// Gives each test its own project folder and an open boundary on it, and holds one plan at a time.
// The members are public because the lambdas in the case tables receive the fixture as a parameter
// and use its paths and helpers.
class ProjectRuntimeRestoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    char buf[PATH_MAX];
    // Expected messages and conflict keys are built from this path, so links in the temporary
    // folder's own path are resolved first.
    ASSERT_NE(::realpath(tmp.path().c_str(), buf), nullptr);
    project = std::string(buf) + "/proj";
    ASSERT_EQ(::mkdir(project.c_str(), 0755), 0);
    auto b = OpenProjectRuntimeBoundary(project);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    boundary = std::move(b).value();
  }
  void TearDown() override {
    // The plan goes before the boundary it was prepared with. Close accepts null, so tests that
    // prepare no plan need no check.
    Close(plan.get());
    boundary.Close();
  }

  std::string P(const std::string& rel) const { return project + "/" + rel; }
  // Computed from the project path and the kit name alone, so it gives a path whether or not a
  // record has been written there.
  std::string RecordPath() const {
    auto p = ProjectRuntimeOwnershipPath(project, "zv-demo");
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : "";
  }
  // Reads and decodes the file anew on each call. Editing the returned value has no effect until
  // it is passed to WriteRecord.
  ProjectRuntimeOwnership Record() const {
    auto r = DecodeProjectRuntimeOwnership(RecordPath(), ReadFile(RecordPath()));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : ProjectRuntimeOwnership{};
  }
  // Goes round PrepareOwnershipWrite, which lets a test store a record that contradicts the
  // project.
  void WriteRecord(const ProjectRuntimeOwnership& r) const {
    WriteFile(RecordPath(), EncodeProjectRuntimeOwnership(r));
  }

  // An activation as the emitter runs it: the project's runtime files before,
  // the change, and the ownership record merged from both.
  void Activate(const std::function<void()>& change) {
    // The capture has to come before the change, because the content to restore later is taken
    // from it. A failing ASSERT here or in the change leaves only its own function, and the
    // calling test goes on.
    auto before = CaptureProjectRuntimeSnapshot(project, "", "zv-demo");
    ASSERT_TRUE(before.ok()) << before.error().Message();
    change();
    auto w = PrepareOwnershipWrite(*before);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    ASSERT_FALSE(CommitOwnershipWrite(*w));
  }
  // A typical plugin activation over a project that already had settings.
  void ActivatePlugin() {
    // Whether a file existed before decides its fate later: one that did gets its old content
    // back, while one created here is deleted. Settings created here are the exception and are
    // left to a rule of their own.
    Activate([&] {
      WriteFile(P(kSettings), "{\"enabledPlugins\":{\"zv-demo@zolvane-local\":true}}\n");
      WriteFile(P(std::string(kCache) + "/.claude-plugin/plugin.json"), "{\"name\":\"zv-demo\"}");
      WriteFile(P(std::string(kCache) + "/skills/a.md"), "a");
      WriteFile(P(kInstalled), "{\"version\":2}\n");
      WriteFile(P(kKnown), "{}\n");
    });
  }

  // The record path is a parameter so that tests can pass a blank path, one in other letter case
  // or one of another kit.
  Result<PlanPtr> Prepare(const std::string& record_path) {
    return PrepareProjectRuntimeRestore(project, record_path, "zv-demo", &boundary);
  }
  // Moves the plan into the fixture, where Restore and TearDown find it. ASSERT macros need a void
  // function, so failure shows as a null result and callers assert on that to stop.
  ProjectRuntimeRestorePlan* MustPrepare() {
    auto p = Prepare(RecordPath());
    EXPECT_TRUE(p.ok()) << p.error().Message();
    if (!p.ok()) return nullptr;
    plan = std::move(p).value();
    EXPECT_NE(plan, nullptr);
    return plan.get();
  }
  // The restore stages of a deactivation after its own steps.
  Status Restore() {
    // Entries go first, since a created folder can be removed only once its files are gone. The
    // record goes last, so a stage that fails returns early and leaves the record in place.
    ZV_TRY_STATUS(ApplyEntries(plan.get()));
    ZV_TRY_STATUS(PruneCreatedDirs(plan.get()));
    return CommitRemoval(plan ? &plan->record : nullptr);
  }

  // Members are destroyed in reverse order: the plan before the boundary, and both before the
  // temporary folder and the home.
  ScopedHome home;
  TempDir tmp;
  std::string project;
  ProjectRuntimeBoundary boundary;
  PlanPtr plan;
};

// ---- the plan ----

TEST_F(ProjectRuntimeRestoreTest, DeactivationRemovesOnlyWhatTheActivationCreated) {
  // Two files predate the activation: settings with uncommon permission bits, where content and
  // mode must both come back, and a note that the activation does not touch.
  WriteFile(P(kSettings), "{\"theme\":\"dark\"}\n");
  ASSERT_EQ(::chmod(P(kSettings).c_str(), 0640), 0);
  WriteFile(P(".claude/notes.md"), "mine");
  ActivatePlugin();
  const std::string record = RecordPath();

  ASSERT_NE(MustPrepare(), nullptr);
  EXPECT_TRUE(plan->preserved.empty());
  // Deeper folders must come first, so that a parent is reached after its children are gone.
  // Folders of equal depth may stand in any order.
  for (size_t i = 1; i < plan->dirs.size(); ++i)
    EXPECT_GE(PathDepth(plan->dirs[i - 1]), PathDepth(plan->dirs[i])) << plan->dirs[i];
  ASSERT_FALSE(Restore());

  EXPECT_EQ(ReadFile(P(kSettings)), "{\"theme\":\"dark\"}\n");
  EXPECT_EQ(Perm(P(kSettings)), 0640u);
  EXPECT_EQ(ReadFile(P(".claude/notes.md")), "mine");
  EXPECT_FALSE(Exists(P(".claude/plugins")));
  EXPECT_EQ(Tree(P(".claude")), (std::vector<std::string>{"notes.md", "settings.json"}));
  EXPECT_FALSE(Exists(record));
  // The record's kit and project folders go with it.
  EXPECT_FALSE(Exists(pathx::Dir(pathx::Dir(record))));
}

// Covers an owned file edited by the user and two files that the record does not know, one of them
// inside a folder the activation created.
TEST_F(ProjectRuntimeRestoreTest, UserChangesAfterActivationAreKeptAndNamed) {
  WriteFile(P(kSettings), "{}\n");
  ActivatePlugin();
  WriteFile(P(kSettings), "{\"edited\":\"by the user\"}\n");
  WriteFile(P(std::string(kCache) + "/user.txt"), "placed by the user");
  WriteFile(P(".claude/plugins/mine.json"), "x");

  ASSERT_NE(MustPrepare(), nullptr);
  EXPECT_EQ(plan->preserved, std::vector<std::string>{kSettings});
  // Without a guarded entry, ApplyEntries leaves the path alone, so the edit survives although an
  // older version is on record.
  EXPECT_FALSE(GuardedEntry(plan.get(), kSettings).has_value());
  ASSERT_FALSE(Restore());

  EXPECT_EQ(ReadFile(P(kSettings)), "{\"edited\":\"by the user\"}\n");
  // The plugin's own files and its two inner folders are gone. What is left are the user's two
  // files and the folders leading to them.
  EXPECT_EQ(
      Tree(P(".claude/plugins")),
      (std::vector<std::string>{"cache/", "cache/zolvane-local/", "cache/zolvane-local/zv-demo/",
                                "cache/zolvane-local/zv-demo/user.txt", "mine.json"}));
  // Keeping a user's file is not a failure, so the record is still removed.
  EXPECT_FALSE(Exists(RecordPath()));
}

TEST_F(ProjectRuntimeRestoreTest, CreatedFoldersGoDeepestFirstAndOneWithAUserFileStays) {
  ActivatePlugin();  // .claude did not exist
  std::vector<std::string> created = Record().createdDirs;
  // The record has to name .claude itself, or the folder would outlive a deactivation with nothing
  // left in it.
  EXPECT_NE(std::find(created.begin(), created.end(), ".claude"), created.end());
  WriteFile(P(".claude/plugins/cache/user.md"), "u");
  ASSERT_NE(MustPrepare(), nullptr);
  // As the folder nearest the project root, .claude has the smallest depth and comes last.
  EXPECT_EQ(plan->dirs.back(), ".claude");
  ASSERT_FALSE(Restore());
  // The user's file keeps cache/ and its parents, while zolvane-local beside it is emptied and
  // removed. A folder that cannot go yet is no error.
  EXPECT_EQ(Tree(P(".claude/plugins")), (std::vector<std::string>{"cache/", "cache/user.md"}));
}

// The file was there before the activation and is gone now. A missing file does not count as a
// user's edit to be kept, so the earlier content is written back.
TEST_F(ProjectRuntimeRestoreTest, OwnedFileDeletedSinceActivationGetsItsPreimageBack) {
  WriteFile(P(kInstalled), "{\"version\":2,\"plugins\":{}}\n");
  ActivatePlugin();
  ASSERT_EQ(::unlink(P(kInstalled).c_str()), 0);
  ASSERT_NE(MustPrepare(), nullptr);
  // The lookup ignores letter case, so this spelling finds the entry recorded in lower case.
  EXPECT_TRUE(GuardedEntry(plan.get(), ".CLAUDE/plugins/INSTALLED_plugins.json").has_value());
  ASSERT_FALSE(Restore());
  EXPECT_EQ(ReadFile(P(kInstalled)), "{\"version\":2,\"plugins\":{}}\n");
}

// Settings that did not exist before the activation get no guarded entry. ApplyEntries therefore
// leaves them, while it deletes installed_plugins.json, which was created in the same activation;
// their removal needs a ticket instead.
TEST_F(ProjectRuntimeRestoreTest, LifecycleCreatedSettingsIsLeftToItsOwnRule) {
  ActivatePlugin();
  ASSERT_NE(MustPrepare(), nullptr);
  EXPECT_FALSE(GuardedEntry(plan.get(), kSettings).has_value());
  ASSERT_FALSE(ApplyEntries(plan.get()));
  EXPECT_TRUE(Exists(P(kSettings)));
  EXPECT_FALSE(Exists(P(kInstalled)));
}

// No activation has run, so the second path names a file that is not there. Both cases succeed
// with a null plan, which the later stages take as nothing to do.
TEST_F(ProjectRuntimeRestoreTest, BlankOrMissingRecordGivesNoPlan) {
  for (const std::string& path : {std::string("  "), RecordPath()}) {
    auto p = Prepare(path);
    ASSERT_TRUE(p.ok()) << path << ": " << p.error().Message();
    EXPECT_EQ(*p, nullptr) << path;
  }
}

TEST_F(ProjectRuntimeRestoreTest, RecordPathMustBeTheProjectsAndThePlugins) {
  ActivatePlugin();
  std::string upper = RecordPath();
  // The last 11 characters are the file name, as long as "RECORD.JSON". On a case-sensitive file
  // system no file has that name, so the test asks only that there is no error, not that a plan
  // comes back.
  upper.replace(upper.size() - 11, 11, "RECORD.JSON");
  auto p = Prepare(upper);
  EXPECT_TRUE(p.ok()) << p.error().Message();

  // No record exists for this kit either, but the mismatch is reported as an error and not passed
  // over as a missing record.
  auto other = ProjectRuntimeOwnershipPath(project, "zv-other");
  ASSERT_TRUE(other.ok());
  p = Prepare(*other);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "project runtime ownership: record path mismatch");
}

// The second boundary lies inside the project, which is not enough: it has to be opened on the
// project itself. A null boundary is an error as well, not a request to open one.
TEST_F(ProjectRuntimeRestoreTest, BoundaryOfAnotherProjectIsRefused) {
  ActivatePlugin();
  ASSERT_EQ(::mkdir(P("sub").c_str(), 0755), 0);
  auto other = OpenProjectRuntimeBoundary(P("sub"));
  ASSERT_TRUE(other.ok());
  auto p = PrepareProjectRuntimeRestore(project, RecordPath(), "zv-demo", &*other);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "project runtime ownership: restore boundary mismatch");
  p = PrepareProjectRuntimeRestore(project, RecordPath(), "zv-demo", nullptr);
  ASSERT_FALSE(p.ok());
  other->Close();
}

// Each case breaks one thing in a valid record or in the files beside it. Preparing must then fail
// before it changes the project or the record.
TEST_F(ProjectRuntimeRestoreTest, InconsistentRecordIsRefusedAndNothingIsTouched) {
  struct Case {
    const char* name;
    // Receives the fixture too, because some cases also need a file or folder on disk.
    std::function<void(ProjectRuntimeRestoreTest&, ProjectRuntimeOwnership&)> edit;
    std::string message;  // a prefix of the error
  };
  const std::vector<Case> cases = {
      {"kit name in another letter case",
       [](auto&, ProjectRuntimeOwnership& r) { r.kitName = "ZV-demo"; },
       "project runtime ownership: record kit mismatch"},
      {"another project", [](auto& t, ProjectRuntimeOwnership& r) { r.projectDir = t.tmp.path(); },
       "project runtime ownership: record project mismatch"},
      {"relative project", [](auto&, ProjectRuntimeOwnership& r) { r.projectDir = "proj"; },
       "project runtime ownership: record project mismatch"},
      {"two entries differing in letter case",
       [](auto&, ProjectRuntimeOwnership& r) {
         auto e = r.entries.front();
         // Swaps the 7 characters of ".claude" for capitals, so ".claude/settings.json" would
         // become ".CLAUDE/settings.json": another string, but the same target when letter case is
         // ignored.
         e.path = ".CLAUDE" + e.path.substr(7);
         r.entries.push_back(e);
       },
       "project runtime ownership: duplicate record target"},
      {"two entries that are hard links to one file",
       [](auto& t, ProjectRuntimeOwnership& r) {
         // The two names differ in more than letter case, so comparing paths would not reveal
         // this. Both lead to one inode, and restoring one entry would affect the other.
         ASSERT_EQ(::link(t.P(kKnown).c_str(), t.P(".claude/known-copy.json").c_str()), 0);
         for (const auto& e : r.entries)
           if (e.path == kKnown) {
             // Works on a copy and leaves the loop right after the push_back, which may move the
             // entries and invalidate the loop's iterators.
             auto copy = e;
             copy.path = ".claude/known-copy.json";
             r.entries.push_back(copy);
             break;
           }
       },
       "project runtime ownership: duplicate existing target"},
      {"an owned target that is a folder",
       [](auto& t, ProjectRuntimeOwnership& r) {
         MkdirP(t.P(".claude/userdir"));
         ProjectRuntimeOwnershipEntry e;
         e.path = ".claude/userdir";
         r.entries.push_back(e);
       },
       "project runtime ownership: entry target \".claude/userdir\" is a directory"},
      {"a created folder that is a file",
       [](auto&, ProjectRuntimeOwnership& r) { r.createdDirs.push_back(kKnown); },
       "project runtime ownership: created directory target "
       "\".claude/plugins/known_marketplaces.json\" is not a directory"},
      {"a path outside the project",
       [](auto&, ProjectRuntimeOwnership& r) { r.entries.front().path = "../elsewhere"; },
       "project runtime ownership: unsafe path"},
      {"a later version", [](auto&, ProjectRuntimeOwnership& r) { r.version = 2; },
       "project runtime ownership: unsupported version 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(project);
    RemoveTree(home.zolvane_home());
    ASSERT_EQ(::mkdir(project.c_str(), 0755), 0);
    // The boundary was opened on the folder just removed. The new folder has the same path but is
    // another one, so the boundary has to be opened again.
    boundary.Close();
    auto b = OpenProjectRuntimeBoundary(project);
    ASSERT_TRUE(b.ok());
    boundary = std::move(b).value();
    ActivatePlugin();
    ProjectRuntimeOwnership r = Record();
    c.edit(*this, r);
    WriteRecord(r);
    // Taken after the edit, which may itself add files, so that the comparison below covers
    // Prepare alone.
    const std::string record_bytes = ReadFile(RecordPath());
    const auto tree = Tree(P(".claude"));

    auto p = Prepare(RecordPath());
    ASSERT_FALSE(p.ok());
    // rfind from position 0 can match only at the start, which makes this a prefix test; the full
    // message may go on with details.
    EXPECT_EQ(p.error().Message().rfind(c.message, 0), 0u) << p.error().Message();
    EXPECT_EQ(Tree(P(".claude")), tree);
    EXPECT_EQ(ReadFile(RecordPath()), record_bytes);
  }
}

TEST_F(ProjectRuntimeRestoreTest, RecordChangedBetweenStagesStopsTheNextOne) {
  WriteFile(P(kSettings), "{}\n");
  ActivatePlugin();
  const std::string bytes = ReadFile(RecordPath());
  ASSERT_NE(MustPrepare(), nullptr);

  // One more byte at the end counts as a change, even though no field of the record is different.
  WriteFile(RecordPath(), bytes + " ");
  Error err = ApplyEntries(plan.get());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "project runtime ownership: record changed during cleanup");
  // The settings still hold the activated content, so the record was checked before the first
  // entry was restored.
  EXPECT_NE(ReadFile(P(kSettings)), "{}\n");

  // The same bytes in a new file are another record, too.
  ReplaceWithNewFile(RecordPath(), bytes);
  err = PruneCreatedDirs(plan.get());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "project runtime ownership: record changed during cleanup");
  // The commit takes the handle, not the plan, and makes the same check, so a record that was
  // swapped in is not deleted.
  err = CommitRemoval(&plan->record);
  ASSERT_TRUE(err);
  EXPECT_EQ(ReadFile(RecordPath()), bytes);
  EXPECT_TRUE(Exists(P(kInstalled)));
}

// Null is what Prepare gives when there is no record. Each stage accepts it as success, so a
// caller can pass the result on without a check.
TEST_F(ProjectRuntimeRestoreTest, MissingPlanOrHandleDoesNothing) {
  EXPECT_FALSE(ApplyEntries(nullptr));
  EXPECT_FALSE(PruneCreatedDirs(nullptr));
  EXPECT_FALSE(ValidateUnchanged(nullptr));
  EXPECT_FALSE(CommitRemoval(nullptr));
  EXPECT_FALSE(GuardedEntry(nullptr, kSettings).has_value());
  // Close is overloaded for plans and record handles, and a bare nullptr would not say which one
  // is meant.
  Close(static_cast<ProjectRuntimeRestorePlan*>(nullptr));
  Close(static_cast<ProjectRuntimeRecordHandle*>(nullptr));
}

TEST_F(ProjectRuntimeRestoreTest, RecordHandleRefusesALinkAndAMissingFile) {
  ActivatePlugin();
  auto missing = OpenProjectRuntimeRecordHandle(RecordPath() + ".gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "project runtime ownership: record missing: " + RecordPath() + ".gone");
  // The link leads to a valid record and is still refused, so a handle stands for the file at that
  // very path.
  const std::string link = RecordPath() + ".link";
  ASSERT_EQ(::symlink(RecordPath().c_str(), link.c_str()), 0);
  auto linked = OpenProjectRuntimeRecordHandle(link);
  EXPECT_FALSE(linked.ok());
}

// ---- the guarded restore of each entry ----

TEST_F(ProjectRuntimeRestoreTest, FileRewrittenByATrackedClaudeStepIsRestoredThroughItsReceipt) {
  WriteFile(P(kSettings), "{\"before\":true}\n");
  ActivatePlugin();
  ASSERT_NE(MustPrepare(), nullptr);
  // The rewrite changes both the bytes and the identity of the file, and an untracked replacement
  // would end as a conflict. Run through the tracker with the plan's leaves and entries, the new
  // file is accepted as the one to restore over.
  Status step = TrackExternalProviderStep(&boundary.RootHandle(), plan->leaves, plan->entries, [&] {
    ReplaceWithNewFile(P(kSettings), "{\"claude\":\"rewrote it\"}\n");
    return Status();
  });
  ASSERT_FALSE(step);
  ASSERT_FALSE(Restore());
  EXPECT_EQ(ReadFile(P(kSettings)), "{\"before\":true}\n");
}

TEST_F(ProjectRuntimeRestoreTest, FileReplacedAfterPlanningIsPreservedAndItsRollbackReleased) {
  WriteFile(P(kSettings), "{\"before\":true}\n");
  ActivatePlugin();
  const std::string installed = ReadFile(P(kSettings));
  ASSERT_NE(MustPrepare(), nullptr);
  ReplaceWithNewFile(P(kSettings), installed);  // the same bytes, another file

  // One conflict does not stop the run: the remaining entries are handled and the error is
  // returned afterwards.
  Error err = ApplyEntries(plan.get());
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsConflict(err));
  EXPECT_EQ(err.Message(), "project runtime ownership: " + P(kSettings) +
                               " was replaced after restore planning; the replacement was "
                               "preserved");
  EXPECT_EQ(ReadFile(P(kSettings)), installed);
  // No tombstone may remain, or the preserved file would have a second, hidden copy beside it.
  EXPECT_FALSE(Exists(P(".claude/.zolvane-delete-settings.json.tmp")));
  // The other entries were still restored.
  EXPECT_FALSE(Exists(P(kInstalled)));
  // Conflicts are kept under the absolute path in lower case.
  EXPECT_EQ(plan->conflicts.count(strutil::ToLower(P(kSettings))), 1u);

  // Two pending rollbacks, one for the conflicted path and one for a path that was restored
  // normally. Only the first is released, so that it no longer stands to overwrite the preserved
  // file. The null in the list is skipped.
  ActivationFileSnapshot settings, known;
  settings.path = P(kSettings);
  known.path = P(kKnown);
  settings.restorePending = known.restorePending = true;
  ReleaseConflictedRollbacks(plan.get(), {&settings, &known, nullptr});
  EXPECT_FALSE(settings.restorePending);
  EXPECT_TRUE(known.restorePending);
}

TEST_F(ProjectRuntimeRestoreTest, PathCreatedDuringDeactivationIsPreserved) {
  ActivatePlugin();
  // Removed before planning, so the plan expects the path to be absent. A file that appears there
  // afterwards is then somebody else's, not the one the activation wrote.
  ASSERT_EQ(::unlink(P(kKnown).c_str()), 0);
  ASSERT_NE(MustPrepare(), nullptr);
  ASSERT_TRUE(GuardedEntry(plan.get(), kKnown).has_value());
  WriteFile(P(kKnown), "{\"someone\":\"else\"}\n");
  Error err = ApplyEntries(plan.get());
  ASSERT_TRUE(IsConflict(err));
  EXPECT_EQ(ReadFile(P(kKnown)), "{\"someone\":\"else\"}\n");
}

// The plan treats the lock path as a folder that may come and go. Once created in a tracked step
// it is removed, but a file inside keeps it and turns the result into a conflict.
TEST_F(ProjectRuntimeRestoreTest, ProviderLockFolderGoesOnlyWhenEmpty) {
  for (bool with_file : {false, true}) {
    SCOPED_TRACE(with_file ? "lock folder with a file" : "empty lock folder");
    RemoveTree(P(".claude"));
    RemoveTree(home.zolvane_home());
    // Closes the previous round's plan before MustPrepare replaces it; in the first round it is
    // null.
    Close(plan.get());
    ActivatePlugin();
    ASSERT_NE(MustPrepare(), nullptr);
    ASSERT_TRUE(GuardedEntry(plan.get(), kLock).has_value());
    ASSERT_FALSE(
        TrackExternalProviderStep(&boundary.RootHandle(), plan->leaves, plan->entries, [&] {
          EXPECT_EQ(::mkdir(P(kLock).c_str(), 0700), 0);
          return Status();
        }));
    // Written after the tracked step has ended, so no receipt covers it.
    if (with_file) WriteFile(P(std::string(kLock) + "/held"), "x");
    Error err = ApplyEntries(plan.get());
    EXPECT_EQ(Exists(P(kLock)), with_file);
    EXPECT_EQ(IsConflict(err), with_file) << err.Message();
  }
}

// The file did not exist before the activation and is gone again, so the present state is already
// the wanted one. Applying succeeds and creates nothing.
TEST_F(ProjectRuntimeRestoreTest, AbsentEntryWithoutPreimageStaysAbsent) {
  ActivatePlugin();
  ASSERT_EQ(::unlink(P(kInstalled).c_str()), 0);
  ASSERT_NE(MustPrepare(), nullptr);
  ASSERT_FALSE(ApplyEntries(plan.get()));
  EXPECT_FALSE(Exists(P(kInstalled)));
}

TEST_F(ProjectRuntimeRestoreTest, LeftoverTombstonesAreAdoptedDroppedOrRefused) {
  // While an owned file is being removed it sits beside its old place under this name. One found
  // at the start comes from a run that did not finish.
  const std::string tomb = P(".claude/.zolvane-delete-settings.json.tmp");
  struct Case {
    const char* name;
    // Puts the disk into the state an interrupted restore would leave, after the activation and
    // before the plan is made.
    std::function<void(ProjectRuntimeRestoreTest&, const std::string& installed)> crash;
    bool fails;
    std::string settings;  // what the settings file holds afterwards
    bool tomb_stays;
  };
  const std::vector<Case> cases = {
      {"installed content claimed, target gone",
       [&](auto& t, const std::string&) {
         // Interrupted right after the claim: the installed file has its tombstone name and the
         // earlier content is not back yet.
         ASSERT_EQ(::rename(t.P(kSettings).c_str(), tomb.c_str()), 0);
       },
       false, "{\"before\":true}\n", false},
      {"installed content claimed, target back",
       [&](auto&, const std::string& installed) { WriteFile(tomb, installed); }, false,
       "{\"before\":true}\n", false},
      {"foreign bytes in the tombstone",
       [&](auto& t, const std::string&) {
         // The rename takes the target away. Overwriting then leaves bytes that match neither the
         // installed content nor the earlier one, so the tombstone cannot be taken for the owned
         // file.
         ASSERT_EQ(::rename(t.P(kSettings).c_str(), tomb.c_str()), 0);
         WriteFile(tomb, "not ours");
       },
       true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(P(".claude"));
    RemoveTree(home.zolvane_home());
    Close(plan.get());
    WriteFile(P(kSettings), "{\"before\":true}\n");
    ActivatePlugin();
    // The argument is evaluated before the call, so the installed content is read while the file
    // is still in place.
    c.crash(*this, ReadFile(P(kSettings)));
    ASSERT_NE(MustPrepare(), nullptr);
    Error err = ApplyEntries(plan.get());
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Message();
    EXPECT_EQ(Exists(tomb), c.tomb_stays);
    if (c.fails) {
      EXPECT_TRUE(IsConflict(err));
      EXPECT_EQ(err.Message(),
                "project runtime ownership: leftover tombstone "
                ".claude/.zolvane-delete-settings.json.tmp does not hold the owned leaf; it was "
                "preserved");
      EXPECT_EQ(ReadFile(tomb), "not ours");
      // With the tombstone's content in doubt the earlier settings are not written back either;
      // the path stays empty.
      EXPECT_FALSE(Exists(P(kSettings)));
    } else {
      EXPECT_EQ(ReadFile(P(kSettings)), c.settings);
    }
  }
}

TEST_F(ProjectRuntimeRestoreTest, FilePreimageNeverReplacesAnExistingFile) {
  // Calls the installer directly, without plan or record, so the occupied path alone decides the
  // result.
  WriteFile(P(".claude/x.json"), "newcomer");
  ProjectRuntimeOwnershipEntry e;
  e.path = ".claude/x.json";
  e.beforeExists = true;
  e.beforeKind = "file";
  e.beforeMode = 0600;
  e.beforeData = "before";
  Error err = InstallProjectRuntimePreimage(boundary.RootHandle(), e.path, P(e.path), e);
  EXPECT_TRUE(IsConflict(err));
  EXPECT_EQ(ReadFile(P(e.path)), "newcomer");
  // The target is the only name in the folder, so the refused attempt left no temporary file.
  EXPECT_EQ(Tree(P(".claude")), std::vector<std::string>{"x.json"});

  // The folder "deep" does not exist yet; the installer creates missing parents on the way.
  e.path = ".claude/deep/y.json";
  ASSERT_FALSE(InstallProjectRuntimePreimage(boundary.RootHandle(), e.path, P(e.path), e));
  EXPECT_EQ(ReadFile(P(e.path)), "before");
  EXPECT_EQ(Perm(P(e.path)), 0600u);

  e.beforeKind = "fifo";
  // The path is free here, so the unknown kind is the sole reason for the error.
  err = InstallProjectRuntimePreimage(boundary.RootHandle(), ".claude/z", P(".claude/z"), e);
  EXPECT_EQ(err.Message(), "project runtime ownership: unsupported preimage kind \"fifo\"");
}

TEST_F(ProjectRuntimeRestoreTest, LinkPreimageComesBack) {
  const std::string link = std::string(kCache) + "/docs";
  MkdirP(P(kCache));
  // The link's target need not exist. It is recorded and compared as text, so a dangling link must
  // come back just the same.
  ASSERT_EQ(::symlink("../../../../../shared-docs", P(link).c_str()), 0);
  Activate([&] {
    ASSERT_EQ(::unlink(P(link).c_str()), 0);
    WriteFile(P(link), "a file now");
  });
  ASSERT_NE(MustPrepare(), nullptr);
  ASSERT_FALSE(ApplyEntries(plan.get()));
  char buf[PATH_MAX];
  ssize_t n = ::readlink(P(link).c_str(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  // readlink does not add a terminating zero, so the string is cut to the length it returned.
  EXPECT_EQ(std::string(buf, size_t(n)), "../../../../../shared-docs");
}

// A link preimage whose creation is interfered with, through the platform's
// link creators: somebody taking the path after the claim, or a missing
// symbolic-link privilege.
TEST_F(ProjectRuntimeRestoreTest, LinkPreimageRacesAndPrivilege) {
  const std::string link = std::string(kCache) + "/docs";
  struct Case {
    const char* name;
    fsutil::LinkCreators creators;
    std::string message;  // a prefix of the error
    bool conflict;
    std::string left;  // what the path holds afterwards
  };
  // Reports the Windows error for a missing privilege, which makes the restore try the junction
  // creator on this platform too.
  auto no_privilege = [](const fsutil::Root&, std::string_view, const std::string&,
                         const std::string&, bool) {
    return fsutil::NewPathError("symlink", "x", fsutil::WinErr(fsutil::kWinPrivilegeNotHeld));
  };
  const std::vector<Case> cases = {
      {"somebody creates the path first",
       {[&](const fsutil::Root&, std::string_view, const std::string& full, const std::string&,
            bool) {
          // Called when the installed file has been moved away and the path is free. Writing there
          // and then reporting EEXIST acts out losing the race for the path.
          WriteFile(full, "newcomer");
          return fsutil::NewPathError("symlink", full, fsutil::Errno(EEXIST));
        },
        nullptr},
       "project runtime ownership: " + P(link) + " was replaced after restore planning",
       true,
       "newcomer"},
      {"no privilege and no junction",
       {no_privilege, [](const std::string&,
                         const std::string&) { return Error::New("junctions are not available"); }},
       "project runtime ownership: could not recreate symbolic link " + P(link),
       false,
       "ours"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(P(".claude"));
    RemoveTree(home.zolvane_home());
    Close(plan.get());
    MkdirP(P(kCache));
    ASSERT_EQ(::symlink("elsewhere", P(link).c_str()), 0);
    Activate([&] {
      ASSERT_EQ(::unlink(P(link).c_str()), 0);
      WriteFile(P(link), "ours");
    });
    ASSERT_NE(MustPrepare(), nullptr);
    // The creators are shared by the whole process, so they are swapped around this one call and
    // put back before the assertions. A failing ASSERT returns at once and would otherwise leave
    // the fakes in place for later tests.
    fsutil::LinkCreators old = fsutil::SwapLinkCreators(c.creators);
    Error err = ApplyEntries(plan.get());
    fsutil::SwapLinkCreators(old);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.message, 0), 0u) << err.Message();
    EXPECT_EQ(IsConflict(err), c.conflict);
    // In the race the newcomer stays. Without the privilege the claimed file is moved back, so the
    // path holds "ours", the activated content, and not the link from before.
    EXPECT_EQ(ReadFile(P(link)), c.left);
    // The claimed content never lingers in a tombstone.
    EXPECT_FALSE(Exists(P(std::string(kCache) + "/.zolvane-delete-docs.tmp")));
  }
}

}  // namespace
}  // namespace zv::claude_code
