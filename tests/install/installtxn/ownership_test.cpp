/*
 * Checks the recovery route for a kit whose native ownership index cannot be used. An index
 * failure is turned into an error that carries a rebuild command, and callers can get that command
 * back out of the error after further wrapping. The rebuild itself replaces the index files with a
 * small record inside an emit transaction, and finishing removes the record before the commit. A
 * rollback instead brings the old index back.
 */
#include "install/installtxn/ownership.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "install/installtxn/emittxn.h"
#include "support/testenv.h"

namespace zv::installtxn {
namespace {

namespace fs = std::filesystem;

TEST(OwnershipRebuild, CommandForms) {
  // An empty target and a false global flag leave their options out of the command altogether.
  EXPECT_EQ(RebuildOwnershipCommand("core-dev", "", false),
            "zv kit refresh core-dev --rebuild-ownership --yes");
  EXPECT_EQ(RebuildOwnershipCommand("core-dev", "codex", true),
            "zv kit refresh core-dev --global --target codex --rebuild-ownership --yes");
}

TEST(OwnershipRebuild, OnlyIndexFailuresGetTheRebuildRoute) {
  // The failure is marked by its type, not its text, and is wrapped once more below before being
  // routed. The mark must survive that wrapping, or the user would see the error without the
  // command.
  Error index = NewNativeOwnershipIndexError(
      Error::New("native ownership for \"skills/a\" has no recorded hash; refusing refresh"));
  Error routed = WithRebuildOwnershipRoute("init: --force: load recorded install state: ",
                                           Errorf("load: {}", index), "kit-a", "claude-code", true);
  const std::string cmd = "zv kit refresh kit-a --global --target claude-code --rebuild-ownership --yes";
  EXPECT_EQ(routed.Message(),
            "init: --force: load recorded install state: load: native ownership for "
            "\"skills/a\" has no recorded hash; refusing refresh; run `" +
                cmd +
                "` to rebuild this kit's ownership record after a recovery snapshot (files that "
                "still match the kit are recorded again, files that differ are kept and listed "
                "as preserved)");
  auto rem = errors::RemediationOf(routed);
  ASSERT_TRUE(rem.has_value());
  EXPECT_EQ(rem->reason, "ownership.index_unreadable");
  EXPECT_EQ(rem->steps, std::vector<std::string>{cmd});
  // Recovery works through one more layer of wrapping, and the scope comes back along with the
  // command.
  RebuildRecovery rec = RebuildOwnershipRecovery(Errorf("outer: {}", routed));
  EXPECT_TRUE(rec.found);
  EXPECT_TRUE(rec.global);
  EXPECT_EQ(rec.command, cmd);

  // Any other failure gets the prefix and nothing else, since rebuilding the record would not help
  // with, say, a disk error.
  Error plain = WithRebuildOwnershipRoute("p: ", Error::New("disk"), "kit-a", "", false);
  EXPECT_EQ(plain.Message(), "p: disk");
  EXPECT_FALSE(errors::RemediationOf(plain).has_value());
  EXPECT_FALSE(RebuildOwnershipRecovery(plain).found);
}

TEST(OwnershipRebuild, RootUnprovenRefusal) {
  // The suggested command is passed in by the caller and appears in the message as given.
  Error e = NewRebuildRootUnprovenError("/p/.zolvane/adapters/codex/k", "k",
                                        "it has no install manifest",
                                        "zv kit init k --target codex --fresh");
  EXPECT_EQ(e.Message(),
            "refresh --rebuild-ownership: cannot prove /p/.zolvane/adapters/codex/k belongs to kit "
            "\"k\" because it has no install manifest; run `zv kit init k --target codex --fresh` "
            "to preview a snapshot-backed reset instead");
  EXPECT_EQ(errors::ExitCodeFor(e), 1);
  EXPECT_EQ(errors::RemediationOf(e)->reason, "ownership.root_unproven");
}

// An index counts as lost when the .zolvane folder exists but holds neither a hashes file nor a
// rebuild record. A missing folder means nothing was installed there, which is not a loss.
TEST(OwnershipRebuild, RecordReadingAndLostIndexes) {
  testing::TempDir t;
  const std::string dir = t.Join("life");
  EXPECT_FALSE(LostNativeOwnershipIndex(dir));  // no folder
  fs::create_directories(dir);
  EXPECT_FALSE(LostNativeOwnershipIndex(dir));  // no .zolvane
  fs::create_directories(dir + "/.zolvane");
  EXPECT_TRUE(LostNativeOwnershipIndex(dir));
  EXPECT_FALSE(ReadOwnershipRebuildRecord(dir).present);

  testing::WriteFile(dir + "/.zolvane/ownership-rebuild.json", "{not json");
  auto broken = ReadOwnershipRebuildRecord(dir);
  // A record that cannot be parsed is still reported as present, with an empty kit and no path
  // list. Its mere existence shows that a rebuild was begun, so the index is not taken for lost
  // either.
  EXPECT_TRUE(broken.present);
  ASSERT_TRUE(broken.record.has_value());
  EXPECT_EQ(broken.record->Kit, "");
  EXPECT_FALSE(broken.record->Paths.has_value());
  EXPECT_FALSE(LostNativeOwnershipIndex(dir));

  // A missing path list is written as null and read back as missing, which keeps "paths unknown"
  // apart from an empty list.
  testing::WriteFile(dir + "/.zolvane/ownership-rebuild.json", EncodeOwnershipRebuildRecord({"k", std::nullopt}));
  EXPECT_EQ(testing::ReadFile(dir + "/.zolvane/ownership-rebuild.json"), "{\"kit\":\"k\",\"paths\":null}");
  auto ok = ReadOwnershipRebuildRecord(dir);
  EXPECT_EQ(ok.record->Kit, "k");
  EXPECT_FALSE(ok.record->Paths.has_value());
  // The record has to go first, since it alone would already make the next check false and hide
  // the effect of the hashes file.
  fs::remove(dir + "/.zolvane/ownership-rebuild.json");
  testing::WriteFile(dir + "/.zolvane/native-skill-hashes.json", "{}");
  EXPECT_FALSE(LostNativeOwnershipIndex(dir));
}

TEST(OwnershipRebuild, ShippedMarkerAcceptsOnlyLineEndDifferences) {
  testing::TempDir t;
  const std::string marker = "{\n  \"runtime\": \"claude-code\"\n}\n";
  testing::WriteFile(t.Join("crlf"), "{\r\n  \"runtime\": \"claude-code\"\r\n}\r\n");
  testing::WriteFile(t.Join("other"), "{\n  \"runtime\": \"codex\"\n}\n");
  // Points at the file that is accepted under its own name, so the refusal below is due to the
  // link and not to the content.
  fs::create_symlink(t.Join("crlf"), t.Join("link"));
  EXPECT_TRUE(ShippedRuntimeMarker(t.Join("crlf"), marker));
  EXPECT_FALSE(ShippedRuntimeMarker(t.Join("other"), marker));
  EXPECT_FALSE(ShippedRuntimeMarker(t.Join("link"), marker));
  EXPECT_FALSE(ShippedRuntimeMarker(t.Join("missing"), marker));
}

// Gives each test its own home and an emit transaction that keeps its journals there. The
// transaction is owned by the test, which has to end it with a commit or a rollback and then clean
// up.
class QuarantineTest : public ::testing::Test {
 protected:
  testing::ScopedHome home_;
  std::string life() const { return home_.home() + "/life"; }
  std::unique_ptr<EmitTransaction> Begin() {
    EmitBeginOptions opts;
    opts.home = home_.zolvane_home();
    opts.exact_journals = true;
    auto t = BeginEmitTransaction(opts);
    EXPECT_TRUE(t.ok());
    return std::move(t).value();
  }
};

TEST_F(QuarantineTest, TheRecordReplacesTheIndexAndARollbackPutsItBack) {
  testing::WriteFile(life() + "/.zolvane/native-skill-paths.json", "[\"a\"]");
  testing::WriteFile(life() + "/.zolvane/native-skill-hashes.json", "{\"a\":\"x\"}");
  auto txn = Begin();
  // Only a borrowed pointer is passed, so the test still owns the transaction and can roll it
  // back. The call writes the record and removes both index files as changes the transaction can
  // undo.
  ASSERT_FALSE(QuarantineNativeOwnershipIndex(txn.get(), life(), "k",
                                              std::vector<std::string>{"a"}));
  EXPECT_EQ(testing::ReadFile(life() + "/.zolvane/ownership-rebuild.json"),
            "{\"kit\":\"k\",\"paths\":[\"a\"]}");
  EXPECT_FALSE(fs::exists(life() + "/.zolvane/native-skill-paths.json"));
  EXPECT_FALSE(fs::exists(life() + "/.zolvane/native-skill-hashes.json"));
  // The rollback runs before the cleanup, and has to undo both halves: the record disappears and
  // the two index files return with their exact former text.
  ASSERT_FALSE(txn->Rollback());
  txn->Cleanup();
  EXPECT_FALSE(fs::exists(life() + "/.zolvane/ownership-rebuild.json"));
  EXPECT_EQ(testing::ReadFile(life() + "/.zolvane/native-skill-paths.json"), "[\"a\"]");
  EXPECT_EQ(testing::ReadFile(life() + "/.zolvane/native-skill-hashes.json"), "{\"a\":\"x\"}");
}

TEST_F(QuarantineTest, FinishRemovesTheRecordBeforeCommit) {
  fs::create_directories(life() + "/.zolvane");
  auto txn = Begin();
  ASSERT_FALSE(QuarantineNativeOwnershipIndex(txn.get(), life(), "k", std::nullopt));
  // Plays the part of the refresh that writes a new index while the record is still in place.
  testing::WriteFile(life() + "/.zolvane/native-skill-paths.json", "[]");
  // Done before the commit so that removing the record belongs to the same transaction as the new
  // index; a failure in between would still be rolled back with the rest.
  ASSERT_FALSE(FinishOwnershipRebuild(txn.get(), life()));
  ASSERT_FALSE(txn->Commit());
  txn->Cleanup();
  EXPECT_FALSE(fs::exists(life() + "/.zolvane/ownership-rebuild.json"));
  // A null transaction is accepted here because the record is already gone and no change has to be
  // tracked.
  EXPECT_FALSE(FinishOwnershipRebuild(nullptr, life()));  // nothing left to finish
}

TEST_F(QuarantineTest, ALinkedIndexIsRefused) {
  testing::WriteFile(home_.home() + "/elsewhere.json", "[]");
  fs::create_directories(life() + "/.zolvane");
  // The link's target is a valid index, so only the link itself can be the reason for the refusal.
  fs::create_symlink(home_.home() + "/elsewhere.json", life() + "/.zolvane/native-skill-paths.json");
  auto txn = Begin();
  Error e = QuarantineNativeOwnershipIndex(txn.get(), life(), "k", std::nullopt);
  EXPECT_EQ(e.Message(), "refresh --rebuild-ownership: " + life() +
                             "/.zolvane/native-skill-paths.json is not a regular file; refusing");
  // The refused call leaves the transaction usable. After the rollback no record remains, and the
  // file behind the link has kept its content.
  ASSERT_FALSE(txn->Rollback());
  txn->Cleanup();
  EXPECT_FALSE(fs::exists(life() + "/.zolvane/ownership-rebuild.json"));
  EXPECT_EQ(testing::ReadFile(home_.home() + "/elsewhere.json"), "[]");
}

}  // namespace
}  // namespace zv::installtxn
