#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "state/binaryupdate/handoff.h"
#include "state/binaryupdate/handoff_support.h"
#include "support/testenv.h"

namespace zv::binaryupdate {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

const std::string kHex32 = "0123456789abcdef0123456789abcdef";

// What the launcher was handed; it may be told to fail.
struct Launch {
  int calls = 0;
  std::string home, source, id, digest;
  int64_t pid = 0;
  bool fail = false;
  windowsHandoffLauncher Fn() {
    return [this](const std::string& h, const std::string& s, int64_t p, const std::string& i,
                  const std::string& d) -> Result<std::string> {
      ++calls;
      home = h, source = s, pid = p, id = i, digest = d;
      if (fail) return Error::New("helper did not start");
      return std::string("/helper");
    };
  }
};

Manifest Release() {
  Manifest m;
  m.Version = "2.0.0";
  m.Channel = "  STABLE ";
  return m;
}

struct Stage {
  SlotGuard slot;
  TempDir bin, home;
  std::string target = bin.Join("zv");
  Launch launch;
  Stage() { WriteFile(target, "old cli"); }
  Result<ApplyResult> CLI() {
    ApplyResult r;
    r.StagingDir = "/staging";
    return StageWindowsCLIUpdate(home.path(), target, {}, launch.Fn(), Release(), "new cli", r);
  }
};

TEST(HandoffStage, CLIStagingWritesACandidateAndAStateBoundByItsBytes) {
  Stage s;
  auto r = s.CLI();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->RestartRequired);
  EXPECT_EQ(r->Message, "CLI update staged; replacement will complete after this process exits");
  EXPECT_EQ(r->PendingPath, WindowsStatePath(s.home.path(), s.launch.id));
  EXPECT_EQ(s.launch.source, s.target);
  EXPECT_EQ(s.launch.pid, static_cast<int64_t>(::getpid()));
  const std::string bytes = ReadFile(r->PendingPath);
  EXPECT_EQ(s.launch.digest, Sha(bytes));
  auto state = ReadBoundWindowsPendingState(r->PendingPath, s.launch.digest);
  ASSERT_TRUE(state.ok()) << state.error().Message();
  EXPECT_EQ(state->Version, "2.0.0");
  EXPECT_EQ(state->Channel, "stable");
  EXPECT_EQ(state->StagingDir, "/staging");
  EXPECT_EQ(state->CurrentBinary, s.target);
  EXPECT_EQ(state->CurrentSHA256, Sha("old cli"));
  EXPECT_EQ(state->CandidateSHA256, Sha("new cli"));
  EXPECT_EQ(ReadFile(state->CandidatePath), "new cli");
  EXPECT_TRUE(WindowsCandidateIsOwned(state->CandidatePath, s.target));
  EXPECT_EQ(state->BackupPath, WindowsCLIBackupPath(s.target, s.launch.id));
  EXPECT_FALSE(Exists(state->BackupPath));
  EXPECT_FALSE(state->RequiresGUI);
  EXPECT_EQ(ReadFile(s.target), "old cli");

  // The same content laid out otherwise is another state to the helper.
  auto doc = json::Decode(bytes);
  ASSERT_TRUE(doc.ok());
  WriteFile(r->PendingPath, json::Encode(*doc));
  auto rewritten = ReadBoundWindowsPendingState(r->PendingPath, s.launch.digest);
  ASSERT_FALSE(rewritten.ok());
  EXPECT_EQ(rewritten.error().Message(), "binaryupdate: pending Windows state changed after launch");

  // A second staging is a new transaction.
  const std::string first_id = s.launch.id, first_candidate = state->CandidatePath;
  auto second = s.CLI();
  ASSERT_TRUE(second.ok());
  EXPECT_NE(s.launch.id, first_id);
  EXPECT_NE(second->PendingPath, r->PendingPath);
  auto second_state = ReadWindowsPendingStatePath(second->PendingPath);
  ASSERT_TRUE(second_state.ok());
  EXPECT_NE(second_state->state.CandidatePath, first_candidate);
  EXPECT_NE(second_state->state.BackupPath, state->BackupPath);
}

TEST(HandoffStage, AFailedLaunchLeavesNothingBehind) {
  Stage s;
  s.launch.fail = true;
  auto r = s.CLI();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "binaryupdate: launch Windows update handoff: helper did not start");
  EXPECT_EQ(Names(s.bin.path()), (std::vector<std::string>{"zv"}));
  EXPECT_TRUE(Names(UpdaterDir(s.home.path())).empty());
}

