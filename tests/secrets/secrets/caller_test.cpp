#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "secrets/secrets/caller.h"
#include "secrets/secrets/remediation.h"
#include "secrets/secrets/trust.h"
#include "support/testenv.h"

namespace zv::secrets {
namespace {

using testing::TempDir;

const std::string kFpA = "sha256:" + std::string(64, 'a');
const std::string kFpB = "sha256:" + std::string(64, 'b');

constexpr int64_t kMe = 1000, kRoot = 0;

// A process table: pid -> (executable, parent, ...). A missing pid is a
// process that is gone; an unreadable one is there, with its parent,
// session and owner, but its executable cannot be read (a non-dumpable
// process, or another account's).
struct TableResolver : ProcessResolver {
  struct Proc {
    std::string exe;
    int parent = 0;
    bool parent_reused = false;
    bool unreadable = false;
    int session = 0;
    int64_t owner = kMe;
  };
  std::map<int, Proc> procs;
  Result<std::string> ExecPath(int pid) override {
    auto it = procs.find(pid);
    if (it == procs.end()) return Error::New("no such process");
    if (it->second.unreadable) return Error::New("readlink /proc/" + std::to_string(pid) + "/exe: permission denied");
    return it->second.exe;
  }
  Result<ProcessFacts> Facts(int pid) override {
    auto it = procs.find(pid);
    if (it == procs.end()) return Error::New("no such process");
    return ProcessFacts{it->second.session, it->second.owner};
  }
  Result<int> ParentPID(int pid) override {
    auto it = procs.find(pid);
    if (it == procs.end()) return Error::New("no such process");
    if (it->second.parent_reused) return Error::New("process created after its recorded child: pid reuse");
    return it->second.parent;
  }
};

struct Walk {
  TableResolver table;
  AdapterAllowlist allowlist = AdapterAllowlist::ForNames({"claude", "codex"});
  std::map<std::string, std::string> hashes;  // path -> fingerprint
  int self = 99;                              // zv, below the first process walked
  bool namespace_made_by_user = false;        // the PID namespace an agent could have made
  Result<Identity> Run(int start = 100, int steps = 0) {
    IdentityOptions o;
    o.start_pid = start;
    o.self_pid = self;
    o.max_steps = steps;
    o.own_uid = kMe;
    o.allowlist = &allowlist;
    o.resolver = &table;
    o.resolve_links = [](const std::string& p) -> Result<std::string> { return p; };
    o.namespace_refusal = [this]() -> Result<std::string> {
      return namespace_made_by_user ? std::string("a process namespace that a user made") : std::string();
    };
    o.hash = [this](int, const std::string& p) -> Result<std::string> {
      auto it = hashes.find(p);
      if (it == hashes.end()) return Error::New("unreadable");
      return it->second;
    };
    return ResolveCallerWith(ctx::Context::Background(), o);
  }
};

TEST(CallerWalk, PassesWrappersAndFindsTheAgentAbove) {
  Walk w;
  w.table.procs = {{100, {"/bin/bash", 101}},
                   {101, {"/usr/bin/python3.12", 102}},
                   {102, {"/usr/lib/node_modules/.bin/node18", 103}},
                   {103, {"/opt/agents/claude", 1}}};
  w.hashes["/opt/agents/claude"] = kFpA;
  auto id = w.Run();
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(id->Adapter, "claude");
  EXPECT_EQ(id->PID, 103);
  EXPECT_EQ(id->Fingerprint, kFpA);
  EXPECT_EQ(id->Walked, (std::vector<int>{100, 101, 102, 103}));
  EXPECT_FALSE(id->Pinned);
}

// The walk is judged by where it ends: init and the edge of this user's
// processes are ends; anything else that stops it is a walk that could not
// finish, refused as unresolved (which the guard takes for an agent).
TEST(CallerWalk, EndsWithTheWalkedIds) {
  enum Outcome { kAgent, kEnded, kWrappersOnly, kUnfinished };
  using Procs = std::map<int, TableResolver::Proc>;
  struct Case {
    std::string name;
    Procs procs;
    Outcome want;
    std::string walked;  // for the refusals and ends
    int start = 100;
    bool namespace_made_by_user = false;
  };
  Procs deep;
  for (int i = 0; i < 40; ++i) deep[100 + i] = {"/usr/bin/bash", 101 + i};
  deep[140] = {"/opt/claude", 1};  // forty shells above zv, then the agent
  Procs leader_of_session = {{100, {"/bin/bash", 101, false, false, 100}}};
  auto with = [](Procs p, std::initializer_list<std::pair<const int, TableResolver::Proc>> more) {
    for (const auto& [k, v] : more) p[k] = v;
    return p;
  };
  std::vector<Case> cases = {
      {"forty shells deep", deep, kAgent, ""},
      {"ends at init", {{100, {"/usr/bin/make", 101}}, {101, {"/sbin/init-ish", 1}}}, kEnded, "[100 101]"},
      {"parent id 1", {{100, {"/usr/bin/tool", 1}}}, kEnded, "[100]"},
      {"wrappers, then init", {{100, {"/bin/sh", 1}}}, kWrappersOnly, "[100]"},
      // A parent younger than its child is a reused id: the walk cannot go
      // on, and must not identify the newer process either.
      {"pid reuse", {{100, {"/bin/sh", 101, true}}, {101, {"/opt/claude", 1}}}, kUnfinished, "[100]"},
      {"parent gone", {{100, {"/bin/sh", 101}}}, kUnfinished, "[100]"},
      {"own process unreadable at the first step", {{100, {"/opt/helper", 101, false, true}}, {101, {"/opt/claude", 1}}},
       kUnfinished, "[]"},
      // The non-dumpable helper: an agent's child that hides its image.
      {"own process unreadable further up",
       {{100, {"/bin/sh", 101}}, {101, {"/opt/helper", 102, false, true}}, {102, {"/opt/claude", 1}}}, kUnfinished,
       "[100]"},
      {"another account's process", {{100, {"/bin/bash", 101}}, {101, {"/usr/bin/su", 1, false, true, 0, kRoot}}},
       kWrappersOnly, "[100]"},
      // sshd keeps an unreadable process of the user above the login shell,
      // and its own root process above that.
      {"login service above the session leader",
       with(leader_of_session, {{101, {"", 102, false, true}}, {102, {"/usr/sbin/sshd", 1, false, true, 0, kRoot}}}),
       kWrappersOnly, "[100]"},
      {"the same without a session leader below",
       {{100, {"/bin/bash", 101}}, {101, {"", 102, false, true}}, {102, {"/usr/sbin/sshd", 1, false, true, 0, kRoot}}},
       kUnfinished, "[100]"},
      {"an unreadable process of this user above a session leader, under another of this user",
       with(leader_of_session, {{101, {"", 102, false, true}}, {102, {"/opt/claude", 1}}}), kUnfinished, "[100]"},
      // A process a container runtime entered has its parent outside the
      // namespace, and zv run first in a namespace has none it can see.
      {"a parent outside the namespace", {{100, {"/bin/sh", 0}}}, kWrappersOnly, "[100]"},
      {"no parent at all", {}, kEnded, "[]", -1},
      // In a PID namespace a user made (unshare -Urpf), its init hides what
      // started it: no end.
      {"init of a namespace a user made", {{100, {"/usr/bin/make", 1}}}, kUnfinished, "[100]", 100, true},
      {"no parent, in a namespace a user made", {}, kUnfinished, "[]", -1, true},
      {"login service shape under a namespace a user made",
       with(leader_of_session, {{101, {"", 1, false, true}}}), kUnfinished, "[100]", 100, true},
      {"a cycle", {{100, {"/bin/sh", 101}}, {101, {"/bin/sh", 100}}}, kUnfinished, ""},
  };
  for (Case& c : cases) {
    Walk w;
    w.table.procs = c.procs;
    w.namespace_made_by_user = c.namespace_made_by_user;
    w.hashes["/opt/claude"] = kFpA;
    auto id = w.Run(c.start);
    if (c.want == kAgent) {
      ASSERT_TRUE(id.ok()) << c.name << ": " << id.error().Message();
      EXPECT_EQ(id->Adapter, "claude") << c.name;
      continue;
    }
    ASSERT_FALSE(id.ok()) << c.name;
    const Error& want = c.want == kEnded         ? ErrParentWalkEnded()
                        : c.want == kWrappersOnly ? ErrNoPinnedAdapterAboveWrappers()
                                                  : ErrParentWalkUnfinished();
    EXPECT_TRUE(errors::Is(id.error(), want)) << c.name << ": " << id.error().Message();
    // The guard reads an unfinished walk as an unreadable tree.
    EXPECT_EQ(errors::Is(id.error(), ErrCallerUnresolved()), c.want == kUnfinished) << c.name;
    if (!c.walked.empty()) {
      EXPECT_NE(id.error().Message().find("(walked pids " + c.walked + ")"), std::string::npos)
          << c.name << ": " << id.error().Message();
    }
  }
}

TEST(CallerWalk, AnImageWithNoPathOnDiskIsJudgedByItsReportedPath) {
  Walk w;
  w.table.procs = {{100, {"/bin/bash", 101}}, {101, {"/memfd:sealed-1f2e", 102}}, {102, {"/opt/claude", 1}}};
  w.hashes["/opt/claude"] = kFpA;
  std::set<std::string> gone = {"/memfd:sealed-1f2e", "/opt/claude"};
  IdentityOptions o;
  o.start_pid = 100;
  o.allowlist = &w.allowlist;
  o.resolver = &w.table;
  o.namespace_refusal = []() -> Result<std::string> { return std::string(); };
  o.resolve_links = [&](const std::string& p) -> Result<std::string> {
    if (gone.count(p)) return Error::New("realpath " + p + ": no such file or directory");
    return p;
  };
  o.hash = [&](int, const std::string& p) -> Result<std::string> {
    auto it = w.hashes.find(p);
    if (it == w.hashes.end()) return Error::New("unreadable");
    return it->second;
  };
  // The anonymous image is passed over; the deleted claude binary is still
  // claude, fingerprinted from its running image.
  auto id = ResolveCallerWith(ctx::Context::Background(), o);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(id->PID, 102);
  EXPECT_EQ(id->Adapter, "claude");
  EXPECT_EQ(id->Fingerprint, kFpA);
  w.table.procs[101].parent = 1;
  auto none = ResolveCallerWith(ctx::Context::Background(), o);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(errors::Is(none.error(), ErrNoPinnedAdapterAboveWrappers())) << none.error().Message();
}

TEST(CallerWalk, FirstProcessUnreadableNamesItsId) {
  Walk w;
  auto id = w.Run(4242);
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(errors::Is(id.error(), ErrCallerUnresolved()));
  EXPECT_NE(id.error().Message().find("process 4242"), std::string::npos) << id.error().Message();
}

TEST(CallerWalk, PinnedAdapterAdmitsOnlyCoveredContent) {
  TempDir tmp;
  std::string trust = tmp.Join("trust.json");
  auto al = AdapterAllowlist::Load(trust);
  ASSERT_TRUE(al.ok());
  ASSERT_FALSE(al->Pin("claude", {{"/opt/claude", kFpA, "1.0", {}}}));

  Walk w;
  w.allowlist = *al;
  w.table.procs = {{100, {"/bin/zsh", 101}}, {101, {"/opt/claude", 1}}};
  w.hashes["/opt/claude"] = kFpA;
  auto ok = w.Run();
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE(ok->Pinned);

  // Same place, other content: refused with the binary's fingerprint and a
  // way to re-pin it.
  w.hashes["/opt/claude"] = kFpB;
  auto changed = w.Run();
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(errors::Is(changed.error(), ErrCallerHashMismatch()));
  const CallerRefusal* r = AsCallerIdentityError(changed.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->fingerprint, kFpB);
  EXPECT_EQ(r->adapter, "claude");
  auto rem = errors::RemediationOf(changed.error());
  ASSERT_TRUE(rem.has_value());
  EXPECT_EQ(rem->reason, "secrets.trust.pin_mismatch");
  ASSERT_EQ(rem->steps.size(), 3u);
  EXPECT_EQ(rem->steps[2], "zv secrets trust claude --refresh --path /opt/claude");
  EXPECT_NE(rem->steps[0].find("/opt/claude (fingerprint bbbbbbbbbbbb)"), std::string::npos);

  // Another place: not pinned, and the pinned paths are listed.
  w.table.procs[101].exe = "/home/me/.local/bin/claude";
  w.hashes["/home/me/.local/bin/claude"] = kFpA;
  auto moved = w.Run();
  ASSERT_FALSE(moved.ok());
  EXPECT_TRUE(errors::Is(moved.error(), ErrCallerPathNotPinned()));
  EXPECT_EQ(moved.error().Message(),
            "secrets: caller binary path is not pinned for this adapter: claude at /home/me/.local/bin/claude "
            "(pinned: /opt/claude)");
}

TEST(CallerWalk, VerifyOfAZeroIdentity) {
  Identity zero;
  EXPECT_EQ(zero.Verify("not a fingerprint").Message(),
            "secrets: caller process could not be resolved: identity was never resolved");
  Identity id{1, "/x/claude", kFpA, {1}, "claude", false};
  EXPECT_FALSE(id.Verify("  SHA256:" + std::string(64, 'A') + " "));
  EXPECT_TRUE(errors::Is(id.Verify("sha256:abc"), ErrCallerHashMismatch()));
}

// ---- real processes: a copy of a real program named claude runs this test
// binary, which walks up from itself ----

std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(CallerProbe, ChildWalk) {
  const char* out = std::getenv("ZV_TEST_CALLER_PROBE");
  if (!out) GTEST_SKIP() << "runs only as the child of CallerRealProcess tests";
  auto id = ResolveCaller(ctx::Context::Background());
  json::Object o;
  if (id.ok()) {
    o.Set("adapter", id->Adapter);
    o.Set("path", id->Path);
    o.Set("fingerprint", id->Fingerprint);
  } else {
    o.Set("error", id.error().Message());
    if (auto rem = errors::RemediationOf(id.error())) {
      json::Array steps;
      for (const auto& s : rem->steps) steps.emplace_back(s);
      o.Set("steps", json::Value(std::move(steps)));
    }
  }
  std::ofstream(out) << json::Compact(json::Value(std::move(o)));
}

struct RealCaller {
  testing::ScopedHome home;
  TempDir tmp;
  std::string claude = tmp.Join("bin/claude");
  RealCaller() {
    std::filesystem::create_directories(tmp.Join("bin"));
    std::filesystem::copy_file("/bin/bash", claude);
    ::chmod(claude.c_str(), 0755);
  }
  // The probe run by `claude -c <command>`; `probe` stands for the test
  // binary walking up from itself. "; true" keeps each shell from
  // replacing itself with its last command.
  // Who runs the chain: this process's own account, the nobody account, or
  // this account without any capability, in a user namespace of its own
  // that maps uid 1000 to it (so root's power to read any process is gone).
  enum Account { kSelf, kNobody, kNoCapabilities };
  json::Value Probe(const std::string& command = "$PROBE; true", std::map<std::string, std::string> env = {},
                    Account account = kSelf) {
    std::string out = tmp.Join("probe.json");
    testing::RunOptions o;
    o.env = std::move(env);
    o.env["ZV_TEST_CALLER_PROBE"] = out;
    o.env["PROBE"] = SelfExe() + " --gtest_filter=CallerProbe.ChildWalk";
    std::vector<std::string> args = {"-c", command};
    o.program = claude;
    if (account == kNoCapabilities) {
      o.program = "/usr/bin/unshare";
      args.insert(args.begin(), {"-U", "--map-user=1000", "--map-group=1000", claude});
    }
    if (account == kNobody) {
      // Another account, so that a process it cannot inspect is refused
      // for what it is, not read through with root's powers.
      for (const std::string& dir : {tmp.path(), home.home()}) {
        ::chown(dir.c_str(), 65534, 65534);
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
          ::lchown(e.path().c_str(), 65534, 65534);
      }
      o.program = "/usr/bin/setpriv";
      args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", claude});
    }
    auto r = testing::RunZv(home.home(), args, o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    auto got = json::Decode(std::filesystem::exists(out) ? testing::ReadFile(out) : "");
    if (got.ok()) return *got;
    json::Object none;
    none.Set("error", "the probe wrote nothing: " + r.out + r.err);
    return json::Value(std::move(none));
  }
  // Whether the account can run programs here at all: nobody cannot on a
  // host whose root folder only root may enter, and a user namespace needs
  // a host that allows one.
  bool CanRun(Account account) {
    testing::RunOptions o;
    std::vector<std::string> args;
    if (account == kNobody) {
      o.program = "/usr/bin/setpriv";
      args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/true"};
    } else {
      o.program = "/usr/bin/unshare";
      args = {"-U", "--map-user=1000", "--map-group=1000", "/bin/true"};
    }
    return testing::RunZv(home.home(), args, o).exit_code == 0;
  }
};

// Makes this process non-dumpable (its /proc image unreadable to other
// processes of its user that lack root's ptrace capability) and runs
// $ZV_TEST_HELPER_RUN as its child, the way an agent's helper would hide
// what it is from the walk.
TEST(CallerProbe, NonDumpableHelper) {
  const char* run = std::getenv("ZV_TEST_HELPER_RUN");
  if (!run) GTEST_SKIP() << "runs only as the child of CallerRealProcess tests";
  ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", run, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(CallerRealProcess, CopyOfARealProgramNamedClaudeIsIdentified) {
  RealCaller rc;
  json::Value got = rc.Probe();
  ASSERT_EQ(got.GetString("error"), "");
  EXPECT_EQ(got.GetString("adapter"), "claude");
  EXPECT_EQ(got.GetString("path"), std::filesystem::canonical(rc.claude).string());
  EXPECT_EQ(got.GetString("fingerprint"), "sha256:" + digest::Sha256File(rc.claude).value());
}

// The agent's tool call nests shells far deeper than any fixed count of
// steps would look: the walk follows them all the way up to the agent.
TEST(CallerRealProcess, AgentAboveShellsNestedDeeperThanEightIsIdentified) {
  RealCaller rc;
  testing::WriteFile(rc.tmp.Join("deep.sh"),
                     "n=$1; shift\n"
                     "if [ \"$n\" -gt 0 ]; then sh \"$0\" $((n - 1)) \"$@\"; else sh -c \"$*; true\"; fi\n"
                     "true\n");
  json::Value got = rc.Probe("sh " + rc.tmp.Join("deep.sh") + " 12 \"$PROBE\"; true");
  EXPECT_EQ(got.GetString("error"), "") << json::Compact(got);
  EXPECT_EQ(got.GetString("adapter"), "claude");
}

// A helper between the agent and zv that makes itself non-dumpable. A user
// without root's ptrace capability cannot read its executable, and the walk
// refuses it as unfinished instead of taking the operator to be there. As
// root the walk reads through it and names the agent above. The cases: the
// test's own account (unreadable unless root), nobody (root only), and the
// test's account stripped of every capability in a user namespace, which
// makes the unreadable case real even under root.
TEST(CallerRealProcess, NonDumpableHelperIsNeverTakenForTheOperator) {
  struct Case {
    const char* name;
    RealCaller::Account account;
    bool readable;  // the walk can read the helper
  };
  std::vector<Case> all = {
      {"this account", RealCaller::kSelf, ::geteuid() == 0},
      {"nobody", RealCaller::kNobody, false},
      {"this account without capabilities", RealCaller::kNoCapabilities, false},
  };
  std::vector<std::string> skipped;
  int unreadable_cases = 0;
  for (const Case& c : all) {
    RealCaller rc;
    if (c.account == RealCaller::kNobody && ::geteuid() != 0) continue;
    if (c.account != RealCaller::kSelf && !rc.CanRun(c.account)) {
      skipped.push_back(c.name);
      continue;
    }
    std::string helper = SelfExe() + " --gtest_filter=CallerProbe.NonDumpableHelper";
    // claude -> helper (non-dumpable) -> sh -> probe: the helper is a step
    // above the probe's parent.
    json::Value got = rc.Probe(helper + "; true", {{"ZV_TEST_HELPER_RUN", "sh -c \"$PROBE; true\"; true"}},
                               c.account);
    std::string err = got.GetString("error");
    if (c.readable) {
      EXPECT_EQ(err, "") << c.name;
      EXPECT_EQ(got.GetString("adapter"), "claude") << c.name;
      continue;
    }
    // Another account may be allowed to start programs yet not reach this
    // test's private folders: the chain never ran, which says nothing of
    // the walk.
    if (c.account != RealCaller::kSelf && err.find("the probe wrote nothing") != std::string::npos) {
      skipped.push_back(std::string(c.name) + " (the chain could not run as it)");
      continue;
    }
    ++unreadable_cases;
    EXPECT_NE(err.find("parent walk could not finish"), std::string::npos) << c.name << ": " << json::Compact(got);
    // In the user namespace the chain runs in, the walk is refused before
    // it reaches the helper.
    const char* why = c.account == RealCaller::kNoCapabilities ? "not the system's" : "cannot be read";
    EXPECT_NE(err.find(why), std::string::npos) << c.name << ": " << err;
  }
  if (unreadable_cases == 0)
    GTEST_SKIP() << "no account here that cannot read the helper could run the chain: " << strutil::Join(skipped, ", ");
}

// An agent can start zv inside a PID namespace of its own (a user
// namespace needs no privilege), where the walk reaches that namespace's
// init without ever seeing the agent: that init is no end.
TEST(CallerRealProcess, InitOfANamespaceAUserMadeIsNoEnd) {
  RealCaller rc;
  testing::RunOptions plain;
  plain.program = "/usr/bin/unshare";
  if (testing::RunZv(rc.home.home(), {"-Urpf", "--mount-proc", "true"}, plain).exit_code != 0)
    GTEST_SKIP() << "this host does not let this user make a user and PID namespace";
  json::Value got = rc.Probe("/usr/bin/unshare -Urpf --mount-proc sh -c \"sh -c \\\"$PROBE; true\\\"; true\"; true");
  std::string err = got.GetString("error");
  EXPECT_NE(err.find("parent walk could not finish"), std::string::npos) << json::Compact(got);
  EXPECT_NE(err.find("runs in user namespace"), std::string::npos) << err;
}

// Root makes a PID namespace of its own with one command, owned by the
// initial user namespace as a container runtime's is: above zv there is
// then only that namespace's first process. Only the namespace this home
// was set up in may end the walk; one made afterwards, with or without a
// /proc of its own, under script's new session or not, is refused.
TEST(CallerRealProcess, ANamespaceRootMadeAfterTheHomeIsNoEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root makes a PID namespace without a user namespace of its own";
  RealCaller rc;
  testing::RunOptions plain;
  plain.program = "/usr/bin/unshare";
  if (testing::RunZv(rc.home.home(), {"-pf", "--mount-proc", "true"}, plain).exit_code != 0)
    GTEST_SKIP() << "this host does not let root make a PID namespace";
  std::filesystem::rename(rc.claude, rc.tmp.Join("bin/bash-copy"));
  rc.claude = rc.tmp.Join("bin/bash-copy");
  // The operator's own session sets the home up: its secrets folder is
  // there, as the store's first write leaves it.
  std::filesystem::create_directories(rc.home.zolvane_home() + "/secrets");
  ::chmod((rc.home.zolvane_home() + "/secrets").c_str(), 0700);
  json::Value host = rc.Probe("sh -c \"$PROBE; true\"; true");
  ASSERT_NE(host.GetString("error").find("no pinned adapter above the wrapper processes"), std::string::npos)
      << json::Compact(host);
  struct Case {
    std::string name, command, why;
  } cases[] = {
      {"unshare -pf --mount-proc", "/usr/bin/unshare -pf --mount-proc sh -c \"sh -c \\\"$PROBE; true\\\"; true\"; true",
       "not the one this home was set up in"},
      {"unshare -pf --mount-proc, zv first in it", "/usr/bin/unshare -pf --mount-proc $PROBE; true",
       "not the one this home was set up in"},
      {"unshare -pf --mount-proc script", "/usr/bin/unshare -pf --mount-proc script -qec \"$PROBE\" /dev/null; true",
       "not the one this home was set up in"},
      {"unshare -pf", "/usr/bin/unshare -pf sh -c \"sh -c \\\"$PROBE; true\\\"; true\"; true",
       "of its own while /proc shows another one"},
  };
  for (const Case& c : cases) {
    json::Value got = rc.Probe(c.command);
    std::string err = got.GetString("error");
    EXPECT_NE(err.find("parent walk could not finish"), std::string::npos) << c.name << ": " << json::Compact(got);
    EXPECT_NE(err.find(c.why), std::string::npos) << c.name << ": " << err;
  }
}

// A home used inside a namespace (a container's, as root) trusts it only
// once the operator names it: the first run there is refused and records
// nothing, `zv secrets namespace --record` records it, a later run in it
// ends cleanly, and a namespace made inside it later is refused.
TEST(CallerRealProcess, TheNamespaceTheOperatorRecordedEndsTheWalk) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root makes a PID namespace without a user namespace of its own";
  RealCaller rc;
  testing::RunOptions plain;
  plain.program = "/usr/bin/unshare";
  if (testing::RunZv(rc.home.home(), {"-pf", "--mount-proc", "true"}, plain).exit_code != 0)
    GTEST_SKIP() << "this host does not let root make a PID namespace";
  std::filesystem::rename(rc.claude, rc.tmp.Join("bin/bash-copy"));
  rc.claude = rc.tmp.Join("bin/bash-copy");
  std::filesystem::create_directories(rc.home.zolvane_home() + "/secrets");
  ::chmod((rc.home.zolvane_home() + "/secrets").c_str(), 0700);
  std::string first = rc.tmp.Join("first.json"), nested = rc.tmp.Join("nested.json"),
              recorded = rc.tmp.Join("recorded.txt");
  json::Value again = rc.Probe(
      "/usr/bin/unshare -pf --mount-proc sh -c \"ZV_TEST_CALLER_PROBE=" + first +
      " sh -c \\\"$PROBE; true\\\"; " + testing::ZvBinary() +
      " secrets namespace --record \\\"\\$(readlink /proc/self/ns/pid)\\\" > " + recorded + " 2>&1; sh -c \\\"$PROBE; "
      "true\\\"; ZV_TEST_CALLER_PROBE=" + nested + " /usr/bin/unshare -pf --mount-proc sh -c \\\"$PROBE; true\\\"; "
      "true\"; true");
  json::Value before = json::Decode(testing::ReadFile(first)).value();
  EXPECT_NE(before.GetString("error").find("this home has no process namespace recorded"), std::string::npos)
      << json::Compact(before);
  EXPECT_NE(testing::ReadFile(recorded).find("recorded pid:["), std::string::npos) << testing::ReadFile(recorded);
  EXPECT_NE(again.GetString("error").find("no pinned adapter above the wrapper processes"), std::string::npos)
      << json::Compact(again);
  json::Value inner = json::Decode(testing::ReadFile(nested)).value();
  EXPECT_NE(inner.GetString("error").find("not the one this home was set up in"), std::string::npos)
      << json::Compact(inner);
}

// The namespaces that tell zv nothing true about the processes above it.
// A /proc entry bound over with a copy that names init as the parent (as
// root in a mount namespace of its own, or as anyone in a user namespace
// of their own) would end the walk as the operator's; the walk reads
// through a checked /proc and refuses the covered entry. A user namespace
// is refused as such, and a mount namespace other than the one the home
// was set up in is refused even with nothing bound over.
TEST(CallerRealProcess, ANamespaceThatCanRewriteProcIsNoEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root makes a mount namespace without a user namespace of its own";
  RealCaller rc;
  testing::RunOptions plain;
  plain.program = "/usr/bin/unshare";
  if (testing::RunZv(rc.home.home(), {"-m", "true"}, plain).exit_code != 0)
    GTEST_SKIP() << "this host does not let root make a mount namespace";
  std::filesystem::rename(rc.claude, rc.tmp.Join("bin/bash-copy"));
  rc.claude = rc.tmp.Join("bin/bash-copy");
  const std::string bind =
      "f=$(mktemp); awk '{ \\$4 = 1; print }' /proc/\\$\\$/stat > \\$f; mount --bind \\$f /proc/\\$\\$/stat; "
      "$PROBE; true";
  struct Case {
    std::string name, command, why;
  };
  std::vector<Case> cases = {
      {"unshare -m, stat bound over", "/usr/bin/unshare -m --propagation private sh -c \"" + bind + "\"; true",
       "is covered by a mount"},
      {"unshare -U -r -m, stat bound over",
       "/usr/bin/unshare -U -r -m --propagation private sh -c \"" + bind + "\"; true", "runs in user namespace"},
  };
  bool nobody = false;
  {
    testing::RunOptions o;
    o.program = "/usr/bin/setpriv";
    nobody = testing::RunZv(rc.home.home(),
                            {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/unshare", "-U", "-r", "-m",
                             "true"},
                            o)
                 .exit_code == 0;
  }
  for (const Case& c : cases) {
    json::Value got = rc.Probe(c.command);
    std::string err = got.GetString("error");
    EXPECT_NE(err.find("parent walk could not finish"), std::string::npos) << c.name << ": " << json::Compact(got);
    EXPECT_NE(err.find(c.why), std::string::npos) << c.name << ": " << err;
  }
  // The operator's run sets the home up; a mount namespace made after it,
  // with nothing bound over, is no longer the home's.
  std::filesystem::create_directories(rc.home.zolvane_home() + "/secrets");
  ::chmod((rc.home.zolvane_home() + "/secrets").c_str(), 0700);
  json::Value host = rc.Probe("sh -c \"$PROBE; true\"; true");
  ASSERT_NE(host.GetString("error").find("no pinned adapter above the wrapper processes"), std::string::npos)
      << json::Compact(host);
  std::string key = testing::ReadFile(rc.home.zolvane_home() + "/secrets/state.key");
  EXPECT_NE(key.find("\"mountNamespace\""), std::string::npos) << key;
  EXPECT_NE(key.find("\"pidNamespace\""), std::string::npos) << key;
  json::Value moved = rc.Probe("/usr/bin/unshare -m sh -c \"$PROBE; true\"; true");
  EXPECT_NE(moved.GetString("error").find("runs in mount namespace"), std::string::npos) << json::Compact(moved);
  // Last: the account change hands the test's folders to nobody.
  if (!nobody || !rc.CanRun(RealCaller::kNobody)) {
    std::cerr << "[ note ] the nobody account cannot make a user namespace here; its case did not run\n";
    return;
  }
  json::Value got = rc.Probe("/usr/bin/unshare -U -r -m --propagation private sh -c \"" + bind + "\"; true", {},
                             RealCaller::kNobody);
  if (got.GetString("error").find("the probe wrote nothing") != std::string::npos) {
    std::cerr << "[ note ] the chain could not run as nobody here; its case did not run\n";
    return;
  }
  EXPECT_NE(got.GetString("error").find("runs in user namespace"), std::string::npos)
      << "as nobody: " << json::Compact(got);
}

// Above the agent-free chain there is only init or another account's
// process: the walk ends there cleanly, as the operator's own shell.
TEST(CallerRealProcess, AChainWithNoAgentEndsCleanly) {
  RealCaller rc;
  std::filesystem::rename(rc.claude, rc.tmp.Join("bin/bash-copy"));
  rc.claude = rc.tmp.Join("bin/bash-copy");
  std::vector<bool> accounts = {false};
  if (::geteuid() == 0 && rc.CanRun(RealCaller::kNobody)) accounts.push_back(true);
  for (bool nobody : accounts) {
    json::Value got =
        rc.Probe("sh -c \"$PROBE; true\"; true", {}, nobody ? RealCaller::kNobody : RealCaller::kSelf);
    EXPECT_NE(got.GetString("error").find("no pinned adapter above the wrapper processes"), std::string::npos)
        << (nobody ? "nobody: " : "") << json::Compact(got);
  }
}

TEST(CallerRealProcess, PinMismatchIsRefusedAndNoted) {
  RealCaller rc;
  std::string path = std::filesystem::canonical(rc.claude).string();
  std::string trust = rc.home.zolvane_home() + "/trust.json";
  auto al = AdapterAllowlist::Load(trust);
  ASSERT_TRUE(al.ok());
  ASSERT_FALSE(al->Pin("claude", {{path, kFpA, "", {}}}));

  json::Value got = rc.Probe();
  EXPECT_NE(got.GetString("error").find("does not match the pinned fingerprint"), std::string::npos)
      << json::Compact(got);
  const json::Value* steps = got.Get("steps");
  ASSERT_TRUE(steps && steps->is_array() && steps->as_array().size() == 3);
  EXPECT_EQ(steps->as_array()[2].as_string(), "zv secrets trust claude --refresh --path " + path);

  auto noted = al->LastRefusedCaller("Claude");
  ASSERT_TRUE(noted.has_value());
  EXPECT_EQ(noted->Path, path);
  EXPECT_EQ(noted->Fingerprint, "sha256:" + digest::Sha256File(rc.claude).value());
  EXPECT_FALSE(al->ClearRefusedCaller("claude"));
  EXPECT_FALSE(al->LastRefusedCaller("claude").has_value());
}

// ---- the fingerprint cache ----

TEST(FingerprintCache, ContentChangedBehindUnchangedSizeAndTimeIsHashedAgain) {
  testing::ScopedHome home;
  TempDir tmp;
  std::string f = tmp.Join("agent");
  testing::WriteFile(f, std::string(4096, 'x'));
  auto first = HashExecutable(f);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "sha256:" + digest::Sha256File(f).value());
  // Kept on disk, private, for the next process.
  struct stat cst {};
  ASSERT_EQ(::stat(FingerprintCachePath().c_str(), &cst), 0);
  EXPECT_EQ(cst.st_mode & 0777, 0600u);

