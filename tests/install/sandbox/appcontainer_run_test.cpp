/*
 * Drives AppContainer::Run through a fake platform that records calls, grants and profiles, then
 * checks both the outcome and the trace. A run hashes the interpreter, makes a profile, drops its
 * default storage, grants the run directories, builds the job and the desktop, creates a suspended
 * process, inspects its token and only then resumes it; teardown follows. Tests cause failures
 * through failAt or by editing the fake's state before the run. Further tests call the helpers for
 * profiles, folders, grants and desktops directly.
 */
#include <gtest/gtest.h>

#include "install/sandbox/appcontainer.h"
#include "install/sandbox/internal.h"
#include "platform/env/env.h"
#include "support/testenv.h"
#include "install/sandbox/fake_windows.h"

namespace zv::sandbox::appc {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindows;

// A run of C:\runs\r1 with the broker switched on and a private home.
class AppContainerRun : public ::testing::Test {
 protected:
  // Sets up a run that succeeds, so a test only has to break what it is about. Exit code 3 differs
  // from the 1 of a killed job and from the -1 of an empty result, which lets the tests tell the
  // three endings apart.
  void SetUp() override {
    env_.Set("ZOLVANE_SKILL_EXEC_BROKER", "1");
    for (const char* d : {"C:\\runs\\r1\\pkg", "C:\\runs\\r1\\in", "C:\\runs\\r1\\out",
                          "C:\\runs\\r1\\tmp"})
      fake.dirs.insert(d);
    // The second field holds the attribute bits and the last one the number of hard links.
    // GrantTree refuses a file with 2 links, so the script needs 1 here.
    fake.files["C:\\runs\\r1\\pkg\\main.py"] = FakeWindows::File{"print(1)", 0, 7, 0, 9, 1};
    fake.stdoutData = "hello\n";
    fake.stderrData = "warn\n";
    fake.exitCode = 3;
    spec.Package = "C:/runs/r1/pkg";
    spec.Inputs = "C:/runs/r1/in";
    spec.Output = "C:/runs/r1/out";
    spec.Tmp = "C:/runs/r1/tmp";
    spec.OutputWritable = true;
    // The digest comes from the fake's own interpreter, so the hash check passes until a test
    // changes that file.
    spec.Interpreter = {"C:/tools/runner.exe", fake.interpreterDigest(), ""};
    spec.Entrypoint = "main.py";
    spec.Args = {"x y"};
    spec.Limits = {20s, 7, 256, 1, 65536};
  }

  // Builds a new backend for each call but reuses the fake and the spec, so a test must change
  // them before calling. Calls, grants and profiles pile up in the fake over several runs.
  std::pair<sandbox::RunOutcome, Error> run(const ctx::Context& c = ctx::Context::Background()) {
    AppContainer backend(&fake);
    return backend.Run(c, spec);
  }

  zv::testing::ScopedHome home_;
  env::ScopedOverride env_;
  FakeWindows fake;
  Spec spec;
};

TEST_F(AppContainerRun, OneProfileGrantsJobDesktopAndProcessInOrder) {
  auto [res, err] = run();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.ExitCode, 3);
  EXPECT_EQ(res.Stdout, "hello\n");
  EXPECT_EQ(res.Stderr, "warn\n");
  EXPECT_FALSE(res.TimedOut);

  ASSERT_EQ(fake.profilesCreated.size(), 1u);
  EXPECT_EQ(fake.profilesDeleted, fake.profilesCreated);
  const std::string prof = fake.profilesCreated[0];
  // The fake hands out 0123456789abcdef as the first suffix, used by the profile, and
  // 0223456789abcdef as the second, which shows up in the desktop name below. Drawing another
  // suffix earlier in a run would change both names.
  EXPECT_EQ(prof, "zolvane.skillexec.1800000000.0123456789abcdef");
  EXPECT_TRUE(fake.called("CreateAppContainerProfile " + prof +
                          " | Zolvane skill exec run | Zolvane skill exec run"));
  // The storage folder and the registry storage are gone before the run.
  EXPECT_FALSE(fake.dirs.count(std::string(testing::kLocalAppData) + "\\Packages\\" + prof + "\\AC"));
  EXPECT_TRUE(fake.called(std::string("RegDeleteKey ") + kStorageKey + prof));
  // The default storage must be dropped before the Temp folder is made under the run's own tmp,
  // the folder that TEMP and TMP name in the script's environment.
  EXPECT_LT(fake.indexOf("RegDeleteKey"), fake.indexOf("MkdirAll"));
  EXPECT_TRUE(fake.dirs.count("C:\\runs\\r1\\tmp\\Packages\\" + prof + "\\AC\\Temp"));

