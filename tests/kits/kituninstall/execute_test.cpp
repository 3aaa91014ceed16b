// The confirmed uninstall: the exact configuration swap, the capture of
// what a run changes, and runs over a real project install that fail at
// each of their points and must leave every file as it was.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/ctx/context.h"
#include "kits/kitengine/run.h"
#include "kits/kitengine/uninstall.h"
#include "kits/kituninstall/kituninstall.h"
#include "install/installtxn/exact.h"
#include "install/skillstore/journal.h"
#include "install/skillstore/store.h"
#include "install/installtxn/emittxn.h"
#include "support/child.h"
#include "support/faults.h"
#include "support/killpoint.h"
#include "support/lifecycle_recovery.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::kituninstall {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

ConfigStripTransform Replace(std::string from, std::string to) {
  return [from, to](std::string_view current) -> Result<StripOutput> {
    std::string s(current);
    const size_t at = s.find(from);
    if (at == std::string::npos) return StripOutput{s, false};
    s.replace(at, from.size(), to);
    return StripOutput{s, true};
  };
}

// Overwrites the start of a file in place, as another program's write
// does: same inode, new bytes.
void WriteFileInPlace(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "r+");
  ASSERT_NE(f, nullptr);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

std::string ParentOf(const std::string& p) { return fs::path(p).parent_path().string(); }

bool AnyTemp(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".zv-tmp.", 0) == 0) return true;
  return false;
}