  // Rewrite the same number of bytes and put the modification time back:
  // only the change time tells, and it must.
  struct stat before {};
  ASSERT_EQ(::stat(f.c_str(), &before), 0);
  {
    std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(10);
    io.put('y');
  }
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  auto second = HashExecutable(f);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, *first);
  EXPECT_EQ(*second, "sha256:" + digest::Sha256File(f).value());
}

// ---- trust pins ----

// Without a pin the walk knows exactly the agents whose runtime row names
// their program; the other runtimes' programs are no agent to it.
TEST(TrustFile, UnpinnedAgentsAreTheRuntimeRowsCallers) {
  TempDir tmp;
  auto al = AdapterAllowlist::Load(tmp.Join("trust.json"));
  ASSERT_TRUE(al.ok());
  EXPECT_EQ(al->Adapters(),
            (std::vector<std::string>{"agy", "claude", "codex", "grok", "omp", "pi"}));
  for (std::string name : {"agy", "claude", "codex", "grok", "omp", "pi"}) {
    EXPECT_EQ(al->Match("/usr/local/bin/" + name).value_or(""), name);
  }
  for (std::string name : {"cursor-agent", "opencode", "dsh", "claude-code"}) {
    EXPECT_FALSE(al->Match("/usr/local/bin/" + name).has_value()) << name;
  }
}

