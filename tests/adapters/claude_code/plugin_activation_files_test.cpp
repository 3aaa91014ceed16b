/*
 * Exercises, on real temporary folders, the file handling that lets a plugin activation be undone.
 * An ActivationFileSnapshot carries the state through it: it captures a file's bytes and mode, may
 * be anchored to a folder, is passed to the write, and then records the result as its post-image.
 * A restore puts the captured state back where the live file still equals that post-image, and
 * otherwise leaves the file and reports a conflict. The order capture, write, record therefore
 * matters. An Error converts to true when something failed, so ASSERT_FALSE around such a call
 * expects success.
 */
#include "adapters/claude_code/plugin_activation_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fsutil/errors.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

using zv::testing::PathExists;

// Uses lstat, so a link reports its own mode and not its target's. The check is an EXPECT because
// ASSERT cannot be used in a function that returns a value; on failure the zeroed struct gives
// mode 0.
uint32_t ModeOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The mode is set by chmod after the write, since a mode given at creation is subject to the
// umask. A failing ASSERT here leaves this helper, not the calling test.
void WriteMode(const std::string& p, const std::string& data, mode_t mode) {
  WriteFile(p, data);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// With the flag set, what survives of a mode is whether the file is writable: 0600 becomes 0666
// and 0400 becomes 0444. Without it the permission bits are kept, and the file type bits go, so
// 0100644 becomes 0644.
TEST(RecordedWriteMode, ByPlatform) {
  EXPECT_EQ(RecordedWriteMode(0600, true), 0666u);
  EXPECT_EQ(RecordedWriteMode(0400, true), 0444u);
  EXPECT_EQ(RecordedWriteMode(0600, false), 0600u);
  EXPECT_EQ(RecordedWriteMode(0100644, false), 0644u);
}

// Captured before, changed by the operation, restored after a failure:
// a rewritten file gets its bytes and mode back, a created file goes away
// with the folder it needed, a file nobody marked stays.
TEST(ActivationRestore, PutsBackPreImagesExactly) {
  TempDir t;
  const std::string settings = t.Join("home/settings.json");
  const std::string created = t.Join("home/plugins/known.json");
  const std::string untouched = t.Join("home/other.json");
  WriteMode(settings, "{\"a\": 1}\n", 0640);
  WriteMode(untouched, "keep", 0600);

  ActivationFileSnapshot s1, s2, s3;
  ASSERT_FALSE(CaptureActivationFileAt(settings, &s1));
  // Capturing a file that does not exist succeeds and records its absence, which is what later
  // tells the restore to delete it.
  ASSERT_FALSE(CaptureActivationFileAt(created, &s2));
  ASSERT_FALSE(CaptureActivationFileAt(untouched, &s3));
  EXPECT_TRUE(s1.exists);
  EXPECT_EQ(s1.mode, 0640u);
  EXPECT_FALSE(s2.exists);
  auto a1 = AnchorExistingActivationParent(&s1);
  ASSERT_TRUE(a1.ok());
  EXPECT_TRUE(s1.Anchored());
  // The plugins folder is still missing, so this snapshot is anchored at home, the existing folder
  // above it, with the variant that may create what lies between.
  auto a2 = AnchorActivationSnapshotAtCreating(&s2, t.Join("home"));
  ASSERT_TRUE(a2.ok()) << a2.error().Message();

  ASSERT_FALSE(ValidateActivationMutationInput(&s1, s1.PreImage()));
  ASSERT_FALSE(WriteActivationFileAtomic(settings, &s1, "{\"b\": 2}\n", 0600));
  // Recorded with the same bytes and mode as the write; the restore compares the live file against
  // exactly this.
  ASSERT_FALSE(RecordActivationWrittenPostimage(&s1, "{\"b\": 2}\n", 0600));
  ASSERT_FALSE(WriteActivationFileAtomic(created, &s2, "{}\n", 0600));
  ASSERT_FALSE(RecordActivationWrittenPostimage(&s2, "{}\n", 0600));
  ASSERT_FALSE(ValidateActivationPostimages({&s1, &s2}));
  WriteMode(untouched, "changed by someone", 0600);

  Error cause = Error::New("activation failed");
  // A null entry in the list is skipped. The third snapshot was captured but never marked as
  // written, so the later change to its file is not undone.
  Error err = RestoreActivationFailure(cause, {&s1, &s2, &s3, nullptr});
  // When everything could be put back, the original cause comes out alone, with nothing added.
  EXPECT_EQ(err.Message(), "activation failed");
  EXPECT_EQ(ReadFile(settings), "{\"a\": 1}\n");
  // The write used 0600, so this mode can have come from the snapshot alone.
  EXPECT_EQ(ModeOf(settings), 0640u);
  EXPECT_FALSE(PathExists(created));
  EXPECT_FALSE(PathExists(t.Join("home/plugins")));
  EXPECT_EQ(ReadFile(untouched), "changed by someone");
}

TEST(ActivationRestore, ConcurrentChangeIsPreserved) {
  TempDir t;
  const std::string a = t.Join("a.json"), b = t.Join("b.json");
  WriteMode(a, "A0", 0600);
  WriteMode(b, "B0", 0600);
  ActivationFileSnapshot sa, sb, sc;
  ASSERT_FALSE(CaptureActivationFileAt(a, &sa));
  ASSERT_FALSE(CaptureActivationFileAt(b, &sb));
  ASSERT_FALSE(CaptureActivationFileAt(t.Join("c.json"), &sc));
  for (auto* s : {&sa, &sb}) {
    ASSERT_FALSE(WriteActivationFileAtomic(s->path, s, "NEW", 0600));
    ASSERT_FALSE(RecordActivationWrittenPostimage(s, "NEW", 0600));
  }
  // With no post-image there is nothing to compare the live state with, so the restore must report
  // a conflict instead of guessing.
  sc.restorePending = true;  // marked, but its post-image never recorded
  WriteMode(a, "user edit", 0600);
  Error err = RestoreActivationFailure(Error::New("boom"), {&sa, &sb, &sc});
  ASSERT_TRUE(err);
  // The cause comes first, then one line for each conflict in the order of the list.
  EXPECT_EQ(err.Message(),
            "boom\nrollback conflict for " + a +
                ": live state diverged from the expected postimage; concurrent Claude state was "
                "preserved\nrollback conflict for " +
                t.Join("c.json") +
                ": expected postimage is unavailable; concurrent Claude state was preserved");
  EXPECT_EQ(ReadFile(a), "user edit");
  // The conflict on the first file does not stop the restore of the second.
  EXPECT_EQ(ReadFile(b), "B0");
}

TEST(ActivationRestore, ModeOnlyChangeCountsAndIsRestored) {
  TempDir t;
  const std::string a = t.Join("a.json");
  WriteMode(a, "same", 0600);
  ActivationFileSnapshot s;
  ASSERT_FALSE(CaptureActivationFileAt(a, &s));
  ASSERT_FALSE(WriteActivationFileAtomic(a, &s, "same", 0644));
  ASSERT_FALSE(RecordActivationWrittenPostimage(&s, "same", 0644));
  // This puts the mode back to what it was before the write. The bytes match throughout, but the
  // recorded post-image says 0644, so the validation has to fail.
  ASSERT_EQ(::chmod(a.c_str(), 0600), 0);
  EXPECT_TRUE(ValidateActivationPostimages({&s}));
  // With the recorded mode in place again the restore accepts the file and returns it to 0600.
  ASSERT_EQ(::chmod(a.c_str(), 0644), 0);
  EXPECT_FALSE(RestoreActivationFiles({&s}));
  EXPECT_EQ(ModeOf(a), 0600u);
}

TEST(ActivationMutationInput, RefusesChangedInputAndTellsObserver) {
  TempDir t;
  const std::string a = t.Join("settings.json");
  WriteMode(a, "{}", 0600);
  ActivationFileSnapshot s;
  ASSERT_FALSE(CaptureActivationFileAt(a, &s));
  std::vector<std::string> seen;
  s.observer.beforeInput = [&](const std::string& p, bool existed, std::string_view prev,
                               uint32_t mode) {
    // Path, existence, bytes and mode in one string. The mode is printed in decimal, so 0600
    // appears as 384 below.
    seen.push_back(p + "|" + (existed ? "1" : "0") + "|" + std::string(prev) + "|" +
                   std::to_string(mode));
    return Error();
  };
  // Taken before the file changes, so it is out of date by the time it is validated.
  ActivationFileImage input = s.PreImage();
  WriteMode(a, "{\"x\":1}", 0600);
  Error err = ValidateActivationMutationInput(&s, input);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "rollback conflict for " + a +
                               ": adapter mutation input changed; concurrent Claude state was "
                               "preserved");
  // The refusal comes before the observer is called, so it never hears of input that was not
  // accepted.
  EXPECT_TRUE(seen.empty());
  ASSERT_FALSE(ValidateActivationMutationInput(&s, ActivationFileImage{"{\"x\":1}", 0600, true}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], a + "|1|{\"x\":1}|384");
  // Accepting the newer input also moves the snapshot on from the {} it captured first.
  EXPECT_EQ(s.data, "{\"x\":1}");
}

