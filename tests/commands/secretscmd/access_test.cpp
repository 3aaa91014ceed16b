/*
 * Tests how the secrets commands decide who may be given a value and for how long. Some tests call
 * the parsing and mapping functions directly with tables of cases; others run whole commands in
 * this process through RunCmd and check exit codes, output and files. Who is calling comes from
 * the shared CallerHook, which HookGuard swaps so that a case can play an agent, the operator or a
 * process walk that failed. Tests that write state make a ScopedHome first, and refusals are read
 * back from the audit ledger under that home.
 */
#include "commands/secretscmd/access.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/errors/error.h"
#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "commands/secretscmd/inprocess.h"
#include "commands/secretscmd/secretscmd.h"
#include "state/operationalstore/store.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/store.h"
#include "secrets/secrets/trust.h"
#include "support/testenv.h"

namespace zv::secretscmd {
namespace {

// Both have the full shape, the prefix and 64 hex digits. One repeated digit makes the short form
// easy to foresee: kFpA is displayed as twelve a's.
const std::string kFpA = "sha256:" + std::string(64, 'a');
const std::string kFpB = "sha256:" + std::string(64, 'b');

// Stands in a caller identification for one test and puts the real one
// back after.
class HookGuard {
 public:
  explicit HookGuard(CallerIdentifier h) : saved_(CallerHook()) { CallerHook() = std::move(h); }
  ~HookGuard() { CallerHook() = saved_; }

