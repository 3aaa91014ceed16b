/*
 * Drives the project lock and the operations that depend on it against real folders. LockProject
 * creates the state folder if needed and locks it; while it is held, NewTracked writes the first
 * ownership manifest, Reconcile merges into an existing one, OpenPruned gives a reduced view
 * without writing, and CaptureStateFiles starts a transaction that must be sealed before it can be
 * restored. Several tests change a file or folder between two steps, expect an exact error, and
 * then read the disk to prove that nothing was written.
 */
#include "core/projects/lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fault/fault.h"
#include "base/strutil/strutil.h"
#include "support/child.h"
#include "support/testenv.h"

namespace zv::projects {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// The static lives for the rest of the run, so the returned reference stays valid.
const ctx::Context& bg() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

struct Locked : ::testing::Test {
  TempDir dir;
  std::string root() const { return dir.path(); }
  std::string state(const std::string& name) const { return dir.Join(".zolvane/" + name); }
  // ASSERT cannot be used in a function that returns a value, so a failure gives back null and
  // each caller checks the pointer before using it.
  std::unique_ptr<LockedProject> lock() {
    auto p = LockProject(bg(), root());
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? std::move(*p) : nullptr;
  }
  // The chmod makes the bits on disk equal to the request whatever the umask is, since NewTracked
  // compares the two.
  TrackRequest file(const std::string& rel, const std::string& body, uint32_t mode = 0644) {
    WriteFile(dir.Join(rel), body);
    ::chmod(dir.Join(rel).c_str(), mode);
    return {rel, mode};
  }
  // Swaps the state folder for a fresh one under the same name.
  void replaceStateDir() {
    // A rename keeps the old folder and all it holds, including the lock file, so the lock is
    // still held while the name now leads to another folder.
    std::filesystem::rename(dir.Join(".zolvane"), dir.Join(".zolvane-old"));
    std::filesystem::create_directories(dir.Join(".zolvane"));
  }
};

TEST_F(Locked, TheLockConflictsInThisProcessAndAcrossProcesses) {
  auto p = lock();
  ASSERT_TRUE(p);
  struct stat st {};
  // Taking the lock created both the folder and the lock file. The mask drops the file type bits
  // from st_mode.
  ASSERT_EQ(::stat(state("").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat(state(".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second attempt conflicts even in the process that holds the lock, and retrying for 60 ms
  // ends busy as well.
  auto second = AcquireProjectLock(root());
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(errors::Is(second.error(), ErrTrackerLockBusy()));
  auto waited = AcquireProjectLockWithRetry(bg(), root(), std::chrono::milliseconds(60));
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().Message(), "ownership: lock busy (another tracker is active)");
  // The child exits with 0 when it finds the lock busy and with 1 on another outcome.
  const int busy_in_child = zv::testing::RunInChild([&] {
                              auto l = AcquireProjectLock(root());
                              return !l.ok() && errors::Is(l.error(), ErrTrackerLockBusy()) ? 0 : 1;
                            }).exit_code;
  EXPECT_EQ(busy_in_child, 0);
  ctx::Cancellable c = ctx::WithCancel(bg());
  c.cancel();
  // The cancelled context ends the wait of up to five seconds, and its own error comes back
  // instead of the busy one.
  auto cancelled = AcquireProjectLockWithRetry(c.ctx, root(), std::chrono::seconds(5));
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(errors::Is(cancelled.error(), c.ctx.Err()));

  EXPECT_TRUE(p->Close().ok());
  EXPECT_TRUE(p->Close().ok());  // a second Close does nothing
  // Close has released the lock, so a new holder gets it, while the closed project refuses further
  // work.
  EXPECT_TRUE(AcquireProjectLock(root()).ok());
  auto closed = p->NewTracked(bg(), "id", "t", {});
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Message(), "ownership: locked project is required");
}

TEST_F(Locked, LinkedOrIrregularStatePathsAreRefused) {
  TempDir elsewhere;
  // The link leads to a real, empty folder, which must still be empty after the refusal.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), dir.Join(".zolvane").c_str()), 0);
  auto linked = AcquireProjectLock(root());
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Message(), "ownership: project state directory is not a real directory");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));

  TempDir file_case;
  WriteFile(file_case.Join(".zolvane"), "not a folder");
  EXPECT_FALSE(AcquireProjectLock(file_case.path()).ok());

  TempDir lock_link;
  std::filesystem::create_directories(lock_link.Join(".zolvane"));
  // The link's target does not exist. An open that followed the link and created the file would
  // make it, so its absence at the end shows that the link was not followed.
  ASSERT_EQ(::symlink(elsewhere.Join("target").c_str(), lock_link.Join(".zolvane/.lock").c_str()), 0);
  auto l = AcquireProjectLock(lock_link.path());
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Message(), "ownership: lock open: lock path is not a regular file");
  EXPECT_FALSE(std::filesystem::exists(elsewhere.Join("target")));
}