ino_t Inode(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

TEST(ExactSwap, RewritesOnlyTheBytesItRead) {
  TempDir dir;
  const std::string cfg = dir.Join("conf/settings.json");
  WriteFile(cfg, "{\"a\": 1, \"kit\": true}\n");
  ::chmod(cfg.c_str(), 0640);
  const ino_t before = Inode(cfg);
  std::string written;
  uint32_t mode = 0;
  auto r = ApplyExactConfigStrip(cfg, Replace(", \"kit\": true", ""), nullptr, &written, &mode);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(ReadFile(cfg), "{\"a\": 1}\n");
  EXPECT_EQ(written, "{\"a\": 1}\n");
  EXPECT_EQ(mode, 0640u);
  EXPECT_NE(Inode(cfg), before);
  EXPECT_EQ(fs::status(cfg).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(AnyTemp(dir.Join("conf")));

  // Nothing to strip: the file keeps its identity and no stage is made.
  const ino_t same = Inode(cfg);
  auto none = ApplyExactConfigStrip(cfg, Replace("absent", ""), [] {
    ADD_FAILURE() << "no commit without a change";
    return Error();
  });
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_EQ(Inode(cfg), same);

  auto absent = ApplyExactConfigStrip(dir.Join("conf/missing.json"), Replace("a", "b"), nullptr);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(*absent);
}

TEST(ExactSwap, RefusesWhatChangedAndKeepsTheOtherWriter) {
  struct Case {
    const char* name;
    std::function<void(const std::string& cfg, const std::string& dir)> meddle;  // before commit
    std::function<void(const std::string& cfg, const std::string& dir)> arrange;  // before open
    std::string message;
    std::string after;  // the file's bytes after the refusal
  };
  const std::string original = "one kit two\n";
  const std::vector<Case> cases = {
      {"bytes changed", [](const std::string& cfg, const std::string&) { WriteFileInPlace(cfg, "one kit 3!!\n"); },
       nullptr, "config input bytes changed", "one kit 3!!\n"},
      {"read-only toggled", [](const std::string& cfg, const std::string&) { ::chmod(cfg.c_str(), 0444); },
       nullptr, "config identity, type, or mode changed", "one kit two\n"},
      {"replaced by another file",
       [](const std::string& cfg, const std::string& dir) {
         WriteFile(dir + "/other", "theirs\n");
         fs::rename(dir + "/other", cfg);
       },
       nullptr, "config identity, type, or mode changed", "theirs\n"},
      {"a link", nullptr,
       [](const std::string& cfg, const std::string& dir) {
         fs::rename(cfg, dir + "/real");
         fs::create_symlink(dir + "/real", cfg);
       },
       "config path is not a real regular file", ""},
      {"a linked parent", nullptr,
       [](const std::string&, const std::string& dir) {
         fs::rename(dir + "/sub", dir + "/elsewhere");
         fs::create_symlink(dir + "/elsewhere", dir + "/sub");
       },
       "kit uninstall: anchor config", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string cfg = dir.Join("sub/config.toml");
    WriteFile(cfg, original);
    ::chmod(cfg.c_str(), 0644);
    if (c.arrange) c.arrange(cfg, dir.path());
    std::function<Error()> before;
    if (c.meddle) before = [&] { c.meddle(cfg, dir.Join("sub")); return Error(); };
    auto r = ApplyExactConfigStrip(cfg, Replace("kit ", ""), before);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(c.message), std::string::npos) << r.error().Message();
    if (!c.after.empty()) {
      EXPECT_EQ(ReadFile(cfg), c.after);
      EXPECT_FALSE(AnyTemp(dir.Join("sub")));
    }
  }
}

TEST(ConfigOp, WholeContentOperations) {
  struct Case {
    const char* name;
    bool exists;
    uint32_t mode;
    std::string next;
    bool preserve;
    bool changed;
    bool file_after;
    uint32_t mode_after;
  };
  const std::vector<Case> cases = {
      {"rewrite keeps the bits, writable", true, 0444, "new\n", true, true, true, 0644},
      {"rewrite without preserving", true, 0644, "new\n", false, true, true, 0600},
      {"empty next removes", true, 0644, "", false, true, false, 0},
      {"already absent", false, 0, "", false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("AGENTS.md");
    if (c.exists) {
      WriteFile(path, "old\n");
      ::chmod(path.c_str(), c.mode);
    }
    Plan plan;
    int posts = 0;
    plan.postMutationHook = [&](const std::string&, const std::string&, const std::string*, uint32_t) {
      ++posts;
      return Error();
    };
    ConfigStripOp op;
    op.path = path;
    op.next = c.next;
    op.preserveMode = c.preserve;
    op.validationRoot = dir.path();
    auto r = ExecuteConfigStripOp(plan, op);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->changed, c.changed);
    EXPECT_EQ(fs::exists(path), c.file_after);
    if (c.file_after) {
      EXPECT_EQ(ReadFile(path), c.next);
      EXPECT_EQ(static_cast<uint32_t>(fs::status(path).permissions() & fs::perms::all), c.mode_after);
    }
    // A successful operation is reported by the executor, not by itself.
    EXPECT_EQ(posts, 0);
  }
  // Content changed since planning is refused before anything is written.
  TempDir dir;
  WriteFile(dir.Join("f"), "edited\n");
  ConfigStripOp op;
  op.path = dir.Join("f");
  op.next = "ours\n";
  op.expectedHash = installtxn::Sha256Hex("planned\n");
  auto r = ExecuteConfigStripOp(Plan{}, op);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("kit uninstall: config changed after planning; refusing mutation"),
            std::string::npos);
  EXPECT_EQ(ReadFile(dir.Join("f")), "edited\n");
  ConfigStripOp bare;
  bare.path = dir.Join("f");
  EXPECT_NE(ValidateConfigStripOp(bare).Message().find("config strip transform is unavailable"),
            std::string::npos);
  const std::string suffix = RandomSuffix();
  EXPECT_EQ(suffix.size(), 8u);
  EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos) << suffix;
}

// What the test's anchored-removal steps saw, and how they answer.
struct AnchoredCalls {
  std::vector<std::string> rechecked;
  std::vector<std::string> removed;
  std::string removedRel;
  bool refuseRecheck = false;
  bool alreadyGone = false;
};
AnchoredCalls g_anchored;

Error TestRecheck(const framework::UninstallPlan&, const std::string& path) {
  g_anchored.rechecked.push_back(path);
  return g_anchored.refuseRecheck ? Error::New("recheck refused " + path) : Error();
}

Result<bool> TestAnchoredRemove(const framework::UninstallPlan&, const std::string& path,
                                const framework::AnchoredRemoval& removal) {
  g_anchored.removed.push_back(path);
  g_anchored.removedRel = removal.rel;
  if (g_anchored.alreadyGone) return false;
  fs::remove(path);
  return true;
}

const framework::AnchoredRemovalSteps kTestSteps{TestRecheck, TestAnchoredRemove};

