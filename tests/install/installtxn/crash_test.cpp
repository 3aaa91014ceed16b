// A transaction over two runtime homes killed at every step: after the next
// taker of the kit lifecycle lock, the runtimes hold either everything from
// before the install or everything it wrote, never a mix.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fault/fault.h"
#include "state/backups/capture.h"
#include "state/backups/store.h"
#include "platform/fsutil/atomic.h"
#include "install/installtxn/emittxn.h"
#include "install/installtxn/lifecycle.h"
#include "support/child.h"
#include "support/killpoint.h"
#include "support/nothreads.h"
#include "support/testenv.h"

namespace zv::installtxn {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> Files(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      out[rel] = testing::ReadFile(it->path().string()) + "|" +
                 std::to_string(static_cast<int>(fs::status(it->path()).permissions()));
  }
  return out;
}

class CrashTest : public ::testing::Test {
 public:
  std::string R(const std::string& rel) const { return runtimes() + "/" + rel; }

 protected:
  testing::ScopedHome home_;
  std::string runtimes() const { return home_.home() + "/runtimes"; }

  void Write(const std::string& rel, const std::string& data, uint32_t mode = 0644) {
    fs::create_directories(fs::path(R(rel)).parent_path());
    ASSERT_FALSE(fsutil::WriteFileAtomic(R(rel), data, mode));
  }

  void Seed() {
    Write("claude/settings.json", "{\"hooks\":{}}\n");
    Write("claude/skills/review/SKILL.md", "old review\n");
    Write("claude/skills/review/notes.txt", "notes\n", 0600);
    Write("codex/config.toml", "model = \"a\"\n", 0600);
    Write("codex/prompts/old.md", "old prompt\n");
    fs::create_directories(R("codex/agents"));
    Write("codex/agents/.keep", "");
  }

  // The next taker of the kit lifecycle lock, which recovers what a killed
  // install left; its warnings are appended to all, one per line.
  void TakeLifecycleLock(std::string* all) {
    std::vector<std::string> warnings;
    auto release = AcquireKitLifecycleLock(ctx::Context::Background(), home_.zolvane_home(),
                                           [&](const std::string& l) { warnings.push_back(l); });
    ASSERT_TRUE(release.ok()) << release.error().Message();
    (*release)();
    for (const auto& w : warnings) *all += w + "\n";
  }

  // What one install does: every write announced before and registered
  // after, as the runtime adapters do. Returns 0 when it committed.
  int Install() {
    auto mark = [] { (void)fault::Hit("test.adapter-write"); };
    EmitBeginOptions opts;
    opts.home = home_.zolvane_home();
    opts.folders = {R("claude/skills"), R("codex/prompts")};
    opts.shared_files = {R("claude/settings.json")};
    opts.exact_journals = true;
    auto txn = BeginEmitTransaction(opts);
    if (!txn.ok()) return 10;
    EmitTransaction& t = **txn;
    mark();
    if (fsutil::WriteFileAtomic(R("claude/skills/review/SKILL.md"), "new review\n", 0644)) return 11;
    mark();
    fs::create_directories(R("claude/skills/lint"));
    if (fsutil::WriteFileAtomic(R("claude/skills/lint/SKILL.md"), "lint\n", 0644)) return 12;
    mark();
    if (t.PrepareObservedMutation(R("claude/settings.json"))) return 13;
    if (fsutil::WriteFileAtomic(R("claude/settings.json"), "{\"hooks\":{\"zv\":1}}\n", 0644))
      return 14;
    if (t.RegisterObservedWrite(R("claude/settings.json"), "{\"hooks\":{\"zv\":1}}\n", 0644))
      return 15;
    if (t.PrepareExactMutation(R("codex/config.toml"))) return 16;
    mark();
    if (fsutil::WriteFileAtomic(R("codex/config.toml"), "model = \"b\"\n", 0644)) return 17;
    if (t.RegisterExactWrite(R("codex/config.toml"), "model = \"b\"\n", 0644)) return 18;
    if (t.PrepareExactMutation(R("codex/agents/zv/reviewer.md"))) return 19;
    mark();
    fs::create_directories(R("codex/agents/zv"));
    if (fsutil::WriteFileAtomic(R("codex/agents/zv/reviewer.md"), "agent\n", 0644)) return 20;
    if (t.RegisterExactWrite(R("codex/agents/zv/reviewer.md"), "agent\n", 0644)) return 21;
    mark();
    fs::remove(R("codex/prompts/old.md"));
    if (t.RegisterRecursiveRemoval(R("codex/prompts/old.md"))) return 22;
    if (t.Commit()) return 23;
    t.Cleanup();
    return 0;
  }

