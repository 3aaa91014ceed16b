// The Node.js installer against fake package managers on a private PATH:
// consent, detection order, the install command, failures and time limits,
// and the version check after an install.
#include "platform/noderunner/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::noderunner {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;

// The execute bit matters because the resolver in SetUp accepts only files that pass access with
// X_OK. ASSERT_EQ needs a void function, and on failure it leaves only this helper, not the
// calling test.
void WriteScript(const std::string& path, const std::string& body) {
  zv::testing::WriteFile(path, "#!/bin/sh\n" + body);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

bool Exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// A private PATH holding only the fakes a test writes, a temporary home,
// no consent in the environment, and a resolver that finds Node.js only in
// the private folder.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With PATH cut down to one folder, the fakes have to call outside programs by absolute path,
    // such as /bin/chmod and /bin/sleep.
    env_.Set("PATH", bin_.path());
    env_.Unset(std::string(kAutoInstallEnv));
    std::string bin = bin_.path();
    Collaborators c;
    // Captures the folder by value, since the function is stored and called long after SetUp has
    // returned.
    c.look_path = [bin](const std::string& name) -> Result<std::string> {
      std::string p = bin + "/" + name;
      if (::access(p.c_str(), X_OK) == 0) return p;
      return Error::New("not found");
    };
    // An empty fallback list keeps a Node.js installed on the test machine from being found in a
    // standard directory.
    c.fallbacks = [] { return std::vector<std::string>{}; };
    prev_resolve_ = SetCollaborators(c);
    // An empty set of hooks leaves the installer running real processes, so the fake scripts are
    // truly executed. Both setters return the earlier hooks, which TearDown puts back.
    prev_install_ = SetInstallerCollaborators({});
  }
  void TearDown() override {
    SetCollaborators(prev_resolve_);
    SetInstallerCollaborators(prev_install_);
  }

  std::string Bin(const std::string& name) const { return bin_.path() + "/" + name; }
  // A fake `node` printing the given version.
  void FakeNode(const std::string& version) { WriteScript(Bin("node"), "echo " + version + "\n"); }
  // A fake brew that logs its arguments and installs a node of that version
  // (none when version is empty).
  void FakeBrew(const std::string& version, const std::string& extra = "") {
    // Appends the arguments to a log, so a missing brew.log proves that brew never ran. The extra
    // lines come before the step that writes node, and an exit among them ends the script there.
    std::string body = "echo \"$@\" >> " + Bin("brew.log") + "\n" + extra;
    // This is a script that writes a script: the doubled backslashes reach the shell as \n, which
    // printf turns into line breaks. For "v20.11.0" the resulting node has two lines, the
    // #!/bin/sh header and "echo v20.11.0".
    if (!version.empty())
      body += "printf '#!/bin/sh\\necho " + version + "\\n' > " + Bin("node") + "\n/bin/chmod +x " +
              Bin("node") + "\n";
    WriteScript(Bin("brew"), body);
  }

  // Members are destroyed in reverse order, after TearDown, so env_ goes before bin_, the folder
  // it put on PATH.
  ScopedHome home_;
  TempDir bin_;
  ScopedEnv env_;
  Collaborators prev_resolve_;
  InstallerCollaborators prev_install_;
};

// Both node and brew are present and no consent is given, so success together with a missing log
// shows that a Node.js already found ends the work before consent or a manager matters.
TEST_F(InstallerTest, ResolvableNodeNeedsNothingElse) {
  FakeNode("v22.1.0");
  FakeBrew("v22.1.0");
  auto got = EnsureNode(ctx::Context::Background(), {});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, Bin("node"));
  EXPECT_FALSE(Exists(Bin("brew.log")));
}

// The private folder is empty, so consent has nothing to act on, and the error points to the
// download page in place of a manager's own command.
TEST_F(InstallerTest, NoManagerEvenWithConsent) {
  EnsureOptions opts;
  opts.AllowAutoInstall = true;
  auto got = EnsureNode(ctx::Context::Background(), opts);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(
      got.error().Message(),
      "node.js is not installed and no supported package manager (winget, brew, choco, "
      "scoop, apt) was found: please install Node.js LTS from https://nodejs.org/en/download");
}