// A removal a planner anchored is carried out by the steps its plan
// carries, rechecked first; a plan without them removes nothing.
TEST(AnchoredRemoval, RunsThePlansOwnStepsOrRefuses) {
  struct Case {
    std::string name;
    bool steps;
    bool refuseRecheck;
    bool alreadyGone;
    std::string wantErr;  // "" for success
    bool wantRemoveCalled;
    bool wantFileKept;
    std::vector<std::string> wantPoints;
  };
  const std::vector<Case> cases = {
      {"no steps", false, false, false, "has no anchored removal; refusing removal", false, true, {}},
      {"recheck refuses", true, true, false, "recheck refused", false, true, {}},
      {"removed", true, false, false, "", true, false, {"before-remove", "after-remove"}},
      {"already gone", true, false, true, "", true, true, {"before-remove"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.Join("profile/skills/demo/SKILL.md");
    WriteFile(file, "x");
    g_anchored = AnchoredCalls{};
    g_anchored.refuseRecheck = c.refuseRecheck;
    g_anchored.alreadyGone = c.alreadyGone;
    Plan plan;
    plan.kitName = "demo";
    plan.pluginDir = dir.Join("profile/extensions/zolvane-hooks-demo");
    plan.removable = {file};
    plan.anchoredRemovals[file] = framework::AnchoredRemoval{dir.Join("profile"),
                                                             "skills/demo/SKILL.md", "h", {}};
    plan.anchoredSteps = c.steps ? &kTestSteps : nullptr;
    plan.deferTreeCleanup = true;
    std::vector<std::string> points;
    plan.mutationHook = [&](const std::string& point, const std::string&) -> Error {
      points.push_back(point);
      return {};
    };
    plan.postMutationHook = [&](const std::string& point, const std::string&, const std::string*,
                                uint32_t) -> Error {
      points.push_back(point);
      return {};
    };
    ExecuteResult r = ExecutePluginUninstall(ctx::Context::Background(), Services{}, plan);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(r.err) << r.err.Message();
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_NE(r.err.Message().find(c.wantErr), std::string::npos) << r.err.Message();
    }
    EXPECT_EQ(g_anchored.rechecked, c.steps ? std::vector<std::string>{file}
                                            : std::vector<std::string>{});
    EXPECT_EQ(!g_anchored.removed.empty(), c.wantRemoveCalled);
    if (c.wantRemoveCalled) {
      EXPECT_EQ(g_anchored.removedRel, "skills/demo/SKILL.md");
    }
    EXPECT_EQ(fs::exists(file), c.wantFileKept);
    EXPECT_EQ(points, c.wantPoints);
  }
}

TEST(TreeCleanup, HookLogsAndEmptyFolders) {
  TempDir dir;
  const std::string root = dir.Join("repo-guide");
  WriteFile(root + "/hooks/.logs/hook-log.jsonl", "{}\n");
  WriteFile(root + "/kept/mine.md", "mine\n");
  fs::create_directories(root + "/empty/deeper");
  WriteFile(dir.Join("outside.jsonl"), "x");
  Plan plan;
  plan.pluginDir = root;
  plan.removeHookLogs = true;
  plan.hookLogs = {root + "/hooks/.logs/hook-log.jsonl", dir.Join("outside.jsonl")};
  const auto warnings = CleanupPluginTree(plan);
  EXPECT_FALSE(fs::exists(root + "/hooks"));
  EXPECT_FALSE(fs::exists(root + "/empty"));
  EXPECT_EQ(ReadFile(root + "/kept/mine.md"), "mine\n");
  EXPECT_TRUE(fs::exists(dir.Join("outside.jsonl")));
  bool outside_named = false;
  for (const auto& w : warnings)
    outside_named |= w == "kit uninstall: preserving hook log outside the kit directory " + dir.Join("outside.jsonl");
  EXPECT_TRUE(outside_named);

  // A linked lifecycle root keeps its logs.
  TempDir other;
  WriteFile(other.Join("real/hooks/.logs/hook-log.lock"), "");
  fs::create_symlink(other.Join("real"), other.Join("linked"));
  auto linked = RemoveKitHookDiagnosticLogs(other.Join("linked"), {other.Join("linked/hooks/.logs/hook-log.lock")});
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_NE(linked[0].find("preserving hook logs under linked or non-directory"), std::string::npos);
  EXPECT_TRUE(fs::exists(other.Join("real/hooks/.logs/hook-log.lock")));
}

TEST(Capture, FilesFoldersAndRoots) {
  ScopedHome home;
  TempDir dir;
  WriteFile(dir.Join("a/one.json"), "1");
  WriteFile(dir.Join("a/two.json"), "2");
  WriteFile(dir.Join("b/three.json"), "3");
  WriteFile(dir.Join("tree/x/f.md"), "x");
  WriteFile(dir.Join("real/target.json"), "t");
  fs::create_directories(dir.Join("c"));
  fs::create_symlink(dir.Join("real/target.json"), dir.Join("c/link.json"));
  WriteFile(dir.Join("plugin/kept.md"), "p");
  auto c = CollectExactUninstallCapture(
      {dir.Join("tree"), dir.Join("plugin/kept.md"), dir.Join("gone.md")},
      {dir.Join("a/one.json"), dir.Join("a/two.json"), dir.Join("c/link.json")},
      {dir.Join("plugin")}, "repo-guide");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The link is captured under its own name; its root is its target's folder.
  const std::vector<std::string> files = {dir.Join("a/one.json"), dir.Join("a/two.json"),
                                          dir.Join("c/link.json"), dir.Join("tree/x/f.md")};
  EXPECT_EQ(c->exactFiles, files);
  for (const std::string& r : c->bundleRoots) EXPECT_EQ(r.find(dir.Join("plugin")), std::string::npos) << r;
  // Roots in sibling folders merge into their parent.
  const std::string real_dir = fs::canonical(dir.path()).string();
  EXPECT_EQ(c->bundleRoots, std::vector<std::string>{real_dir});

  // Two folders right in the home stay apart.
  auto home_roots =
      CollapseSiblingFileRoots({home.home() + "/.claude", home.home() + "/.codex"});
  EXPECT_EQ(home_roots, (std::vector<std::string>{home.home() + "/.claude", home.home() + "/.codex"}));

  // A removal that cannot be inspected stops the capture, naming what to do.
  WriteFile(dir.Join("file"), "f");
  auto bad = CollectExactUninstallCapture({dir.Join("file/below")}, {}, {}, "repo-guide");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("kit uninstall: inspect planned removal " + dir.Join("file/below")),
            std::string::npos)
      << bad.error().Message();
  EXPECT_NE(bad.error().Message().find("then rerun `zv kit uninstall repo-guide`"), std::string::npos);
}