  // Grants: only the run's own directories, with their masks, inheritable
  // on directories.
  std::map<std::string, uint32_t> masks;
  // Each recorded grant must go to this run's container SID and to no other. If a path is granted
  // twice, the map keeps the last mask.
  for (const auto& g : fake.grants) {
    masks[g.path] = g.access;
    EXPECT_EQ(g.sid, "S-1-15-2-1");
    EXPECT_EQ(g.inheritance, fake.dirs.count(g.path) ? 3u : 0u) << g.path;
  }
  // A missing grant would show up as 0, since operator[] inserts the key. Output and tmp get
  // 0x1301BF, which holds all bits of 0x1200A9 and adds 0x10116; package, script and inputs stay
  // at the narrower mask.
  EXPECT_EQ(masks["C:\\runs\\r1\\pkg"], 0x1200A9u);
  EXPECT_EQ(masks["C:\\runs\\r1\\pkg\\main.py"], 0x1200A9u);
  EXPECT_EQ(masks["C:\\runs\\r1\\in"], 0x1200A9u);
  EXPECT_EQ(masks["C:\\runs\\r1\\out"], 0x1301BFu);
  EXPECT_EQ(masks["C:\\runs\\r1\\tmp"], 0x1301BFu);
  EXPECT_EQ(masks["C:\\runs\\r1\\tmp\\Packages\\" + prof + "\\AC\\Temp"], 0x1301BFu);
  // Uses count because indexing would add the key. The interpreter and its folder must not be
  // granted: the run only tests that the container can already read them, as the first two access
  // checks below show.
  EXPECT_FALSE(masks.count("C:\\tools"));
  EXPECT_FALSE(masks.count("C:\\tools\\runner.exe"));

  ASSERT_EQ(fake.jobLimits.size(), 1u);
  // The CPU limit of 7 seconds becomes 7 x 10,000,000 = 70000000 in the 100 ns units of Windows
  // job times, and appears twice. The memory limit of 256 MiB becomes 256 x 1048576 = 268435456
  // bytes.
  EXPECT_EQ(fake.jobLimits[0], (JobLimits{0x260E, 70000000, 70000000, 1, 268435456}));
  EXPECT_EQ(fake.uiRestrictions, std::vector<uint32_t>{0xFF});

  ASSERT_EQ(fake.created.size(), 1u);
  const CreateProcessRequest& req = fake.created[0];
  EXPECT_EQ(req.creationFlags, 0x0408040Cu);
  EXPECT_EQ(req.startupFlags, 0x100u);
  EXPECT_TRUE(req.inheritHandles);
  // Inheritance is on, but the explicit list narrows it to the three standard handles. Without the
  // list, each inheritable handle of the broker would reach the script.
  ASSERT_EQ(req.handleList.size(), 3u);
  EXPECT_EQ(req.handleList, (std::vector<Handle>{req.stdinHandle, req.stdoutHandle, req.stderrHandle}));
  EXPECT_EQ(req.appContainerSid.text, "S-1-15-2-1");
  EXPECT_EQ(req.capabilityCount, 0u);
  // Present because Subprocess is off in this spec; the next test turns it on and expects no
  // policy at all.
  EXPECT_EQ(req.childProcessPolicy, std::optional<uint32_t>(1));
  EXPECT_EQ(req.application, u"C:\\tools\\runner.exe");
  // Only "x y" contains a space, so it alone is quoted. The script starts in the output directory,
  // not in the package folder that holds it.
  EXPECT_EQ(req.commandLine, u"C:\\tools\\runner.exe C:\\runs\\r1\\pkg\\main.py \"x y\"");
  EXPECT_EQ(req.currentDirectory, u"C:\\runs\\r1\\out");
  EXPECT_EQ(req.desktop, u"Service-0x0-1234$\\zolvane-skillexec-0223456789abcdef");
  EXPECT_NE(req.environment.find(u"SystemRoot=C:\\Windows"), std::u16string::npos);