TEST_F(InstallerTest, ConsentComesOnlyFromTheFlagOrTheExactVariable) {
  const std::string cli_refusal =
      "node.js is required but not installed: set ZV_AUTO_INSTALL_NODE=1 to auto-install, or "
      "install Node.js via `brew install node`";
  const std::string api_refusal =
      "node.js is required but not installed and auto-install consent was not given: pass "
      "AllowAutoInstall, set ZV_AUTO_INSTALL_NODE=1, or install Node.js via `brew install node`";
  // Only the exact values "1" and "true" count as consent; "TRUE", " 1" and "true " are refused,
  // so neither case nor blanks are smoothed over. The allow flag works without the variable.
  // command_line changes just the wording of the refusal, never the decision.
  struct Case {
    const char* env;  // nullptr: unset
    bool allow, command_line, installs;
  } cases[] = {
      {nullptr, false, true, false}, {nullptr, false, false, false}, {"TRUE", false, true, false},
      {"yes", false, true, false},   {" 1", false, false, false},    {"true ", false, true, false},
      {"1", false, true, true},      {"true", false, false, true},   {nullptr, true, true, true},
  };
  // Each pass removes node first. One left by an installing case would resolve at once, and a
  // later refusal case would wrongly succeed.
  for (const auto& c : cases) {
    std::string label = std::string(c.env ? c.env : "<unset>") + (c.allow ? " +allow" : "");
    ::unlink(Bin("node").c_str());
    FakeBrew("v20.11.0");
    // Scoped to one pass, so a value set for this case does not leak into the next one, which may
    // need the variable unset.
    ScopedEnv env;
    if (c.env) env.Set(std::string(kAutoInstallEnv), c.env);
    EnsureOptions opts;
    opts.AllowAutoInstall = c.allow;
    opts.CommandLine = c.command_line;
    auto got = EnsureNode(ctx::Context::Background(), opts);
    if (c.installs) {
      ASSERT_TRUE(got.ok()) << label << ": " << got.error().Message();
      EXPECT_EQ(*got, Bin("node")) << label;
    } else {
      ASSERT_FALSE(got.ok()) << label;
      EXPECT_EQ(got.error().Message(), c.command_line ? cli_refusal : api_refusal) << label;
      EXPECT_FALSE(Exists(Bin("node"))) << label << ": nothing may be installed";
    }
  }
}

TEST_F(InstallerTest, InstallsAndReportsProgress) {
  FakeBrew("v20.11.0");
  std::vector<std::string> progress;
  EnsureOptions opts;
  opts.AllowAutoInstall = true;
  opts.Progress = [&](const std::string& line) { progress.push_back(line); };
  auto got = EnsureNode(ctx::Context::Background(), opts);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, Bin("node"));
  EXPECT_EQ(ReadFile(Bin("brew.log")), "install node\n");
  // Exactly two lines are expected, one before the install and one with the resolved path after
  // it.
  EXPECT_EQ(progress, (std::vector<std::string>{"Installing Node.js LTS via brew...",
                                                "Node.js resolved: " + Bin("node")}));
}

TEST_F(InstallerTest, VersionAfterInstall) {
  // The minimum is v20.11.0. v20.10.99 fails because minor 10 is below 11 whatever the patch
  // number, and the rc.1 build ranks below its release. "v22" passes although its minor and patch
  // are missing. Output that can't be read as a version, empty or garbage, does not block the
  // install.
  struct Case {
    std::string version;
    bool ok;
  } cases[] = {{"v18.19.0", false},      {"v20.10.99", false}, {"v20.11.0", true},
               {"v20.11.0-rc.1", false}, {"v22", true},        {"", true},
               {"garbage", true}};
  for (const auto& c : cases) {
    ::unlink(Bin("node").c_str());
    // FakeBrew with an empty version creates no node at all, so the silent node has to be written
    // through the extra lines.
    if (c.version.empty())  // a node that prints nothing
      FakeBrew("",
               "printf '#!/bin/sh\\n' > " + Bin("node") + "\n/bin/chmod +x " + Bin("node") + "\n");
    else
      FakeBrew(c.version);
    EnsureOptions opts;
    opts.AllowAutoInstall = true;
    auto got = EnsureNode(ctx::Context::Background(), opts);
    if (c.ok) {
      EXPECT_TRUE(got.ok()) << c.version << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.version;
    // The manager's own exit status was a success here; the error comes from running the newly
    // found node and comparing what it prints.
    EXPECT_EQ(got.error().Message(),
              "node.js was installed via brew but resolved version " + c.version +
                  " is below the minimum v20.11.0 required by this project's package.json "
                  "(engines.node): please install Node.js LTS manually: brew install node");
  }
}

TEST_F(InstallerTest, FailedInstall) {
  // Writes to both streams before exiting with 3. The expected message holds the two lines in the
  // order written and without the last line break, so stderr has to be merged into stdout.
  FakeBrew("", "echo 'Error: no bottle'\necho 'to stderr' >&2\nexit 3\n");
  EnsureOptions opts;
  opts.AllowAutoInstall = true;
  auto got = EnsureNode(ctx::Context::Background(), opts);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "auto-install Node.js via brew failed: exit status 3 (output: Error: no bottle\nto "
            "stderr). Please install Node.js manually: brew install node");
}

