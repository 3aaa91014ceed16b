// An activation killed at every fault point it passes, then the next command
// takes the kit lifecycle lock: its recovery pass rolls the transaction back
// (open journal) or forward (committed journal), and the store is whole
// afterwards: no journal, nothing staged, every entry verifies and writers
// are no longer blocked.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "install/installtxn/lifecycle.h"
#include "platform/lockhome/lockhome.h"
#include "install/skillstate/state.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/mode.h"
#include "install/skillstore/recover.h"
#include "install/skillstore/store.h"
#include "support/child.h"
#include "support/dirlist.h"
#include "support/killpoint.h"
#include "support/testenv.h"

namespace zv::skillstore {
namespace {

using zv::testing::ListNames;
using zv::testing::PathExists;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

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
  EXPECT_FALSE(store.CheckBlocked({}));
}

// The named steps of an activation; a loop over every hit must die at each.
const std::set<std::string> kSteps = {
    "skillstore.activate.before-journal",       "skillstore.activate.after-journal",
    "skillstore.activate.after-roots",          "skillstore.publish.before-manifest",
    "skillstore.activate.after-publish",        "skillstore.activate.after-temp",
    "skillstore.activate.after-entry",          "skillstore.activate.before-commit",
    "skillstore.journal.before-dir-sync",       "skillstore.activate.after-commit",
    "skillstore.finish.before-journal-removal",
};

// One private home per run: a registered codex root holding the skill's old
// projection and the user's own skill, a missing claude root the activation
// creates (with its parent), and an entry published earlier that the
// activation stages again and reuses.
class Scenario {
 public:
  void SetUp() {
    home = scoped.zolvane_home();
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    claudeHome = scoped.home() + "/.claude";
    claude = claudeHome + "/skills";
    codex = scoped.home() + "/.codex/skills";
    WriteFile(codex + "/my-skill/SKILL.md", "old projection\n");
    WriteFile(codex + "/own-skill/SKILL.md", "the user's own skill\n");
    auto opened = Store::New(home);
    ASSERT_TRUE(opened.ok());
    store.emplace(std::move(opened).value());
    auto stageKept = [&] {
      return store->StageTree(ctx, "", {"kit"}, [](const std::string& dir) -> zv::Error {
        WriteFile(dir + "/SKILL.md", "kept skill\n");
        return {};
      });
    };
    auto first = stageKept();
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(store->Activate(ctx, {*first}, {}, {}).ok());
    auto again = stageKept();
    ASSERT_TRUE(again.ok());
    kept = again->Digest();
    // From memory, the tree is published without a sealing pass and made
    // durable only by the flush before the commit.
    const std::vector<TreeFile> files = {{"SKILL.md", "100644", "new projection\n"},
                                         {"ref/guide.md", "100644", "guide\n"}};
    auto fill = [&files](const std::string& dir) -> zv::Error {
      for (const TreeFile& f : files) WriteFile(dir + "/" + f.Path, std::string(f.Content));
      return {};
    };
    auto tree = inMemory ? store->StageFiles(ctx, "", {"vendra"}, files)
                         : store->StageTree(ctx, "", {"vendra"}, fill);
    ASSERT_TRUE(tree.ok());
    digest = tree->Digest();
    auto toCodex = store->ProjectStaged(*tree, codex, "my-skill",
                                        {{"SKILL.md", skillstate::SHA256Hex("old projection\n")}});
    auto toClaude = store->ProjectStaged(*tree, claude, "my-skill");
    ASSERT_TRUE(toCodex.ok() && toClaude.ok());
    changes = *toCodex;
    changes.insert(changes.end(), toClaude->begin(), toClaude->end());
    trees = {*tree, *again};
    codexBefore = Snapshot(codex);
  }

  // Runs the activation in a child killed at the n-th fault point it
  // passes; the point's name, or "" when the activation ran to its end.
  std::string Kill(int n) {
    std::string note = scoped.home() + "/killed-at";
    zv::testing::ChildStatus st = zv::testing::RunInChild([&] {
      zv::testing::KillAtFaultPoint(n, {.note = note});
      return store->Activate(ctx, trees, changes, {codex}).ok() ? 0 : 1;
    });
    if (st.signaled) return ReadFile(note);
    EXPECT_TRUE(st.exited && st.exit_code == 0) << "exit " << st.exit_code;
    return "";
  }

  // The state of the journal the crash left ("none" without one).
  std::string JournalState(std::string* txid) {
    auto listing = store->ListJournals();
    EXPECT_TRUE(listing.ok());
    if (!listing.ok() || listing->files.empty()) return "none";
    EXPECT_EQ(listing->files.size(), 1u);
    auto j = store->ReadJournal(*listing->dir, listing->files[0]);
    EXPECT_TRUE(j.ok()) << j.error().Message();
    if (!j.ok()) return "unreadable";
    *txid = j->TxID;
    return j->State;
  }