  // Access checks with the duplicated identification token.
  ASSERT_EQ(fake.checks.size(), 3u);
  // The checks run against the token of the process just created, so they answer for the sandbox
  // and not for the broker. The script asks for 0x81, which is 0xA1 without the 0x20 bit.
  EXPECT_EQ(fake.checks[0].path, "C:\\tools\\runner.exe");
  EXPECT_EQ(fake.checks[0].desired, 0xA1u);
  EXPECT_EQ(fake.checks[1].path, "C:\\tools");
  EXPECT_EQ(fake.checks[1].desired, 0xA1u);
  EXPECT_EQ(fake.checks[2].path, "C:\\runs\\r1\\pkg\\main.py");
  EXPECT_EQ(fake.checks[2].desired, 0x81u);
  EXPECT_TRUE(fake.called("OpenProcessToken 0xa"));
  EXPECT_TRUE(fake.called("DuplicateTokenEx 0x8"));

  // Never resumed before it is contained; released in reverse order.
  const std::vector<std::string> order = {
      "CreateFileW C:\\tools\\runner.exe", "CreateAppContainerProfile", "MkdirAll",
      "AddAllowEntry",  "CreateJobObjectW", "CreateWindowStationW", "CreateProcessW",
      "QueryFullProcessImageNameW", "OpenProcessToken", "GetTokenInformation 29", "AccessCheck",
      "AssignProcessToJobObject", "ResumeThread", "TerminateJobObject 1",
      "QueryInformationJobObject 1", "CloseDesktop", "DeleteAppContainerProfile"};
  // Comparing neighbours is enough, because "earlier than" carries over from pair to pair. The job
  // assignment has to precede the resume, or the script could run outside its limits. The job is
  // terminated and polled even after a normal exit, so that no process is left when the desktop
  // and the profile go away.
  for (size_t i = 1; i < order.size(); ++i)
    EXPECT_LT(fake.indexOf(order[i - 1]), fake.indexOf(order[i])) << order[i - 1] << " / " << order[i];
  EXPECT_TRUE(fake.open.empty()) << fake.open.size() << " handles left open";
}

TEST_F(AppContainerRun, SubprocessRaisesTheActiveLimitAndDropsTheChildPolicy) {
  spec.Subprocess = true;
  spec.Limits.Processes = 4;
  auto [res, err] = run();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(fake.jobLimits.size(), 1u);
  // The limit follows Limits.Processes, so the job still caps the number of processes once the
  // child policy is gone.
  EXPECT_EQ(fake.jobLimits[0].ActiveProcessLimit, 4u);
  ASSERT_EQ(fake.created.size(), 1u);
  EXPECT_FALSE(fake.created[0].childProcessPolicy.has_value());
}