TEST(ActivationPostimages, ClaudeRunChangesAreRecordedAndOwnWritesGuarded) {
  TempDir t;
  const std::string mine = t.Join("marketplace.json"), reg = t.Join("installed.json"),
                    same = t.Join("same.json");
  WriteMode(same, "S", 0600);
  ActivationFileSnapshot sm, sr, ss;
  ASSERT_FALSE(CaptureActivationFileAt(mine, &sm));
  ASSERT_FALSE(CaptureActivationFileAt(reg, &sr));
  ASSERT_FALSE(CaptureActivationFileAt(same, &ss));
  int afters = 0;
  for (auto* s : {&sm, &sr, &ss})
    s->observer.after = [&](const std::string&, std::string_view, uint32_t) {
      ++afters;
      return Error();
    };
  ASSERT_FALSE(WriteActivationFileAtomic(mine, &sm, "M", 0600));
  ASSERT_FALSE(RecordActivationWrittenPostimage(&sm, "M", 0600));
  // Recording an own write tells the observer once.
  EXPECT_EQ(afters, 1);
  WriteMode(reg, "R", 0600);  // the claude program wrote it
  // The first file still equals its recorded output and is not reported again, the second went
  // from absent to R and is, the third never changed. That takes the count from 1 to 2.
  ASSERT_FALSE(CaptureActivationPostimages({&sm, &sr, &ss}));
  EXPECT_EQ(afters, 2);  // the unchanged file does not reach the observer
  EXPECT_TRUE(sr.postimageSet);
  EXPECT_EQ(sr.postimage.data, "R");
  WriteMode(mine, "changed by claude", 0600);
  // A file with a recorded output is checked against it, so a foreign change is refused and not
  // taken over as the new post-image.
  Error err = CaptureActivationPostimages({&sm});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "rollback conflict for " + mine +
                               ": recorded adapter output changed; concurrent Claude state was "
                               "preserved");
}