  // What the next command does first: take the kit lifecycle lock, which
  // runs the store's recovery pass; the lines it printed.
  std::vector<std::string> TakeLock() {
    installtxn::SkillStoreHooks previous = installtxn::SetSkillStoreHooks({});
    InstallLifecycleHooks([this](const std::string& project) {
      return project.empty() ? std::vector<std::string>{codex, claude} : std::vector<std::string>{};
    });
    std::vector<std::string> lines;
    auto release = installtxn::AcquireKitLifecycleLock(
        ctx::Context::Background(), home, [&](const std::string& line) { lines.push_back(line); });
    installtxn::SetSkillStoreHooks(std::move(previous));
    EXPECT_TRUE(release.ok()) << release.error().Message();
    if (release.ok()) (*release)();
    return lines;
  }

  void ExpectBefore() {
    EXPECT_EQ(Snapshot(codex), codexBefore);
    EXPECT_FALSE(PathExists(claudeHome));
    std::string hex = digest.substr(std::string_view("sha256:").size());
    EXPECT_FALSE(PathExists(home + "/store/sha256/" + hex));
    EXPECT_FALSE(PathExists(home + "/store/sha256/" + hex + ".tree.json"));
    EXPECT_TRUE(store->VerifyEntry(ctx, kept).ok());
  }

  void ExpectAfter() {
    EXPECT_EQ(ReadFile(codex + "/my-skill/SKILL.md"), "new projection\n");
    EXPECT_EQ(ReadFile(claude + "/my-skill/SKILL.md"), "new projection\n");
    EXPECT_EQ(ReadFile(claude + "/my-skill/ref/guide.md"), "guide\n");
    EXPECT_EQ(ReadFile(codex + "/own-skill/SKILL.md"), "the user's own skill\n");
    auto entry = store->VerifyEntry(ctx, digest);
    EXPECT_TRUE(entry.ok()) << entry.error().Message();
    EXPECT_TRUE(store->VerifyEntry(ctx, kept).ok());
  }

  bool inMemory = false;
  ScopedHome scoped;
  struct Restore {
    std::function<void()> fn;
    ~Restore() { fn(); }
  } restore{SetProcessMode(true)};
  ctx::Context ctx = lockhome::WithKitLifecycleLockHeld(ctx::Context::Background());
  std::string home, claudeHome, claude, codex, digest, kept;
  std::optional<Store> store;
  std::vector<StagedTree> trees;
  std::vector<Change> changes;
  std::map<std::string, std::string> codexBefore;
};

void KillAtEveryPoint(bool inMemory) {
  std::set<std::string> killedAt;
  std::map<std::string, int> outcomes;  // journal state -> runs
  bool ranThrough = false;
  for (int n = 1; n <= 500 && !ranThrough; ++n) {
    SCOPED_TRACE(::testing::Message() << "killed at hit " << n);
    Scenario sc;
    sc.inMemory = inMemory;
    ASSERT_NO_FATAL_FAILURE(sc.SetUp());
    std::string point = sc.Kill(n);
    if (point.empty()) {
      // Past the last point: the activation ran to its end.
      ranThrough = true;
      ASSERT_GT(n, 1);
      sc.ExpectAfter();
      ExpectStoreWhole(*sc.store, sc.ctx);
      continue;
    }
    killedAt.insert(point);
    SCOPED_TRACE(point);
    std::string txid;
    std::string state = sc.JournalState(&txid);
    outcomes[state]++;

    std::vector<std::string> lines = sc.TakeLock();
    if (state == "committed") {
      EXPECT_EQ(lines,
                std::vector<std::string>{"skill store: finished committed transaction " + txid});
      sc.ExpectAfter();
    } else {
      if (state == "open")
        EXPECT_EQ(lines, std::vector<std::string>{
                             "skill store: rolled back interrupted transaction " + txid});
      else
        EXPECT_EQ(lines, std::vector<std::string>{});
      sc.ExpectBefore();
    }
    ExpectStoreWhole(*sc.store, sc.ctx);
  }
  EXPECT_TRUE(ranThrough);
  for (const std::string& s : kSteps) EXPECT_TRUE(killedAt.count(s)) << "never killed at " << s;
  // Both directions of recovery were exercised.
  EXPECT_GT(outcomes["open"], 0);
  EXPECT_GT(outcomes["committed"], 0);
}

TEST(StoreCrashRecovery, KilledAtEveryPointTheNextLockTakerRecoversAndTheStoreVerifies) {
  KillAtEveryPoint(false);
}

TEST(StoreCrashRecovery, KilledAtEveryPointWithATreeStagedFromMemory) { KillAtEveryPoint(true); }

// Empties the file, as a power cut can leave a file whose bytes were never
// flushed.
void Empty(const std::filesystem::path& path) {
  std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  std::filesystem::resize_file(path, 0);
}

// Every regular file below dir whose name passes keep.
std::vector<std::filesystem::path> FilesBelow(const std::string& dir,
                                              const std::function<bool(const std::string&)>& keep) {
  std::vector<std::filesystem::path> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file() && !e.is_symlink() && keep(e.path().filename().string()))
      out.push_back(e.path());
  return out;
}