  // The same install with its single-file writes announced together before
  // the first one, as a project install does with the files its dry run
  // planned.
  int InstallPlanned() {
    auto mark = [] { (void)fault::Hit("test.adapter-write"); };
    EmitBeginOptions opts;
    opts.home = home_.zolvane_home();
    opts.folders = {R("claude/skills"), R("codex/prompts")};
    opts.shared_files = {R("claude/settings.json")};
    opts.exact_journals = true;
    auto txn = BeginEmitTransaction(opts);
    if (!txn.ok()) return 10;
    EmitTransaction& t = **txn;
    if (t.PrepareObservedMutations({R("claude/settings.json"), R("codex/config.toml"),
                                    R("codex/agents/zv/reviewer.md")}))
      return 11;
    mark();
    if (fsutil::WriteFileAtomic(R("claude/skills/review/SKILL.md"), "new review\n", 0644)) return 12;
    mark();
    fs::create_directories(R("claude/skills/lint"));
    if (fsutil::WriteFileAtomic(R("claude/skills/lint/SKILL.md"), "lint\n", 0644)) return 13;
    mark();
    if (fsutil::WriteFileAtomic(R("claude/settings.json"), "{\"hooks\":{\"zv\":1}}\n", 0644))
      return 14;
    if (t.RegisterObservedWrite(R("claude/settings.json"), "{\"hooks\":{\"zv\":1}}\n", 0644))
      return 15;
    mark();
    if (fsutil::WriteFileAtomic(R("codex/config.toml"), "model = \"b\"\n", 0644)) return 16;
    if (t.RegisterObservedWrite(R("codex/config.toml"), "model = \"b\"\n", 0644)) return 17;
    mark();
    fs::create_directories(R("codex/agents/zv"));
    if (fsutil::WriteFileAtomic(R("codex/agents/zv/reviewer.md"), "agent\n", 0644)) return 18;
    if (t.RegisterObservedWrite(R("codex/agents/zv/reviewer.md"), "agent\n", 0644)) return 19;
    mark();
    fs::remove(R("codex/prompts/old.md"));
    if (t.RegisterRecursiveRemoval(R("codex/prompts/old.md"))) return 20;
    if (t.Commit()) return 21;
    t.Cleanup();
    return 0;
  }

  // The install of InstallPlanned over a shared folder it was opened to
  // leave unchanged, where its writes come after all: each is announced on
  // its own right before it, as the Claude Code adapter announces a file
  // that turns out to differ from the plan.
  int InstallIntoWatchedFolder() {
    auto mark = [] { (void)fault::Hit("test.adapter-write"); };
    EmitBeginOptions opts;
    opts.home = home_.zolvane_home();
    opts.folders = {R("claude/skills"), R("codex/prompts")};
    opts.shared_folders = {R("claude/skills")};
    opts.unchanged_shared_folders = {R("claude/skills")};
    opts.shared_files = {R("claude/settings.json")};
    opts.exact_journals = true;
    auto txn = BeginEmitTransaction(opts);
    if (!txn.ok()) return 10;
    EmitTransaction& t = **txn;
    if (t.Preimages().size() != 1 || t.Preimages()[0]->target != R("codex/prompts")) return 11;
    const std::string review = R("claude/skills/review/SKILL.md");
    const std::string notes = R("claude/skills/review/notes.txt");
    const std::string lint = R("claude/skills/lint/SKILL.md");
    mark();
    if (t.PrepareObservedMutation(review)) return 12;
    mark();
    if (fsutil::WriteFileAtomic(review, "new review\n", 0644)) return 13;
    if (t.RegisterObservedWrite(review, "new review\n", 0644)) return 14;
    mark();
    if (t.PrepareObservedMutation(lint)) return 15;
    fs::create_directories(R("claude/skills/lint"));
    if (fsutil::WriteFileAtomic(lint, "lint\n", 0644)) return 16;
    if (t.RegisterObservedWrite(lint, "lint\n", 0644)) return 17;
    mark();
    if (t.PrepareObservedMutation(notes)) return 18;
    fs::remove(notes);
    if (t.RegisterObservedRemoval(notes)) return 19;
    mark();
    if (t.PrepareObservedMutation(R("claude/settings.json"))) return 20;
    if (fsutil::WriteFileAtomic(R("claude/settings.json"), "{\"hooks\":{\"zv\":1}}\n", 0644))
      return 21;
    if (t.RegisterObservedWrite(R("claude/settings.json"), "{\"hooks\":{\"zv\":1}}\n", 0644))
      return 22;
    mark();
    fs::remove(R("codex/prompts/old.md"));
    if (t.RegisterRecursiveRemoval(R("codex/prompts/old.md"))) return 23;
    if (t.Commit()) return 24;
    t.Cleanup();
    return 0;
  }

  // Runs install to its end, then killed at each of its fault points in
  // turn: the next lock taker must leave the state from before it or the
  // one it runs to, every time.
  void ExpectAllOrNothing(const std::function<int()>& install) {
    Seed();
    const auto before = Files(runtimes());
    auto st = testing::RunInChild([&] {
      testing::KillAtFaultPoint(0);
      return install();
    });
    ASSERT_TRUE(st.exited);
    ASSERT_EQ(st.exit_code, 0);
    const auto after = Files(runtimes());
    ASSERT_NE(after, before);
    int rolled_back = 0, committed = 0;
    for (int n = 1;; ++n) {
      fs::remove_all(runtimes());
      Seed();
      ASSERT_LT(n, 500) << "the install never ran to its end";
      st = testing::RunInChild([&] {
        testing::KillAtFaultPoint(n);
        return install();
      });
      if (st.exited) {
        ASSERT_EQ(st.exit_code, 0);
        break;
      }
      ASSERT_TRUE(st.signaled);
      std::string all;
      ASSERT_NO_FATAL_FAILURE(TakeLifecycleLock(&all));
      const auto now = Files(runtimes());
      if (now == before) {
        ++rolled_back;
      } else {
        ASSERT_EQ(now, after) << "mixed state after a kill at fault point " << n << "\n" << all;
        ++committed;
      }
      EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/state/emit-journals")) << n;
    }
    EXPECT_GT(rolled_back, 5);
    EXPECT_GT(committed, 0);
  }
};