TEST(ActivationAnchor, RefusalsAndSwappedFolder) {
  TempDir t;
  ASSERT_EQ(::mkdir(t.Join("real").c_str(), 0750), 0);
  ASSERT_EQ(::symlink(t.Join("real").c_str(), t.Join("link").c_str()), 0);
  ActivationFileSnapshot s;
  s.path = t.Join("real/f.json");
  // The root has to be a folder above the file, and elsewhere is not on its path. The file's own
  // path is refused as a root as well, in the next call.
  auto outside = AnchorActivationSnapshotAt(&s, t.Join("elsewhere"));
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().Message(),
            "plugin activation: cannot anchor snapshot " + s.path + " at " + t.Join("elsewhere"));
  auto self = AnchorActivationSnapshotAtCreating(&s, s.path);
  ASSERT_FALSE(self.ok());
  ActivationFileSnapshot l;
  l.path = t.Join("link/f.json");
  auto linked = AnchorActivationSnapshotAt(&l, t.Join("link"));
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Message(),
            "plugin activation: snapshot root is not a real directory: " + t.Join("link"));
  // The nearest existing ancestor being a link is refused when creating.
  auto dir = OpenOrCreateActivationDirectory(t.Join("link/a/b"));
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Message(),
            "activation directory ancestor is not a real directory: " + t.Join("link"));
  // Two missing levels are made and the deepest is opened.
  auto deep = OpenOrCreateActivationDirectory(t.Join("real/a/b"));
  ASSERT_TRUE(deep.ok()) << deep.error().Message();
  EXPECT_TRUE(PathExists(t.Join("real/a/b")));

  ActivationFileSnapshot w;
  w.path = t.Join("real/a/b/f.json");
  ASSERT_TRUE(AnchorActivationSnapshotAt(&w, t.Join("real/a/b")).ok());
  // The anchored folder is moved away and another takes its name. The path still resolves, so a
  // check by name alone would not notice the swap.
  ASSERT_EQ(::rename(t.Join("real/a/b").c_str(), t.Join("real/a/old").c_str()), 0);
  ASSERT_EQ(::mkdir(t.Join("real/a/b").c_str(), 0750), 0);
  Error err = WriteActivationFileAtomic(w.path, &w, "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrUserPluginRuntimeChanged()));
  // The file must turn up neither in the new folder nor in the moved one.
  EXPECT_FALSE(PathExists(t.Join("real/a/b/f.json")));
  EXPECT_FALSE(PathExists(t.Join("real/a/old/f.json")));
}