// Every regular file and link below root with its content; folders left
// out (a rollback may leave a folder the run emptied).
std::map<std::string, std::string> Files(const std::string& root, const std::string& skip = "") {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string p = it->path().string();
    if (!skip.empty() && p.rfind(skip, 0) == 0) continue;
    if (it->is_symlink(ec)) out[p] = "link:" + fs::read_symlink(p, ec).string();
    else if (it->is_regular_file(ec)) out[p] = ReadFile(p);
  }
  return out;
}

// The paths whose content differs between two listings, for a short
// failure message.
std::string Differences(const std::map<std::string, std::string>& want,
                        const std::map<std::string, std::string>& got) {
  std::string out;
  for (const auto& [p, v] : want) {
    auto it = got.find(p);
    if (it == got.end()) out += "  missing " + p + "\n";
    else if (it->second != v) out += "  changed " + p + "\n";
  }
  for (const auto& [p, v] : got)
    if (want.count(p) == 0) out += "  extra " + p + "\n";
  return out;
}

// A project install of the example kit, made and undone in process.
class ConfirmedRun : public ::testing::Test {
 protected:
  void SetUp() override { Install(); }
  void Install() {
    proj_ = home_.home() + "/proj";
    fs::remove_all(proj_);
    fs::remove_all(home_.zolvane_home() + "/state");
    fs::create_directories(proj_);
    WriteFile(proj_ + "/.claude/settings.json",
              "{\"precise\": 1.50000000000000000001, \"hooks\": {\"Stop\": [{\"hooks\": "
              "[{\"type\": \"command\", \"command\": \"node /opt/mine.cjs\"}]}]}}\n");
    kitengine::InstallRequest p;
    p.kitName = "repo-guide";
    p.kitsDir = zv::testing::SourceDir() + "/examples/kits";
    p.targets = {"claude-code"};
    p.baseDir = proj_;
    auto done = kitengine::RunInstall(ctx::Context::Background(), p);
    ASSERT_TRUE(done.ok()) << done.error().Message();
    life_ = proj_ + "/.zolvane/adapters/claude-code/repo-guide";
    ASSERT_TRUE(fs::exists(life_ + "/.zolvane/native-skill-paths.json"));
  }
  Params Confirmed() const {
    Params p;
    p.kitName = "repo-guide";
    p.confirmed = true;
    p.projectDir = proj_;
    return p;
  }
  zv::Result<UninstallReport> Run(Params p) {
    return RunKitUninstall(ctx::Context::Background(), p, kitengine::UninstallServices(), nullptr);
  }
  std::map<std::string, std::string> ProjectFiles() const { return Files(proj_); }

