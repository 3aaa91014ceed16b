#include "install/installtxn/registrar.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fault/fault.h"
#include "platform/fsutil/atomic.h"
#include "install/installtxn/anchor.h"
#include "install/installtxn/emittxn.h"
#include "support/faults.h"
#include "support/nothreads.h"
#include "support/testenv.h"

namespace zv::installtxn {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

void Write(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_FALSE(fsutil::WriteFileAtomic(path, data, 0644)) << path;
}

std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it)
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = ReadFile(it->path());
  return out;
}

class Registrar : public ::testing::Test {
 protected:
  testing::ScopedHome home_;
  std::string P(const std::string& rel) const { return home_.home() + "/" + rel; }

  std::unique_ptr<EmitTransaction> Begin() {
    EmitBeginOptions opts;
    opts.home = home_.zolvane_home();
    opts.exact_journals = true;
    auto t = BeginEmitTransaction(opts);
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().Message());
    return t.ok() ? std::move(t).value() : nullptr;
  }

  std::vector<std::string> Planned(size_t n) const {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(P("p/skills/s" + std::to_string(i) + "/SKILL.md"));
    return out;
  }
};

// Every write told is registered, in order, by the time Drain returns, and
// a rollback then takes them all away.
TEST_F(Registrar, RegistersEveryWriteBeforeDrainReturns) {
  Write(P("p/skills/keep.md"), "keep\n");
  auto txn = Begin();
  ASSERT_TRUE(txn);
  const std::vector<std::string> planned = Planned(40);
  ASSERT_FALSE(txn->PrepareObservedMutations(planned));
  {
    ObservedWriteRegistrar reg(txn.get());
    for (const std::string& path : planned) {
      EXPECT_TRUE(txn->ObservedMutationPrepared(path));
      Write(path, "zv " + path + "\n");
      ASSERT_FALSE(reg.Add(path, "zv " + path + "\n", 0644)) << path;
    }
    ASSERT_FALSE(reg.Drain());
    for (const std::string& path : planned) EXPECT_FALSE(reg.Pending(path)) << path;
  }
  std::vector<std::string> got = txn->PostimagePaths();
  std::vector<std::string> want = planned;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  ASSERT_FALSE(RollbackWithRecovery(txn.get()));
  txn->Cleanup();
  EXPECT_EQ(Tree(P("p")), (std::map<std::string, std::string>{{"skills/keep.md", "keep\n"}}));
}

// A write whose file is not what the adapter said fails its registration:
// the failure comes back once, from a later Add or from Drain, and the
// writes told after it are still registered, so the rollback covers them.
TEST_F(Registrar, AFailedRegistrationComesBackOnceAndTheOthersAreStillRegistered) {
  auto txn = Begin();
  ASSERT_TRUE(txn);
  const std::vector<std::string> planned = Planned(6);
  ASSERT_FALSE(txn->PrepareObservedMutations(planned));
  std::vector<Error> errors;
  {
    ObservedWriteRegistrar reg(txn.get());
    for (size_t i = 0; i < planned.size(); ++i) {
      Write(planned[i], i == 2 ? "someone else's\n" : "zv\n");
      if (Error e = reg.Add(planned[i], "zv\n", 0644)) errors.push_back(e);
    }
    if (Error e = reg.Drain()) errors.push_back(e);
    EXPECT_FALSE(reg.Drain());
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Message(), "postimage registration conflict: " + planned[2] +
                                     " does not match intended Zolvane file");
  std::vector<std::string> got = txn->PostimagePaths();
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (size_t i = 0; i < planned.size(); ++i)
    if (i != 2) want.push_back(planned[i]);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  ASSERT_FALSE(RollbackWithRecovery(txn.get()));
  txn->Cleanup();
  // Only the unregistered file stays, as a live rollback leaves it.
  EXPECT_EQ(Tree(P("p")),
            (std::map<std::string, std::string>{{"skills/s2/SKILL.md", "someone else's\n"}}));
}