// A power cut at any point before the commit record: nothing the open
// transaction wrote was flushed yet, so its new store entry (staged from
// memory and never flushed on its own) and its temporary files may hold
// nothing. Recovery still removes them whole and brings back the state
// before; it never keeps an entry of empty files.
TEST(StoreCrashRecovery, APowerCutBeforeTheCommitLosesOnlyWhatRecoveryRemoves) {
  int open = 0;
  bool ranThrough = false;
  for (int n = 1; n <= 500 && !ranThrough; ++n) {
    SCOPED_TRACE(::testing::Message() << "killed at hit " << n);
    Scenario sc;
    sc.inMemory = true;
    ASSERT_NO_FATAL_FAILURE(sc.SetUp());
    std::string point = sc.Kill(n);
    if (point.empty()) {
      ranThrough = true;
      continue;
    }
    SCOPED_TRACE(point);
    std::string txid;
    if (sc.JournalState(&txid) != "open") continue;
    open++;
    // What was never flushed: the new entry's files and manifest, and the
    // temporary files beside the targets. The kept entry and the targets'
    // old bytes were flushed by earlier runs.
    std::string hex = sc.digest.substr(std::string_view("sha256:").size());
    auto all = [](const std::string&) { return true; };
    for (const auto& f : FilesBelow(sc.home + "/store/sha256/" + hex, all)) Empty(f);
    if (PathExists(sc.home + "/store/sha256/" + hex + ".tree.json"))
      Empty(sc.home + "/store/sha256/" + hex + ".tree.json");
    for (const std::string& root : {sc.codex, sc.claude})
      for (const auto& f : FilesBelow(root, [](const std::string& n) { return n.starts_with(".zv-tmp."); }))
        Empty(f);
    std::vector<std::string> lines = sc.TakeLock();
    EXPECT_EQ(lines,
              std::vector<std::string>{"skill store: rolled back interrupted transaction " + txid});
    sc.ExpectBefore();
    ExpectStoreWhole(*sc.store, sc.ctx);
  }
  EXPECT_TRUE(ranThrough);
  EXPECT_GT(open, 0);
}

// The user edits the projected file between the crash and the next command,
// at every point that left a journal: recovery keeps the edit, reports it,
// and leaves the journal blocking writers; once the user puts back what the
// journal expects, the next command finishes the recovery.
TEST(StoreCrashRecovery, UserEditAfterAKillAtAnyPointIsKeptAndReported) {
  int journals = 0;
  bool ranThrough = false;
  for (int n = 1; n <= 500 && !ranThrough; ++n) {
    SCOPED_TRACE(::testing::Message() << "killed at hit " << n);
    Scenario sc;
    ASSERT_NO_FATAL_FAILURE(sc.SetUp());
    std::string point = sc.Kill(n);
    if (point.empty()) {
      ranThrough = true;
      continue;
    }
    SCOPED_TRACE(point);
    std::string txid;
    std::string state = sc.JournalState(&txid);
    if (state == "none") continue;
    journals++;
    std::string edited = sc.codex + "/my-skill/SKILL.md";
    WriteFile(edited, "edited by the user\n");

    std::vector<std::string> lines = sc.TakeLock();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("skill store: journal " + txid + " is recovery-required ("))
        << lines[0];
    EXPECT_NE(lines[0].find(edited), std::string::npos) << lines[0];
    EXPECT_EQ(ReadFile(edited), "edited by the user\n");
    EXPECT_EQ(ReadFile(sc.codex + "/own-skill/SKILL.md"), "the user's own skill\n");
    zv::Error blocked = sc.store->CheckBlocked({});
    ASSERT_TRUE(blocked);
    EXPECT_EQ(CodeOf(blocked), kCodeRecoveryRequired);
    EXPECT_NE(blocked.Message().find("journal is recovery-required"), std::string::npos);
    EXPECT_TRUE(RefuseBlockedWrites(sc.home, {edited}));
    if (state == "open") {
      EXPECT_FALSE(PathExists(sc.claudeHome));  // everything else was undone
    } else {
      EXPECT_EQ(ReadFile(sc.claude + "/my-skill/SKILL.md"), "new projection\n");
    }

    // Putting back what the journal expects lets the next command finish.
    WriteFile(edited, state == "open" ? "old projection\n" : "new projection\n");
    lines = sc.TakeLock();
    ASSERT_EQ(lines.size(), 1u);
    if (state == "open") {
      EXPECT_EQ(lines[0], "skill store: rolled back interrupted transaction " + txid);
      sc.ExpectBefore();
    } else {
      EXPECT_EQ(lines[0], "skill store: finished committed transaction " + txid);
      sc.ExpectAfter();
    }
    ExpectStoreWhole(*sc.store, sc.ctx);
  }
  EXPECT_TRUE(ranThrough);
  EXPECT_GT(journals, 0);
}

}  // namespace
}  // namespace zv::skillstore
