// An activation killed at every fault point it passes, then the next command
// takes the kit lifecycle lock: its recovery pass rolls the transaction back
// (open journal) or forward (committed journal), and the store is whole
// afterwards: no journal, nothing staged, every entry verifies and writers
// are no longer blocked.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>

#include "base/fault/fault.h"
#include "runtime/installtxn/lifecycle.h"
#include "runtime/lockhome/lockhome.h"
#include "runtime/skillstate/state.h"
#include "runtime/skillstore/mode.h"
#include "runtime/skillstore/recover.h"
#include "runtime/skillstore/store.h"
#include "support/child.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::skillstore {
namespace {

using zv::testing::ListNames;
using zv::testing::PathExists;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

std::atomic<int> g_kill_at{0};
std::atomic<int> g_hits{0};
std::string g_note;  // where the child writes the name of the point it died at

// Ends the process at the g_kill_at-th fault point it passes.
Error KillAtHit(std::string_view point) {
  if (++g_hits != g_kill_at.load()) return {};
  int fd = ::open(g_note.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    (void)!::write(fd, point.data(), point.size());
    ::close(fd);
  }
  ::kill(::getpid(), SIGKILL);
  ::pause();
  return {};
}

// Files and folders below dir with their modes and content.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::function<void(const std::string&)> walk = [&](const std::string& d) {
    for (const std::string& n : ListNames(d)) {
      std::string p = d + "/" + n;
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        out[p] = "dir";
        walk(p);
      } else {
        out[p] = fmt::format("{:o}:{}", st.st_mode & 0777, ReadFile(p));
      }
    }
  };
  walk(dir);
  return out;
}

// The store after recovery: no journal or copies, nothing staged, no
// temporary file or tree without its manifest, every entry verifies, and a
// writer is not blocked.
void ExpectStoreWhole(const Store& store, const ctx::Context& ctx) {
  const std::string& home = store.Home();
  EXPECT_EQ(ListNames(home + "/state/journals"), std::vector<std::string>{});
  EXPECT_EQ(ListNames(home + "/store/staging"), std::vector<std::string>{});
  std::vector<std::string> names = ListNames(home + "/store/sha256");
  std::set<std::string> present(names.begin(), names.end());
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    if (n.ends_with(".tree.json")) {
      std::string hex = n.substr(0, n.size() - std::string_view(".tree.json").size());
      EXPECT_TRUE(present.count(hex));
      auto entry = store.VerifyEntry(ctx, "sha256:" + hex);
      EXPECT_TRUE(entry.ok()) << entry.error().Message();
    } else {
      EXPECT_TRUE(present.count(n + ".tree.json")) << "tree without its manifest";
    }
  }
  EXPECT_FALSE(store.checkBlocked({}));
}