// A folder above the anchors swapped for a link while the writes are being
// registered: the registrations of one run share their looks at the folders
// above, and the swap still fails the run wherever it falls in it.
TEST_F(Registrar, AFolderAboveSwappedForALinkAnywhereInTheRunFailsIt) {
  for (size_t swap_at : {size_t{1}, size_t{12}, size_t{23}}) {
    SCOPED_TRACE(swap_at);
    const std::string top = P("c" + std::to_string(swap_at));
    Write(top + "/a/p/skills/keep.md", "keep\n");
    auto txn = Begin();
    ASSERT_TRUE(txn);
    std::vector<std::string> planned;
    for (int i = 0; i < 24; ++i) planned.push_back(top + "/a/p/skills/s" + std::to_string(i) + ".md");
    ASSERT_FALSE(txn->PrepareObservedMutations(planned));
    std::vector<std::string> errors;
    {
      ObservedWriteRegistrar reg(txn.get());
      for (size_t i = 0; i < planned.size(); ++i) {
        if (i == swap_at) {
          fs::rename(top + "/a", top + "/a-moved");
          fs::create_directory_symlink(top + "/a-moved", top + "/a");
        }
        Write(planned[i], "zv\n");
        if (Error e = reg.Add(planned[i], "zv\n", 0644)) errors.push_back(e.Message());
      }
      if (Error e = reg.Drain()) errors.push_back(e.Message());
    }
    // Each registration made after the swap may fail on its own; at least
    // one failure, and none of another kind.
    ASSERT_FALSE(errors.empty());
    for (const std::string& m : errors)
      EXPECT_NE(m.find("boundary changed"), std::string::npos) << m;
    // The rollback refuses to write through the swapped folder: not asked here.
    (void)RollbackWithRecovery(txn.get());
    txn->Cleanup();
  }
}

// The shared look itself: a second anchor checked after the swap may take
// the first one's look, so the pass's recheck is what must catch it.
TEST_F(Registrar, ASharedAncestorLookIsRecheckedAtTheEndOfItsPass) {
  Write(P("a/p/skills/keep.md"), "keep\n");
  Anchor first, second;
  first.target = P("a/p/skills/one.md");
  second.target = P("a/p/skills/two.md");
  ASSERT_FALSE(first.Open());
  ASSERT_FALSE(second.Open());
  AncestorLooks looks;
  ASSERT_FALSE(first.Validate(&looks));
  fs::rename(P("a"), P("a-moved"));
  fs::create_directory_symlink(P("a-moved"), P("a"));
  EXPECT_FALSE(second.Validate(&looks));  // the look taken before the swap
  EXPECT_TRUE(second.Validate());         // a look of its own sees it
  Error again = looks.Recheck();
  ASSERT_TRUE(again);
  EXPECT_NE(again.Message().find("ancestor identity changed"), std::string::npos);
  first.Close();
  second.Close();
}

// A folder between the anchor and the targets, whose handle the anchor
// keeps, swapped for a link while the writes below it are registered: the
// walks of one pass share their look at it, and the swap still fails the run
// wherever it falls in it.
TEST_F(Registrar, AKeptFolderBelowTheAnchorSwappedForALinkAnywhereInTheRunFailsIt) {
  for (size_t swap_at : {size_t{1}, size_t{12}, size_t{23}}) {
    SCOPED_TRACE(swap_at);
    const std::string top = P("k" + std::to_string(swap_at));
    Write(top + "/keep.md", "keep\n");
    auto txn = Begin();
    ASSERT_TRUE(txn);
    std::vector<std::string> planned;
    for (int i = 0; i < 24; ++i)
      planned.push_back(top + "/x/skills/s" + std::to_string(i) + "/SKILL.md");
    ASSERT_FALSE(txn->PrepareObservedMutations(planned));
    std::vector<std::string> errors;
    {
      ObservedWriteRegistrar reg(txn.get());
      for (size_t i = 0; i < planned.size(); ++i) {
        if (i == swap_at) {
          fs::rename(top + "/x", top + "/x-moved");
          fs::create_directory_symlink(top + "/x-moved", top + "/x");
        }
        Write(planned[i], "zv\n");
        if (Error e = reg.Add(planned[i], "zv\n", 0644)) errors.push_back(e.Message());
      }
      if (Error e = reg.Drain()) errors.push_back(e.Message());
    }
    ASSERT_FALSE(errors.empty());
    // The helper thread may look at the boundary just before the swap and
    // read the file through the swapped path just after it: the read then
    // finds no such file there, which refuses the write as surely.
    for (const std::string& m : errors)
      EXPECT_TRUE(m.find("boundary changed") != std::string::npos ||
                  m.find("not a real directory") != std::string::npos ||
                  m.find("does not match intended Zolvane file") != std::string::npos)
          << m;
    (void)RollbackWithRecovery(txn.get());
    txn->Cleanup();
  }
}