TEST(HandoffStage, PairedStagingNeedsARealDesktopAppBesideTheCLI) {
  Stage s;
  const std::string gui_name = HandoffGUIName(ActiveHandoffOS().os);
  const std::string gui = s.bin.Join(gui_name);
  std::filesystem::create_directories(s.bin.Join("folder/" + gui_name));
  WriteFile(s.bin.Join("empty/" + gui_name), "");
  const std::string refusal =
      "binaryupdate: Windows desktop auto-update requires an active " + gui_name +
      " desktop application; run the update from the Zolvane desktop app";
  for (const std::string& desktop : {std::string(), s.target, s.bin.Join("folder/" + gui_name),
                                     s.bin.Join("empty/" + gui_name)}) {
    auto r = StageWindowsDesktopUpdate(s.home.path(), s.target, desktop, {}, Release(),
                                       std::string("new cli"), std::string("new gui"), {},
                                       s.launch.Fn());
    ASSERT_FALSE(r.ok()) << desktop;
    EXPECT_EQ(r.error().Message(), refusal) << desktop;
  }
  EXPECT_EQ(s.launch.calls, 0);
  EXPECT_FALSE(Exists(UpdaterDir(s.home.path())));

  // A CLI elsewhere is replaced by the one beside the desktop app; there is none.
  TempDir app;
  WriteFile(app.Join(gui_name), "old gui");
  auto lone = StageWindowsDesktopUpdate(s.home.path(), s.target, app.Join(gui_name), {}, Release(),
                                        std::string("new cli"), std::string("new gui"), {},
                                        s.launch.Fn());
  ASSERT_FALSE(lone.ok());
  EXPECT_EQ(lone.error().Message(), "binaryupdate: CLI target at " + strutil::Quote(s.target) +
                                        " is not a sibling of desktop app at " +
                                        strutil::Quote(app.Join(gui_name)));
  EXPECT_EQ(Names(app.path()), (std::vector<std::string>{gui_name}));

  // Beside each other: both candidates, the desktop one first, and a
  // lower-cased desktop backup name.
  const std::string upper = s.bin.Join(strutil::ToUpper(gui_name));
  WriteFile(upper, "old gui");
  auto paired = StageWindowsDesktopUpdate(s.home.path(), s.target, upper, {}, Release(),
                                          std::string("new cli"), std::string("new gui"), {},
                                          s.launch.Fn());
  ASSERT_TRUE(paired.ok()) << paired.error().Message();
  EXPECT_TRUE(paired->IncludesDesktop);
  EXPECT_EQ(paired->Message, "CLI and desktop update staged; replacement will complete after restart");
  auto st = ReadWindowsPendingStatePath(paired->PendingPath);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->state.RequiresGUI);
  EXPECT_TRUE(st->state.RelaunchGUI);
  EXPECT_EQ(st->state.CurrentGUI, upper);
  EXPECT_EQ(st->state.BackupGUIPath, s.bin.Join(gui_name + ".old-" + s.launch.id));
  EXPECT_EQ(ReadFile(st->state.CandidateGUIPath), "new gui");
  EXPECT_EQ(ReadFile(st->state.CandidatePath), "new cli");
  EXPECT_EQ(st->state.CurrentSHA256, Sha("old cli"));
  EXPECT_EQ(s.launch.source, s.target);
}

TEST(HandoffPrune, OnlyUnreferencedOwnedFilesGoAndNothingWhenAStateIsUnreadable) {
  Stage s;
  auto staged = s.CLI();
  ASSERT_TRUE(staged.ok());
  auto state = ReadWindowsPendingStatePath(staged->PendingPath);
  ASSERT_TRUE(state.ok());
  const std::string referenced_backup = state->state.BackupPath;
  WriteFile(referenced_backup, "old cli");
  const std::string stale_backup = s.bin.Join(".zv-update-backup-" + kHex32 + ".tmp");
  const std::string short_backup = s.bin.Join(".zv-update-backup-" + kHex32.substr(1) + ".tmp");
  const std::string old_backup = s.bin.Join("zv.old-" + kHex32);
  const std::string stale_candidate = s.bin.Join(".zv-update-candidate-42.exe");
  const std::string long_candidate = s.bin.Join(".zv-update-candidate-12345678901.exe");
  const std::string helper = s.bin.Join(".zv-update-helper-9.exe");
  const std::string marker = UpdaterDir(s.home.path()) + "/.zv-update-ready-9.json";
  for (const std::string& p : {stale_backup, short_backup, old_backup, stale_candidate,
                               long_candidate, helper, marker})
    WriteFile(p, "x");

  // One unreadable state: nothing at all is pruned.
  const std::string broken = UpdaterDir(s.home.path()) + "/pending-windows-broken.json";
  WriteFile(broken, "{not json");
  PruneUnreferencedWindowsBackups(s.home.path(), s.target);
  for (const std::string& p : {stale_backup, old_backup, stale_candidate, helper, marker})
    EXPECT_TRUE(Exists(p)) << p;

  ::unlink(broken.c_str());
  PruneUnreferencedWindowsBackups(s.home.path(), s.target);
  EXPECT_FALSE(Exists(stale_backup));
  EXPECT_FALSE(Exists(old_backup));
  EXPECT_FALSE(Exists(stale_candidate));
  EXPECT_TRUE(Exists(short_backup));
  EXPECT_TRUE(Exists(long_candidate));
  EXPECT_TRUE(Exists(referenced_backup));
  EXPECT_TRUE(Exists(state->state.CandidatePath));
  // A pending state keeps helpers and markers.
  EXPECT_TRUE(Exists(helper));
  EXPECT_TRUE(Exists(marker));

  // A held lock: nothing is pruned.
  ASSERT_FALSE(ClearPendingStatePath(staged->PendingPath));
  {
    auto held = LockWindowsUpdateTarget(ctx::Context::Background(), s.target,
                                        LockWait::kFailImmediately);
    ASSERT_TRUE(held.ok());
    PruneUnreferencedWindowsBackups(s.home.path(), s.target);
    EXPECT_TRUE(Exists(helper));
    EXPECT_TRUE(Exists(referenced_backup));
  }
  PruneUnreferencedWindowsBackups(s.home.path(), s.target);
  EXPECT_FALSE(Exists(helper));
  EXPECT_FALSE(Exists(marker));
  EXPECT_FALSE(Exists(referenced_backup));
  EXPECT_FALSE(Exists(state->state.CandidatePath));
}