 private:
  CallerIdentifier saved_;
};

// A successful identification of a claude binary with kFpA. The guard test expects this same
// fingerprint, and the adapter as the label, in the audit row.
CallerIdentifier Agent() {
  return [](const ctx::Context&) -> Result<secrets::Identity> {
    secrets::Identity id;
    id.PID = static_cast<int>(::getpid());  // its working folder is this test's
    id.Path = "/opt/claude/claude";
    id.Fingerprint = kFpA;
    id.Adapter = "claude";
    return id;
  };
}
// The error is captured by copy because callers pass temporaries, which are gone by the time a
// command calls the hook.
CallerIdentifier Failing(const Error& err) {
  return [err](const ctx::Context&) -> Result<secrets::Identity> { return err; };
}

// Rows come newest first, which the tests below rely on: front() is the row just written. A query
// that fails gives an empty list, so a test that expects a row then fails on its count.
std::vector<operationalstore::SecretsAuditEvent> Ledger(const std::string& home) {
  auto page = secrets::QueryAudit(ctx::Context::Background(), home, 500, {});
  if (!page.ok()) return {};
  return page->rows;
}

TEST(SecretsAccess, AgentFlagTakesAFingerprintOrOnePinnedName) {
  testing::ScopedHome home;
  std::string trust = home.zolvane_home() + "/trust-test.json";
  std::map<std::string, secrets::TrustEntry> pins;
  // Two paths but one fingerprint, so the name still picks a single value and resolves.
  pins["claude"] = {"claude", {{"/opt/a/claude", kFpA, "", {}}, {"/opt/b/claude", kFpA, "", {}}}};
  // Two different fingerprints, so the name is ambiguous and the refusal lists both. The entry
  // with an empty path is shown there as "(any path)".
  pins["codex"] = {"codex", {{"/opt/codex", kFpA, "", {}}, {"", kFpB, "", {}}}};
  // Pinned by path alone. The name is known, but there is no fingerprint to grant to, and the
  // refusal points to a refresh.
  pins["pi"] = {"pi", {{"/opt/pi", "", "", {}}}};
  testing::WriteFile(trust, secrets::SealedTrustFile(trust, pins).value());
  struct Case {
    std::string value;
    std::string fingerprint, adapter;  // empty fingerprint: refused
    std::string message;               // part of the refusal
    // Each refusal in this table is a usage error, so no row overrides the default.
    int code = 2;
  } cases[] = {
      {"  SHA256:" + std::string(64, 'A') + " ", kFpA, "", ""},
      {"Claude", kFpA, "claude", ""},
      {"sha256:abc", "", "", "--agent must name a pinned adapter (e.g. --agent claude) or its full sha256:<64 hex> "
                             "fingerprint, which `zv secrets trust <adapter> --json` prints, got \"sha256:abc\""},
      {"", "", "", "got \"\""},
      {"./bin/claude", "", "", "--agent takes an adapter name such as claude, not a path; got \"./bin/claude\""},
      {"C:\\claude", "", "", "not a path"},
      {"claude:2", "", "", "not a path"},
      {"codex", "", "",
       "\"codex\" trusts 2 binaries with different fingerprints, so its name does not pick one; pass --agent with "
       "the full fingerprint of the binary you mean: /opt/codex " +
           kFpA + "; (any path) " + kFpB},
      {"pi", "", "", "\"pi\" has no pinned fingerprint yet; pin it with `zv secrets trust pi --refresh`"},
      {"grok", "", "", "has no pinned fingerprint yet"},
      {"nosuch", "", "", "--agent \"nosuch\" is neither a sha256:<64 hex> fingerprint nor a known adapter (agy, "
                         "claude, codex, grok, omp, pi)"},
  };
  for (const Case& c : cases) {
    // Each value is tried with and without the hint, since the flag decides whether a refusal also
    // mentions `zv secrets approve`.
    for (bool hint : {true, false}) {
      cmdtree::Command cmd("x", "");
      RegisterTrustPathFlag(cmd);
      // Set returns an Error, which is true on failure, so ASSERT_FALSE here means that the flag
      // was accepted.
      ASSERT_FALSE(cmd.Flags().Set("trust-path", trust));
      auto got = ResolveAgentFlag(cmd, "secrets grant", c.value, hint);
      if (!c.fingerprint.empty()) {
        ASSERT_TRUE(got.ok()) << c.value << ": " << got.error().Message();
        EXPECT_EQ(got->fingerprint, c.fingerprint) << c.value;
        // The adapter is filled in only when the value was a name. A raw fingerprint, even one
        // with spaces and capitals around it, leaves it empty.
        EXPECT_EQ(got->adapter, c.adapter) << c.value;
        continue;
      }
      ASSERT_FALSE(got.ok()) << c.value;
      std::string msg = got.error().Message();
      EXPECT_TRUE(strutil::HasPrefix(msg, "secrets grant: ")) << msg;
      EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
      // Comparing the two booleans covers both directions: the hint must appear when asked for and
      // must be missing when not.
      EXPECT_EQ(msg.find("zv secrets approve") != std::string::npos, hint) << msg;
      EXPECT_EQ(errors::ExitCode(got.error()), c.code) << msg;
    }
  }
  // A fingerprint never reads the trust file; a name with an unreadable one
  // is a file failure.
  testing::WriteFile(trust, "{not json");
  cmdtree::Command cmd("x", "");
  RegisterTrustPathFlag(cmd);
  ASSERT_FALSE(cmd.Flags().Set("trust-path", trust));
  // The same broken file is in place for both calls, so the difference in outcome comes from the
  // kind of value alone.
  EXPECT_TRUE(ResolveAgentFlag(cmd, "secrets grant", kFpB, false).ok());
  auto broken = ResolveAgentFlag(cmd, "secrets grant", "claude", false);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(errors::ExitCode(broken.error()), 5);
}

// The limit is 3650 days, tested on both sides in each unit: 521w is 3647 days and passes, 522w is
// 3654 and fails; 3650 days are 87600 hours, so 87601h is one too many. Days and weeks take whole
// numbers only, which is why 1.5d is refused while 1h30m gives 5400 seconds. A day count too large
// for 64 bits is reported as not positive, not as over the maximum.
TEST(SecretsAccess, GrantLifetimes) {
  struct Case {
    std::string text;
    int64_t seconds;  // 0: refused
    std::string message;
  } cases[] = {
      {"12h", 12 * 3600, ""},
      {"30d", 30 * 86400, ""},
      {"30 days", 30 * 86400, ""},
      {"2W", 14 * 86400, ""},
      {"3650d", 3650LL * 86400, ""},
      {"521w", 521LL * 7 * 86400, ""},
      {"1h30m", 5400, ""},
      {"87601h", 0, "--ttl \"87601h\" exceeds the 3650d maximum; use --persist for a grant with no expiry"},
      {"3651d", 0, "exceeds the 3650d maximum"},
      {"522w", 0, "exceeds the 3650d maximum"},
      {"0h", 0, "--ttl must be positive, got \"0h\""},
      {"-5m", 0, "--ttl must be positive, got \"-5m\""},
      {"0d", 0, "--ttl must be positive, got \"0d\""},
      {"99999999999999999999999d", 0, "--ttl must be positive"},
      {"1.5d", 0, "--ttl must be a positive duration like 12h, 30d, or 2w, got \"1.5d\""},
      {"soon", 0, "--ttl must be a positive duration like"},
  };
  for (const Case& c : cases) {
    auto got = ParseGrantTTL(c.text);
    // Zero can mark a refusal because a lifetime of zero is itself refused, so no accepted case
    // needs that value.
    if (c.seconds) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(got->count(), c.seconds) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_NE(got.error().Message().find(c.message), std::string::npos) << got.error().Message();
    }
  }
  // The time is taken once and passed in, so the expected expiry can be compared exactly instead
  // of within a tolerance.
  Time now = std::chrono::system_clock::now();
  using std::chrono::hours;
  // With neither a lifetime nor persist, an allow ends after 24 hours while a block has no end. An
  // explicit lifetime limits a block too, and persist takes the expiry off an allow.
  EXPECT_EQ(ResolveExpiry(now, "", false, "allow").value(), std::optional<Time>(now + hours(24)));
  EXPECT_EQ(ResolveExpiry(now, "", false, "block").value(), std::nullopt);
  EXPECT_EQ(ResolveExpiry(now, "2h", false, "block").value(), std::optional<Time>(now + hours(2)));
  EXPECT_EQ(ResolveExpiry(now, "", true, "allow").value(), std::nullopt);
  EXPECT_FALSE(ResolveExpiry(now, "1.5d", false, "allow").ok());
}

TEST(SecretsAccess, HostsShellWordsAndDisplays) {
  // Letter case, a trailing dot and the port 443 are all dropped, so the first two entries become
  // the same host and are kept once. Port 8443 is not dropped and stays part of the entry.
  auto hosts = NormalizeAllowHosts({"API.Example.COM.", "api.example.com:443", "b.example.com:8443"});
  ASSERT_TRUE(hosts.ok()) << hosts.error().Message();
  EXPECT_EQ(*hosts, (std::vector<std::string>{"api.example.com", "b.example.com:8443"}));
  // One bad entry refuses the whole list, even though the entry before it is valid.
  auto wild = NormalizeAllowHosts({"ok.example.com", "*.example.com"});
  ASSERT_FALSE(wild.ok());
  EXPECT_TRUE(strutil::HasPrefix(wild.error().Message(), "--allow-host: ")) << wild.error().Message();

  struct Case {
    std::string in, out;
  } words[] = {
      {"", "''"},
      {"plain-name_1.2", "plain-name_1.2"},
      {"it's", "'it'\\''s'"},
      {" deploy ", "' deploy '"},
      {"a$b", "'a$b'"},
      {"~/x", "'~/x'"},
  };
  // A word with nothing special in it is left bare, and an empty one becomes '' so that it still
  // counts as an argument. A single quote cannot stand inside single quotes, so it's becomes
  // 'it'\''s': close, escaped quote, reopen. The tilde is quoted because a shell would otherwise
  // expand it to the home folder.
  for (const Case& c : words) EXPECT_EQ(ShellArg(c.in), c.out) << c.in;

  EXPECT_EQ(ExecText({}), "-");
  // The path is quoted only because it holds a space; the next line shows the same form without
  // quotes. The fingerprint is cut to the first 12 digits after its prefix.
  EXPECT_EQ(ExecText({"API_KEY", "/opt/my tools/deploy", kFpB}), "API_KEY in \"/opt/my tools/deploy\" (bbbbbbbbbbbb)");
  EXPECT_EQ(ExecText({"API_KEY", "/usr/bin/deploy", kFpB}), "API_KEY in /usr/bin/deploy (bbbbbbbbbbbb)");
  EXPECT_EQ(AgentText(kFpA, ""), "aaaaaaaaaaaa");
  EXPECT_EQ(AgentText(kFpA, "claude"), "aaaaaaaaaaaa (claude)");
  // A value without the full fingerprint shape shows no digits at all, which leaves the adapter
  // with its leading space.
  EXPECT_EQ(AgentText("sha256:short", "claude"), " (claude)");
}

// The sentinels are wrapped in another message first, so the mapping has to look through the chain
// and cannot compare text. No error gives 0, and an error that matches no row falls through to 5.
TEST(SecretsAccess, ReleaseRefusalsMapToTheirExitCodes) {
  struct Case {
    Error err;
    int code;
  } cases[] = {
      {Error(), 0},
      {Errorf("x: {}", secrets::ErrInvalidRef()), 2},
      {Errorf("x: {}", secrets::ErrNoGrantCovers()), 6},
      {Errorf("x: {}", secrets::ErrBlocked()), 6},
      {Errorf("x: {}", secrets::ErrInvalidGrant()), 6},
      {Errorf("x: {}", secrets::ErrCallerUnresolved()), 6},
      {Errorf("x: {}", secrets::ErrNoPinnedAdapterAboveWrappers()), 6},
      {Errorf("x: {}", secrets::ErrHostNotAllowed()), 6},
      {Errorf("x: {}", secrets::ErrRefNotFound()), 3},
      {Errorf("x: {}", secrets::ErrAwaitingApproval()), 8},
      {Errorf("x: {}", secrets::ErrTooManyRequests()), 9},
      {Errorf("x: {}", secrets::ErrNoTerminal()), 7},
      {secrets::NewPolicyRefusal("policy_denied"), 15},
      {Error::New("disk on fire"), 5},
      // Two refusals in one: the earlier row of the table decides.
      {Error::Wrapping("both", {secrets::ErrAwaitingApproval(), secrets::ErrBlocked()}), 6},
  };
  for (const Case& c : cases) EXPECT_EQ(ExitCodeForResolve(c.err), c.code) << c.err.Message();
}

// The outcome depends on how the walk up the process tree ended. Reaching the end without a pinned
// agent counts as the operator and passes; finding an agent, or failing to finish the walk, is
// refused and logged. A check that fails for another reason is refused too, but leaves no row.
TEST(SecretsAccess, TheGuardRefusesAgentsAndUnreadableTreesAndLetsTheOperatorOn) {
  testing::ScopedHome home;
  struct Case {
    const char* name;
    CallerIdentifier hook;
    bool refused;
    bool row;  // a self_approval row is written
    std::string fingerprint, label;
  } cases[] = {
      {"no agent above", Failing(Errorf("{} (walked)", secrets::ErrParentWalkEnded())), false, false, "", ""},
      {"wrappers only", Failing(secrets::ErrNoPinnedAdapterAboveWrappers()), false, false, "", ""},
      {"agent", Agent(), true, true, kFpA, "claude"},
      {"changed binary",
       Failing(secrets::NewCallerIdentityError(Errorf("{}: claude", secrets::ErrCallerHashMismatch()),
                                               {kFpB, "claude", "/opt/claude"})),
       true, true, kFpB, ""},
      {"unreadable tree", Failing(Errorf("{}: pid 7: gone", secrets::ErrCallerUnresolved())), true, true, "", ""},
      // A walk that stopped short of its end (a hidden process of this user,
      // a vanished parent) is no proof of the operator.
      {"walk could not finish",
       Failing(Errorf("{}: process 7 cannot be read (permission denied)", secrets::ErrParentWalkUnfinished())), true,
       true, "", ""},
      {"check failed", Failing(Error::New("trust file is not JSON")), true, false, "", ""},
  };
  for (const Case& c : cases) {
    // Made anew in each pass, so the previous hook is back before the next case, also when the
    // pass ends early through continue.
    HookGuard g(c.hook);
    // The cases share one home and its ledger keeps growing, so each compares with the count taken
    // just before its own call.
    size_t before = Ledger(home.zolvane_home()).size();
    cmdtree::Command cmd("x", "");
    io::StringWriter err;
    cmd.SetErr(&err);
    Error e = RefuseSelfApproval(cmd, "secrets grant", "DB_URL");
    EXPECT_EQ(static_cast<bool>(e), c.refused) << c.name;
    // The guard returns its refusal and prints nothing itself; that is left to the caller.
    EXPECT_EQ(err.str(), "") << c.name;
    auto rows = Ledger(home.zolvane_home());
    EXPECT_EQ(rows.size(), before + (c.row ? 1 : 0)) << c.name;
    if (!c.refused) continue;
    EXPECT_EQ(errors::ExitCode(e), 6) << c.name;
    EXPECT_TRUE(strutil::HasPrefix(e.Message(), "secrets grant: ")) << e.Message();
    // Without a new row, front() would be the row of an earlier case, so the checks on its fields
    // must be skipped.
    if (!c.row) continue;
    const auto& row = rows.front();
    EXPECT_EQ(row.ErrorCode, "self_approval") << c.name;
    EXPECT_EQ(row.Decision, "deny");
    EXPECT_EQ(row.Source, "cli");
    EXPECT_EQ(row.Ref, "DB_URL");
    EXPECT_EQ(row.Project, "default");
    EXPECT_EQ(row.Context, "secrets grant");
    EXPECT_EQ(row.AgentFingerprint, c.fingerprint) << c.name;
    // The changed binary is logged under the fingerprint it has now, kFpB, and without a label,
    // although its error names claude.
    EXPECT_EQ(row.AgentLabel, c.label) << c.name;
  }
}

TEST(SecretsAccess, GrantAndApproveUnderAnUnreadableTreeChangeNoFile) {
  testing::ScopedHome home;
  HookGuard g(Failing(Errorf("{}: pid 9: no such process", secrets::ErrCallerUnresolved())));
  std::string grants = home.zolvane_home() + "/secrets/grants.json";
  // The third command has an empty ref, which is a usage error with exit code 2. It shows that the
  // arguments are checked before the caller is.
  for (std::vector<std::string> args : {
           std::vector<std::string>{"grant", "DB_URL", "--agent", kFpA, "--project", "default"},
           std::vector<std::string>{"approve", "DB_URL", "--state", "once"},
           std::vector<std::string>{"grant", "", "--agent", kFpA},
       }) {
    Ran r = RunCmd(args);
    bool empty_ref = args[1].empty();
    EXPECT_EQ(r.code(), empty_ref ? 2 : 6) << args[0] << ": " << r.err.Message();
    EXPECT_FALSE(std::filesystem::exists(grants)) << args[0];
    EXPECT_FALSE(std::filesystem::exists(home.zolvane_home() + "/secrets/pending.json")) << args[0];
  }
  auto rows = Ledger(home.zolvane_home());
  // Three commands but two rows. The newest comes first, so rows[0] belongs to approve although
  // grant ran before it.
  ASSERT_EQ(rows.size(), 2u);  // the empty ref is refused before the check
  for (const auto& row : rows) EXPECT_EQ(row.ErrorCode, "self_approval");
  EXPECT_EQ(rows[0].Context, "secrets approve");
  EXPECT_EQ(rows[1].Context, "secrets grant");
}

// The helps where access is decided say, in one paragraph, what no check
// inside zv can stop.
TEST(SecretsAccess, TheHelpsSayWhatZvCannotStop) {
  testing::ScopedHome home;
  // Turns each run of blanks and line breaks into one space, so a phrase still matches where the
  // help text wraps. "a grant\n  bounds" becomes "a grant bounds"; blanks at the very start are
  // dropped.
  auto flat = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      bool space = c == ' ' || c == '\n' || c == '\t';
      if (space && (out.empty() || out.back() == ' ')) continue;
      out += space ? ' ' : c;
    }
    return out;
  };
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"grant", "--help"}, {"approve", "--help"},
                                        {"run", "--help"}}) {
    Ran r = RunCmd(args);
    EXPECT_EQ(r.code(), 0) << args[0];
    std::string text = flat(r.out);
    for (const char* phrase :
         {"a grant bounds which program zv gives a value to, not what other code running as you can read",
          "straight from the keyring over the session bus", "LD_PRELOAD", "setsid -f zv secrets approve"})
      EXPECT_NE(text.find(phrase), std::string::npos) << args[0] << ": " << phrase << "\n" << r.out;
  }
  // Only the help of run has to carry these further phrases, about scripts and the code they load.
  std::string run = flat(RunCmd({"run", "--help"}).out);
  for (const char* phrase : {"PYTHONSAFEPATH", "may load code from beside the script", "sealed copy"})
    EXPECT_NE(run.find(phrase), std::string::npos) << phrase;
}