TEST_F(InstallerTest, HangingInstallIsStoppedAtTheLimit) {
  FakeBrew("", "/bin/sleep 30\n");
  EnsureOptions opts;
  opts.AllowAutoInstall = true;
  // The limit of 300 ms is far below the fake's sleep of 30 seconds. Finishing within 10 seconds
  // therefore means that the process was stopped, while leaving a slow machine plenty of room.
  opts.Timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto got = EnsureNode(ctx::Context::Background(), opts);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_LT(took, std::chrono::seconds(10));
  // rfind with position 0 tests for a prefix, so the rest of the message is left open.
  EXPECT_EQ(got.error().Message().rfind("auto-install Node.js via brew failed: timed out", 0), 0u)
      << got.error().Message();
}

TEST_F(InstallerTest, CancelledCallerEndsTheInstall) {
  FakeBrew("", "/bin/sleep 30\n");
  auto parent = ctx::WithCancel(ctx::Context::Background());
  // Cancelled before EnsureNode is even called, so the outcome doesn't depend on timing. The
  // cancellation must stay recognisable through errors::Is and not turn into a plain install
  // failure.
  parent.cancel();
  EnsureOptions opts;
  opts.AllowAutoInstall = true;
  auto got = EnsureNode(parent.ctx, opts);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(errors::Is(got.error(), errors::ErrCanceled())) << got.error().Message();
}

TEST_F(InstallerTest, InstalledButNotLocated) {
  // With an empty version brew logs its arguments and exits with 0 but creates no node, so the
  // install counts as done and only the second lookup fails.
  FakeBrew("");
  EnsureOptions opts;
  opts.AllowAutoInstall = true;
  auto got = EnsureNode(ctx::Context::Background(), opts);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "node.js was installed via brew but could not be located in PATH or standard "
            "directories: resolve node for native hook registration: executable not found in PATH "
            "or standard install locations (install Node.js and ensure it is on PATH, then re-run "
            "zv update) (please restart your terminal/app or add Node to PATH)");
  // The lookup error is kept as the cause and not merely copied into the text.
  ASSERT_EQ(got.error().Causes().size(), 1u);
}

TEST_F(InstallerTest, DefaultTimeoutAndMergedOutputGoToTheRunner) {
  FakeBrew("v20.11.0");
  std::vector<procx::RunSpec> seen;
  InstallerCollaborators c;
  // Records the spec and passes it on to the real runner, so the fake brew still installs node and
  // EnsureNode can succeed.
  c.run = [&](const ctx::Context& ctx, const procx::RunSpec& spec) {
    seen.push_back(spec);
    return procx::Run(ctx, spec);
  };
  SetInstallerCollaborators(c);
  // Zero and negative limits both stand for the default of five minutes. Node must be removed
  // before each pass, or the second would find it and never reach the runner.
  for (auto t : {std::chrono::milliseconds(0), std::chrono::milliseconds(-5)}) {
    ::unlink(Bin("node").c_str());
    EnsureOptions opts;
    opts.AllowAutoInstall = true;
    opts.Timeout = t;
    ASSERT_TRUE(EnsureNode(ctx::Context::Background(), opts).ok());
  }
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& spec : seen) {
    EXPECT_EQ(spec.timeout, std::chrono::minutes(5));
    EXPECT_TRUE(spec.combine_output);
    EXPECT_EQ(spec.program, Bin("brew"));
    EXPECT_EQ(spec.args, (std::vector<std::string>{"install", "node"}));
  }
}