TEST(HandoffLaunch, AHelperThatNeverGetsReadyIsEndedAndRemoved) {
  SlotGuard slot;
  TempDir bin, home;
  const std::string source = bin.Join("zv");
  // A program that ignores its arguments and never publishes the marker.
  WriteFile(source, "#!/bin/sh\nexec sleep 60\n");
  ::chmod(source.c_str(), 0755);
  int64_t started = 0;
  auto real = ActiveHandoffOS().startDetached;
  ActiveHandoffOS().startDetached = [&](const std::string& exe, const std::vector<std::string>& argv) {
    auto p = real(exe, argv);
    if (p.ok()) started = p->pid;
    return p;
  };
  auto r = LaunchWindowsHandoff(home.path(), source, ::getpid(), kHex32, std::string(64, 'a'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "binaryupdate: Windows update helper did not become ready");
  ASSERT_GT(started, 0);
  EXPECT_FALSE(ActiveHandoffOS().pidAlive(started));
  EXPECT_EQ(Names(bin.path()), (std::vector<std::string>{"zv", "zv.zv-update.lock"}));
  EXPECT_TRUE(Names(UpdaterDir(home.path())).empty());
}

TEST(HandoffLaunch, AReadyHelperKeepsRunningAndItsMarkerIsRemoved) {
  SlotGuard slot;
  TempDir bin, home;
  const std::string source = bin.Join("zv");
  // Publishes the marker it is told of, then keeps running.
  WriteFile(source,
            "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = --ready-path ] && r=\"$2\"; shift; done\n"
            "printf '{\"ready\":true}\\n' > \"$r.part\" && mv \"$r.part\" \"$r\"\nexec sleep 60\n");
  ::chmod(source.c_str(), 0755);
  int64_t started = 0;
  std::vector<std::string> args;
  auto real = ActiveHandoffOS().startDetached;
  ActiveHandoffOS().startDetached = [&](const std::string& exe, const std::vector<std::string>& argv) {
    args = argv;
    auto p = real(exe, argv);
    if (p.ok()) started = p->pid;
    return p;
  };
  auto helper = LaunchWindowsHandoff(home.path(), source, 4242, kHex32, std::string(64, 'b'));
  ASSERT_TRUE(helper.ok()) << helper.error().Message();
  EXPECT_TRUE(WindowsHelperIsOwned(*helper, source));
  EXPECT_EQ(ReadFile(*helper), ReadFile(source));
  ASSERT_EQ(args.size(), 12u);
  EXPECT_EQ(args[0], *helper);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 3),
            (std::vector<std::string>{"self-update-handoff", "--zolvane-home"}));
  EXPECT_EQ(args[3], home.path());
  EXPECT_EQ(args[5], "4242");
  EXPECT_TRUE(WindowsReadyMarkerIsOwned(args[7], home.path()));
  EXPECT_EQ(args[9], kHex32);
  EXPECT_EQ(args[11], std::string(64, 'b'));
  EXPECT_FALSE(Exists(args[7]));
  EXPECT_TRUE(ActiveHandoffOS().pidAlive(started));
  ::kill(static_cast<pid_t>(started), SIGKILL);
}

}  // namespace
}  // namespace zv::binaryupdate