// The shared look at a kept folder itself: a target walked after the
// folder was swapped for another directory may take the first walk's look
// and the kept handle, so the pass's recheck is what must catch it.
TEST_F(Registrar, ASharedLookAtAKeptFolderIsRecheckedAtTheEndOfItsPass) {
  Write(P("q/keep.md"), "keep\n");
  Anchor first, second;
  first.target = P("q/x/skills/one/SKILL.md");
  second.target = P("q/x/skills/two/SKILL.md");
  ASSERT_FALSE(first.Open());
  ASSERT_FALSE(second.OpenBeside(first));
  Write(P("q/x/skills/one/SKILL.md"), "one\n");
  Write(P("q/x/skills/two/SKILL.md"), "two\n");
  AncestorLooks looks;
  auto before = first.TargetParentIdentities(nullptr, nullptr, &looks);
  ASSERT_TRUE(before.ok()) << before.error().Message();
  // Another real directory with the same names takes the kept one's place.
  fs::rename(P("q/x/skills"), P("q/x/skills-old"));
  Write(P("q/x/skills/two/SKILL.md"), "someone else's\n");
  auto shared = second.TargetParentIdentities(nullptr, nullptr, &looks);
  ASSERT_TRUE(shared.ok()) << shared.error().Message();
  auto own = second.TargetParentIdentities();  // a look of its own sees it
  ASSERT_TRUE(own.ok()) << own.error().Message();
  auto skills = [](const std::vector<PathIdentity>& walk) {
    for (const PathIdentity& p : walk)
      if (p.path == "x/skills") return p.identity;
    return FileIdentity{};
  };
  EXPECT_EQ(skills(*shared), skills(*before));
  EXPECT_NE(skills(*own), skills(*before));
  Error again = looks.Recheck();
  ASSERT_TRUE(again);
  EXPECT_NE(again.Message().find(P("q/x/skills")), std::string::npos) << again.Message();
  first.Close();
  second.Close();
}