  ScopedHome home_;
  std::string proj_, life_;
};

TEST_F(ConfirmedRun, RemovesTheKitAndKeepsTheUsersBytes) {
  const std::string settings_before = ReadFile(proj_ + "/.claude/settings.json");
  ASSERT_NE(settings_before.find("session-start"), std::string::npos) << settings_before;
  WriteFile(proj_ + "/.claude/skills/build-and-test/SKILL.md",
            ReadFile(proj_ + "/.claude/skills/build-and-test/SKILL.md") + "\nmine\n");
  const std::string edited = ReadFile(proj_ + "/.claude/skills/build-and-test/SKILL.md");
  auto r = Run(Confirmed());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->DryRun);
  EXPECT_FALSE(r->Recovery.empty());
  EXPECT_FALSE(fs::exists(life_));
  EXPECT_FALSE(fs::exists(proj_ + "/.claude/skills/error-values"));
  EXPECT_FALSE(fs::exists(proj_ + "/.claude/commands/land.md"));
  EXPECT_EQ(ReadFile(proj_ + "/.claude/skills/build-and-test/SKILL.md"), edited);
  const std::string settings = ReadFile(proj_ + "/.claude/settings.json");
  EXPECT_EQ(settings.find("session-start"), std::string::npos) << settings;
  EXPECT_NE(settings.find("1.50000000000000000001"), std::string::npos) << settings;
  EXPECT_NE(settings.find("node /opt/mine.cjs"), std::string::npos) << settings;
  EXPECT_FALSE(AnyTemp(proj_ + "/.claude"));
}

TEST_F(ConfirmedRun, AFailureAtAnyPointPutsEveryFileBack) {
  const std::vector<std::string> points = {"before-remove", "after-remove", "before-config-write",
                                           "before-config-commit", "after-config-write",
                                           "before-manifest-cleanup"};
  const auto before = ProjectFiles();
  for (const std::string& at : points) {
    SCOPED_TRACE(at);
    Params p = Confirmed();
    int calls = 0;
    p.mutationHook = [&](const std::string& point, const std::string&) -> Error {
      // Fail at the second removal, so that one removal is undone.
      if (point != at) return {};
      if (at.find("remove") != std::string::npos && ++calls < 2) return {};
      return Error::New("stopped at " + point);
    };
    auto r = Run(p);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("stopped at " + at), std::string::npos) << r.error().Message();
    EXPECT_NE(r.error().Message().find("Recovery snapshot "), std::string::npos) << r.error().Message();
    EXPECT_EQ(Differences(before, ProjectFiles()), "");
  }
  // The fault facility reaches the same points.
  {
    zv::testing::ScopedFault fault("kit-uninstall.after-config-write=fail");
    auto r = Run(Confirmed());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("injected"), std::string::npos) << r.error().Message();
    EXPECT_EQ(Differences(before, ProjectFiles()), "");
  }
  auto r = Run(Confirmed());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(fs::exists(life_));
}

// Every ".zv-tmp." name below dir, at any depth.
std::vector<std::string> TempsBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().rfind(".zv-tmp.", 0) == 0) out.push_back(it->path().string());
  return out;
}

// The points to kill a run at: every one of count, or an even spread of
// at most max of them (first and last among them).
std::vector<size_t> SpreadPoints(size_t count, size_t max) {
  std::vector<size_t> out;
  if (count <= max) {
    for (size_t n = 1; n <= count; ++n) out.push_back(n);
    return out;
  }
  for (size_t i = 0; i < max; ++i) out.push_back(1 + i * (count - 1) / (max - 1));
  return out;
}