TEST(ActivationFiles, LinksMissingFilesAndParents) {
  TempDir t;
  WriteFile(t.Join("dir/target.json"), "T");
  ASSERT_EQ(::symlink(t.Join("dir/target.json").c_str(), t.Join("dir/link.json").c_str()), 0);
  ActivationFileSnapshot s;
  s.path = t.Join("dir/link.json");
  ASSERT_TRUE(AnchorActivationSnapshotAt(&s, t.Join("dir")).ok());
  // Through an anchor the link itself is judged and refused; the same read with a null snapshot
  // follows it to the target.
  auto anchored = ReadActivationFile(s.path, &s);
  ASSERT_FALSE(anchored.ok());
  EXPECT_EQ(anchored.error().Message(), "activation file is not regular: " + s.path);
  auto plain = ReadActivationFile(s.path, nullptr);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->data, "T");
  // A link is refused by the capture and by an anchored write over it.
  ActivationFileSnapshot c;
  Error cap = CaptureActivationFileAt(s.path, &c);
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap.Message(), "plugin activation: snapshot " + s.path +
                               ": activation file is not regular: " + s.path);
  EXPECT_TRUE(WriteActivationFileAtomic(s.path, &s, "x", 0600));
  EXPECT_EQ(ReadFile(t.Join("dir/target.json")), "T");

  ActivationFileSnapshot m;
  m.path = t.Join("dir/missing.json");
  ASSERT_TRUE(AnchorActivationSnapshotAt(&m, t.Join("dir")).ok());
  // Removing a missing file reports that it does not exist, with or without an anchor, so a caller
  // who does not mind has to test for that error.
  EXPECT_TRUE(fsutil::IsNotExist(RemoveActivationFile(m.path, &m)));
  EXPECT_TRUE(fsutil::IsNotExist(RemoveActivationFile(m.path, nullptr)));
  auto ex = ActivationFileExists(m.path, &m);
  ASSERT_TRUE(ex.ok());
  EXPECT_FALSE(*ex);
  // The folder still holds target.json and link.json, so it stays, and that is no error.
  EXPECT_FALSE(RemoveActivationEmptyParent(m.path, &m));
  EXPECT_TRUE(PathExists(t.Join("dir")));
}

}  // namespace
}  // namespace zv::claude_code