// Every failure before the script starts: an empty result, the profile (if
// made) deleted, nothing resumed, nothing left open.
TEST_F(AppContainerRun, RefusalsNeverResumeAndCleanUp) {
  struct Case {
    const char* name;
    std::function<void(FakeWindows&, Spec&)> edit;
    const Error* sentinel;
    std::string text;
    size_t profiles;  // created and deleted
    bool aborted;     // the suspended process was terminated
  };
  // The last two columns follow from how far the run got. A failure up to and including profile
  // creation gives 0 and false. After that the profile must be deleted, giving 1, and aborted
  // stays false as long as no process exists, as for the job limits, the desktop or a failed
  // CreateProcessW. From the moment the suspended process exists, each refusal must also terminate
  // it, giving 1 and true. A new row needs values that match its stage.
  const Case cases[] = {
      {"interpreter changed",
       [](FakeWindows& f, Spec&) { f.files[f.interpreterPath].content = "tampered"; },
       &ErrInterpreterMismatch(), "C:\\tools\\runner.exe hashes to ", 0, false},
      {"interpreter is a link",
       [](FakeWindows& f, Spec&) { f.files[f.interpreterPath].attrs = kAttrReparsePoint; },
       &ErrInterpreterMismatch(), "C:\\tools\\runner.exe is not a regular file", 0, false},
      {"interpreter missing", [](FakeWindows& f, Spec&) { f.files.erase(f.interpreterPath); },
       &ErrInterpreterMismatch(), "open C:\\tools\\runner.exe: ", 0, false},
      {"interpreter folder unreadable",
       [](FakeWindows& f, Spec&) { f.access["C:\\tools"] = false; }, &ErrInterpreterUnreadable(),
       "C:\\tools must already grant ALL APPLICATION PACKAGES read and execute", 1, true},
      {"interpreter unreadable",
       [](FakeWindows& f, Spec&) { f.access["C:\\tools\\runner.exe"] = false; },
       &ErrInterpreterUnreadable(), "must already grant ALL APPLICATION PACKAGES", 1, true},
      {"access check fails", [](FakeWindows& f, Spec&) { f.failAt["AccessCheck"] = "boom"; },
       &ErrInterpreterUnreadable(), "AccessCheck C:\\tools\\runner.exe: boom", 1, true},
      {"script unreadable",
       [](FakeWindows& f, Spec&) { f.access["C:\\runs\\r1\\pkg\\main.py"] = false; },
       &ErrIsolationUnavailable(), "the sandbox cannot read C:\\runs\\r1\\pkg\\main.py", 1, true},
      {"not an AppContainer token", [](FakeWindows& f, Spec&) { f.tokenIsAppContainer = 0; },
       &ErrIsolationUnavailable(), "the process token is not an AppContainer token", 1, true},
      {"another SID", [](FakeWindows& f, Spec&) { f.tokenSid = Sid{"other", "S-1-15-2-99"}; },
       &ErrIsolationUnavailable(), "the process token carries another AppContainer SID", 1, true},
      {"capabilities", [](FakeWindows& f, Spec&) { f.tokenCapabilities = 2; },
       &ErrIsolationUnavailable(), "the process token holds 2 capabilities", 1, true},
      {"another image",
       [](FakeWindows& f, Spec&) {
         // The interpreter on disk still matches its digest, so the hash check passes. The refusal
         // comes from comparing the image that the new process reports with the path that was
         // hashed.
         f.files["C:\\other\\runner.exe"] = FakeWindows::File{"x", 0, 7, 0, 43, 1};
         f.imagePath = "C:\\other\\runner.exe";
       },
       &ErrInterpreterMismatch(),
       "the sandbox runs C:\\other\\runner.exe, not the hashed C:\\tools\\runner.exe", 1, true},
      {"token unopened", [](FakeWindows& f, Spec&) { f.failAt["OpenProcessToken"] = "denied"; },
       &ErrIsolationUnavailable(), "open the sandbox token: denied", 1, true},
      {"job assignment", [](FakeWindows& f, Spec&) { f.failAt["AssignProcessToJobObject"] = "no"; },
       &ErrIsolationUnavailable(), "put the sandbox in its job: no", 1, true},
      {"process creation", [](FakeWindows& f, Spec&) { f.failAt["CreateProcessW"] = "create the AppContainer process: bad"; },
       &ErrIsolationUnavailable(), "create the AppContainer process: bad", 1, false},
      {"desktop", [](FakeWindows& f, Spec&) { f.failAt["CreateDesktopW"] = "no desk"; },
       &ErrIsolationUnavailable(), "create the private desktop: CreateDesktop: no desk", 1, false},
      {"job limits", [](FakeWindows& f, Spec&) { f.failAt["SetExtendedLimitInformation"] = "x"; },
       &ErrIsolationUnavailable(), "limit job object: x", 1, false},
      {"temp folder", [](FakeWindows& f, Spec&) { f.failAt["MkdirAll"] = "full"; },
       &ErrIsolationUnavailable(), "create the AppContainer temporary directory: full", 1, false},
      {"grant on a link",
       [](FakeWindows& f, Spec&) {
         // The plain directory is taken out first, so the path exists only as a link. A link that
         // is itself a run directory is refused, unlike a link deeper in the tree, which GrantTree
         // skips.
         f.dirs.erase("C:\\runs\\r1\\in");
         f.files["C:\\runs\\r1\\in"] = FakeWindows::File{"", kAttrDirectory | kAttrReparsePoint};
       },
       &ErrIsolationUnavailable(), "grant the run directory C:/runs/r1/in: C:\\runs\\r1\\in is a reparse point", 1,
       false},
      {"profile unavailable", [](FakeWindows& f, Spec&) { f.hasCreateProfile = false; },
       &ErrNotEnforceable(), "AppContainer profiles are not available", 0, false},
      {"profile creation", [](FakeWindows& f, Spec&) { f.failAt["CreateAppContainerProfile"] = "x"; },
       &ErrNotEnforceable(), "CreateAppContainerProfile: HRESULT 0x80070005", 0, false},
      {"bad spec", [](FakeWindows&, Spec& s) { s.Interpreter.Path = "C:/tools/runner"; },
       &ErrInvalidSpec(), "is not an .exe image", 0, false},
  };
  for (const Case& c : cases) {
    FakeWindows f;
    for (const auto& d : fake.dirs) f.dirs.insert(d);
    // Replaces the whole file map, so it has to happen before the edit of the case, which would
    // otherwise be lost. A fresh fake for each row also keeps calls and profiles from leaking into
    // the next one.
    f.files = fake.files;
    // This text would turn up in res.Stdout if a refused run still collected output, and the check
    // for an empty Stdout below would fail.
    f.stdoutData = "never";
    Spec s = spec;
    c.edit(f, s);
    AppContainer backend(&f);
    auto [res, err] = backend.Run(ctx::Context::Background(), s);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(errors::Is(err, *c.sentinel)) << c.name << ": " << err.Message();
    EXPECT_NE(err.Message().find(c.text), std::string::npos) << c.name << ": " << err.Message();
    EXPECT_FALSE(f.resumed) << c.name;
    EXPECT_EQ(res.ExitCode, -1) << c.name;
    EXPECT_EQ(res.Stdout, "") << c.name;
    EXPECT_EQ(f.profilesCreated.size(), c.profiles) << c.name;
    EXPECT_EQ(f.profilesDeleted, f.profilesCreated) << c.name;
    // Before the resume the process is killed directly and not through its job, since it may not
    // have been assigned yet. The equality also checks the other direction: without a process,
    // nothing may be terminated.
    EXPECT_EQ(f.called("TerminateProcess 1"), c.aborted) << c.name;
    EXPECT_TRUE(f.open.empty()) << c.name << ": " << f.open.size() << " handles left open";
    // The interpreter and its folder are tested, never granted.
    for (const auto& g : f.grants) EXPECT_FALSE(g.path.starts_with("C:\\tools")) << c.name;
  }
}