// Killed at any point of its run, an uninstall never leaves settings.json
// missing or holding less than the user's keys, and the next command
// (after the user edited settings.json) finishes the uninstall from the
// journal: the kit's files and registrations gone, the user's edit kept,
// no temporary file left.
TEST_F(ConfirmedRun, KilledAnywhereTheNextCommandFinishesAndKeepsTheUsersEdit) {
  const std::string settings = proj_ + "/.claude/settings.json";
  zv::testing::KillAtFaultPoint(0);
  auto whole = Run(Confirmed());
  zv::testing::DisarmKillPoint();
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  const size_t points = zv::testing::FaultPointsPassed();
  ASSERT_GT(points, 10u);
  for (size_t n : SpreadPoints(points, 30)) {
    SCOPED_TRACE("killed at point " + std::to_string(n) + " of " + std::to_string(points));
    ASSERT_NO_FATAL_FAILURE(Install());
    auto st = zv::testing::RunInChild([&] {
      zv::testing::KillAtFaultPoint(n);
      return Run(Confirmed()).ok() ? 10 : 11;
    });
    ASSERT_TRUE(st.signaled) << "the run did not pass the same points (exit " << st.exit_code << ")";
    // The file is whole whatever the moment: the user's own entries are in
    // it, and a hook it still registers has its script. Then the user
    // edits it.
    ASSERT_TRUE(fs::exists(settings));
    std::string text = ReadFile(settings);
    if (text.find("session-start.cjs") != std::string::npos) {
      EXPECT_TRUE(fs::exists(proj_ + "/.claude/hooks/session-start.cjs"))
          << "settings.json registers a hook whose script is gone";
    }
    EXPECT_NE(text.find("node /opt/mine.cjs"), std::string::npos) << text;
    ASSERT_EQ(text.rfind("{", 0), 0u) << text;
    text.insert(1, "\"mine\": true, ");
    WriteFile(settings, text);

    auto next = Run(Confirmed());
    ASSERT_TRUE(next.ok()) << next.error().Message();
    const std::string after = ReadFile(settings);
    EXPECT_NE(after.find("\"mine\": true"), std::string::npos) << after;
    EXPECT_NE(after.find("node /opt/mine.cjs"), std::string::npos) << after;
    EXPECT_NE(after.find("1.50000000000000000001"), std::string::npos) << after;
    EXPECT_EQ(after.find("session-start"), std::string::npos) << after;
    EXPECT_FALSE(fs::exists(life_));
    EXPECT_FALSE(fs::exists(proj_ + "/.claude/skills/error-values"));
    EXPECT_FALSE(fs::exists(proj_ + "/.claude/commands/land.md"));
    EXPECT_EQ(TempsBelow(proj_), std::vector<std::string>{});
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(installtxn::EmitJournalsDir(home_.zolvane_home()), ec) || ec);
    if (HasFailure()) break;
  }
}

// An earlier version killed between its two renames left settings.json
// moved aside: the next uninstall puts it back first, says so, and then
// takes the kit's hook out of it.
TEST_F(ConfirmedRun, ASettingsFileAnEarlierRunLeftMovedAsideComesBack) {
  const std::string settings = proj_ + "/.claude/settings.json";
  const std::string aside = proj_ + "/.claude/.zv-tmp.settings.json.0a1b2c3d.input";
  fs::rename(settings, aside);
  auto r = Run(Confirmed());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(fs::exists(settings));
  EXPECT_FALSE(fs::exists(aside));
  const std::string text = ReadFile(settings);
  EXPECT_NE(text.find("node /opt/mine.cjs"), std::string::npos) << text;
  EXPECT_EQ(text.find("session-start"), std::string::npos) << text;
  bool told = false;
  for (const std::string& w : r->Warnings)
    told = told || w == "put back " + settings + " from " + aside +
                            ", which an interrupted uninstall had left";
  EXPECT_TRUE(told);
}

