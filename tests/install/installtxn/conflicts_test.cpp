/*
 * Checks the errors that tell a user what a rollback left alone and how to recover by hand. One
 * group turns conflict records into a message and, for files that existed before, saves the
 * earlier bytes under a recovery folder the message points to. The other adds retained snapshots
 * to an error and keeps them readable as data. Commands must be quoted for the shell of the given
 * platform, so most texts are compared in full.
 */
#include "install/installtxn/conflicts.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::installtxn {
namespace {

namespace fs = std::filesystem;

// Sorted because directory_iterator promises no order. A missing folder yields an empty list.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RollbackConflicts, OnlyFilesThatExistedAreSavedUnderTheirWholePath) {
  testing::TempDir home;
  // The fields are the path, the reason, whether the file existed before, its earlier content, and
  // whether a command may be offered. A file that existed gets a copy to put back; one that did
  // not gets a removal command instead.
  std::vector<ExactRollbackConflict> c = {
      {"/r/a.json", "does not match intended Zolvane file", false, "", true},
      {"/r/it's settings.json", "does not match intended Zolvane file", true, "old\n", true},
      {"/r/c.json", "does not match intended Zolvane absence", false, "", true}};
  Error err = NewExactRollbackConflictError(c, {home.path(), "linux"});
  ASSERT_TRUE(err);
  // The recovery folder's name is not known beforehand, so the test takes its single entry and
  // builds the expected message from it.
  auto folders = Entries(home.path() + "/recovery");
  ASSERT_EQ(folders.size(), 1u);
  const std::string folder = home.path() + "/recovery/" + folders[0];
  EXPECT_EQ(Entries(folder), std::vector<std::string>{"r"});
  EXPECT_EQ(Entries(folder + "/r"), std::vector<std::string>{"it's settings.json"});
  EXPECT_EQ(testing::ReadFile(folder + "/r/it's settings.json"), "old\n");
  // A POSIX shell has no escape inside single quotes, so the quoting closes, adds an escaped quote
  // and reopens: it's becomes it'\''s.
  EXPECT_EQ(err.Message(),
            "rollback conflict: 3 file(s) were left as they are because they no longer match what "
            "Zolvane wrote\n"
            "  - /r/a.json: does not match intended Zolvane file; it did not exist before this "
            "run; if the current content is not yours, remove it:\n      rm -- '/r/a.json'\n"
            "  - /r/it's settings.json: does not match intended Zolvane file; to put back its "
            "content from before this run:\n      cp -- '" +
                folder + "/r/it'\\''s settings.json' '/r/it'\\''s settings.json'\n"
                "  - /r/c.json: does not match intended Zolvane absence; it did not exist before "
                "this run; if the current content is not yours, remove it:\n      rm -- "
                "'/r/c.json'\n"
                "  check each file's current content before running its command");
}

TEST(RollbackConflicts, NothingIsSavedWhenNoFileExistedBefore) {
  testing::TempDir home;
  Error err = NewExactRollbackConflictError({{"/r/new", "x", false, "", true}}, {home.path(), ""});
  ASSERT_TRUE(err);
  EXPECT_FALSE(fs::exists(home.path() + "/recovery"));
  // Without conflicts there is no error at all.
  EXPECT_FALSE(NewExactRollbackConflictError({}, {home.path(), ""}));
}

TEST(RollbackConflicts, BoundaryChangesNameTheSavedCopyButOfferNoCommand) {
  testing::TempDir home;
  // The last field is false here: the parent or entry has changed, so a ready command could hit
  // the wrong file. The text names the copy, if there is one, and asks the user to inspect the
  // path first.
  Error err = NewExactRollbackConflictError(
      {{"/r/s.json", "target boundary changed after Zolvane mutation: moved", true, "old", false},
       {"/r/t.json", "target boundary changed after Zolvane mutation: moved", false, "", false}},
      {home.path(), "linux"});
  const std::string folder = home.path() + "/recovery/" + Entries(home.path() + "/recovery")[0];
  EXPECT_EQ(err.Message(),
            "rollback conflict: 2 file(s) were left as they are because they no longer match what "
            "Zolvane wrote\n  - /r/s.json: target boundary changed after Zolvane mutation: moved; "
            "its parent or entry changed, so inspect the path before restoring; its content from "
            "before this run is saved at '" +
                folder +
                "/r/s.json'\n  - /r/t.json: target boundary changed after Zolvane mutation: "
                "moved; its parent or entry changed, so inspect the path before changing it\n  "
                "check each file's current content before running its command");
}