TEST(TrustFile, SchemaFollowsWhatTheEntriesNeed) {
  TempDir tmp;
  std::string path = tmp.Join("home/trust.json");
  auto al = AdapterAllowlist::Load(path);
  ASSERT_TRUE(al.ok());
  ASSERT_FALSE(al->Pin("claude", {{"/opt/claude", kFpA, "1", {}}}));
  ASSERT_FALSE(al->Pin("codex", {{"/opt/codex", kFpB, "2", {}}}));
  auto doc = json::Decode(testing::ReadFile(path)).value();
  EXPECT_EQ(doc.Get("schemaVersion")->number_text(), "1");
  EXPECT_EQ(doc.Get("adapters")->Get("claude")->GetString("hash"), kFpA);

  ASSERT_FALSE(al->AddBinary("claude", {"/usr/local/bin/claude", kFpB, "1", {}}));
  doc = json::Decode(testing::ReadFile(path)).value();
  EXPECT_EQ(doc.Get("schemaVersion")->number_text(), "2");
  EXPECT_TRUE(doc.Get("adapters")->Get("codex")->Get("binaries")->is_array());
  EXPECT_EQ(doc.Get("adapters")->Get("codex")->Get("paths"), nullptr);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = AdapterAllowlist::Load(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Entry("claude")->Binaries.size(), 2u);
  EXPECT_EQ(back->Entry("claude")->Fingerprints(), (std::vector<std::string>{kFpA, kFpB}));
}

