/*
 * Checks that Snapshot writes a private, self-contained copy of the store and that
 * InspectSnapshotFile accepts such a copy and refuses altered ones. The store must be free while
 * it is copied, so a reader held open makes the call report busy. The failure tests also look for
 * a leftover destination file.
 */
#include <gtest/gtest.h>

#include "state/operationalstore/snapshot.h"
#include "support/operational_fixture.h"

namespace zv::operationalstore {
namespace {

using namespace zv::operationalstore::testing;

TEST(OperationalSnapshot, ACopyOfTheStoreChecksAndDescribesItself) {
  StoreHome h;
  h.Create();
  const std::string dest = h.path() + "/stage/operational.db";
  auto info = Snapshot(Bg(), h.z(), kShort, dest);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->Path, dest);
  EXPECT_EQ(info->ApplicationID, 0x5A564F31);
  EXPECT_EQ(info->SchemaVersion, 7);
  EXPECT_EQ(info->Checksum, HashOf(dest));
  EXPECT_EQ(info->Size, static_cast<int64_t>(zv::testing::ReadFile(dest).size()));
  EXPECT_EQ(ModeOf(dest), 0600u);
  // The test did not make this folder; Snapshot creates it, closed to other users.
  EXPECT_EQ(ModeOf(h.path() + "/stage"), 0700u);
  // With no log beside it, the one file is the whole copy and its checksum covers everything.
  EXPECT_FALSE(Exists(dest + "-wal"));
  auto again = InspectSnapshotFile(Bg(), dest);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // Inspecting the copy leaves its bytes as they were, so the checksum is repeatable.
  EXPECT_EQ(again->Checksum, info->Checksum);
  // The copy holds the store's rows.
  EXPECT_EQ(RawInt(dest, "SELECT count(*) FROM tenants"), 1);

  // An existing destination is refused, not overwritten.
  EXPECT_EQ(Snapshot(Bg(), h.z(), kShort, dest).error().Message(),
            "operationalstore: snapshot destination already exists");
  EXPECT_EQ(Snapshot(Bg(), h.z(), kShort, "  ").error().Message(),
            "operationalstore: snapshot destination required");
}

TEST(OperationalSnapshot, ABusyStoreIsNamedAndNothingIsLeft) {
  StoreHome h;
  h.Create();
  // Stays open until the test ends, and its hold is what keeps Snapshot out.
  OpenResult reader = OpenRead(Bg(), h.z(), kShort);
  ASSERT_EQ(reader.health, Health::kReady);
  const std::string dest = h.path() + "/stage/operational.db";
  auto info = Snapshot(Bg(), h.z(), kShort, dest);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().Message(), "operationalstore: store health \"busy\"");
  EXPECT_FALSE(Exists(dest));
}

TEST(OperationalSnapshot, ACancelledCopyLeavesNoFile) {
  StoreHome h;
  h.Create();
  auto c = ctx::WithCancel(Bg());
  c.cancel();
  // A done context still lets the lease be taken at once; the copy is not made.
  ASSERT_EQ(::mkdir((h.path() + "/stage").c_str(), 0700), 0);
  auto info = Snapshot(c.ctx, h.z(), kShort, h.path() + "/stage/op.db");
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(errors::Is(info.error(), errors::ErrCanceled())) << info.error().Message();
  // The source store can still be read after the cancelled copy.
  EXPECT_EQ(RawInt(h.db(), "SELECT 1"), 1);
  EXPECT_FALSE(Exists(h.path() + "/stage/op.db"));
}

TEST(OperationalSnapshot, FilesThatAreNotTheStoreFailTheCheck) {
  StoreHome h;
  h.Create();
  const std::string six = h.path() + "/six.db";
  auto info = Snapshot(Bg(), h.z(), kShort, six);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  // Only the version in the file header changes; the tables and ledger remain those of version 7.
  RawExec(six, "PRAGMA user_version = 6");
  EXPECT_EQ(InspectSnapshotFile(Bg(), six).error().Message(),
            "operationalstore: snapshot schema 6, want 7");

  const std::string other = h.path() + "/other.db";
  RawExec(other, "CREATE TABLE t(x); PRAGMA application_id = 5;");
  ::chmod(other.c_str(), 0600);
  // This file's user_version is not 7 either, so the application id is compared before the schema.
  EXPECT_EQ(InspectSnapshotFile(Bg(), other).error().Message(),
            "operationalstore: snapshot application_id 0x5, want 0x5a564f31");

  ::chmod(six.c_str(), 0644);
  // The file still claims schema 6, yet the mode is what gets reported: permissions are checked
  // first.
  EXPECT_TRUE(errors::Is(InspectSnapshotFile(Bg(), six).error(), ErrUnsafeStoragePath()));
}

}  // namespace
}  // namespace zv::operationalstore