TEST_F(Locked, NewTrackedProvesFilesBeforeTheFirstManifest) {
  auto p = lock();
  ASSERT_TRUE(p);
  TrackRequest a = file("a.txt", "a"), b = file("b.txt", "b");
  // Paths are cleaned before they are compared, so ./a.txt and a.txt are one request.
  auto dup = p->NewTracked(bg(), "id", "t", {a, {"./a.txt", 0644}});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Message(), "ownership: duplicate track request a.txt");
  // Bits on disk other than the request's: the file is not the one meant.
  auto mode = p->NewTracked(bg(), "id", "t", {a, {"b.txt", 0600}});
  ASSERT_FALSE(mode.ok());
  EXPECT_EQ(mode.error().Message(), "ownership: tracked file changed before manifest commit: b.txt");
  EXPECT_FALSE(std::filesystem::exists(state("ownership.json")));

  // The requests come as b, a and are stored sorted by path.
  auto t = p->NewTracked(bg(), "id", "t", {b, a});
  ASSERT_TRUE(t.ok()) << t.error().Message();
  auto files = t.value()->GetManifest().Files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].RelPath, "a.txt");
  // Even an empty request list is refused once a manifest exists.
  auto twice = p->NewTracked(bg(), "id", "t", {});
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(errors::Is(twice.error(), ErrManifestAlreadyExists()));
  EXPECT_TRUE(std::filesystem::exists(state("ownership.json")));
  // The lock does not nest: a tracker of the same project in this process
  // waits for it (here until its context ends) instead of writing.
  WriteFile(dir.Join("c.txt"), "c");
  ctx::Cancellable soon = ctx::WithTimeout(bg(), std::chrono::milliseconds(60));
  Error waited = t.value()->Track(soon.ctx, "c.txt", 0644);
  EXPECT_TRUE(errors::Is(waited, soon.ctx.Err())) << waited.Message();
  EXPECT_EQ(t.value()->GetManifest().Files.size(), 2u);
}

// The file a hook edits at the commit point, as another program would.
std::string g_edit_at_commit;
// The hook is a plain function with no captures, so it takes the path from the global. It returns
// no error, which lets the commit go on: the save has to notice the changed file by itself.
Error EditAtCommit(std::string_view point) {
  if (point == kBeforeCommitFaultPoint && !g_edit_at_commit.empty())
    WriteFile(g_edit_at_commit, "changed behind zv's back");
  return Error();
}

TEST_F(Locked, AFileChangedBetweenHashingAndCommitIsNotRecorded) {
  auto p = lock();
  ASSERT_TRUE(p);
  TrackRequest a = file("a.txt", "a"), b = file("b.txt", "b");
  g_edit_at_commit = dir.Join("b.txt");
  fault::SetHook(&EditAtCommit);
  auto first = p->NewTracked(bg(), "id", "t", {a, b});
  // Cleared before the first ASSERT, which could leave the test early with the hook still set.
  fault::SetHook(nullptr);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), "ownership: tracked file changed before manifest commit: b.txt");
  EXPECT_FALSE(std::filesystem::exists(state("ownership.json")));

  // With a manifest in place, the same kind of edit must make Reconcile fail and leave the
  // manifest's bytes alone.
  ASSERT_TRUE(p->NewTracked(bg(), "id", "t", {a}).ok());
  const std::string before = ReadFile(state("ownership.json"));
  TrackRequest c = file("c.txt", "c");
  g_edit_at_commit = dir.Join("c.txt");
  fault::SetHook(&EditAtCommit);
  auto merged = p->Reconcile(bg(), nullptr, {c}, false);
  fault::SetHook(nullptr);
  g_edit_at_commit.clear();
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error().Message(), "ownership: tracked file changed before manifest commit: c.txt");
  EXPECT_EQ(ReadFile(state("ownership.json")), before);
}

TEST_F(Locked, AReplacedStateFolderStopsEveryLockedOperation) {
  auto p = lock();
  ASSERT_TRUE(p);
  TrackRequest a = file("a.txt", "a");
  replaceStateDir();
  const std::string want = "ownership: project state directory changed while locked";
  auto nt = p->NewTracked(bg(), "id", "t", {a});
  ASSERT_FALSE(nt.ok());
  EXPECT_EQ(nt.error().Message(), want);
  EXPECT_EQ(p->lock()->WriteStateFile("config.yaml", "x", 0644).Message(), want);
  EXPECT_FALSE(p->OpenPruned(bg(), nullptr).ok());
  EXPECT_FALSE(p->Reconcile(bg(), nullptr, {a}, false).ok());
  // The new folder is still empty: neither a manifest nor config.yaml landed in it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Join(".zolvane")));
}

