// Screening over real folders, a real project registry, real heartbeat
// markers and real git; only the children are stand-ins.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/timefmt/timefmt.h"
#include "fake_pass.h"
#include "platform/projectregistry/projectregistry.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::autoupdate {
namespace {

namespace fs = std::filesystem;

// Gives each test a home and a project root of its own. Project, Heartbeat and Configure write the
// input to disk, and RealDeps lets a Runner judge it.
class Screening : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/git", X_OK) != 0) GTEST_SKIP() << "git is not installed";
    home_ = std::make_unique<testing::ScopedHome>();
    zhome_ = home_->zolvane_home();
    fs::create_directories(zhome_);
  }

  // The command line reaches a shell unquoted, so dir must hold no spaces or shell characters.
  // ASSERT_EQ leaves only this helper: after a failed git command the test counts as failed, but
  // the caller carries on.
  void Git(const std::string& dir, const std::string& args) {
    ASSERT_EQ(std::system(("git -C " + dir + " " + args + " >/dev/null 2>&1").c_str()), 0) << args;
  }
  // An initialised project in a committed, clean git tree, registered.
  std::string Project(const std::string& name, bool git = true, bool init = true,
                      bool registered = true) {
    const std::string dir = root_.Join(name);
    fs::create_directories(dir);
    // Written before git add so that it becomes part of the commit. Left untracked, it would make
    // the clean project count as dirty.
    if (init) testing::WriteFile(dir + "/.zolvane/ownership.json", "{}");
    if (git) {
      Git(dir, "init -q");
      Git(dir, "add -A");
      // The identity is passed on the command line because the commit must work without a git
      // configuration. --allow-empty is needed when init is false, as nothing is staged then.
      Git(dir, "-c user.email=a@b -c user.name=a commit -q --allow-empty -m init");
    }
    if (registered) {
      Error e = projectregistry::AddFrom(ctx::Context::Background(), zhome_, dir);
      EXPECT_FALSE(e) << e.Message();
    }
    return dir;
  }
  // The file name is fixed, so a second call replaces the first session. The current time keeps
  // the marker fresh.
  void Heartbeat(const std::string& cwd) {
    testing::WriteFile(
        zhome_ + "/state/session-heartbeats/claude/s1.json",
        fmt::format("{{\"cwd\":\"{}\",\"session_id\":\"s1\",\"runtime\":\"claude-code\","
                    "\"updated_at\":\"{}\"}}",
                    cwd, timefmt::FormatRFC3339NanoUTC(std::chrono::system_clock::now())));
  }
  // Entries become double-quoted YAML strings, so blanks around a path survive and an empty entry
  // stays an empty string. A quote or backslash in an entry would be read as YAML syntax.
  void Configure(const std::vector<std::string>& entries) {
    std::string yaml = "auto_update:\n  schedule: daily\n  projects:\n";
    for (const std::string& e : entries) yaml += "    - \"" + e + "\"\n";
    testing::WriteFile(zhome_ + "/config.yaml", yaml);
  }
  // Four members come from the FakeWorld, so no update child is started. The others keep their
  // defaults, which is why Eligibility depends on what the test put on disk.
  Deps RealDeps(FakeWorld& w) {
    Deps d = DefaultDeps();
    Deps fake = w.Make();
    d.RunChild = fake.RunChild;
    d.ProbeLifecycle = fake.ProbeLifecycle;
    d.ReplacementPending = fake.ReplacementPending;
    d.RollbackJournal = fake.RollbackJournal;
    return d;
  }
  RunnerOptions Options() const {
    RunnerOptions o;
    o.Paths = autoupdate::PathsFor(zhome_);
    o.Executable = "/nonexistent/zv";
    o.Version = "1.0.0";
    return o;
  }

  std::unique_ptr<testing::ScopedHome> home_;
  std::string zhome_;
  testing::TempDir root_;
};

TEST_F(Screening, EachProjectGetsItsReason) {
  const std::string clean = Project("clean");
  const std::string unregistered = Project("unregistered", true, true, false);
  const std::string missing = Project("missing");
  // Deleted only after Project has registered it, so the registry still names the folder and the
  // reason is missing, not unregistered.
  fs::remove_all(missing);
  const std::string uninitialized = Project("uninitialized", true, false);
  const std::string live = Project("live");
  // The session sits in a subfolder, so this also shows that a session below the project root
  // counts as working in the project.
  Heartbeat(live + "/src");
  const std::string dirty = Project("dirty");
  // Committed first and changed afterwards, which makes it a modified tracked file. The untracked
  // project covers a new file; both end as dirty.
  testing::WriteFile(dirty + "/README.md", "tracked\n");
  Git(dirty, "add README.md");
  Git(dirty, "-c user.email=a@b -c user.name=a commit -q -m readme");
  testing::WriteFile(dirty + "/README.md", "changed\n");
  const std::string untracked = Project("untracked");
  testing::WriteFile(untracked + "/notes.txt", "new\n");
  const std::string plain = Project("plain", false);

  struct Case {
    std::string dir, outcome, reason;
  };
  // An empty outcome and reason mean the project may be refreshed. The pending cases are
  // conditions that can pass, such as an open session or uncommitted work; the skipped ones are
  // folders that do not qualify as they stand.
  const std::vector<Case> cases = {
      {clean, "", ""},
      {unregistered, "skipped", "unregistered"},
      {missing, "skipped", "missing"},
      {uninitialized, "skipped", "not_initialized"},
      {live, "pending", "active_session"},
      {dirty, "pending", "dirty"},
      {untracked, "pending", "dirty"},
      {plain, "skipped", "not_git"},
  };
  FakeWorld w;
  Runner r(RealDeps(w), Options());
  io::StringWriter log;
  r.SetLog(&log);
  const ctx::Context bg = ctx::Context::Background();
  for (const Case& c : cases) {
    auto [outcome, reason] = r.Eligibility(bg, c.dir);
    EXPECT_EQ(outcome, c.outcome) << c.dir << "\n" << log.str();
    EXPECT_EQ(reason, c.reason) << c.dir;
  }
  // The unregistered project leaves no line beyond its screening line.
  EXPECT_EQ(log.str().find("registry lookup"), std::string::npos) << log.str();

  // Without a git program the tree cannot be judged.
  testing::ScopedEnv env;
  // Set after the last Git call, because that helper finds git through PATH too. The new PATH
  // holds only project folders, and the same runner accepted this project a moment ago, so the
  // missing program alone changes the answer.
  env.Set("PATH", root_.path());
  auto [outcome, reason] = r.Eligibility(bg, clean);
  EXPECT_EQ(outcome, "pending");
  EXPECT_EQ(reason, "git_unavailable");
}