TEST_F(InstallerTest, AptThroughSudoWithoutPassword) {
  // sudo -n sh -c "apt-get update && apt-get install -y nodejs", for real,
  // through fakes of sudo and apt-get.
  ASSERT_EQ(::symlink("/bin/sh", Bin("sh").c_str()), 0);
  // The password probe runs "true" through the fake sudo, which looks it up on the private PATH,
  // so it has to exist there just as sh does.
  ASSERT_EQ(::symlink("/bin/true", Bin("true").c_str()), 0);
  // Logs its arguments, refuses to go on without -n, then drops that flag and becomes the given
  // command. This way the sh -c line really runs.
  WriteScript(Bin("sudo"), "printf '%s\\n' \"$*\" >> " + Bin("sudo.log") +
                               "\n[ \"$1\" = -n ] || exit 1\nshift\nexec \"$@\"\n");
  // Only the install step creates node, and it prints v18.19.0. The version error expected below
  // can therefore appear only after the whole chain has run.
  WriteScript(Bin("apt-get"), "echo \"$@\" >> " + Bin("apt.log") +
                                  "\nif [ \"$1\" = install ]; then printf '#!/bin/sh\\necho "
                                  "v18.19.0\\n' > " +
                                  Bin("node") + "; /bin/chmod +x " + Bin("node") + "; fi\n");
  EnsureOptions opts;
  opts.AllowAutoInstall = true;
  auto got = EnsureNode(ctx::Context::Background(), opts);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "node.js was installed via apt but resolved version v18.19.0 is below the minimum "
            "v20.11.0 required by this project's package.json (engines.node): please install "
            "Node.js LTS manually: sudo apt-get install -y nodejs");
  // The first line is the probe made during detection and the second is the install. "$*" joins
  // the arguments with blanks, so the quoting around the sh -c text is not visible in the log.
  EXPECT_EQ(ReadFile(Bin("sudo.log")),
            "-n true\n-n sh -c apt-get update && apt-get install -y nodejs\n");
  EXPECT_EQ(ReadFile(Bin("apt.log")), "update\ninstall -y nodejs\n");
}

TEST_F(InstallerTest, SudoProbe) {
  EXPECT_FALSE(CanSudoWithoutPassword()) << "no sudo on PATH";
  // Any call other than "sudo -n true" exits with 2, so the last expectation also pins the exact
  // arguments of the probe. A sudo that exists but returns 1 counts as no.
  WriteScript(Bin("sudo"), "[ \"$1 $2\" = '-n true' ] || exit 2\nexit 1\n");
  EXPECT_FALSE(CanSudoWithoutPassword());
  WriteScript(Bin("sudo"), "[ \"$1 $2\" = '-n true' ] || exit 2\nexit 0\n");
  EXPECT_TRUE(CanSudoWithoutPassword());
}