TEST_F(ConfirmedRun, AnotherWritersBytesSurviveTheRollback) {
  const std::string land = proj_ + "/.claude/commands/land.md";
  const auto before = ProjectFiles();
  Params p = Confirmed();
  p.mutationHook = [&](const std::string& point, const std::string&) -> Error {
    if (point != "before-manifest-cleanup") return {};
    // Someone writes a file of their own where the kit's was.
    WriteFile(land, "their own land\n");
    return Error::New("stop");
  };
  auto r = Run(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ReadFile(land), "their own land\n");
  auto now = ProjectFiles();
  now.erase(land);
  auto want = before;
  want.erase(land);
  EXPECT_EQ(Differences(want, now), "");
}

TEST_F(ConfirmedRun, ChangesBetweenPlanAndExecutionAreRefused) {
  const std::string settings = proj_ + "/.claude/settings.json";
  const std::string skill = proj_ + "/.claude/skills/error-values/SKILL.md";
  struct Case {
    const char* name;
    std::string point;
    std::function<void()> meddle;
    std::string message;
    // What the other writer's change makes of the project's files.
    std::function<void(std::map<std::string, std::string>&)> expect;
  };
  const std::string skill_dir = ParentOf(skill);
  const std::vector<Case> cases = {
      {"config edited before its strip commits", "before-config-commit",
       [&] { WriteFileInPlace(settings, " "); }, "kit uninstall: config changed before commit",
       [&](std::map<std::string, std::string>& m) { m[settings][0] = ' '; }},
      {"a planned file edited", "before-remove",
       [&] { WriteFileInPlace(skill, "x"); }, "changed after planning; refusing removal",
       [&](std::map<std::string, std::string>& m) { m[skill][0] = 'x'; }},
      {"its folder swapped for a link", "before-remove",
       [&] {
         fs::rename(ParentOf(skill), home_.home() + "/moved");
         fs::create_symlink(home_.home() + "/moved", ParentOf(skill));
       },
       "kit uninstall: open parent of " + skill,
       [&](std::map<std::string, std::string>& m) {
         for (auto it = m.begin(); it != m.end();)
           it = it->first.rfind(skill_dir + "/", 0) == 0 ? m.erase(it) : std::next(it);
         m[skill_dir] = "link:" + home_.home() + "/moved";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = ProjectFiles();
    Params p = Confirmed();
    bool done = false;
    std::map<std::string, std::string> meddled = before;
    c.expect(meddled);
    p.mutationHook = [&](const std::string& point, const std::string& path) -> Error {
      if (done || point != c.point) return {};
      if (c.point == "before-remove" && path != skill) return {};
      done = true;
      c.meddle();
      return {};
    };
    auto r = Run(p);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(c.message), std::string::npos) << r.error().Message();
    EXPECT_NE(r.error().Message().find("Recovery snapshot "), std::string::npos) << r.error().Message();
    // Everything the run changed is back; what the other writer did stays.
    EXPECT_EQ(Differences(meddled, ProjectFiles()), "");
    // Put the project back for the next case.
    if (fs::is_symlink(ParentOf(skill))) {
      fs::remove(ParentOf(skill));
      fs::rename(home_.home() + "/moved", ParentOf(skill));
    }
    for (const auto& [path, bytes] : before)
      if (!fs::is_symlink(path)) WriteFile(path, bytes);
  }
}

TEST_F(ConfirmedRun, SkillJournalGuardStopsBeforeAnySnapshot) {
  const auto before = ProjectFiles();
  {
    Services svc = kitengine::UninstallServices();
    svc.skill_journal_guard = [](const ctx::Context&, const std::vector<std::string>&) {
      return Error::New("skill store journal needs recovery").WithExitCode(6);
    };
    auto r = RunKitUninstall(ctx::Context::Background(), Confirmed(), svc, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errors::ExitCode(r.error()), 6);
    EXPECT_EQ(r.error().Message().find("Recovery snapshot"), std::string::npos) << r.error().Message();
    EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/backups") &&
                 !fs::is_empty(home_.zolvane_home() + "/backups"));
  }
  EXPECT_EQ(Differences(before, ProjectFiles()), "");
}