TEST(TrustFile, DecodingCases) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  } cases[] = {
      {R"({"schemaVersion":3,"adapters":{}})", "schemaVersion 3 is newer than this build understands (2)"},
      {R"({"schemaVersion":2,"adapters":{"claude":{"binaries":[{"hash":")" + kFpA + R"("},{"hash":")" + kFpB +
           R"("}]}}})",
       "adapter \"claude\": 2 binaries have no path; at most one may"},
      {R"({"schemaVersion":2,"adapters":{"claude":{"binaries":[{"path":"rel/claude"}]}}})",
       "adapter \"claude\": binary 0 path \"rel/claude\" is not absolute"},
      {R"({"schemaVersion":2,"adapters":{"claude":{"binaries":[{"path":"/a","hash":"sha256:12"}]}}})",
       "adapter \"claude\": binary 0 hash is malformed"},
      {R"({"schemaVersion":2,"adapters":{"claude":{"paths":["/a"],"binaries":[]}}})",
       "adapter \"claude\" mixes schema 1 paths/hash with schema 2 binaries"},
      {R"({"adapters":{"Claude.EXE":{"paths":["/a","/b"]}}})", ""},
  };
  for (const Case& c : cases) {
    auto got = DecodeTrustFile(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.text;
      ASSERT_EQ(got->count("claude"), 1u);
      EXPECT_EQ(got->at("claude").Binaries.size(), 2u);
      EXPECT_TRUE(got->at("claude").Binaries[0].Hash.empty());  // path-only: no content check
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(TrustFile, HashOnlyEntryCoversAnyNonWrapperPathAndRoundTrips) {
  auto pins = DecodeTrustFile(R"({"schemaVersion":1,"adapters":{"claude":{"hash":")" + kFpA + R"("}}})");
  ASSERT_TRUE(pins.ok());
  const TrustEntry& e = pins->at("claude");
  ASSERT_TRUE(e.Binary("/anywhere/claude").has_value());
  EXPECT_FALSE(e.Binary("/usr/bin/node").has_value());
  std::string text = EncodeTrustFile(*pins);
  auto again = DecodeTrustFile(text);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->at("claude").Binaries, e.Binaries);
  EXPECT_NE(text.find("\"paths\": [\n        \"\"\n      ]"), std::string::npos) << text;
}

TEST(TrustFile, WritersRefuseAndReconcile) {
  TempDir tmp;
  std::string path = tmp.Join("trust.json");
  auto a = AdapterAllowlist::Load(path);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Pin("claude", {{"/usr/bin/node", "", "", {}}}).Message(),
            "secrets: /usr/bin/node is a shell or runtime wrapper, not claude's own binary; pin the agent's binary "
            "instead");
  EXPECT_EQ(a->Pin("claude", {{"bin/claude", "", "", {}}}).Message(),
            "secrets: pinned path \"bin/claude\" for claude is not absolute");
  ASSERT_FALSE(a->Pin("claude", {{"/opt/claude", kFpA, "", {}}}));
  EXPECT_TRUE(errors::Is(a->RemoveBinary("claude", "/opt/claude").error(), ErrLastTrustedBinary()));
  EXPECT_TRUE(errors::Is(a->RemoveBinary("claude", "/elsewhere").error(), ErrNoTrustedBinaryAt()));
  EXPECT_TRUE(errors::Is(a->RemoveBinary("codex", "/opt/codex").error(), ErrNoPinRecorded()));

  // A second allow-list changes claude and adds codex; the first one's
  // write to claude is refused, its write to another adapter keeps codex.
  auto b = AdapterAllowlist::Load(path);
  ASSERT_TRUE(b.ok());
  ASSERT_FALSE(b->AddBinary("claude", {"/opt/claude2", kFpB, "", {}}));
  ASSERT_FALSE(b->Pin("codex", {{"/opt/codex", kFpB, "", {}}}));
  EXPECT_TRUE(errors::Is(a->Pin("claude", {{"/opt/claude", kFpB, "", {}}}), ErrTrustFileChanged()));
  ASSERT_FALSE(a->Pin("pi", {{"/opt/pi", kFpA, "", {}}}));
  auto c = AdapterAllowlist::Load(path);
  ASSERT_TRUE(c.ok());
  EXPECT_NE(c->Entry("codex"), nullptr);
  EXPECT_EQ(c->Entry("claude")->Binaries.size(), 2u);
}