TEST_F(AppContainerRun, WallLimitKillsTheJobWithoutAnError) {
  fake.processHangs = true;
  spec.Limits.Wall = 30ms;
  auto [res, err] = run();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.TimedOut);
  EXPECT_FALSE(res.Canceled);
  // This is the exit code given to TerminateJobObject, not the 3 that the fake's script would
  // return. Output written before the kill is still delivered, and reaching the wall limit counts
  // as a result, not as an error.
  EXPECT_EQ(res.ExitCode, 1);
  EXPECT_EQ(res.Stdout, "hello\n");
  EXPECT_TRUE(fake.called("TerminateJobObject 1"));
  EXPECT_EQ(fake.profilesDeleted.size(), 1u);
  EXPECT_TRUE(fake.open.empty());
}

TEST_F(AppContainerRun, CancelledContextKillsTheJob) {
  fake.processHangs = true;
  auto cancellable = ctx::WithCancel(ctx::Context::Background());
  // The cancel fires from the resume hook, so the context is still live during setup and ends just
  // when the script starts. The run must then report Canceled, keep TimedOut false and return no
  // error.
  fake.onResume = cancellable.cancel;
  auto [res, err] = run(cancellable.ctx);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.Canceled);
  EXPECT_FALSE(res.TimedOut);
  EXPECT_EQ(res.ExitCode, 1);
}

TEST_F(AppContainerRun, AJobThatDoesNotEmptyIsATeardownFailure) {
  fake.jobNeverEmpties = true;
  auto [res, err] = run();
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrTeardownIncomplete())) << err.Message();
  // The script ran: its result is kept beside the error.
  EXPECT_EQ(res.Stdout, "hello\n");
  EXPECT_EQ(res.ExitCode, 3);
  // Polled every 10 ms for the 2 s limit.
  const auto polls = std::count(fake.calls.begin(), fake.calls.end(), "QueryInformationJobObject 1");
  // 2000 ms / 10 ms = 200 polls. The count is exact, so a change to the interval or the limit, or
  // one more query of this kind in a run, has to be matched here.
  EXPECT_EQ(polls, 200);
  EXPECT_EQ(fake.profilesDeleted.size(), 1u);
}