TEST(RollbackConflicts, AFailedSaveLeavesNoFolderAndNoCommandForAMissingCopy) {
  testing::TempDir home;
  // A plain file at the recovery path makes creating the folder fail. The conflict must still be
  // reported, but without a cp command, as there is no copy to use.
  testing::WriteFile(home.path() + "/recovery", "a file where the folder goes");
  Error err = NewExactRollbackConflictError({{"/r/s.json", "changed", true, "old", true}},
                                            {home.path(), "linux"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("/r/s.json: changed; its content from before this run could not be "
                               "saved; inspect it before retrying\n  saving earlier content "
                               "failed: "),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(err.Message().find("cp --"), std::string::npos);
}

TEST(RollbackConflicts, WindowsCommandsArePowerShellWithSingleQuotesDoubled) {
  EXPECT_EQ(CopyRecoveryCommand("C:\\r\\01-it's.json", "C:\\u\\it's.json", "windows"),
            "Copy-Item -LiteralPath 'C:\\r\\01-it''s.json' -Destination 'C:\\u\\it''s.json'");
  EXPECT_EQ(RemoveRecoveryCommand("C:\\u\\a.json", "windows"),
            "Remove-Item -LiteralPath 'C:\\u\\a.json'");
  // Single quotes keep $(x) and the backquotes as plain text, so pasting the command does not run
  // them.
  EXPECT_EQ(RemoveRecoveryCommand("/u/$(x)`y`", "linux"), "rm -- '/u/$(x)`y`'");
  // A saved copy keeps the file's whole path below the recovery folder.
  EXPECT_EQ(ExactRollbackRecoveryFile("/f", 11, "/a/b/settings.json"), "/f/a/b/settings.json");
  // The drive colon is dropped, which makes C an ordinary folder name; the number argument, 11 or
  // 0, does not show in the path.
  EXPECT_EQ(ExactRollbackRecoveryFile("C:/f", 0, "C:/u/a.json"), "C:/f/C/u/a.json");
}

TEST(RecoveryError, NamesEverySnapshotAndCarriesThemForTheEnvelope) {
  // The first snapshot can be restored by command; the second is unverified and has no restore
  // command, so its message falls back to the data folder.
  RecoverySnapshot a{"20261216T114900Z-0a0b0c0d", {"/p"}, "zv backups verify \"20261216T114900Z-0a0b0c0d\"",
                     "zv backups restore '20261216T114900Z-0a0b0c0d' --allow-root '/p' --yes", "", false};
  RecoverySnapshot b{"20261216T115000Z-01020304", {"/q"}, "zv backups verify \"20261216T115000Z-01020304\"",
                     "", "/home/u/.zolvane/backups/20261216T115000Z-01020304/data", true};
  Error err = NewRecoveryError(Error::New("kit uninstall: boom"), {a, b});
  EXPECT_EQ(err.Message(),
            "kit uninstall: boom\nRecovery snapshot 20261216T114900Z-0a0b0c0d retained. Verify: zv "
            "backups verify \"20261216T114900Z-0a0b0c0d\". Restore: zv backups restore "
            "'20261216T114900Z-0a0b0c0d' --allow-root '/p' --yes.\nRecovery snapshot "
            "20261216T115000Z-01020304 (UNVERIFIED, may be incomplete) retained. Verify: zv backups "
            "verify \"20261216T115000Z-01020304\". Manual recovery data: "
            "/home/u/.zolvane/backups/20261216T115000Z-01020304/data.");
  // The snapshots must also be readable from the error without parsing its text.
  auto rec = errors::RecoveryOf(err);
  ASSERT_TRUE(rec.has_value());
  ASSERT_EQ(rec->snapshots->size(), 2u);
  EXPECT_TRUE((*rec->snapshots)[1].unverified);
  EXPECT_EQ((*rec->snapshots)[0].restore_command, a.RestoreCommand);
}

TEST(RecoveryError, BundleSnapshotRestoreCommandEndsWithYes) {
  testing::ScopedHome home;
  // Roots are sorted and freed of duplicates: /b, /a, /b becomes /a, /b, and each then gets one
  // --allow-root.
  RecoverySnapshot s = BundleRecoverySnapshot("20261216T114900Z-0a0b0c0d", {"/b", "/a", "/b"});
  EXPECT_EQ(s.Roots, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(s.VerifyCommand, "zv backups verify \"20261216T114900Z-0a0b0c0d\"");
  EXPECT_EQ(s.RestoreCommand,
            "zv backups restore '20261216T114900Z-0a0b0c0d' --allow-root '/a' --allow-root '/b' "
            "--yes");
}

}  // namespace
}  // namespace zv::installtxn