TEST_F(Locked, OpenPrunedAndReconcile) {
  auto p = lock();
  ASSERT_TRUE(p);
  TrackRequest keep = file("keep.txt", "k"), old = file("old.txt", "o"), other = file("other.txt", "x");
  ASSERT_TRUE(p->NewTracked(bg(), "id", "t", {keep, old, other}).ok());
  // A retained entry recorded by another program is never looked at.
  std::string text = ReadFile(state("ownership.json"));
  const size_t at = text.find("\"created_by\": \"zv\"", text.find("other.txt"));
  ASSERT_NE(at, std::string::npos);
  // The replaced text is 18 characters long: 12 for the quoted key, 2 for the colon and space, 4
  // for the quoted zv.
  text.replace(at, 18, "\"created_by\": \"hand\"");
  WriteFile(state("ownership.json"), text);
  const std::string before = ReadFile(state("ownership.json"));

  // The callback returns true for an entry to drop, which leaves two of three.
  auto pruned = p->OpenPruned(bg(), [](const std::string& rel) { return rel == "old.txt"; });
  ASSERT_TRUE(pruned.ok()) << pruned.error().Message();
  EXPECT_EQ(pruned->dropped, 1);
  EXPECT_EQ(pruned->tracker->GetManifest().Files.size(), 2u);
  EXPECT_EQ(ReadFile(state("ownership.json")), before);  // in memory only

  auto same = p->Reconcile(bg(), nullptr, {}, true);
  ASSERT_TRUE(same.ok()) << same.error().Message();
  EXPECT_EQ(same->dropped, 0);
  EXPECT_EQ(ReadFile(state("ownership.json")), before);  // nothing to write

  // Both files now differ from what was recorded, but the refusal names keep.txt, as other.txt is
  // no longer recorded as zv's.
  WriteFile(dir.Join("other.txt"), "edited by hand");
  WriteFile(dir.Join("keep.txt"), "edited");
  auto refused = p->Reconcile(bg(), nullptr, {}, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "ownership: retained file changed before manifest commit: keep.txt");
  std::filesystem::remove(dir.Join("keep.txt"));  // a deleted zv file passes and stays
  TrackRequest fresh = file("new.txt", "n");
  // Three entries minus old.txt plus new.txt makes three, in sorted order. The edited other.txt is
  // carried over.
  auto merged = p->Reconcile(bg(), [](const std::string& rel) { return rel == "old.txt"; },
                             {fresh}, true);
  ASSERT_TRUE(merged.ok()) << merged.error().Message();
  EXPECT_EQ(merged->dropped, 1);
  std::vector<std::string> rels;
  for (const ManifestEntry& e : merged->tracker->GetManifest().Files) rels.push_back(e.RelPath);
  EXPECT_EQ(rels, (std::vector<std::string>{"keep.txt", "new.txt", "other.txt"}));
  // Reads the manifest from disk again, since the tracker's copy alone would not prove the write.
  auto reread = p->lock()->ReadManifest(kLockedManifestMaxBytes, kLockedManifestMaxEntries);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->Files.size(), 3u);
  EXPECT_EQ(reread->ProjectID, "id");
}

TEST_F(Locked, OpenPrunedReadsBeyondTheOpenLimits) {
  std::string files;
  for (int i = 0; i < 60000; ++i) {
    if (i > 0) files += ",";
    // Mode 420 is decimal for octal 0644; JSON has no octal numbers.
    files += R"({"rel_path":"f)" + std::to_string(i) + R"(","sha256":"00","mode":420})";
  }
  WriteFile(state("ownership.json"), R"({"version":1,"project_id":"big","files":[)" + files + "]}");
  auto p = lock();
  ASSERT_TRUE(p);
  const std::string before = ReadFile(state("ownership.json"));
  auto all = p->OpenPruned(bg(), nullptr);
  ASSERT_FALSE(all.ok());  // opens, but 60,000 entries cannot be written back
  EXPECT_EQ(all.error().Message(), "ownership: corrupt manifest: too many files 60000 (max 50000)");
  // Names of six characters are f and five digits, 50,000 in all. The 10,000 left are under the
  // limit, so it is applied after pruning.
  auto some = p->OpenPruned(bg(), [](const std::string& rel) { return rel.size() == 6; });
  ASSERT_TRUE(some.ok()) << some.error().Message();
  EXPECT_EQ(some->dropped, 50000);  // f10000 .. f59999
  EXPECT_EQ(ReadFile(state("ownership.json")), before);
}