TEST_F(AppContainerRun, WaitFailureIsWrappedAndTheResultKept) {
  fake.failAt["WaitForSingleObject"] = "wait broke";
  auto [res, err] = run();
  ASSERT_TRUE(err);
  // The whole message is compared, so both the prefix and the cause are fixed. The script had been
  // resumed by then, which is why its output is returned beside the error.
  EXPECT_EQ(err.Message(), "sandbox: wait for the sandbox: wait broke");
  EXPECT_EQ(res.Stdout, "hello\n");
}

TEST_F(AppContainerRun, ResumeFailureReportsAnEmptyResult) {
  fake.failAt["ResumeThread"] = "nope";
  auto [res, err] = run();
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrIsolationUnavailable()));
  EXPECT_NE(err.Message().find("resume the sandbox: nope"), std::string::npos);
  EXPECT_EQ(res.ExitCode, -1);
  // By the time ResumeThread is called the process already belongs to the job, so cleanup goes
  // through the job and not through TerminateProcess. The script never ran, so the result is empty
  // as for the earlier refusals.
  EXPECT_TRUE(fake.called("TerminateJobObject 1"));
  EXPECT_TRUE(fake.open.empty());
}

TEST_F(AppContainerRun, ProfileDeletionFailureOnlyWhenNothingElseFailed) {
  fake.failAt["DeleteAppContainerProfile"] = "x";
  auto [res, err] = run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "sandbox: remove the AppContainer profile: DeleteAppContainerProfile: HRESULT 0x80070002");
  // The script finished before the deletion failed, so its exit code is kept beside the error.
  EXPECT_EQ(res.ExitCode, 3);

  FakeWindows f;
  f.failAt["DeleteAppContainerProfile"] = "x";
  f.files[f.interpreterPath].content = "tampered";
  fake.failAt.clear();
  AppContainer backend(&f);
  auto [res2, err2] = backend.Run(ctx::Context::Background(), spec);
  EXPECT_TRUE(errors::Is(err2, ErrInterpreterMismatch()));
}

TEST_F(AppContainerRun, BrokerOffTouchesNothing) {
  env_.Set("ZOLVANE_SKILL_EXEC_BROKER", "0");
  auto [res, err] = run();
  EXPECT_TRUE(errors::Is(err, ErrBrokerDisabled()));
  // Not a single platform call may be recorded, which means that the switch is read before the
  // interpreter is even opened.
  EXPECT_TRUE(fake.calls.empty());
}

TEST(AppContainerPlatform, AbsentOffWindows) {
  zv::testing::ScopedHome home;
  env::ScopedOverride o;
  // Switched on so that a disabled broker cannot be the reason for the refusal. The backend below
  // is built without a platform and has to cope with SystemPlatform() being null.
  o.Set("ZOLVANE_SKILL_EXEC_BROKER", "1");
  EXPECT_EQ(SystemPlatform(), nullptr);
  AppContainer backend;
  auto canary = backend.Canary(ctx::Context::Background());
  ASSERT_FALSE(canary.ok());
  EXPECT_TRUE(errors::Is(canary.error(), ErrNotEnforceable())) << canary.error().Message();
}

TEST(StaleProfileSweep, OnlyThisProgramsOldProfiles) {
  FakeWindows f;
  const auto now = f.now;
  auto name = [&](std::chrono::minutes ago) {
    return fmt::format("zolvane.skillexec.{}.0011223344556677", (now - ago).time_since_epoch() / 1s);
  };
  const std::string old = name(61min), young = name(59min);
  const std::string m = kMappingsKey;
  // Each subkey is named after a container SID and carries the profile name in its Moniker value.
  // Only the 61-minute profile may go: the second is 59 minutes old, the third has an ancient time
  // but a foreign prefix, and the fourth has no Moniker, which must not fail the sweep.
  f.registry[m + "\\S-1-15-2-10"]["Moniker"] = old;
  f.registry[m + "\\S-1-15-2-11"]["Moniker"] = young;
  f.registry[m + "\\S-1-15-2-12"]["Moniker"] = "other.app.1.x";
  f.registry[m + "\\S-1-15-2-13"]["Other"] = "no moniker";
  auto p = CreateProfile(f, now);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(f.profilesDeleted, std::vector<std::string>{old});
  // The sweep belongs to CreateProfile and comes first, so it cannot see the profile that the same
  // call is about to make.
  EXPECT_LT(f.indexOf("DeleteAppContainerProfile"), f.indexOf("CreateAppContainerProfile"));
}