// A process standing in for the agent, sleeping in a folder of its own.
class AgentProcess {
 public:
  explicit AgentProcess(const std::string& folder) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The folder is changed in the child before sleep starts, so this process keeps its own
    // working folder.
    posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, "/bin/sleep", &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~AgentProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// An agent working in project Q is released nothing granted for project P,
// whether it names P or changes zv's folder into P; the same agent working
// in P (or below it) is.
TEST(SecretsAccess, AReleaseIsForTheProjectTheAgentWorksIn) {
  testing::ScopedHome home;
  testing::TempDir projects;
  std::string p = projects.Join("P"), q = projects.Join("Q");
  // The .zolvane folder with its ownership file makes P and Q two separate projects. P/src gets
  // none of its own, so work done there counts as work in P.
  for (const std::string& dir : {p, q}) testing::WriteFile(dir + "/.zolvane/ownership.json", "{}");
  std::filesystem::create_directories(p + "/src");
  secrets::Config cfg;
  cfg.Backend = "memory";
  auto store = secrets::Store::Open(cfg);
  ASSERT_TRUE(store.ok()) << store.error().Message();
  // The resolve commands below find this value by naming the same memory backend, so its contents
  // have to be shared between stores within this process.
  ASSERT_FALSE((*store)->Set(ctx::Context::Background(), "PKEY", "pk_9Vd2Lr7Qx4", "test"));
  {
    HookGuard op(Failing(secrets::ErrParentWalkEnded()));
    Ran g = RunCmd({"grant", "PKEY", "--agent", kFpA, "--project", p});
    ASSERT_EQ(g.code(), 0) << g.err.Message();
  }
  // The working folder belongs to the whole process, so it is noted here and set back after each
  // run.
  const std::string here = std::filesystem::current_path().string();
  // Two folders are in play: the agent's, and the one zv runs in. In the second case the agent
  // sits in Q and zv in P with no flag, and the answer is still 6, because the agent's folder
  // decides.
  struct Case {
    const char* name;
    std::string agent_folder, zv_folder;
    std::vector<std::string> project;  // the flag, if any
    int code;
  } cases[] = {
      {"names the other project", q, here, {"--project", p}, 6},
      {"changes zv's folder into it", q, p, {}, 6},
      {"names it by a folder inside it", q, here, {"--project", p + "/src"}, 6},
      {"works in it", p, here, {"--project", p}, 0},
      {"works below it, zv in it", p + "/src", p, {}, 0},
  };
  for (const Case& c : cases) {
    // Declared before the guard because the hook refers to it. Locals are destroyed in reverse
    // order, so the hook is gone before the process is.
    AgentProcess agent(c.agent_folder);
    HookGuard g([&](const ctx::Context&) -> Result<secrets::Identity> {
      secrets::Identity id;
      // This pid is what ties the identity to a folder: the project the agent works in is found
      // from the working folder of the sleeping process.
      id.PID = agent.pid();
      id.Path = "/opt/claude/claude";
      id.Fingerprint = kFpA;
      id.Adapter = "claude";
      return id;
    });
    std::filesystem::current_path(c.zv_folder);
    std::vector<std::string> args = {"resolve", "PKEY", "--json", "--backend", "memory"};
    args.insert(args.end(), c.project.begin(), c.project.end());
    Ran r = RunCmd(args);
    // Set back before the checks, so later code does not run in the folder of the case.
    std::filesystem::current_path(here);
    EXPECT_EQ(r.code(), c.code) << c.name << ": " << r.err.Message();
    // The value must be in the output exactly when the release succeeds, so a refusal that still
    // prints it fails too.
    EXPECT_EQ(r.out.find("pk_9Vd2Lr7Qx4") != std::string::npos, c.code == 0) << c.name << ": " << r.out;
    if (c.code == 6) {
      EXPECT_NE(r.err.Message().find("is not the project the calling agent works in"), std::string::npos)
          << c.name << ": " << r.err.Message();
    }
  }
  // No request was filed for the refused scopes.
  EXPECT_FALSE(std::filesystem::exists(home.zolvane_home() + "/secrets/pending.json"));
}

}  // namespace
}  // namespace zv::secretscmd