// Many writes into one folder below the anchor: without a swap every write
// is registered and the rollback takes them all away; a file that is not
// what zv wrote fails with the message of a check of its own; the folder
// swapped for a link anywhere in the run (before its first write too), or
// for another directory once it was looked at, fails the run.
TEST_F(Registrar, WritesIntoOneFolderAreEachCheckedAndAnySwapOfItFailsTheRun) {
  enum class Swap { kNone, kLink, kDirectory };
  struct Case {
    const char* name;
    Swap swap;
    size_t at;          // the write before which the folder is swapped
    size_t foreign_at;  // the write whose file someone else rewrites
  };
  constexpr size_t kNo = SIZE_MAX;
  const Case cases[] = {
      {"plain", Swap::kNone, kNo, kNo},
      {"foreign-first", Swap::kNone, kNo, 0},
      {"foreign-middle", Swap::kNone, kNo, 12},
      {"foreign-last", Swap::kNone, kNo, 23},
      {"link-before-first", Swap::kLink, 0, kNo},
      {"link-second", Swap::kLink, 1, kNo},
      {"link-middle", Swap::kLink, 12, kNo},
      {"link-last", Swap::kLink, 23, kNo},
      {"dir-second", Swap::kDirectory, 1, kNo},
      {"dir-middle", Swap::kDirectory, 12, kNo},
      {"dir-last", Swap::kDirectory, 23, kNo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string top = P(std::string("leaf-") + c.name);
    const std::string folder = top + "/x/hooks";
    Write(top + "/keep.md", "keep\n");
    fs::create_directories(folder);
    auto txn = Begin();
    ASSERT_TRUE(txn);
    std::vector<std::string> planned;
    for (int i = 0; i < 24; ++i) planned.push_back(folder + "/h" + std::to_string(i) + ".cjs");
    ASSERT_FALSE(txn->PrepareObservedMutations(planned));
    std::vector<std::string> errors;
    // Earlier writes still waiting once the swap is done.
    size_t waiting = 0;
    {
      ObservedWriteRegistrar reg(txn.get());
      for (size_t i = 0; i < planned.size(); ++i) {
        if (i == c.at) {
          fs::rename(folder, folder + "-moved");
          if (c.swap == Swap::kLink)
            fs::create_directory_symlink(folder + "-moved", folder);
          else
            fs::create_directory(folder);
          for (size_t k = 0; k < i; ++k) waiting += reg.Pending(planned[k]) ? 1 : 0;
        }
        Write(planned[i], i == c.foreign_at ? "someone else's\n" : "zv\n");
        if (Error e = reg.Add(planned[i], "zv\n", 0644)) errors.push_back(e.Message());
      }
      if (Error e = reg.Drain()) errors.push_back(e.Message());
    }
    if (c.swap == Swap::kNone) {
      std::vector<std::string> want;
      std::vector<std::string> want_errors;
      for (size_t i = 0; i < planned.size(); ++i) {
        if (i == c.foreign_at)
          want_errors.push_back("postimage registration conflict: " + planned[i] +
                                " does not match intended Zolvane file");
        else
          want.push_back(planned[i]);
      }
      EXPECT_EQ(errors, want_errors);
      std::vector<std::string> got = txn->PostimagePaths();
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
      ASSERT_FALSE(RollbackWithRecovery(txn.get()));
      txn->Cleanup();
      std::map<std::string, std::string> left{{"keep.md", "keep\n"}};
      if (c.foreign_at != kNo)
        left["x/hooks/h" + std::to_string(c.foreign_at) + ".cjs"] = "someone else's\n";
      EXPECT_EQ(Tree(top), left);
      continue;
    }
    // A file written before the swap and registered after it may not be in
    // the folder its path names now (a check racing the two steps of the
    // swap, or another directory in its place): refused as a mismatch.
    // Writes through a link are refused whenever they are registered. A
    // real directory in the old one's place holds only the writes made
    // after the swap, which are what zv wrote there: the run fails when an
    // earlier write is registered after the swap, which is certain once two
    // of them were still waiting (one may have been checked already), and
    // a helper quick enough to register every earlier write before the
    // swap leaves nothing to refuse.
    if (c.swap == Swap::kDirectory && waiting < 2 && errors.empty()) {
      (void)RollbackWithRecovery(txn.get());
      txn->Cleanup();
      continue;
    }
    ASSERT_FALSE(errors.empty()) << "waiting at the swap: " << waiting;
    for (const std::string& m : errors)
      EXPECT_TRUE(m.find("boundary changed") != std::string::npos ||
                  m.find("not a real directory") != std::string::npos ||
                  m.find("does not match intended Zolvane file") != std::string::npos)
          << m;
    (void)RollbackWithRecovery(txn.get());
    txn->Cleanup();
  }
}

// A path told twice is registered twice in order: the second check is made
// against the second write, after the first registration.
TEST_F(Registrar, APathToldTwiceIsCheckedAgainstEachWriteInTurn) {
  auto txn = Begin();
  ASSERT_TRUE(txn);
  const std::string path = P("p/skills/twice/SKILL.md");
  ASSERT_FALSE(txn->PrepareObservedMutations({path}));
  ObservedWriteRegistrar reg(txn.get());
  Write(path, "first\n");
  ASSERT_FALSE(reg.Add(path, "first\n", 0644));
  // The writer waits for the first registration before writing again.
  if (reg.Pending(path)) {
    ASSERT_FALSE(reg.Drain());
  }
  EXPECT_FALSE(reg.Pending(path));
  Write(path, "second\n");
  ASSERT_FALSE(reg.Add(path, "second\n", 0644));
  ASSERT_FALSE(reg.Drain());
  std::vector<FileImage> images = txn->Postimages();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].sha256, Sha256Hex("second\n"));
  txn->Cleanup();
}

