/*
 * Tests the local measurement of skills: the fingerprint of a skill folder, the overhead window
 * taken around an operation, and the managed run that records both. The fingerprint is read
 * through a kitsource source, so limits and cancellation can come from the source as well as from
 * the fingerprint code. Its value and measurement are handed to the start of a run, which returns
 * the execution needed to finish it, and Snapshot reads back what was stored. Tests that use a
 * Service set consent before measuring or starting a run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/errors/error.h"
#include <thread>
#include "core/effectiveness/overhead.h"
#include "core/effectiveness/service.h"
#include "core/kitsource/kitsource.h"
#include "state/operationalstore/store.h"
#include "support/testenv.h"

namespace zv::effectiveness {
namespace {

namespace em = effectivenessmodel;
namespace fs = std::filesystem;

ctx::Context Bg() { return ctx::Context::Background(); }

// Writes in blocks of at most 1 MiB, so large files need little memory: 16 MiB + 1 takes 16 full
// blocks and one byte. With n at 0 it still leaves an empty file.
void WriteSized(const std::string& path, size_t n, char fill = 'x') {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, fill);
  while (n > 0) {
    size_t k = std::min(n, block.size());
    out.write(block.data(), static_cast<std::streamsize>(k));
    n -= k;
  }
}

class Kit {
 public:
  std::string root() const { return home_.home() + "/kits"; }
  std::string skill() const { return root() + "/acme/skills/a"; }
  void File(const std::string& rel, const std::string& content) const {
    zv::testing::WriteFile(skill() + "/" + rel, content);
  }
  // Opens a new source on each call, so changes made to the files since the last print are seen.
  // **source takes the pointer out of the Result and then the source itself.
  Result<std::string> Print(std::string_view path = "skills/a") const {
    auto source = kitsource::NewLocalFS(root());
    if (!source.ok()) return source.error();
    return FingerprintSkill(Bg(), **source, kitsource::KitID{"acme"}, path, nullptr);
  }
  const zv::testing::ScopedHome& home() const { return home_; }

 private:
  zv::testing::ScopedHome home_;
};

TEST(EffectivenessFingerprint, ContentPathsAndTrailingSlash) {
  Kit k;
  k.File("SKILL.md", "hello");
  k.File("lib/a.txt", "abc");
  k.File("lib/b.txt", "def");
  auto plain = k.Print("skills/a");
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(plain->size(), 64u);
  EXPECT_TRUE(em::IsRevision(*plain));
  EXPECT_EQ(*k.Print("skills/a/"), *plain);

  // Moving a byte from the end of one file to the start of the next.
  k.File("lib/a.txt", "ab");
  k.File("lib/b.txt", "cdef");
  // Both states join to "abcdef", so a hash over joined contents alone would be equal; the
  // boundary between files has to count.
  auto moved = k.Print();
  ASSERT_TRUE(moved.ok());
  EXPECT_NE(*moved, *plain);
  k.File("lib/a.txt", "abc");
  k.File("lib/b.txt", "def");
  // Restoring the contents restores the value although the files were rewritten, so write times
  // play no part.
  EXPECT_EQ(*k.Print(), *plain);

  // Renaming a file, same content.
  fs::rename(k.skill() + "/lib/b.txt", k.skill() + "/lib/c.txt");
  EXPECT_NE(*k.Print(), *plain);

  Kit empty;
  fs::create_directories(empty.skill());
  EXPECT_EQ(empty.Print().error().Message(), "empty skill source");
}

TEST(EffectivenessFingerprint, FileCountLimit) {
  Kit k;
  // Empty files keep the byte limits out of this test: 4096 files pass and one more is refused.
  for (int i = 0; i < 4096; ++i) k.File("f" + std::to_string(i), "");
  auto at = k.Print();
  ASSERT_TRUE(at.ok()) << at.error().Message();
  k.File("one-more", "");
  auto over = k.Print();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "skill fingerprint file limit");
}

TEST(EffectivenessFingerprint, ByteLimits) {
  constexpr size_t kMiB = 1 << 20;
  Kit k;
  // Four files of 16 MiB reach 64 MiB in total and are still accepted, so both the file limit and
  // the total limit are inclusive; one further byte is refused.
  for (int i = 0; i < 4; ++i) WriteSized(k.skill() + "/part" + std::to_string(i), 16 * kMiB);
  auto at = k.Print();
  ASSERT_TRUE(at.ok()) << at.error().Message();
  WriteSized(k.skill() + "/tail", 1);
  auto over = k.Print();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "skill fingerprint byte limit");

  Kit big;
  // A single file over 16 MiB fails in the source's read, so the error is the source's read limit
  // and not the fingerprint's byte limit.
  WriteSized(big.skill() + "/huge", 16 * kMiB + 1);
  auto one = big.Print();
  ASSERT_FALSE(one.ok());
  EXPECT_TRUE(errors::Is(one.error(), kitsource::ErrReadLimit())) << one.error().Message();
}

// A source whose context ends right after the second file read: the fingerprint
// fails with the context's error and its measurement counts what was read.
class EndsAfterTwoReads : public kitsource::Source, public kitsource::DirWalker {
 public:
  EndsAfterTwoReads(std::shared_ptr<const kitsource::Source> inner, std::function<void()> cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  Result<bool> Exists(const ctx::Context& c, const kitsource::KitID& k, std::string_view p) const override {
    return inner_->Exists(c, k, p);
  }
  Result<std::vector<kitsource::KitID>> List(const ctx::Context& c) const override { return inner_->List(c); }
  Result<std::string> Read(const ctx::Context& c, const kitsource::KitID& k, std::string_view p) const override {
    auto data = inner_->Read(c, k, p);
    // Cancels after the inner read has returned, so the second file's data still reaches the
    // caller and must be counted. reads_ is mutable because Read is const.
    if (++reads_ == 2) cancel_();
    return data;
  }
  Error WalkDir(const ctx::Context& c, const kitsource::KitID& k, std::string_view d,
                const kitsource::WalkFunc& fn) const override {
    // The cast to a reference throws std::bad_cast if the wrapped source cannot walk folders.
    return dynamic_cast<const kitsource::DirWalker&>(*inner_).WalkDir(c, k, d, fn);
  }

 private:
  std::shared_ptr<const kitsource::Source> inner_;
  std::function<void()> cancel_;
  mutable int reads_ = 0;
};

TEST(EffectivenessFingerprint, DeadlineKeepsTheBytesRead) {
  Kit k;
  k.File("a", "12345");
  k.File("b", "123");
  k.File("c", "1");
  Service svc{k.home().zolvane_home()};
  ASSERT_FALSE(svc.SetConsent(Bg(), {true, false, "1", 0}));
  auto inner = kitsource::NewLocalFS(k.root());
  ASSERT_TRUE(inner.ok());
  ctx::Cancellable limited = ctx::WithCancel(Bg());
  EndsAfterTwoReads source(*inner, limited.cancel);
  Fingerprint f = svc.FingerprintSkillMeasured(limited.ctx, source, kitsource::KitID{"acme"}, "skills/a");
  EXPECT_TRUE(errors::Is(f.Err, errors::ErrCanceled())) << f.Err.Message();
  EXPECT_EQ(f.Value, "");
  ASSERT_TRUE(f.Measurement);
  EXPECT_EQ(f.Measurement->Scope, "managed-fingerprint");
  // 5 bytes of "a" and 3 of "b" were read before the cancel; "c" is not reached. The partial count
  // is kept although the fingerprint itself is empty.
  EXPECT_EQ(f.Measurement->LogicalReadBytes, 8);
  EXPECT_EQ(f.Measurement->Coverage, "primary-operation");
}

TEST(EffectivenessOverhead, StoreDeltaAndMissingValues) {
  zv::testing::ScopedHome home;
  std::string z = home.zolvane_home();
  EXPECT_EQ(StoreBytes(z), 0);  // nothing exists yet
  // The window opens before the store exists, so its starting size is 0 and the delta equals the
  // full size of the store afterwards.
  OverheadWindow w = OverheadWindow::Begin(z, "managed-start");
  operationalstore::OpenResult r = operationalstore::Open(Bg(), z, std::chrono::seconds(2));
  ASSERT_EQ(r.health, operationalstore::Health::kReady);
  ASSERT_FALSE(r.service->Close(Bg()));
  em::ResourceMeasurement m = w.Finish(3, 4, "primary-operation");
  ASSERT_TRUE(m.StorageBytesDelta);
  EXPECT_GT(*m.StorageBytesDelta, 0);
  EXPECT_EQ(*m.StorageBytesDelta, *StoreBytes(z));
  EXPECT_EQ(m.LogicalReadBytes, 3);
  EXPECT_EQ(m.LogicalWriteBytes, 4);
  ASSERT_TRUE(m.WallMicros);
  EXPECT_GE(*m.WallMicros, 0);
  EXPECT_TRUE(m.CPUUserMicros);
  EXPECT_EQ(m.StorageScope, "shared-db-wal-shm-file-length-window");

  fs::create_directories(z + "/operational/operational.db-wal");
  // A folder where the log file belongs makes the size unknown. That must give no value rather
  // than 0, and it must not take the time measurement with it.
  EXPECT_FALSE(StoreBytes(z));
  em::ResourceMeasurement folder = OverheadWindow::Begin(z, "managed-start").Finish(0, 0, "primary-operation");
  EXPECT_FALSE(folder.StorageBytesDelta);
  EXPECT_TRUE(folder.WallMicros);

  CountingReader counting([n = 0](char*, size_t want) mutable -> Result<size_t> {
    // Fills the first two requests completely and then reports the end, so the count is 7 + 3 + 0
    // = 10.
    return ++n <= 2 ? want : 0;
  });
  char buf[7];
  ASSERT_TRUE(counting.Read(buf, sizeof buf).ok());
  ASSERT_TRUE(counting.Read(buf, 3).ok());
  ASSERT_TRUE(counting.Read(buf, 3).ok());
  EXPECT_EQ(counting.Count(), 10);
}

TEST(EffectivenessManaged, NewIDAndDigest) {
  std::string a = NewID(), b = NewID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(EffectivenessManaged, RunIsRecordedWithItsMeasurements) {
  zv::testing::ScopedHome home;
  zv::testing::WriteFile(home.home() + "/kits/acme/skills/a/SKILL.md", "hello\n");
  auto source = kitsource::NewLocalFS(home.home() + "/kits");
  ASSERT_TRUE(source.ok());
  Service svc{home.zolvane_home()};
  ASSERT_FALSE(svc.SetConsent(Bg(), {true, false, "1", 0}));

  Fingerprint f = svc.FingerprintSkillMeasured(Bg(), **source, kitsource::KitID{"acme"}, "skills/a");
  ASSERT_FALSE(f.Err) << f.Err.Message();
  ASSERT_TRUE(f.Measurement);
  EXPECT_EQ(f.Measurement->LogicalReadBytes, 6);
  em::Identity skill{"acme-a", f.Value, "", ""};
  ManagedStart started = svc.StartManagedWithFingerprint(Bg(), skill, "codex", f.Measurement);
  ASSERT_FALSE(started.Err) << started.Err.Message();
  const em::Execution& e = started.Execution;
  EXPECT_EQ(e.ID.size(), 32u);
  // The run has no wider task, so its task and attempt IDs are its own ID.
  EXPECT_EQ(e.TaskID, e.ID);
  EXPECT_EQ(e.AttemptID, e.ID);

  auto snap = svc.Snapshot(Bg());
  ASSERT_TRUE(snap.ok());
  ASSERT_EQ(snap->Executions.size(), 1u);
  // Copied by value because snap is assigned again below; a reference would be left dangling
  // before the last comparisons.
  const em::Execution stored = snap->Executions[0];
  EXPECT_EQ(stored.State, "running");
  EXPECT_EQ(stored.Source, "managed");
  EXPECT_EQ(stored.Cohort, "managed");
  EXPECT_EQ(stored.TaskType, "unclassified");
  EXPECT_EQ(stored.Runtime, "codex");
  ASSERT_TRUE(stored.Skills);
  EXPECT_EQ(stored.Skills->at(0).Revision, f.Value);
  ASSERT_TRUE(stored.Instrumentation);
  ASSERT_TRUE(stored.Instrumentation->Start);
  EXPECT_EQ(stored.Instrumentation->Start->Scope, "managed-start");
  EXPECT_EQ(stored.Instrumentation->Start->Coverage, "primary-operation-excludes-self-report");
  EXPECT_GT(*stored.Instrumentation->Start->LogicalWriteBytes, 100);
  EXPECT_EQ(stored.Instrumentation->Fingerprint->Scope, "managed-fingerprint");
  EXPECT_FALSE(stored.Instrumentation->Finish);

  ASSERT_FALSE(svc.FinishManaged(e, "completed"));
  snap = svc.Snapshot(Bg());
  ASSERT_TRUE(snap.ok());
  const em::Execution& done = snap->Executions[0];
  EXPECT_EQ(done.State, "completed");
  ASSERT_TRUE(done.EndedAt);
  ASSERT_TRUE(done.Instrumentation->Finish);
  EXPECT_EQ(done.Instrumentation->Finish->Scope, "managed-finish");
  // Finishing adds its own measurement and must leave the two taken at the start unchanged.
  EXPECT_EQ(done.Instrumentation->Start, stored.Instrumentation->Start);
  EXPECT_EQ(done.Instrumentation->Fingerprint, stored.Instrumentation->Fingerprint);

  // The first finish stands; a second one is another end of the same run.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The pause gives this call a later end time in milliseconds, so it cannot pass as a repeat of
  // the first finish.
  Error again = svc.FinishManaged(e, "failed");
  EXPECT_EQ(again.Message(), "effectiveness: conflicting execution identity");
}

TEST(EffectivenessManaged, StartFailsOnABusyStore) {
  zv::testing::ScopedHome home;
  Service svc{home.zolvane_home()};
  ASSERT_FALSE(svc.SetConsent(Bg(), {true, false, "1", 0}));
  // Keeps the store open until the end of the test, so the service finds it busy.
  operationalstore::OpenResult holder =
      operationalstore::Open(Bg(), home.zolvane_home(), std::chrono::seconds(2));
  ASSERT_EQ(holder.health, operationalstore::Health::kReady);
  // Consent itself cannot be read past the writer.
  ManagedStart started = svc.StartManagedWithFingerprint(Bg(), {"acme-a", "", "", ""}, "codex", std::nullopt);
  EXPECT_EQ(started.Err.Message(), "effectiveness store unavailable: busy");
  // A failed start hands back no execution ID, so there is nothing to finish.
  EXPECT_EQ(started.Execution.ID, "");
  ASSERT_FALSE(holder.service->Close(Bg()));
}

}  // namespace
}  // namespace zv::effectiveness