TEST(StoreCrashRecovery, KilledAtEveryPointTheNextLockTakerRecoversAndTheStoreVerifies) {
  // The named steps of an activation; the loop must have died at each.
  const std::set<std::string> steps = {
      "skillstore.activate.before-journal",       "skillstore.activate.after-journal",
      "skillstore.activate.after-roots",          "skillstore.publish.before-manifest",
      "skillstore.activate.after-publish",        "skillstore.activate.after-temp",
      "skillstore.activate.after-entry",          "skillstore.activate.before-commit",
      "skillstore.journal.before-dir-sync",       "skillstore.activate.after-commit",
      "skillstore.finish.before-journal-removal",
  };
  std::set<std::string> killedAt;
  std::map<std::string, int> outcomes;  // "none", "open", "committed" -> count
  bool ranThrough = false;
  for (int n = 1; n <= 500 && !ranThrough; ++n) {
    SCOPED_TRACE(::testing::Message() << "killed at hit " << n);
    ScopedHome scoped;
    struct Restore {
      std::function<void()> fn;
      ~Restore() { fn(); }
    } restore{SetProcessMode(true)};
    std::string home = scoped.zolvane_home();
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    std::string claudeHome = scoped.home() + "/.claude";
    std::string claude = claudeHome + "/skills";  // missing: the activation creates it
    std::string codex = scoped.home() + "/.codex/skills";
    WriteFile(codex + "/my-skill/SKILL.md", "old projection\n");
    WriteFile(codex + "/own-skill/SKILL.md", "the user's own skill\n");
    std::string oldSha = skillstate::SHA256Hex("old projection\n");
    ctx::Context ctx = lockhome::WithKitLifecycleLockHeld(ctx::Context::Background());
    Store store = *Store::New(home);
    // An entry published earlier, which the activation stages again and
    // reuses: no way out of the crash may take it away.
    auto stageKept = [&] {
      return store.StageTree(ctx, "", {"kit"}, [](const std::string& dir) -> zv::Error {
        WriteFile(dir + "/SKILL.md", "kept skill\n");
        return {};
      });
    };
    auto kept = stageKept();
    ASSERT_TRUE(kept.ok());
    ASSERT_TRUE(store.Activate(ctx, {*kept}, {}, {}).ok());
    auto keptAgain = stageKept();
    ASSERT_TRUE(keptAgain.ok());
    auto staged = store.StageTree(ctx, "", {"vendra"}, [](const std::string& dir) -> zv::Error {
      WriteFile(dir + "/SKILL.md", "new projection\n");
      WriteFile(dir + "/ref/guide.md", "guide\n");
      return {};
    });
    ASSERT_TRUE(staged.ok());
    auto changes = *store.ProjectStaged(*staged, codex, "my-skill", {{"SKILL.md", oldSha}});
    auto more = *store.ProjectStaged(*staged, claude, "my-skill");
    changes.insert(changes.end(), more.begin(), more.end());
    const auto codexBefore = Snapshot(codex);
    std::string note = scoped.home() + "/killed-at";

    zv::testing::ChildStatus st = zv::testing::RunInChild([&] {
      g_kill_at = n;
      g_hits = 0;
      g_note = note;
      fault::SetHook(KillAtHit);
      return store.Activate(ctx, {*staged, *keptAgain}, changes, {codex}).ok() ? 0 : 1;
    });
    if (!st.signaled) {
      // Past the last point: the activation ran to its end.
      ASSERT_TRUE(st.exited && st.exit_code == 0) << "exit " << st.exit_code;
      ranThrough = true;
      ASSERT_GT(n, 1);
      EXPECT_EQ(ReadFile(codex + "/my-skill/SKILL.md"), "new projection\n");
      ExpectStoreWhole(store, ctx);
      continue;
    }
    std::string point = ReadFile(note);
    killedAt.insert(point);
    SCOPED_TRACE(point);

    // What the crash left decides the expected outcome.
    std::string state = "none";
    std::string txid;
    {
      auto listing = store.listJournals();
      ASSERT_TRUE(listing.ok());
      if (!listing->files.empty()) {
        ASSERT_EQ(listing->files.size(), 1u);
        auto j = store.readJournal(*listing->dir, listing->files[0]);
        ASSERT_TRUE(j.ok()) << j.error().Message();
        state = j->State;
        txid = j->TxID;
      }
    }
    outcomes[state]++;

    // The next command: taking the lock runs the store's recovery pass.
    installtxn::SkillStoreHooks previous = installtxn::SetSkillStoreHooks({});
    InstallLifecycleHooks([&](const std::string& project) {
      return project.empty() ? std::vector<std::string>{codex, claude} : std::vector<std::string>{};
    });
    std::vector<std::string> lines;
    auto release = installtxn::AcquireKitLifecycleLock(
        ctx::Context::Background(), home, [&](const std::string& line) { lines.push_back(line); });
    installtxn::SetSkillStoreHooks(std::move(previous));
    ASSERT_TRUE(release.ok()) << release.error().Message();
    (*release)();

    if (state == "committed") {
      EXPECT_EQ(lines,
                std::vector<std::string>{"skill store: finished committed transaction " + txid});
      EXPECT_EQ(ReadFile(codex + "/my-skill/SKILL.md"), "new projection\n");
      EXPECT_EQ(ReadFile(claude + "/my-skill/SKILL.md"), "new projection\n");
      EXPECT_EQ(ReadFile(claude + "/my-skill/ref/guide.md"), "guide\n");
      EXPECT_EQ(ReadFile(codex + "/own-skill/SKILL.md"), "the user's own skill\n");
      auto entry = store.VerifyEntry(ctx, staged->Digest());
      EXPECT_TRUE(entry.ok()) << entry.error().Message();
    } else {
      if (state == "open")
        EXPECT_EQ(lines, std::vector<std::string>{
                             "skill store: rolled back interrupted transaction " + txid});
      else
        EXPECT_EQ(lines, std::vector<std::string>{});
      EXPECT_EQ(Snapshot(codex), codexBefore);
      EXPECT_FALSE(PathExists(claudeHome));
      std::string hex = staged->Digest().substr(std::string_view("sha256:").size());
      EXPECT_FALSE(PathExists(home + "/store/sha256/" + hex));
      EXPECT_FALSE(PathExists(home + "/store/sha256/" + hex + ".tree.json"));
    }
    EXPECT_TRUE(store.VerifyEntry(ctx, kept->Digest()).ok());
    ExpectStoreWhole(store, ctx);
  }
  EXPECT_TRUE(ranThrough);
  for (const std::string& s : steps) EXPECT_TRUE(killedAt.count(s)) << "never killed at " << s;
  // Both directions of recovery were exercised.
  EXPECT_GT(outcomes["open"], 0);
  EXPECT_GT(outcomes["committed"], 0);
}

}  // namespace
}  // namespace zv::skillstore