TEST_F(InstallerTest, Detection) {
  bool elevate = false;
  int probes = 0;
  InstallerCollaborators c;
  // Replaces the sudo probe, so a test can switch elevation on and off and count how often it is
  // asked.
  c.can_elevate = [&] {
    probes++;
    return elevate;
  };
  SetInstallerCollaborators(c);
  // The set stands in for files at fixed locations outside PATH, so the Homebrew paths can be
  // tested on a machine without them. It is copied into the callback.
  auto detect = [&](std::string_view os, std::set<std::string> fixed = {}) {
    return DetectPackageManager(os, [fixed](const std::string& p) { return fixed.count(p) > 0; });
  };
  auto fake = [&](const std::string& name) { WriteScript(Bin(name), "exit 0\n"); };
  auto drop = [&](const std::string& name) { ::unlink(Bin(name).c_str()); };

  // Linux: system managers need password-less elevation.
  fake("apt-get");
  fake("snap");
  // Both apt-get and snap are present, yet without elevation neither may be chosen.
  EXPECT_EQ(detect("linux").Manager, "none");
  EXPECT_EQ(probes, 1) << "the probe runs once per detection";
  elevate = true;
  DetectedManager d = detect("linux");
  EXPECT_EQ(d.Manager, "apt");
  EXPECT_EQ(d.Path, Bin("apt-get"));
  drop("apt-get");
  fake("pacman");
  // The fakes pile up from here: snap is still present, so pacman ranks above snap, and the next
  // step shows dnf above pacman.
  EXPECT_EQ(detect("linux").Manager, "pacman");
  fake("dnf");
  EXPECT_EQ(detect("linux").Manager, "dnf");
  fake("brew");
  // Reset so that the next check counts only the detection that finds brew, which wins over dnf,
  // pacman and snap although elevation is allowed.
  probes = 0;
  EXPECT_EQ(detect("linux").Manager, "brew");
  EXPECT_EQ(probes, 0) << "brew needs no elevation";

  // macOS: brew on PATH, else the fixed Homebrew locations.
  EXPECT_EQ(detect("darwin").Path, Bin("brew"));
  drop("brew");
  // Both fixed locations exist, and /opt/homebrew is tried first. The full path found is then used
  // as the program, since brew is not on PATH in this case.
  d = detect("darwin", {"/opt/homebrew/bin/brew", "/usr/local/bin/brew"});
  EXPECT_EQ(d.Manager, "brew");
  EXPECT_EQ(d.Path, "/opt/homebrew/bin/brew");
  EXPECT_EQ(BuildInstallCommand(d.Manager, d.Path),
            (InstallCommand{"/opt/homebrew/bin/brew", {"install", "node"}}));
  EXPECT_EQ(detect("darwin", {"/usr/local/bin/brew"}).Path, "/usr/local/bin/brew");
  EXPECT_EQ(detect("darwin").Manager, "none");

  // Windows: winget, then choco, then scoop.
  fake("scoop.cmd");
  d = detect("windows");
  EXPECT_EQ(d.Manager, "scoop");
  EXPECT_EQ(BuildInstallCommand(d.Manager, d.Path),
            (InstallCommand{Bin("scoop.cmd"), {"install", "nodejs-lts"}}));
  fake("choco");
  EXPECT_EQ(detect("windows").Manager, "choco");
  // choco and scoop.cmd are still in the folder, so each added fake shows that it outranks the
  // earlier ones. Where winget and winget.exe both exist, the .exe is taken.
  fake("winget");
  EXPECT_EQ(detect("windows").Path, Bin("winget"));
  fake("winget.exe");
  EXPECT_EQ(detect("windows").Path, Bin("winget.exe"));
  // An unknown system yields "none" with an empty path, even with several managers still on PATH.
  EXPECT_EQ(detect("plan9").Manager, "none");
  EXPECT_EQ(detect("plan9").Path, "");
}

// Needs no fixture, since both functions only turn a manager name and a path into data. Managers
// run through sudo ignore the path found and use the bare name, while brew, choco, scoop and
// winget use the path, or their own name when it is empty. apt goes through sh because its two
// steps are joined by &&. An unknown manager such as "port" gets no arguments and the general
// download hint.
TEST(NodeInstallCommands, CommandsAndHints) {
  struct Case {
    std::string manager, path;
    InstallCommand cmd;
    std::string hint;
  } cases[] = {
      {"apt",
       "/usr/bin/apt-get",
       {"sudo", {"-n", "sh", "-c", "apt-get update && apt-get install -y nodejs"}},
       "sudo apt-get install -y nodejs"},
      {"dnf",
       "/usr/bin/dnf",
       {"sudo", {"-n", "dnf", "install", "-y", "nodejs"}},
       "sudo dnf install -y nodejs"},
      {"pacman",
       "",
       {"sudo", {"-n", "pacman", "-S", "--noconfirm", "nodejs"}},
       "sudo pacman -S nodejs"},
      {"snap",
       "",
       {"sudo", {"-n", "snap", "install", "node", "--classic"}},
       "sudo snap install node --classic"},
      {"brew", "", {"brew", {"install", "node"}}, "brew install node"},
      {"choco",
       "C:\\choco.exe",
       {"C:\\choco.exe", {"install", "nodejs-lts", "-y"}},
       "choco install nodejs-lts"},
      {"scoop", "", {"scoop", {"install", "nodejs-lts"}}, "scoop install nodejs-lts"},
      {"winget",
       "",
       {"winget",
        {"install", "-e", "--id", "OpenJS.NodeJS.LTS", "--accept-package-agreements",
         "--accept-source-agreements", "--silent"}},
       "winget install OpenJS.NodeJS.LTS"},
      {"none", "", {"none", {}}, "download from https://nodejs.org/en/download"},
      {"port",
       "/opt/local/bin/port",
       {"/opt/local/bin/port", {}},
       "download from https://nodejs.org/en/download"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildInstallCommand(c.manager, c.path), c.cmd) << c.manager;
    EXPECT_EQ(ManualInstallHint(c.manager), c.hint) << c.manager;
  }
}

}  // namespace
}  // namespace zv::noderunner