TEST_F(CrashTest, KilledAtAnyStepOfAnInstallWithPlannedWritesTheNextLockTakerLeavesAllOrNothing) {
  ExpectAllOrNothing([this] { return InstallPlanned(); });
}

TEST_F(CrashTest, KilledAtAnyStepOfAnInstallIntoAWatchedFolderTheNextLockTakerLeavesAllOrNothing) {
  ExpectAllOrNothing([this] { return InstallIntoWatchedFolder(); });
}

TEST_F(CrashTest, KilledAtAnyStepTheNextLockTakerLeavesAllOrNothing) {
  Seed();
  const auto before = Files(runtimes());
  std::map<std::string, std::string> after;
  {
    // The install run to its end gives the state after.
    auto st = testing::RunInChild([&] {
      testing::KillAtFaultPoint(0);
      return Install();
    });
    ASSERT_TRUE(st.exited);
    ASSERT_EQ(st.exit_code, 0);
    after = Files(runtimes());
    ASSERT_NE(after, before);
    fs::remove_all(runtimes());
    Seed();
  }

  int rolled_back = 0, committed = 0;
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 500) << "the install never ran to its end";
    auto st = testing::RunInChild([&] {
      testing::KillAtFaultPoint(n);
      return Install();
    });
    if (st.exited) {
      ASSERT_EQ(st.exit_code, 0);
      break;
    }
    ASSERT_TRUE(st.signaled);
    std::vector<std::string> warnings;
    auto release = AcquireKitLifecycleLock(ctx::Context::Background(), home_.zolvane_home(),
                                           [&](const std::string& l) { warnings.push_back(l); });
    ASSERT_TRUE(release.ok()) << release.error().Message();
    (*release)();
    const auto now = Files(runtimes());
    if (now == before) {
      ++rolled_back;
    } else {
      ASSERT_EQ(now, after) << "mixed state after a kill at fault point " << n;
      ++committed;
    }
    // Nothing of the transaction is left once recovery ran.
    EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/state/emit-journals")) << n;
    fs::remove_all(runtimes());
    Seed();
  }
  EXPECT_GT(rolled_back, 5);
  EXPECT_GT(committed, 0);
}

TEST_F(CrashTest, RecoveryKeepsAFileChangedAfterTheKilledInstallWroteIt) {
  Seed();
  auto st = testing::RunInChild([&] {
    EmitBeginOptions opts;
    opts.home = home_.zolvane_home();
    opts.shared_files = {R("claude/settings.json")};
    auto txn = BeginEmitTransaction(opts);
    if (!txn.ok()) return 10;
    if (fsutil::WriteFileAtomic(R("claude/settings.json"), "zv\n", 0644)) return 11;
    if ((*txn)->RegisterObservedWrite(R("claude/settings.json"), "zv\n", 0644)) return 12;
    ::kill(::getpid(), SIGKILL);
    return 13;
  });
  ASSERT_TRUE(st.signaled);
  Write("claude/settings.json", "user\n");
  std::vector<std::string> warnings;
  auto release = AcquireKitLifecycleLock(ctx::Context::Background(), home_.zolvane_home(),
                                         [&](const std::string& l) { warnings.push_back(l); });
  ASSERT_TRUE(release.ok());
  EXPECT_EQ(testing::ReadFile(R("claude/settings.json")), "user\n");
  ASSERT_GE(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].rfind("install transaction: rolled back interrupted transaction "
                              "zv-kit-emit-rollback-",
                              0),
            0u);
  std::string all;
  for (const auto& w : warnings) all += w + "\n";
  EXPECT_NE(all.find("rollback conflict: 1 file(s) were left as they are"), std::string::npos)
      << all;
  EXPECT_NE(all.find("cp -- '" + home_.zolvane_home() + "/recovery/rollback-"), std::string::npos)
      << all;
}

// Two native files written and registered, a third being announced when
// the process dies: at the fault point named kill_at inside that
// announcement, or, without one, right after it. Only the record log holds the three.
int PartialInstall(CrashTest* t, const std::string& home, const char* kill_at) {
  static std::string name;
  name.clear();
  fault::SetHook([](std::string_view point) -> Error {
    if (!name.empty() && point == name) ::kill(::getpid(), SIGKILL);
    return {};
  });
  EmitBeginOptions opts;
  opts.home = home;
  opts.exact_journals = true;
  auto txn = BeginEmitTransaction(opts);
  if (!txn.ok()) return 10;
  EmitTransaction& x = **txn;
  const std::string config = t->R("codex/config.toml");
  const std::string agent = t->R("codex/agents/zv/reviewer.md");
  if (x.PrepareExactMutation(config)) return 11;
  if (fsutil::WriteFileAtomic(config, "model = \"b\"\n", 0644)) return 12;
  if (x.RegisterExactWrite(config, "model = \"b\"\n", 0644)) return 13;
  if (x.PrepareExactMutation(agent)) return 14;
  fs::create_directories(fs::path(agent).parent_path());
  if (fsutil::WriteFileAtomic(agent, "agent\n", 0644)) return 15;
  if (x.RegisterExactWrite(agent, "agent\n", 0644)) return 16;
  name = kill_at ? kill_at : "";
  if (x.PrepareExactMutation(t->R("claude/settings.json"))) return 17;
  ::kill(::getpid(), SIGKILL);
  return 18;
}

