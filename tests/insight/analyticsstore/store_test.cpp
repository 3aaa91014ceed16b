/*
 * Checks the layer beneath the store: the lease, the lifecycle marker, path checks and the home
 * boundary. Taking an exclusive lease creates the folder and marker, and the lease is held on the
 * marker file itself, so readers and changes meet there. Many tests take such a lease as a
 * temporary, which sets up the files and lets go at once. Where a call returns an error,
 * EXPECT_FALSE on it means success.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "insight/analyticsstore/store.h"
#include "platform/fsutil/errors.h"
#include "support/testenv.h"

namespace zv::analyticsstore {
namespace {

ctx::Context Bg() { return ctx::Context::Background(); }
using std::chrono::milliseconds;

// Gives 0 when lstat fails, which matches none of the modes expected below. A link is not
// followed.
mode_t ModeOf(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class Home {
 public:
  std::string z() const { return home_.zolvane_home(); }
  StorePaths paths() const { return *ResolvePaths(z()); }

 private:
  zv::testing::ScopedHome home_;
};

TEST(AnalyticsStore, AnExclusiveLeaseMakesThePrivateStoreAndItsMarker) {
  Home h;
  StorePaths p = h.paths();
  EXPECT_EQ(*ReadLifecycle(h.z()), Lifecycle::kUninitialized);  // no home yet
  auto l = ExclusiveLease(Bg(), milliseconds(100), p);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ(ModeOf(p.root), 0700u);
  EXPECT_EQ(ModeOf(p.marker), 0600u);
  const std::string marker = zv::testing::ReadFile(p.marker);
  EXPECT_EQ(marker.size(), 64u);
  const std::string json = "{\"version\":1,\"state\":\"uninitialized\"}";
  // The JSON is 37 characters, so 27 spaces bring it to 64.
  EXPECT_EQ(marker, json + std::string(64 - json.size(), ' '));
  ASSERT_FALSE(WriteLifecycleWithLease(Lifecycle::kEnabled, &*l, p));
  EXPECT_EQ(*LifecycleWithLease(*l), Lifecycle::kEnabled);
  // The text for enabled is six characters shorter than for uninitialized, yet the size stays 64
  // because the padding grows to match.
  EXPECT_EQ(zv::testing::ReadFile(p.marker).size(), 64u);
  // The marker now says enabled, so requiring disabled fails even for the holder of the lease.
  EXPECT_TRUE(errors::Is(RequireLifecycle(*l, Lifecycle::kDisabled), ErrLifecycleChanged()));
  // While the change is under way, a reader is told at once.
  EXPECT_TRUE(errors::Is(ReadLifecycle(h.z()).error(), ErrLeaseBusy()));
  ASSERT_FALSE(l->Close());
  // A second Close is harmless and reports no error.
  EXPECT_FALSE(l->Close());
  EXPECT_EQ(*ReadLifecycle(h.z()), Lifecycle::kEnabled);
}

TEST(AnalyticsStore, ASharedLeaseKeepsAChangeOutUntilItCloses) {
  Home h;
  StorePaths p = h.paths();
  ASSERT_TRUE(ExclusiveLease(Bg(), milliseconds(100), p).ok());
  auto reader = AcquireLease(Bg(), false, milliseconds(100), p);
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  auto other_reader = AcquireLease(Bg(), false, milliseconds(100), p);
  EXPECT_TRUE(other_reader.ok());
  // A wait of zero makes one attempt and reports busy, where a longer wait would just slow the
  // test.
  auto change = ExclusiveLease(Bg(), milliseconds(0), p);
  ASSERT_FALSE(change.ok());
  EXPECT_EQ(change.error().Message(), "analyticsstore: analytics store is busy");
  ASSERT_FALSE(reader->Close());
  ASSERT_FALSE(other_reader->Close());
  // This lease is dropped at the end of the statement; otherwise the zero-wait attempt below would
  // find it busy.
  EXPECT_TRUE(ExclusiveLease(Bg(), milliseconds(0), p).ok());

  // Stays open to the end of the test, so the shared request below cannot succeed and has to end
  // by cancellation.
  auto held = ExclusiveLease(Bg(), milliseconds(0), p);
  ASSERT_TRUE(held.ok());
  auto c = ctx::WithCancel(Bg());
  c.cancel();
  // The error must be the cancellation, not busy, although 500 ms of waiting were allowed.
  auto cancelled = AcquireLease(c.ctx, false, milliseconds(500), p);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(errors::Is(cancelled.error(), errors::ErrCanceled()));
}

TEST(AnalyticsStore, LinksAndForeignFilesAreRefusedUntouched) {
  Home h;
  StorePaths p = h.paths();
  ASSERT_TRUE(ExclusiveLease(Bg(), milliseconds(100), p).ok());
  const std::string before = zv::testing::ReadFile(p.marker);

  // A marker that is a link.
  const std::string elsewhere = h.z() + "/../elsewhere.json";
  ASSERT_EQ(::rename(p.marker.c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), p.marker.c_str()), 0);
  auto linked = ExclusiveLease(Bg(), milliseconds(0), p);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Message(), "analyticsstore: unsafe local storage path")
      << linked.error().Message();
  EXPECT_TRUE(errors::Is(ReadLifecycle(h.z()).error(), ErrUnsafeStoragePath()));
  // Equal bytes show that nothing was written through the link.
  EXPECT_EQ(zv::testing::ReadFile(elsewhere), before);
  ASSERT_EQ(::unlink(p.marker.c_str()), 0);
  // Puts the real marker back, so the next refusal has its own cause.
  ASSERT_EQ(::rename(elsewhere.c_str(), p.marker.c_str()), 0);

  // A marker someone else owns (only root can hand a file over).
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(p.marker.c_str(), 12345, 12345), 0);
    auto foreign = AcquireLease(Bg(), false, milliseconds(0), p);
    ASSERT_FALSE(foreign.ok());
    EXPECT_TRUE(errors::Is(foreign.error(), ErrUnsafeStoragePath()));
    EXPECT_EQ(zv::testing::ReadFile(p.marker), before);
    // Ownership returns to root, the user running this branch, before the folder check.
    ASSERT_EQ(::chown(p.marker.c_str(), 0, 0), 0);
  }

  // A store folder that is a link.
  ASSERT_EQ(::rename(p.root.c_str(), (h.z() + "/real").c_str()), 0);
  // The target is the genuine folder, still inside the home, and the link is refused all the same.
  ASSERT_EQ(::symlink((h.z() + "/real").c_str(), p.root.c_str()), 0);
  auto root_link = ExclusiveLease(Bg(), milliseconds(0), p);
  ASSERT_FALSE(root_link.ok());
  EXPECT_TRUE(errors::Is(root_link.error(), ErrUnsafeStoragePath()));
}

TEST(AnalyticsStore, MarkersAreReadStrictly) {
  zv::testing::TempDir dir;
  // Just a path for now: no database exists while the table below runs.
  const std::string db = dir.Join("analytics.db");
  const std::pair<const char*, Lifecycle> cases[] = {
      {"{\"version\":1,\"state\":\"enabled\"}   ", Lifecycle::kEnabled},
      {"{\"version\":2,\"state\":\"enabled\"}", Lifecycle::kDeleted},
      {"{\"version\":1,\"state\":\"paused\"}", Lifecycle::kDeleted},
      {"not json", Lifecycle::kDeleted},
      {"   ", Lifecycle::kUninitialized},
  };
  // Trailing spaces are accepted as padding. An unknown version, an unknown state or broken JSON
  // reads as deleted, so a damaged marker cannot pass for enabled.
  for (const auto& [text, want] : cases)
    EXPECT_EQ(LifecycleText(LifecycleFromMarker(text, db)), LifecycleText(want)) << text;
  // The same marker text gives two answers from here on, decided by what the database file holds;
  // 4096 bytes of content make it deleted.
  zv::testing::WriteFile(db, std::string(4096, 'x'));
  EXPECT_EQ(LifecycleFromMarker("", db), Lifecycle::kDeleted);
  zv::testing::WriteFile(db, "");
  EXPECT_EQ(LifecycleFromMarker("", db), Lifecycle::kUninitialized);
}

TEST(AnalyticsStore, PathsAndTheHomeBoundary) {
  zv::testing::ScopedHome home;
  StorePaths p = *ResolvePaths("");
  EXPECT_EQ(p.database, home.home() + "/.zolvane/analytics/analytics.db");
  EXPECT_EQ(p.marker, home.home() + "/.zolvane/analytics-state.json");
  EXPECT_EQ(p.lease, p.marker);
  // A name that merely begins with two dots is an ordinary child, unlike the bare parent step
  // refused below.
  EXPECT_FALSE(EnsureUnderHome(p.home + "/..x", p));
  EXPECT_FALSE(EnsureUnderHome(p.root + "/analytics.db", p));
  EXPECT_TRUE(errors::Is(EnsureUnderHome(p.home + "/..", p), ErrUnsafeStoragePath()));
  // This path shares its leading text with the home but is a sibling folder, so a plain prefix
  // comparison would wrongly let it in.
  EXPECT_TRUE(errors::Is(EnsureUnderHome(home.home() + "/.zolvane-other/x", p),
                         ErrUnsafeStoragePath()));
}

}  // namespace
}  // namespace zv::analyticsstore