TEST(TrustNames, Tables) {
  for (const char* w : {"python3.12.exe", "node18", "/usr/bin/python", "C:\\x\\Node.exe", "bash"})
    EXPECT_TRUE(IsWrapperExec(w)) << w;
  for (const char* w : {"claude", "/opt/codex", "cursor-agent"}) EXPECT_FALSE(IsWrapperExec(w)) << w;
  for (const char* u : {"python3.11.exe", "java", "rundll32", "sudo", "node_18"}) EXPECT_TRUE(IsUnpinnableExec(u)) << u;
  EXPECT_FALSE(IsUnpinnableExec("/opt/claude"));

  auto al = AdapterAllowlist::ForNames({"claude"});
  EXPECT_EQ(al.Match("/Apps/Claude.EXE").value_or(""), "claude");
  EXPECT_FALSE(al.Match("/usr/bin/bash").has_value());

  EXPECT_FALSE(FingerprintValid("SHA256:" + std::string(64, 'a')));
  EXPECT_FALSE(FingerprintValid("sha256:" + std::string(63, 'a')));
  EXPECT_FALSE(FingerprintValid("sha256:" + std::string(65, 'a')));
  EXPECT_TRUE(FingerprintValid("sha256:" + std::string(64, 'A')));
  EXPECT_EQ(FingerprintShort("sha256:abc"), "");
  EXPECT_EQ(FingerprintShort(kFpA), "aaaaaaaaaaaa");
}