TEST_F(Locked, StateFilesRestoreOnlyWhatWasSealed) {
  auto p = lock();
  ASSERT_TRUE(p);
  // The mode set next, 0640, differs from the 0644 of the rewrite below, so the restore has to
  // bring back the bits as well as the text.
  WriteFile(state(".gitignore"), "old ignore\n");
  ::chmod(state(".gitignore").c_str(), 0640);

  auto bad = p->CaptureStateFiles({"a/b"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "ownership: invalid state filename \"a/b\"");

  auto tx = p->CaptureStateFiles({"config.yaml", ".gitignore"});
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  // Restore compares the files with their state at the seal, so before a seal it refuses.
  EXPECT_EQ(tx.value()->Restore().Message(), "ownership: state transaction is not sealed");
  // At capture config.yaml was absent and .gitignore present, so undoing these writes means
  // deleting one and rewriting the other.
  ASSERT_TRUE(p->lock()->WriteStateFile("config.yaml", "docs: d\n", 0644).ok());
  ASSERT_TRUE(p->lock()->WriteStateFile(".gitignore", "new ignore\n", 0644).ok());
  ASSERT_TRUE(tx.value()->Seal().ok());
  ASSERT_TRUE(tx.value()->Seal().ok());  // the first seal holds
  ASSERT_TRUE(tx.value()->Restore().ok());
  EXPECT_FALSE(std::filesystem::exists(state("config.yaml")));
  EXPECT_EQ(ReadFile(state(".gitignore")), "old ignore\n");
  struct stat st {};
  ASSERT_EQ(::stat(state(".gitignore").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A second restore finds the files no longer as sealed and refuses.
  EXPECT_EQ(tx.value()->Restore().Message(),
            "ownership: refusing rollback because config.yaml changed");

  // Another writer edits a sealed file: nothing is put back.
  auto tx2 = p->CaptureStateFiles({"config.yaml", ".gitignore"});
  ASSERT_TRUE(tx2.ok());
  ASSERT_TRUE(p->lock()->WriteStateFile("config.yaml", "mine\n", 0644).ok());
  ASSERT_TRUE(p->lock()->WriteStateFile(".gitignore", "rewritten\n", 0644).ok());
  ASSERT_TRUE(tx2.value()->Seal().ok());
  // Here config.yaml is still as sealed and comes first in the list, yet it keeps its new text:
  // one changed file holds back the whole restore.
  WriteFile(state(".gitignore"), "someone else\n");
  EXPECT_EQ(tx2.value()->Restore().Message(),
            "ownership: refusing rollback because .gitignore changed");
  EXPECT_EQ(ReadFile(state("config.yaml")), "mine\n");
  EXPECT_EQ(ReadFile(state(".gitignore")), "someone else\n");

  // A file absent at capture and seal that appears later is refused too.
  std::filesystem::remove(state("config.yaml"));
  auto tx3 = p->CaptureStateFiles({"config.yaml"});
  ASSERT_TRUE(tx3.ok());
  // The seal records that the file is absent, so its later appearance counts as a change.
  ASSERT_TRUE(tx3.value()->Seal().ok());
  WriteFile(state("config.yaml"), "surprise\n");
  EXPECT_EQ(tx3.value()->Restore().Message(),
            "ownership: refusing rollback because config.yaml changed");
  EXPECT_EQ(ReadFile(state("config.yaml")), "surprise\n");

  // The target is a regular file in the same folder; the link itself is what is refused.
  ASSERT_EQ(::symlink("config.yaml", state("linked").c_str()), 0);
  auto linked = p->CaptureStateFiles({"linked"});
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Message(), "ownership: state file linked is not regular");
}

TEST_F(Locked, AStateFolderSwappedAfterTheSealRefusesTheRollback) {
  auto p = lock();
  ASSERT_TRUE(p);
  auto tx = p->CaptureStateFiles({"config.yaml"});
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(p->lock()->WriteStateFile("config.yaml", "x\n", 0644).ok());
  ASSERT_TRUE(tx.value()->Seal().ok());
  // Undoing the write would delete config.yaml, which was absent at capture. With another folder
  // under the name, the file in the old one must stay.
  replaceStateDir();
  Error err = tx.value()->Restore();
  EXPECT_TRUE(strutil::HasPrefix(err.Message(),
                                 "ownership: refusing rollback after state directory change: "))
      << err.Message();
  EXPECT_EQ(ReadFile(dir.Join(".zolvane-old/config.yaml")), "x\n");
}

TEST(StateFileName, Rules) {
  // A name must be a single path part, so both kinds of slash are refused, as are the two special
  // folder names; a leading dot alone is fine.
  for (const char* bad : {"", "a/b", "a\\b", ".", ".."}) EXPECT_FALSE(ValidStateFileName(bad)) << bad;
  for (const char* good : {"config.yaml", ".gitignore"}) EXPECT_TRUE(ValidStateFileName(good));
}

}  // namespace
}  // namespace zv::projects