// Drains after runs of any length, shorter and longer than the helper's
// wake-up, and paths told again right away: whoever registers a write (the
// helper, or the draining writer for the few it was not woken for), each is
// checked against its own bytes, in order, and the last one stands.
TEST_F(Registrar, DrainsAfterRunsOfAnyLengthRegisterEveryWriteInOrder) {
  auto txn = Begin();
  ASSERT_TRUE(txn);
  const std::vector<std::string> planned = Planned(60);
  ASSERT_FALSE(txn->PrepareObservedMutations(planned));
  std::map<std::string, std::string> last;
  {
    ObservedWriteRegistrar reg(txn.get());
    size_t told = 0;
    for (size_t run = 1; told < planned.size(); ++run) {
      for (size_t k = 0; k < run % 11 + 1 && told < planned.size(); ++k, ++told) {
        const std::string& path = planned[told];
        for (const char* round : {"first", "second"}) {
          const std::string data = std::string(round) + " " + path + "\n";
          // The writer writes a path again only once its registration is in.
          if (reg.Pending(path)) {
            ASSERT_FALSE(reg.Drain());
          }
          Write(path, data);
          ASSERT_FALSE(reg.Add(path, data, 0644)) << path;
          last[path] = data;
          if (told % 3 == 0) break;  // some paths are told once
        }
      }
      ASSERT_FALSE(reg.Drain());
    }
  }
  std::map<std::string, std::string> got;
  for (const FileImage& img : txn->Postimages()) got[img.path] = img.sha256;
  ASSERT_EQ(got.size(), planned.size());
  for (const auto& [path, data] : last) EXPECT_EQ(got[path], Sha256Hex(data)) << path;
  ASSERT_FALSE(RollbackWithRecovery(txn.get()));
  txn->Cleanup();
  EXPECT_EQ(Tree(P("p")), (std::map<std::string, std::string>{}));
}

// Bursts of many writes with the writer pausing between them (the helper
// flushes their file system in such a pause, and during a long run), and a
// drain asked for while that flush may still run: every write is
// registered, in order, and the rollback takes them all away.
TEST_F(Registrar, WritesToldAroundTheWritersPausesAreAllRegistered) {
  auto txn = Begin();
  ASSERT_TRUE(txn);
  // Pauses after the 100th and 200th write, then a run long enough to be
  // flushed while it goes on.
  const std::vector<std::string> planned = Planned(600);
  ASSERT_FALSE(txn->PrepareObservedMutations(planned));
  {
    ObservedWriteRegistrar reg(txn.get());
    for (size_t i = 0; i < planned.size(); ++i) {
      Write(planned[i], "zv " + planned[i] + "\n");
      ASSERT_FALSE(reg.Add(planned[i], "zv " + planned[i] + "\n", 0644)) << planned[i];
      if (i == 99) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (i == 199) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        ASSERT_FALSE(reg.Drain());
      }
    }
    ASSERT_FALSE(reg.Drain());
    for (const std::string& path : planned) EXPECT_FALSE(reg.Pending(path)) << path;
  }
  std::map<std::string, std::string> got;
  for (const FileImage& img : txn->Postimages()) got[img.path] = img.sha256;
  ASSERT_EQ(got.size(), planned.size());
  for (const std::string& path : planned)
    EXPECT_EQ(got[path], Sha256Hex("zv " + path + "\n")) << path;
  ASSERT_FALSE(RollbackWithRecovery(txn.get()));
  txn->Cleanup();
  EXPECT_EQ(Tree(P("p")), (std::map<std::string, std::string>{}));
}

// Holds the registrar's early flush at its fault point until released (or
// ten seconds pass, so that a registrar that waited for it cannot hang the
// test).
struct HeldFlush {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false, left = false;
};
HeldFlush* held_flush = nullptr;

Error HoldEarlyFlush(std::string_view point) {
  if (point != kEarlyFlushFaultPoint || held_flush == nullptr) return {};
  std::unique_lock<std::mutex> lock(held_flush->mu);
  held_flush->entered = true;
  held_flush->cv.notify_all();
  held_flush->cv.wait_for(lock, std::chrono::seconds(10), [] { return held_flush->released; });
  held_flush->left = true;
  return {};
}