TEST(TrustNames, PinnedAdapterNameBecomesAProgramName) {
  TempDir tmp;
  auto al = AdapterAllowlist::Load(tmp.Join("trust.json"));
  ASSERT_TRUE(al.ok());
  ASSERT_FALSE(al->Pin("cursor-agent", {{"/opt/cursor/cursor-agent", "", "", {}}}));
  EXPECT_EQ(al->Match("/elsewhere/cursor-agent").value_or(""), "cursor-agent");
}

// ---- remediation ----

TEST(Remediation, RefreshCommandForEachPlatform) {
  struct Case {
    std::string platform, adapter, path, want;
  } cases[] = {
      {"windows", "claude", "C:\\Users\\me\\AppData\\Local\\Programs\\claude\\claude.exe",
       "zv secrets trust claude --refresh --path C:\\Users\\me\\AppData\\Local\\Programs\\claude\\claude.exe"},
      {"windows", "claude", "C:\\Program Files\\claude.exe",
       "zv secrets trust claude --refresh --path \"C:\\Program Files\\claude.exe\""},
      {"windows", "claude", "C:\\100%\\claude.exe", ""},
      {"windows", "claude", "C:\\caf\u00e9\\claude.exe", ""},
      {"linux", "claude", "/home/o'brien/claude", "zv secrets trust claude --refresh --path '/home/o'\"'\"'brien/claude'"},
      {"linux", "claude", "/opt/a\\b/claude", ""},
      {"linux", "claude", "opt/claude", ""},
      {"linux", "", "/opt/claude", ""},
      {"linux", "cla\u200bude", "/opt/claude", ""},
      {"linux", "claude", "/opt/x=y,z/claude", "zv secrets trust claude --refresh --path /opt/x=y,z/claude"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrustRefreshCommandFor(c.platform, c.adapter, c.path), c.want) << c.path;
}

TEST(Remediation, EscapeAndFallbackSteps) {
  EXPECT_EQ(EscapeDisplayText("a\x1b[31m\xff\u0085\U000E0041\u200b\u202e\n"),
            "a\\x1b[31m\uFFFD\\x85\\U000e0041\\u200b\\u202e\\x0a");
  auto steps = PinMismatchSteps("claude", "/opt/a\\b/claude", "");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0],
            "check the refused binary /opt/a\\b/claude; if it is the claude you run, re-pin it from a terminal you "
            "opened yourself with `zv secrets trust claude --refresh --path <absolute path>`");
  EXPECT_EQ(PinMismatchHint("claude", "/opt/claude", kFpA),
            "If /opt/claude (fingerprint aaaaaaaaaaaa) is the claude you run, pin it from a terminal you opened "
            "yourself: zv secrets trust claude --refresh --path /opt/claude. If you do not recognize that binary, "
            "leave the pin unchanged; nothing was released to it.");
}

TEST(Remediation, OnlyARecognisedRefusalIsNoted) {
  TempDir tmp;
  std::string trust = tmp.Join("trust.json");
  RecordRefusedCaller(trust, Errorf("{} (walked pids [1])", ErrParentWalkEnded()));
  EXPECT_FALSE(std::filesystem::exists(ObservedCallersPathFor(trust)));
  RecordRefusedCaller(trust, NewCallerIdentityError(ErrCallerHashMismatch(), {kFpA, "Claude", "/opt/one"}));
  RecordRefusedCaller(trust, NewCallerIdentityError(ErrCallerHashMismatch(), {kFpB, "claude", "/opt/two"}));
  auto notes = LoadObservedCallers(trust);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes["claude"].Path, "/opt/two");
  EXPECT_EQ(notes["claude"].Fingerprint, kFpB);
}

}  // namespace
}  // namespace zv::secrets