TEST_F(Screening, TheLifecycleLockHeldElsewhereLeavesAProjectPending) {
  const std::string clean = Project("clean");
  FakeWorld w;
  Deps d = RealDeps(w);
  // The project is otherwise eligible, so the reason can only come from this replaced check.
  d.LifecycleBusy = [](const ctx::Context&, const std::string&) { return true; };
  Runner r(d, Options());
  auto [outcome, reason] = r.Eligibility(ctx::Context::Background(), clean);
  EXPECT_EQ(outcome, "pending");
  EXPECT_EQ(reason, "lifecycle_busy");
}

TEST_F(Screening, OneFolderListedTwiceOrWithATrailingSeparatorIsRefreshedOnce) {
  const std::string clean = Project("clean");
  const std::string other = Project("other");
  // Six entries shrink to two: the trailing separator and the outer blanks go, the repeats
  // collapse, and the two blank entries are dropped.
  Configure({clean, clean + "/", "  " + other + "  ", other, "", "   "});
  FakeWorld w;
  Runner r(RealDeps(w), Options());
  EXPECT_EQ(r.OptedInProjects(), (std::vector<std::string>{clean, other}));
  const ctx::Context bg = ctx::Context::Background();
  PassResult got = r.Execute(bg, bg);
  // The global step runs before the projects, and each folder gets one step.
  EXPECT_EQ(w.steps, (std::vector<std::string>{"global", clean, other}));
  EXPECT_EQ(got.Projects, (std::vector<ProjectResult>{{clean, "updated", ""}, {other, "updated", ""}}));
}

TEST_F(Screening, RelativeEntriesResolveAgainstTheHome) {
  Configure({"work/site", "/abs/../abs/p"});
  FakeWorld w;
  Runner r(RealDeps(w), Options());
  // The result does not follow the file: /abs/p, listed second and with its dot-dot resolved,
  // comes first. That fits paths sorted after resolving, given a home that sorts behind /abs.
  EXPECT_EQ(r.OptedInProjects(), (std::vector<std::string>{"/abs/p", zhome_ + "/work/site"}));
}

TEST_F(Screening, AnUnreadableProjectListRunsNoProjectStep) {
  Project("clean");
  // A mapping where a list belongs. The registered project is not used in its place; the list is
  // empty and the log tells why.
  testing::WriteFile(zhome_ + "/config.yaml", "auto_update:\n  projects: {oops: 1}\n");
  FakeWorld w;
  Runner r(RealDeps(w), Options());
  io::StringWriter log;
  r.SetLog(&log);
  EXPECT_TRUE(r.OptedInProjects().empty());
  EXPECT_NE(log.str().find("reload config: "), std::string::npos) << log.str();
}

TEST_F(Screening, TheKitLifecycleLockTest) {
  EXPECT_FALSE(KitLifecycleLockBusy(ctx::Context::Background(), zhome_));
  // The test itself creates the file and its folder. The script below relies on that, since
  // opening for append does not create folders.
  EXPECT_TRUE(fs::exists(zhome_ + "/locks/kit-lifecycle.lock"));
  // Held by another process: a child that takes the lock and waits.
  const std::string ready = root_.Join("locked");
  // The ready file is created after flock returns, so once it exists the lock is held. The sleep
  // keeps the descriptor open and bounds the child's life.
  const std::string script = fmt::format(
      "import fcntl, time\nf = open('{}/locks/kit-lifecycle.lock', 'a')\n"
      "fcntl.flock(f, fcntl.LOCK_EX)\nopen('{}', 'w').close()\ntime.sleep(30)\n",
      zhome_, ready);
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl("/usr/bin/python3", "python3", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  while (!fs::exists(ready)) ::usleep(5000);
  EXPECT_TRUE(KitLifecycleLockBusy(ctx::Context::Background(), zhome_));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // waitpid has returned, so the child and its open file are gone and the kernel has dropped the
  // lock. Without that wait this check could race with the kill.
  EXPECT_FALSE(KitLifecycleLockBusy(ctx::Context::Background(), zhome_));
}

}  // namespace
}  // namespace zv::autoupdate