// A registrar ended while its helper is still in an early flush does not
// wait for the flush: the writer goes on, and the transaction, which the
// helper no longer touches, waits for it before its own flush (the commit)
// or before a rollback. Every write stays registered either way.
TEST_F(Registrar, EndingDuringAnEarlyFlushLeavesTheFlushToTheTransaction) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    fs::remove_all(P("p"));
    auto txn = Begin();
    ASSERT_TRUE(txn);
    const std::vector<std::string> planned = Planned(300);
    ASSERT_FALSE(txn->PrepareObservedMutations(planned));
    HeldFlush hold;
    held_flush = &hold;
    fault::SetHook(&HoldEarlyFlush);
    {
      ObservedWriteRegistrar reg(txn.get());
      for (const std::string& path : planned) {
        Write(path, "zv " + path + "\n");
        ASSERT_FALSE(reg.Add(path, "zv " + path + "\n", 0644)) << path;
      }
      std::unique_lock<std::mutex> lock(hold.mu);
      ASSERT_TRUE(hold.cv.wait_for(lock, std::chrono::seconds(10), [&] { return hold.entered; }))
          << "no early flush began";
    }
    {
      // The registrar is gone and its flush still held.
      std::lock_guard<std::mutex> lock(hold.mu);
      EXPECT_FALSE(hold.left);
      hold.released = true;
    }
    hold.cv.notify_all();
    std::map<std::string, std::string> got;
    for (const FileImage& img : txn->Postimages()) got[img.path] = img.sha256;
    EXPECT_EQ(got.size(), planned.size());
    if (commit) {
      ASSERT_FALSE(txn->Commit());
      txn->Cleanup();
      EXPECT_EQ(Tree(P("p")).size(), planned.size());
    } else {
      ASSERT_FALSE(RollbackWithRecovery(txn.get()));
      txn->Cleanup();
      EXPECT_EQ(Tree(P("p")), (std::map<std::string, std::string>{}));
    }
    EXPECT_TRUE(hold.left);
    fault::SetHook(nullptr);
    held_flush = nullptr;
    testing::InstallFaultHook();
  }
}

// Without a helper thread each write is registered by Add itself, and its
// failure comes back from that Add.
TEST_F(Registrar, RegistersInLineWhenNoThreadCanStart) {
  // A child of its own: one forked from this process would hold the
  // thread pool's helpers that earlier tests left parked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::string> planned = Planned(3);
  EXPECT_EXIT(
      {
        auto txn = Begin();
        if (!txn || txn->PrepareObservedMutations(planned)) std::_Exit(2);
        if (!zv::testing::RefuseNewThreads()) std::_Exit(3);
        ObservedWriteRegistrar reg(txn.get());
        Write(planned[0], "zv\n");
        if (reg.Add(planned[0], "zv\n", 0644)) std::_Exit(4);
        if (txn->PostimagePaths().size() != 1) std::_Exit(5);
        Write(planned[1], "not zv\n");
        if (!reg.Add(planned[1], "zv\n", 0644)) std::_Exit(6);
        if (reg.Drain()) std::_Exit(7);
        txn->Cleanup();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zv::installtxn

namespace zv::installtxn {
namespace {

// Only the registrar talks to the transaction while it holds writes to
// register: a call from the writer's thread before Drain stops the process
// (it would race the registrations), and the same call after Drain is fine.
TEST_F(Registrar, ACallBesideAnUndrainedRegistrarStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::string> planned = Planned(2);
  auto told_then = [&](bool drain) {
    auto txn = Begin();
    if (!txn || txn->PrepareObservedMutations({planned[0]})) std::_Exit(2);
    ObservedWriteRegistrar reg(txn.get());
    Write(planned[0], "zv\n");
    if (reg.Add(planned[0], "zv\n", 0644)) std::_Exit(3);
    if (drain && reg.Drain()) std::_Exit(4);
    // The question that changes nothing is always allowed.
    if (!txn->ObservedMutationPrepared(planned[0])) std::_Exit(5);
    if (txn->PrepareObservedMutation(planned[1])) std::_Exit(6);
    std::_Exit(0);
  };
  EXPECT_DEATH(told_then(false),
               "EmitTransaction::PrepareObservedMutation called while its registrar still "
               "registers writes");
  EXPECT_EXIT(told_then(true), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zv::installtxn