TEST(ProfileStorage, AForeignFolderIsRefusedBeforeAnythingIsRemoved) {
  FakeWindows f;
  // The folder exists in the fake, so the refusal comes from the path comparison and not from a
  // missing folder. The expected path is built from the local application data folder and the
  // profile name.
  f.dirs.insert("C:\\Elsewhere\\AC");
  EXPECT_EQ(RemoveProfileFolder(f, "C:\\Elsewhere\\AC", "zolvane.skillexec.1.x").Message(),
            std::string("the profile folder C:\\Elsewhere\\AC is not ") + testing::kLocalAppData +
                "\\Packages\\zolvane.skillexec.1.x\\AC");
  EXPECT_TRUE(f.removed.empty());
  // Compared case-insensitively.
  const std::string folder = "c:\\users\\U\\appdata\\local\\Packages\\zolvane.skillexec.1.x\\ac";
  f.dirs.insert(folder);
  EXPECT_FALSE(RemoveProfileFolder(f, folder, "zolvane.skillexec.1.x"));
  EXPECT_FALSE(f.dirs.count(folder));
}

TEST(ProfileStorage, LocalAppDataFallsBackAndRefusesUnexpanded) {
  FakeWindows f;
  // With no registry value at all, the lookup has to find the folder another way and still
  // succeed.
  f.registry.clear();
  auto l = UserLocalAppData(f);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(*l, testing::kLocalAppData);
  f.registry["Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders"]
            ["Local AppData"] = "%OTHER%\\x";
  // A value that is present but cannot be expanded does not trigger the fallback: "%OTHER%\x" is
  // left as it is, is not absolute, and gives an error. The message quotes the value with its
  // backslash escaped, hence the doubled one in the expected text.
  auto bad = UserLocalAppData(f);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "the local application data folder \"%OTHER%\\\\x\" is not an absolute path");
}

TEST(ProfileStorage, AnAlreadyMissingRegistryKeyStillSucceeds) {
  FakeWindows f;
  Sid sid;
  ASSERT_EQ(f.CreateAppContainerProfile("zolvane.skillexec.1.x", "d", "d", &sid), 0u);
  // Takes the storage key away in advance, so DropStorage finds nothing to delete. That is the
  // state it is meant to reach, so it counts as success.
  f.registry.erase(std::string(kStorageKey) + "zolvane.skillexec.1.x");
  Profile p{"zolvane.skillexec.1.x", sid, ""};
  EXPECT_FALSE(DropStorage(f, p));
  // The profile started with an empty folder; DropStorage fills it in.
  EXPECT_EQ(p.folder, std::string(testing::kLocalAppData) + "\\Packages\\zolvane.skillexec.1.x\\AC");
}

TEST(GrantTree, LinksInsideAreLeftAndHardLinksRefused) {
  FakeWindows f;
  f.dirs.insert("C:\\r");
  f.dirs.insert("C:\\r\\sub");
  f.files["C:\\r\\sub\\a"] = FakeWindows::File{"a"};
  f.files["C:\\r\\junction"] = FakeWindows::File{"", kAttrDirectory | kAttrReparsePoint};
  f.files["C:\\r\\junction\\inside"] = FakeWindows::File{"x"};
  const Sid sid{"s", "S-1-15-2-5"};
  ASSERT_FALSE(GrantTree(f, "C:\\r", sid, kAccessModify));
  std::vector<std::string> paths;
  for (const auto& g : f.grants) paths.push_back(g.path);
  // The order is part of the check: a directory comes before what it contains. Neither the
  // junction nor the file behind it appears, since following the link would extend the grant
  // outside the tree.
  EXPECT_EQ(paths, (std::vector<std::string>{"C:\\r", "C:\\r\\sub", "C:\\r\\sub\\a"}));
  // The last field gives this file two hard links. Permissions belong to the file and not to one
  // of its names, so a grant here would also open it under a name outside the tree. The call fails
  // instead of skipping the file.
  f.files["C:\\r\\sub\\b"] = FakeWindows::File{"b", 0, 7, 0, 5, 2};
  EXPECT_EQ(GrantTree(f, "C:\\r", sid, kAccessModify).Message(), "C:\\r\\sub\\b has 2 hard links");
  EXPECT_TRUE(f.open.empty());
}