// The real guard: a skill-store journal that needs recovery over one of the
// kit's skill folders stops the confirmed run before anything changes.
TEST_F(ConfirmedRun, ARecoveryRequiredSkillJournalOverAPlannedFolderStopsTheRun) {
  const std::string skills = proj_ + "/.claude/skills";
  skillstore::Journal j;
  j.TxID = "0123456789abcdef0123456789abcdef";
  j.State = "open";
  j.Operation = "activate";
  j.RecoveryRequired = true;
  skillstore::Entry e;
  e.Root = skills;
  auto id = skillstore::IdentityOf(skills);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  e.RootIdentity = *id;
  e.Path = "error-values/SKILL.md";
  e.before = skillstore::Before{.Kind = "absent"};
  j.Entries = {e};
  auto store = skillstore::Store::New(home_.zolvane_home());
  ASSERT_TRUE(store.ok());
  ASSERT_FALSE(store->WriteJournal(j));
  const auto before = ProjectFiles();
  auto r = Run(Confirmed());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errors::ExitCode(r.error()), 6) << r.error().Message();
  EXPECT_NE(r.error().Message().find("journal is recovery-required"), std::string::npos)
      << r.error().Message();
  EXPECT_EQ(Differences(before, ProjectFiles()), "");
}

// The user plugin: its folder, the plugin cache and the shared Claude
// files are held by the rollback transaction, and a run that fails after
// the plugin was taken out of Claude Code puts all of it back.
TEST(UserPluginRun, AFailureAfterDeactivationPutsThePluginBack) {
  ScopedHome home;
  zv::testing::ScopedEnv env;
  const std::string bin = home.home() + "/bin";
  WriteFile(bin + "/claude", "#!/bin/sh\necho \"$@\" >> \"" + home.home() + "/claude.log\"\n");
  fs::permissions(bin + "/claude", fs::perms::owner_all);
  env.Set("PATH", bin + ":/usr/bin:/bin");
  const std::string claude = home.home() + "/.claude";
  WriteFile(claude + "/settings.json", "{\"theme\": \"dark\", \"n\": 1.50}\n");
  kitengine::InstallRequest ip;
  ip.kitName = "repo-guide";
  ip.kitsDir = zv::testing::SourceDir() + "/examples/kits";
  ip.targets = {"claude-code"};
  ip.global = true;
  ip.capabilityOptions.PluginDelivery.SwitchToPlugin = true;
  ip.yes = true;
  ip.modeTransitionApproved = true;
  ip.baseDir = home.home();
  auto done = kitengine::RunInstall(ctx::Context::Background(), ip);
  ASSERT_TRUE(done.ok()) << done.error().Message();
  const std::string plugin = claude + "/plugins/zv-repo-guide";
  ASSERT_TRUE(fs::exists(plugin + "/.claude-plugin/plugin.json"));
  const auto before = Files(claude);
  ASSERT_NE(ReadFile(claude + "/settings.json").find("zv-repo-guide@zolvane-local"), std::string::npos);

  for (const char* at : {"after-deactivate", "before-remove", "before-manifest-cleanup"}) {
    SCOPED_TRACE(at);
    Params p;
    p.kitName = "repo-guide";
    p.confirmed = true;
    p.global = true;
    p.pluginMode = true;
    p.mutationHook = [&](const std::string& point, const std::string&) -> Error {
      return point == at ? Error::New(std::string("stopped at ") + at) : Error();
    };
    auto r = RunKitUninstall(ctx::Context::Background(), p, kitengine::UninstallServices(), nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(std::string("stopped at ") + at), std::string::npos)
        << r.error().Message();
    EXPECT_EQ(Differences(before, Files(claude)), "");
  }
  // The claude program was asked to take the plugin out each time.
  EXPECT_NE(ReadFile(home.home() + "/claude.log").find("plugin uninstall zv-repo-guide@zolvane-local"),
            std::string::npos);

  Params p;
  p.kitName = "repo-guide";
  p.confirmed = true;
  p.global = true;
  p.pluginMode = true;
  auto r = RunKitUninstall(ctx::Context::Background(), p, kitengine::UninstallServices(), nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(fs::exists(plugin));
  const std::string settings = ReadFile(claude + "/settings.json");
  EXPECT_EQ(settings.find("zv-repo-guide"), std::string::npos) << settings;
  EXPECT_NE(settings.find("1.50"), std::string::npos) << settings;
}

}  // namespace
}  // namespace zv::kituninstall