std::string RecordLogOf(const std::string& home) {
  for (const auto& d : fs::directory_iterator(home + "/state/emit-journals"))
    for (const auto& f : fs::directory_iterator(d.path()))
      if (f.path().extension() == ".log") return f.path().string();
  return "";
}

TEST_F(CrashTest, ALogLineCutOffByTheKillIsLeftOutAndTheRestRolledBack) {
  Seed();
  const auto before = Files(runtimes());
  auto st = testing::RunInChild(
      [&] { return PartialInstall(this, home_.zolvane_home(), "installtxn.journal.append"); });
  ASSERT_TRUE(st.signaled);
  const std::string log = RecordLogOf(home_.zolvane_home());
  ASSERT_FALSE(log.empty());
  const std::string text = testing::ReadFile(log);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n') << "the kill should have cut the last line: " << text;
  ASSERT_NE(Files(runtimes()), before);

  std::string all;
  ASSERT_NO_FATAL_FAILURE(TakeLifecycleLock(&all));
  EXPECT_EQ(Files(runtimes()), before) << all;
  EXPECT_NE(all.find("rolled back interrupted transaction"), std::string::npos) << all;
  EXPECT_EQ(all.find("left in place"), std::string::npos) << all;
  EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/state/emit-journals"));
}

TEST_F(CrashTest, ARecordLogThatCannotBeReadLeavesTheTransactionInPlace) {
  struct Case {
    const char* name;
    std::function<void(const std::string& log)> spoil;
    bool rolled_back;
  };
  auto append = [](const std::string& text) {
    return [text](const std::string& log) {
      std::ofstream(log, std::ios::app) << text;
    };
  };
  const std::vector<Case> cases = {
      {"a cut-off last line", append("{\"kind\":\"native\",\"ind"), true},
      {"a whole line that is no record", append("not json\n"), false},
      {"an unknown kind", append("{\"kind\":\"other\",\"index\":0,\"entry\":{}}\n"), false},
      {"an entry past the end",
       append("{\"kind\":\"native\",\"index\":9,\"entry\":{}}\n"), false},
      {"a cut-off line followed by another",
       append("{\"kind\":\"nat{\"kind\":\"removal\",\"path\":\"/x\"}\n"), false},
      {"the log gone", [](const std::string& log) { fs::remove(log); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(runtimes());
    fs::remove_all(home_.zolvane_home() + "/state");
    Seed();
    const auto before = Files(runtimes());
    auto st =
        testing::RunInChild([&] { return PartialInstall(this, home_.zolvane_home(), nullptr); });
    ASSERT_TRUE(st.signaled);
    const auto written = Files(runtimes());
    ASSERT_NE(written, before);
    const std::string log = RecordLogOf(home_.zolvane_home());
    ASSERT_FALSE(log.empty());
    c.spoil(log);

    std::string all;
    ASSERT_NO_FATAL_FAILURE(TakeLifecycleLock(&all));
    if (c.rolled_back) {
      EXPECT_EQ(Files(runtimes()), before) << all;
      EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/state/emit-journals")) << all;
    } else {
      EXPECT_EQ(Files(runtimes()), written) << all;
      EXPECT_NE(all.find("left in place"), std::string::npos) << all;
      EXPECT_TRUE(fs::exists(home_.zolvane_home() + "/state/emit-journals")) << all;
    }
  }
}

// After a restart of the machine the files written before it and the tail
// of the record log after its last flush may not be on disk: recovery then
// trusts no post-image (a file not back to its pre-image is restored, its
// content saved first) and leaves out the log from its first unreadable
// line on. Without a restart such a line leaves the transaction in place
// and a changed file is kept (the tests above).
TEST_F(CrashTest, AfterAMachineRestartRecoveryTrustsNoPostimageNorTheUnflushedLogTail) {
  const char* spoils[] = {"", "\0\0\0\0\n{\"kind\":\"native\",\"index\":9,\"entry\":{}}\n"};
  for (const char* spoil : spoils) {
    SCOPED_TRACE(*spoil ? "with a spoilt log tail" : "with a whole log");
    fs::remove_all(runtimes());
    fs::remove_all(home_.zolvane_home() + "/state");
    Seed();
    const auto before = Files(runtimes());
    auto st =
        testing::RunInChild([&] { return PartialInstall(this, home_.zolvane_home(), nullptr); });
    ASSERT_TRUE(st.signaled);
    const std::string log = RecordLogOf(home_.zolvane_home());
    ASSERT_FALSE(log.empty());
    {
      std::ofstream out(log, std::ios::app | std::ios::binary);
      out << std::string(spoil, *spoil ? 4 + std::strlen(spoil + 4) : 0);
    }
    // The machine was restarted since the journal was written.
    const std::string journal = fs::path(log).parent_path().string() + "/journal.json";
    std::string text = testing::ReadFile(journal);
    const std::string boot = "\"bootId\":\"" + MachineBootID() + "\"";
    ASSERT_FALSE(MachineBootID().empty());
    ASSERT_NE(text.find(boot), std::string::npos) << text;
    text.replace(text.find(boot), boot.size(), "\"bootId\":\"an-earlier-boot\"");
    testing::WriteFile(journal, text);
    // Changed after the kill: without the restart a rollback conflict.
    Write("codex/config.toml", "user\n", 0600);

    std::string all;
    ASSERT_NO_FATAL_FAILURE(TakeLifecycleLock(&all));
    EXPECT_EQ(Files(runtimes()), before) << all;
    EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/state/emit-journals")) << all;
    const std::string note = "install transaction: restored " + R("codex/config.toml") +
                             " from before the interrupted install; the content it replaced is "
                             "saved at ";
    auto at = all.find(note);
    ASSERT_NE(at, std::string::npos) << all;
    const std::string saved = all.substr(at + note.size(), all.find('\n', at) - at - note.size());
    EXPECT_EQ(testing::ReadFile(saved), "user\n");
  }
}

TEST_F(CrashTest, AFailedLogAppendLeavesNoPartOfItsLine) {
  Seed();
  const auto before = Files(runtimes());
  auto st = testing::RunInChild([&] {
    EmitBeginOptions opts;
    opts.home = home_.zolvane_home();
    opts.exact_journals = true;
    auto txn = BeginEmitTransaction(opts);
    if (!txn.ok()) return 10;
    fault::SetHook([](std::string_view point) -> Error {
      return point == "installtxn.journal.append" ? Error::New("injected") : Error();
    });
    if (!(*txn)->PrepareExactMutation(R("claude/settings.json"))) return 11;
    fault::SetHook(nullptr);
    const std::string config = R("codex/config.toml");
    if ((*txn)->PrepareExactMutation(config)) return 12;
    if (fsutil::WriteFileAtomic(config, "model = \"b\"\n", 0644)) return 13;
    if ((*txn)->RegisterExactWrite(config, "model = \"b\"\n", 0644)) return 14;
    ::kill(::getpid(), SIGKILL);
    return 15;
  });
  ASSERT_TRUE(st.signaled) << st.exit_code;
  const std::string text = testing::ReadFile(RecordLogOf(home_.zolvane_home()));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("settings.json"), std::string::npos) << text;

  std::string all;
  ASSERT_NO_FATAL_FAILURE(TakeLifecycleLock(&all));
  EXPECT_EQ(Files(runtimes()), before) << all;
  EXPECT_EQ(all.find("left in place"), std::string::npos) << all;
}

TEST_F(CrashTest, ALogFoldedIntoTheJournalStillRollsEveryFileBack) {
  Seed();
  const auto before = Files(runtimes());
  // Enough records for the log to be folded into journal.json on the way.
  constexpr int kFiles = 400;
  auto st = testing::RunInChild([&] {
    EmitBeginOptions opts;
    opts.home = home_.zolvane_home();
    opts.exact_journals = true;
    auto txn = BeginEmitTransaction(opts);
    if (!txn.ok()) return 10;
    fs::create_directories(R("codex/agents/zv"));
    for (int i = 0; i < kFiles; ++i) {
      const std::string f = R("codex/agents/zv/a" + std::to_string(i) + ".md");
      if ((*txn)->PrepareExactMutation(f)) return 11;
      if (fsutil::WriteFileAtomic(f, "agent\n", 0644)) return 12;
      if ((*txn)->RegisterExactWrite(f, "agent\n", 0644)) return 13;
    }
    ::kill(::getpid(), SIGKILL);
    return 14;
  });
  ASSERT_TRUE(st.signaled) << st.exit_code;
  const std::string log = RecordLogOf(home_.zolvane_home());
  ASSERT_FALSE(log.empty());
  const std::string journal =
      testing::ReadFile(fs::path(log).parent_path().string() + "/journal.json");
  EXPECT_NE(journal.find("/a0.md"), std::string::npos) << "the log was never folded in";

  std::string all;
  ASSERT_NO_FATAL_FAILURE(TakeLifecycleLock(&all));
  EXPECT_EQ(Files(runtimes()), before) << all;
  EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/state/emit-journals")) << all;
}

// An install whose single-file writes are announced as its transaction
// opens, killed after its writes: the next lock taker finds the journal and
// the announcements and takes every write back. Also when no helper thread
// can be had, and when the kill comes before the first write.
TEST_F(CrashTest, WritesAnnouncedAsTheTransactionOpensAreTakenBackAfterAKill) {
  struct Case {
    const char* name;
    bool no_threads;
    bool write;
  };
  for (const Case& c : {Case{"announced", false, true}, Case{"no thread", true, true},
                        Case{"killed before writing", false, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(runtimes());
    Seed();
    const auto before = Files(runtimes());
    auto st = testing::RunInChild([&] {
      if (c.no_threads && !testing::RefuseNewThreads()) return 9;
      // Any file the opening has another thread write is held back, so that
      // the kill would come before it if the opening did not wait for it.
      const std::thread::id main = std::this_thread::get_id();
      fsutil::SwapTempRandom([main] {
        static std::atomic<uint32_t> n{0};
        if (std::this_thread::get_id() != main)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return static_cast<uint64_t>(++n) << 32;
      });
      EmitBeginOptions opts;
      opts.home = home_.zolvane_home();
      opts.folders = {R("claude/skills")};
      opts.shared_files = {R("claude/settings.json")};
      opts.exact_journals = true;
      opts.announce = {R("claude/settings.json"), R("codex/config.toml"),
                       R("codex/agents/zv/reviewer.md")};
      auto txn = BeginEmitTransaction(opts);
      if (!txn.ok()) return 10;
      if (c.write) {
        if (fsutil::WriteFileAtomic(R("claude/settings.json"), "{\"zv\":1}\n", 0644)) return 11;
        if (fsutil::WriteFileAtomic(R("codex/config.toml"), "model = \"b\"\n", 0644)) return 12;
        fs::create_directories(R("codex/agents/zv"));
        if (fsutil::WriteFileAtomic(R("codex/agents/zv/reviewer.md"), "agent\n", 0644)) return 13;
        if (fsutil::WriteFileAtomic(R("claude/skills/review/SKILL.md"), "new\n", 0644)) return 14;
      }
      ::kill(::getpid(), SIGKILL);
      return 15;
    });
    ASSERT_TRUE(st.signaled) << st.exit_code;
    std::string all;
    ASSERT_NO_FATAL_FAILURE(TakeLifecycleLock(&all));
    EXPECT_EQ(Files(runtimes()), before) << all;
    EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/state/emit-journals")) << all;
  }
}

// The opening's durable journal is all the announcements made with it
// need: after a power cut that kept nothing the record log got since (the
// log left empty, the boot changed), the files announced then and written
// by the dead run still come back, the one that existed from its copy.
TEST_F(CrashTest, WritesAnnouncedAsTheTransactionOpensNeedNothingButTheOpeningJournal) {
  Seed();
  const auto before = Files(runtimes());
  auto st = testing::RunInChild([&] {
    EmitBeginOptions opts;
    opts.home = home_.zolvane_home();
    opts.exact_journals = true;
    opts.announce = {R("codex/config.toml"), R("codex/agents/zv/reviewer.md")};
    auto txn = BeginEmitTransaction(opts);
    if (!txn.ok()) return 10;
    if (fsutil::WriteFileAtomic(R("codex/config.toml"), "model = \"b\"\n", 0644)) return 11;
    if ((*txn)->RegisterExactWrite(R("codex/config.toml"), "model = \"b\"\n", 0644)) return 12;
    fs::create_directories(R("codex/agents/zv"));
    if (fsutil::WriteFileAtomic(R("codex/agents/zv/reviewer.md"), "agent\n", 0644)) return 13;
    ::kill(::getpid(), SIGKILL);
    return 14;
  });
  ASSERT_TRUE(st.signaled) << st.exit_code;
  const std::string log = RecordLogOf(home_.zolvane_home());
  ASSERT_FALSE(log.empty());
  fs::resize_file(log, 0);
  const std::string journal = fs::path(log).parent_path().string() + "/journal.json";
  std::string text = testing::ReadFile(journal);
  const std::string boot = "\"bootId\":\"" + MachineBootID() + "\"";
  ASSERT_NE(text.find(boot), std::string::npos) << text;
  text.replace(text.find(boot), boot.size(), "\"bootId\":\"an-earlier-boot\"");
  testing::WriteFile(journal, text);

  std::string all;
  ASSERT_NO_FATAL_FAILURE(TakeLifecycleLock(&all));
  EXPECT_EQ(Files(runtimes()), before) << all;
  EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/state/emit-journals")) << all;
}

TEST_F(CrashTest, ALiveTransactionIsNotRecoveredByAnotherLockTaker) {
  Seed();
  EmitBeginOptions opts;
  opts.home = home_.zolvane_home();
  opts.folders = {R("codex/prompts")};
  auto txn = BeginEmitTransaction(opts);
  ASSERT_TRUE(txn.ok());
  fs::remove(R("codex/prompts/old.md"));
  auto st = testing::RunInChild([&] {
    auto release = AcquireKitLifecycleLock(ctx::Context::Background(), home_.zolvane_home(),
                                           [](const std::string&) {});
    return release.ok() ? 0 : 1;
  });
  ASSERT_TRUE(st.exited);
  EXPECT_EQ(st.exit_code, 0);
  EXPECT_FALSE(fs::exists(R("codex/prompts/old.md")));
  EXPECT_TRUE(fs::exists((*txn)->JournalRoot() + "/journal.json"));
  ASSERT_FALSE((*txn)->Rollback());
  (*txn)->Cleanup();
  EXPECT_TRUE(fs::exists(R("codex/prompts/old.md")));
}

// A folder captured by links to a verified snapshot's copies: killed in
// the middle, with that snapshot deleted before the next lock taker comes,
// every file still comes back with its own bytes and bits.
TEST_F(CrashTest, AFolderCapturedFromASnapshotComesBackAfterAKillWithTheSnapshotGone) {
  Write("reset/keep.md", "keep\n", 0640);
  Write("reset/bin/run.sh", "#!/bin/sh\n", 0755);
  Write("reset/late.md", "before\n");
  backups::SnapshotBundleOptions so;
  so.Roots = {R("reset")};
  so.Label = "test";
  auto id = backups::SnapshotBundle(ctx::Context::Background(), so);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  Write("reset/late.md", "BEFORE\n");
  const auto before = Files(R("reset"));
  auto st = testing::RunInChild([&] {
    EmitBeginOptions opts;
    opts.home = home_.zolvane_home();
    opts.folders = {R("reset")};
    opts.snapshot_copies = {*id};
    auto txn = BeginEmitTransaction(opts);
    if (!txn.ok()) return 10;
    fs::remove_all(R("reset/bin"));
    fs::remove(R("reset/keep.md"));
    if (fsutil::WriteFileAtomic(R("reset/new.md"), "new\n", 0644)) return 11;
    ::kill(::getpid(), SIGKILL);
    return 12;
  });
  ASSERT_TRUE(st.signaled) << st.exit_code;
  auto dir = backups::FindSnapshotDir(*id);
  ASSERT_TRUE(dir.ok());
  fs::remove_all(*dir);
  std::string all;
  ASSERT_NO_FATAL_FAILURE(TakeLifecycleLock(&all));
  EXPECT_EQ(Files(R("reset")), before) << all;
  EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/state/emit-journals")) << all;
}

}  // namespace
}  // namespace zv::installtxn

namespace zv::installtxn {
namespace {

// A folder the user works in too is never restored whole after a crash:
// what the dead run announced goes back to how it was (a file the user
// changed since is kept), what it removed whole comes back where nothing
// stands now, and whatever the user made or changed since stays.
TEST_F(CrashTest, RecoveryOfASharedFolderTouchesOnlyWhatTheDeadRunChanged) {
  Seed();
  Write("claude/skills/old/SKILL.md", "old skill\n");
  Write("claude/skills/old/extra.md", "extra\n");
  auto st = testing::RunInChild([&] {
    EmitBeginOptions opts;
    opts.home = home_.zolvane_home();
    opts.folders = {R("claude/skills")};
    opts.shared_folders = {R("claude/skills")};
    opts.exact_journals = true;
    auto txn = BeginEmitTransaction(opts);
    if (!txn.ok()) return 10;
    EmitTransaction& t = **txn;
    const std::string review = R("claude/skills/review/SKILL.md");
    const std::string lint = R("claude/skills/lint/SKILL.md");
    if (t.PrepareObservedMutations({review, lint})) return 11;
    if (fsutil::WriteFileAtomic(review, "new review\n", 0644)) return 12;
    if (t.RegisterObservedWrite(review, "new review\n", 0644)) return 13;
    fs::create_directories(R("claude/skills/lint"));
    if (fsutil::WriteFileAtomic(lint, "lint\n", 0644)) return 14;
    if (t.RegisterObservedWrite(lint, "lint\n", 0644)) return 15;
    fs::remove_all(R("claude/skills/old"));
    if (t.RegisterRecursiveRemoval(R("claude/skills/old"))) return 16;
    ::kill(::getpid(), SIGKILL);
    return 17;
  });
  ASSERT_TRUE(st.signaled) << st.exit_code;
  // The user, after the crash: a new skill, an edit of a file the run
  // wrote, and a file where the removed folder was.
  Write("claude/skills/mine/SKILL.md", "mine\n");
  Write("claude/skills/lint/SKILL.md", "lint, edited by the user\n");
  Write("claude/skills/old/extra.md", "the user's own extra\n");
  std::string all;
  ASSERT_NO_FATAL_FAILURE(TakeLifecycleLock(&all));
  EXPECT_EQ(testing::ReadFile(R("claude/skills/review/SKILL.md")), "old review\n") << all;
  EXPECT_EQ(testing::ReadFile(R("claude/skills/review/notes.txt")), "notes\n");
  EXPECT_EQ(testing::ReadFile(R("claude/skills/mine/SKILL.md")), "mine\n");
  EXPECT_EQ(testing::ReadFile(R("claude/skills/lint/SKILL.md")), "lint, edited by the user\n");
  EXPECT_NE(all.find("rollback conflict"), std::string::npos) << all;
  EXPECT_EQ(testing::ReadFile(R("claude/skills/old/SKILL.md")), "old skill\n");
  EXPECT_EQ(testing::ReadFile(R("claude/skills/old/extra.md")), "the user's own extra\n");
  EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/state/emit-journals")) << all;
}

// A refresh announces its skill writes, with the bytes each will hold, as
// it opens, and dies before making all of them; the user then edits the
// files it never reached. The next lock taker puts back only what the dead
// run wrote (the file holding exactly its announced bytes) and keeps every
// other file as the user left it, telling which and where the content from
// before the run is saved, under the file's whole path.
TEST_F(CrashTest, RecoveryChangesOnlyFilesHoldingWhatTheDeadRunWrote) {
  Seed();
  const std::string review = R("claude/skills/review/SKILL.md");  // written by the run
  const std::string notes = R("claude/skills/review/notes.txt");  // never reached, edited
  const std::string lint = R("claude/skills/lint/SKILL.md");      // never reached, created
  const std::string config = R("codex/config.toml");              // reached, then edited
  auto st = testing::RunInChild([&] {
    EmitBeginOptions opts;
    opts.home = home_.zolvane_home();
    opts.exact_journals = true;
    opts.announce = {review, notes, lint, config};
    opts.intents = {{review, DigestImage(review, 0644, Sha256Hex("new review\n"))},
                    {notes, DigestImage(notes, 0600, Sha256Hex("new notes\n"))},
                    {lint, DigestImage(lint, 0644, Sha256Hex("lint\n"))},
                    {config, DigestImage(config, 0600, Sha256Hex("model = \"b\"\n"))}};
    auto txn = BeginEmitTransaction(opts);
    if (!txn.ok()) return 10;
    if (fsutil::WriteFileAtomic(review, "new review\n", 0644)) return 11;
    if (fsutil::WriteFileAtomic(config, "model = \"b\"\n", 0600)) return 12;
    ::kill(::getpid(), SIGKILL);
    return 13;
  });
  ASSERT_TRUE(st.signaled) << st.exit_code;
  Write("claude/skills/review/notes.txt", "notes, edited by the user\n", 0600);
  Write("claude/skills/lint/SKILL.md", "the user's own lint\n");
  Write("codex/config.toml", "model = \"b\"\nmine = true\n", 0600);

  std::string all;
  ASSERT_NO_FATAL_FAILURE(TakeLifecycleLock(&all));
  EXPECT_EQ(testing::ReadFile(review), "old review\n") << all;
  EXPECT_EQ(testing::ReadFile(notes), "notes, edited by the user\n") << all;
  EXPECT_EQ(testing::ReadFile(lint), "the user's own lint\n") << all;
  EXPECT_EQ(testing::ReadFile(config), "model = \"b\"\nmine = true\n") << all;
  EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/state/emit-journals")) << all;
  // Each kept file is named, with its earlier content saved under its own
  // path inside one recovery folder.
  for (const auto& [path, earlier] :
       std::vector<std::pair<std::string, std::string>>{{notes, "notes\n"},
                                                        {config, "model = \"a\"\n"}}) {
    const std::string line = "install transaction: kept " + path + " as it is: ";
    auto at = all.find(line);
    ASSERT_NE(at, std::string::npos) << all;
    const std::string end = all.substr(at, all.find('\n', at) - at);
    const std::string saved = end.substr(end.rfind(" saved at ") + 10);
    EXPECT_EQ(saved.substr(saved.size() - path.size()), path) << end;
    EXPECT_EQ(testing::ReadFile(saved), earlier) << end;
  }
  EXPECT_NE(all.find("install transaction: kept " + lint + " as it is: it was created after"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("restored " + notes), std::string::npos) << all;
}

// A file the run writes twice: the first write registered, the second
// announced with its bytes and killed before its record. Recovery knows
// the second bytes as the run's and puts the file back; a file someone
// changed to anything else after the first write stays, reported.
TEST_F(CrashTest, ASecondWriteAnnouncedWithItsBytesIsTakenBackAfterAKill) {
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "edited after the kill" : "as the run left it");
    Seed();
    const std::string config = R("codex/config.toml");
    auto st = testing::RunInChild([&] {
      EmitBeginOptions opts;
      opts.home = home_.zolvane_home();
      opts.exact_journals = true;
      opts.native_files = {config};
      auto txn = BeginEmitTransaction(opts);
      if (!txn.ok()) return 10;
      if ((*txn)->PrepareObservedMutation(config)) return 11;
      if (fsutil::WriteFileAtomic(config, "model = \"b\"\n", 0600)) return 12;
      if ((*txn)->RegisterObservedWrite(config, "model = \"b\"\n", 0600)) return 13;
      const FileImage second = DigestImage(config, 0600, Sha256Hex("model = \"c\"\n"));
      if ((*txn)->PrepareObservedMutation(config, &second)) return 14;
      if (fsutil::WriteFileAtomic(config, "model = \"c\"\n", 0600)) return 15;
      ::kill(::getpid(), SIGKILL);
      return 16;
    });
    ASSERT_TRUE(st.signaled) << st.exit_code;
    if (edited) Write("codex/config.toml", "model = \"c\"\nmine = true\n", 0600);
    std::string all;
    ASSERT_NO_FATAL_FAILURE(TakeLifecycleLock(&all));
    EXPECT_EQ(testing::ReadFile(config),
              edited ? "model = \"c\"\nmine = true\n" : "model = \"a\"\n")
        << all;
    EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/state/emit-journals")) << all;
  }
}

// What a killed run leaves besides its journal: the empty folders of a
// clean-up it recorded before its commit and did not get to, and fsutil's
// temporary files in the agent model records. The next lock taker removes
// them, and nothing else: a folder that holds a file stays, and so does a
// file of another name.
TEST_F(CrashTest, TheNextLockTakerSweepsWhatAKilledRunProvablyLeft) {
  Seed();
  fs::create_directories(R("claude/skills/gone/refs"));
  Write("claude/skills/kept/SKILL.md", "kept\n");
  const std::string models = home_.zolvane_home() + "/state/agent-models/codex";
  testing::WriteFile(models + "/.zv-tmp.global.json.tmp-123", "partial");
  testing::WriteFile(models + "/global.json", "{}\n");
  testing::WriteFile(models + "/.zv-tmp.notes", "not fsutil's");
  auto st = testing::RunInChild([&] {
    EmitBeginOptions opts;
    opts.home = home_.zolvane_home();
    opts.exact_journals = true;
    auto txn = BeginEmitTransaction(opts);
    if (!txn.ok()) return 10;
    if ((*txn)->RecordAfterCommitCleanup(R("claude/skills/gone"), {}, {})) return 11;
    if ((*txn)->RecordAfterCommitCleanup(R("claude/skills/kept"), {}, {})) return 12;
    if ((*txn)->Commit()) return 13;
    ::kill(::getpid(), SIGKILL);
    return 14;
  });
  ASSERT_TRUE(st.signaled) << st.exit_code;
  std::string all;
  ASSERT_NO_FATAL_FAILURE(TakeLifecycleLock(&all));
  EXPECT_FALSE(fs::exists(R("claude/skills/gone"))) << all;
  EXPECT_EQ(testing::ReadFile(R("claude/skills/kept/SKILL.md")), "kept\n");
  EXPECT_FALSE(fs::exists(models + "/.zv-tmp.global.json.tmp-123")) << all;
  EXPECT_TRUE(fs::exists(models + "/global.json"));
  EXPECT_TRUE(fs::exists(models + "/.zv-tmp.notes"));
  EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/state/emit-journals")) << all;
}

}  // namespace
}  // namespace zv::installtxn