TEST(PrivateDesktop, NamesPathsAndRestoredStation) {
  FakeWindows f;
  const Sid sid{"s", "S-1-15-2-5"};
  auto a = NewPrivateDesktop(f, sid);
  auto b = NewPrivateDesktop(f, sid);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->path, b->path);
  EXPECT_TRUE(a->path.starts_with("Service-0x0-1234$\\zolvane-skillexec-"));
  EXPECT_EQ(a->path.size(), std::string("Service-0x0-1234$\\zolvane-skillexec-").size() + 16);
  // The access list admits SYSTEM, the user and the container SID passed in; without the last
  // entry the sandboxed process could not use its own desktop. The label part sets low integrity,
  // because an AppContainer runs at that level and could not write to an object labelled higher.
  EXPECT_TRUE(f.called("CreateDesktopW zolvane-skillexec-0123456789abcdef 0xf01ff "
                       "D:P(A;;GA;;;SY)(A;;GA;;;S-1-5-21-1-2-3-1001)(A;;GA;;;S-1-15-2-5)"
                       "S:(ML;;NW;;;LW)"));
  EXPECT_TRUE(f.called("CreateWindowStationW 0xa"));
  EXPECT_FALSE(ClosePrivateDesktop(f, *a));
  const size_t closes = f.calls.size();
  EXPECT_FALSE(ClosePrivateDesktop(f, *a));  // a second close does nothing
  EXPECT_EQ(f.calls.size(), closes);
  EXPECT_FALSE(ClosePrivateDesktop(f, *b));
  EXPECT_TRUE(f.open.empty());

  struct Case {
    const char* fail;
    std::string text;
  };
  // A row names the step that fails and the message it must give. If the window station itself is
  // not created, the process has not switched to it, so only the other two rows must show the
  // switch back and the close.
  const Case cases[] = {{"CreateDesktopW", "CreateDesktop: nope"},
                        {"RestoreWindowStation", "restore the process window station: nope"},
                        {"CreateWindowStationW", "CreateWindowStation: nope"}};
  for (const Case& c : cases) {
    FakeWindows g;
    g.failAt[c.fail] = "nope";
    auto d = NewPrivateDesktop(g, sid);
    ASSERT_FALSE(d.ok()) << c.fail;
    EXPECT_EQ(d.error().Message(), c.text);
    if (std::string(c.fail) != "CreateWindowStationW") {
      // The window station is a setting of the whole process, so the old one must be put back on
      // failure too. In the RestoreWindowStation row the attempt is recorded although it fails,
      // and the new station is closed all the same.
      EXPECT_TRUE(g.called("SetProcessWindowStation previous")) << c.fail;
      EXPECT_TRUE(g.called("CloseWindowStation")) << c.fail;
    }
    EXPECT_TRUE(g.open.empty()) << c.fail;
  }
  FakeWindows shared;
  // Makes the new station report the name of the interactive one. Creating a desktop there would
  // place the script beside the user's own windows, so the name is checked and the station
  // refused.
  shared.stationName = "WinSta0";
  auto d = NewPrivateDesktop(shared, sid);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "the window station \"WinSta0\" is not a private one");
  EXPECT_TRUE(shared.open.empty());
}

}  // namespace
}  // namespace zv::sandbox::appc

namespace zv::sandbox::appc {
namespace {

TEST_F(AppContainerRun, EachRunHasAProfileOfItsOwn) {
  for (int i = 0; i < 2; ++i) {
    auto [res, err] = run();
    ASSERT_FALSE(err) << err.Message();
  }
  ASSERT_EQ(fake.profilesCreated.size(), 2u);
  // The time in a profile name has whole seconds, so two runs in the same second differ only by
  // their suffix. A shared name would give both runs the same container SID, and one could then
  // use the grants of the other.
  EXPECT_NE(fake.profilesCreated[0], fake.profilesCreated[1]);
  EXPECT_EQ(fake.profilesDeleted, fake.profilesCreated);
  ASSERT_EQ(fake.created.size(), 2u);
  EXPECT_NE(fake.created[0].appContainerSid, fake.created[1].appContainerSid);
  EXPECT_TRUE(fake.open.empty());
}

}  // namespace
}  // namespace zv::sandbox::appc
