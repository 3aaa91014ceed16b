/*
 * Checks the shared and exclusive leases that HoldLease takes on a store home, between processes
 * and between handles of one process. Holder supplies the other process: its child takes the
 * lease, signals readiness and blocks on a pipe until the parent lets go. Meanwhile the tests try
 * HoldLease, Open and OpenRead against the same home. HoldLease reports contention as an error,
 * whereas Open and OpenRead report it as a health value.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/fsutil/errors.h"
#include "support/child.h"
#include "support/operational_fixture.h"

namespace zv::operationalstore {
namespace {

using namespace zv::operationalstore::testing;
using std::chrono::milliseconds;

// A child process holding a lease until the parent's pipe closes.
class Holder {
 public:
  Holder(const std::string& home, bool exclusive) {
    if (::pipe(release_) != 0) ADD_FAILURE() << "pipe";
    // The child closes its own copy of the write end first, since read() sees end of file only
    // when no write end is left open. It exits with 2 if the lease was not obtained, 3 if
    // releasing it failed and 0 otherwise.
    pid_ = zv::testing::ForkChild([&, home, exclusive] {
      ::close(release_[1]);
      auto held = HoldLease(Bg(), home, milliseconds(500), exclusive);
      if (!held.ok()) return 2;
      ready_.Signal();
      char c;
      (void)::read(release_[0], &c, 1);
      return (*held)() ? 3 : 0;
    });
    ::close(release_[0]);
    held_ = ready_.Wait(5000);
  }
  ~Holder() { Release(); }
  bool held() const { return held_; }
  // Closing the pipe lets the child finish, and the wait ensures it has exited before the caller
  // goes on. Resetting pid_ makes a second call, such as the destructor's, return the stored
  // status without closing or waiting again.
  int Release() {
    if (pid_ < 0) return status_;
    ::close(release_[1]);
    status_ = zv::testing::WaitChild(pid_).exit_code;
    pid_ = -1;
    return status_;
  }

 private:
  // Constructed before the constructor body forks, so parent and child share the same pipe.
  zv::testing::ReadyPipe ready_;
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  int status_ = -1;
  bool held_ = false;
};

TEST(OperationalLease, AWriterInAnotherProcessKeepsReadersAndWritersOut) {
  StoreHome h;
  h.Create();
  Holder writer(h.z(), true);
  ASSERT_TRUE(writer.held());
  EXPECT_EQ(OpenRead(Bg(), h.z(), kShort).health, Health::kBusy);
  EXPECT_EQ(Open(Bg(), h.z(), kShort).health, Health::kBusy);
  auto shared = HoldLease(Bg(), h.z(), kShort, false);
  ASSERT_FALSE(shared.ok());
  EXPECT_TRUE(errors::Is(shared.error(), ErrStoreBusy()));
  // Exit code 0 shows that the child held the lease and released it without error.
  EXPECT_EQ(writer.Release(), 0);
  EXPECT_EQ(OpenRead(Bg(), h.z(), kShort).health, Health::kReady);
}

TEST(OperationalLease, ReadersInAnotherProcessShareButKeepTheWriterOut) {
  StoreHome h;
  h.Create();
  Holder reader(h.z(), false);
  ASSERT_TRUE(reader.held());
  OpenResult r = OpenRead(Bg(), h.z(), kShort);
  EXPECT_EQ(r.health, Health::kReady) << r.err.Message();
  OpenResult w = Open(Bg(), h.z(), kShort);
  EXPECT_EQ(w.health, Health::kBusy);
  // Being busy is an expected state, so err stays empty.
  EXPECT_FALSE(w.err);
}

TEST(OperationalLease, TwoHandlesOfOneProcessExcludeEachOther) {
  StoreHome h;
  h.Create();
  auto first = HoldLease(Bg(), h.z(), kShort, true);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = HoldLease(Bg(), h.z(), kShort, true);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "operationalstore: operational store is busy");
  EXPECT_FALSE((*first)());
  EXPECT_FALSE((*first)());  // a second release is harmless

  // The refused second attempt must leave nothing behind, or these shared leases would fail. They
  // coexist, yet together they still block an exclusive one.
  auto s1 = HoldLease(Bg(), h.z(), kShort, false);
  auto s2 = HoldLease(Bg(), h.z(), kShort, false);
  auto s3 = HoldLease(Bg(), h.z(), kShort, false);
  ASSERT_TRUE(s1.ok() && s2.ok() && s3.ok());
  auto ex = HoldLease(Bg(), h.z(), kShort, true);
  EXPECT_TRUE(!ex.ok() && errors::Is(ex.error(), ErrStoreBusy()));
}

TEST(OperationalLease, ACancelledWaitEndsWithTheCancellation) {
  StoreHome h;
  h.Create();
  auto held = HoldLease(Bg(), h.z(), kShort, true);
  ASSERT_TRUE(held.ok());
  auto c = ctx::WithCancel(Bg());
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(50));
    c.cancel();
  });
  // The 30 second limit is far beyond the 50 ms cancellation, so the wait can't end by timeout
  // first. The join precedes the assertions because destroying a joinable thread terminates the
  // program.
  auto waited = HoldLease(c.ctx, h.z(), std::chrono::seconds(30), false);
  canceller.join();
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(errors::Is(waited.error(), errors::ErrCanceled())) << waited.error().Message();

  // A context cancelled before a first attempt that finds the lock free
  // does not stop it.
  EXPECT_FALSE((*held)());
  auto free = HoldLease(c.ctx, h.z(), kShort, false);
  EXPECT_TRUE(free.ok()) << free.error().Message();
}

TEST(OperationalLease, ASharedLeaseNeedsALockFileAWriterMade) {
  StoreHome h;
  // Only the directory is made, without Create(), so there is no lock file. A shared request fails
  // and does not create one, while the exclusive request below does, with mode 0600.
  ASSERT_EQ(::mkdir(h.z().c_str(), 0700), 0);
  auto shared = HoldLease(Bg(), h.z(), kShort, false);
  ASSERT_FALSE(shared.ok());
  EXPECT_TRUE(fsutil::IsNotExist(shared.error())) << shared.error().Message();
  EXPECT_FALSE(Exists(h.lock()));

  auto ex = HoldLease(Bg(), h.z(), kShort, true);
  ASSERT_TRUE(ex.ok()) << ex.error().Message();
  EXPECT_EQ(ModeOf(h.lock()), 0600u);
  EXPECT_EQ(ModeOf(h.root()), 0700u);
}

TEST(OperationalLease, ALinkedLockFileIsRefused) {
  StoreHome h;
  h.Create();
  ASSERT_EQ(::unlink(h.lock().c_str()), 0);
  zv::testing::WriteFile(h.path() + "/other.lock", "");
  // The link's target exists and is an ordinary file, so the refusal is due to the link itself.
  // Readers and writers both report a permission problem rather than a busy store.
  ASSERT_EQ(::symlink((h.path() + "/other.lock").c_str(), h.lock().c_str()), 0);
  OpenResult w = Open(Bg(), h.z(), kShort);
  EXPECT_EQ(w.health, Health::kPermission);
  EXPECT_TRUE(errors::Is(w.err, ErrUnsafeStoragePath())) << w.err.Message();
  EXPECT_EQ(OpenRead(Bg(), h.z(), kShort).health, Health::kPermission);
}

}  // namespace
}  // namespace zv::operationalstore
