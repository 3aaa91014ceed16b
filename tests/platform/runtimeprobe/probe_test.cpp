/*
 * Checks the probe that looks for agent programs on the machine, runs them with --version and
 * --help, and reports what their help text advertises. Most tests write small shell scripts as
 * fake agents, point the probe at them through Options, and read the resulting Report. A counter
 * file per fake shows whether help was really run or came from the cache, which is how the caching
 * tests tell a hit from a miss. Smaller tests cover the parts alone: text detection, fingerprints
 * and keys, the cache folder check and the JSON form.
 */
#include "platform/runtimeprobe/probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/json/json.h"
#include "base/timefmt/timefmt.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::runtimeprobe {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A fake agent program: answers --version and --help with the texts given,
// and appends one line per help run to a counter file.
struct FakeAgent {
  std::string path;
  // Does not exist until the first help run.
  std::string counter;
};

// Writes the program into its own folder bin-<name>, with its two answers as text files beside it.
// The script finds them through the folder of $0, so a test can change an answer without touching
// the program, but a copy of the program elsewhere needs copies of the texts. The counter's path
// is written into the script in full and works from anywhere.
FakeAgent Agent(const testing::TempDir& dir, const std::string& name, const std::string& version,
                const std::string& help, const std::string& help_exit = "0") {
  std::filesystem::create_directories(dir.Join("bin-" + name));
  FakeAgent a{dir.Join("bin-" + name + "/" + name), dir.Join("helpruns-" + name)};
  testing::WriteFile(dir.Join("bin-" + name + "/version.txt"), version);
  testing::WriteFile(dir.Join("bin-" + name + "/help.txt"), help);
  testing::WriteFile(a.path, "#!/bin/sh\n"
                             "here=$(dirname \"$0\")\n"
                             "case \"$1\" in\n"
                             "  --version) cat \"$here/version.txt\" ;;\n"
                             "  --help) echo run >> '" + a.counter + "'; cat \"$here/help.txt\"; exit " +
                                 help_exit + " ;;\n"
                             "  *) exit 9 ;;\n"
                             "esac\n");
  ::chmod(a.path.c_str(), 0755);
  return a;
}

int HelpRuns(const FakeAgent& a) {
  // No counter file means no help run yet, so it is checked before reading.
  if (::access(a.counter.c_str(), F_OK) != 0) return 0;
  return static_cast<int>(testing::OutputLines(testing::ReadFile(a.counter)).size());
}

// Holds the product name that proves identity and flags for five of the features. The others must
// come out as unknown.
constexpr const char* kClaudeHelp =
    "Usage: claude [options] [prompt]\n"
    "Claude Code - starts an interactive session by default\n"
    "  -p, --print              Print response and exit\n"
    "  --output-format <format> Output format: \"text\", \"json\" or \"stream-json\"\n"
    "  --model <model>          Model for the session\n"
    "  --allowedTools, --disallowedTools <tools...>\n"
    "  -c, --continue           Continue the most recent conversation\n"
    "  -r, --resume [value]     Resume a conversation\n";

// A temp home with PATH holding only the system's tools: no real agent on
// this machine is found, and the fake ones are reached by explicit path.
struct ProbeFixture : ::testing::Test {
  testing::ScopedHome home;
  testing::ScopedEnv env;
  testing::TempDir dir;
  // The system folders must stay on PATH because the fake scripts call dirname and cat.
  void SetUp() override { env.Set("PATH", "/usr/bin:/bin"); }
  // Valid options for the given runtimes; an empty list asks for all of them. The ten seconds
  // leave room for a slow machine, and the cache folder is not created here, so tests can see
  // whether the probe makes it.
  Options Opts(std::vector<std::string> runtimes) {
    Options o;
    o.Runtimes = std::move(runtimes);
    o.Timeout = seconds(10);
    o.CacheDir = dir.Join("cache");
    return o;
  }
};

TEST(ProbeRows, IdsInTheirFixedOrder) {
  EXPECT_EQ(ProbeIds(), (std::vector<std::string>{"claude", "codex", "pi", "omp", "agy", "grok"}));
  for (const std::string& id : ProbeIds()) {
    const runtimeinfo::Descriptor* row = ProbeRow(id);
    ASSERT_NE(row, nullptr) << id;
    EXPECT_FALSE(row->probe_identity_markers.empty()) << id;
    EXPECT_FALSE(row->probe_config_paths.empty()) << id;
  }
  // The probe's id and the id inside the row differ for claude. Lookup goes by the probe's id, so
  // "claude-code" finds nothing.
  EXPECT_EQ(ProbeRow("claude")->id, "claude-code");
  EXPECT_EQ(ProbeRow("claude-code"), nullptr);
  EXPECT_EQ(ProbeRow("cursor"), nullptr);
  EXPECT_EQ(ProbeRow(""), nullptr);
}

TEST_F(ProbeFixture, RefusedOptionsGiveNoCandidates) {
  // Each change spoils one thing in otherwise valid options, so the error can come from nothing
  // else. The timeouts fall on both sides of the range: 500 microseconds and minus one second
  // below it, 31 seconds above.
  struct Case {
    std::function<void(Options&)> change;
    const char* error;
  };
  const std::vector<Case> cases = {
      {[](Options& o) { o.Runtimes = {"pi", "pi"}; }, "runtime probe candidates must be known and unique"},
      {[](Options& o) { o.Runtimes = {"foo"}; }, "runtime probe candidates must be known and unique"},
      {[](Options& o) { o.Runtimes = {"claude-code"}; }, "runtime probe candidates must be known and unique"},
      {[](Options& o) { o.ExplicitPaths["foo"] = "/bin/true"; },
       "runtime probe explicit path has an unknown candidate"},
      {[](Options& o) { o.Timeout = std::chrono::microseconds(500); },
       "runtime probe timeout must be between 1ms and 30s"},
      {[](Options& o) { o.Timeout = seconds(31); }, "runtime probe timeout must be between 1ms and 30s"},
      {[](Options& o) { o.Timeout = -seconds(1); }, "runtime probe timeout must be between 1ms and 30s"},
      {[](Options& o) { o.Home = "relative/home"; }, "runtime probe home must be absolute"},
      {[](Options& o) { o.CacheDir = "cache"; }, "runtime probe cache directory must be absolute"},
  };
  for (const Case& c : cases) {
    Options o = Opts({"claude"});
    c.change(o);
    auto [report, err] = Probe(ctx::Context::Background(), o);
    ASSERT_TRUE(err) << c.error;
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_TRUE(report.Candidates.empty()) << c.error;
    // Even a refused probe must give an empty list in the JSON, not a null or an absent field.
    EXPECT_EQ(json::Compact(*ReportJSON(report).Get("candidates")), "[]");
  }
}

TEST_F(ProbeFixture, HomeComesFromTheEnvironmentWhenEmptyAndMustBeKnown) {
  env.Set("HOME", "");
  // Home is left empty in these options, so the probe has to turn to the environment, which has
  // nothing to offer.
  Options o = Opts({"claude"});
  auto [report, err] = Probe(ctx::Context::Background(), o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "runtime probe cannot resolve user home");

  // The home variable's folder is the one the install paths are read below.
  env.Set("HOME", dir.Join("h"));
  std::filesystem::create_directories(dir.Join("h/.local/bin"));
  FakeAgent grok = Agent(dir, "grok", "grok-build 0.4.1\n", "grok build\n  --print\n");
  // Copied and not linked, so the script looks for its answers in the new folder; that is why both
  // text files follow. copy_file carries the permissions over, and the copy stays executable.
  std::filesystem::copy_file(grok.path, dir.Join("h/.local/bin/grok"));
  std::filesystem::copy_file(dir.Join("bin-grok/version.txt"), dir.Join("h/.local/bin/version.txt"));
  std::filesystem::copy_file(dir.Join("bin-grok/help.txt"), dir.Join("h/.local/bin/help.txt"));
  auto [r2, e2] = Probe(ctx::Context::Background(), Opts({"grok"}));
  ASSERT_FALSE(e2) << e2.Message();
  ASSERT_EQ(r2.Candidates.size(), 1u);
  EXPECT_EQ(r2.Candidates[0].Source, "known-install-path");
  EXPECT_EQ(r2.Candidates[0].Binary, dir.Join("h/.local/bin/grok"));
  EXPECT_EQ(r2.Candidates[0].State, "unverified");
}

TEST_F(ProbeFixture, NothingInstalledGivesEveryRuntimeUnavailableInOrder) {
  // This folder is not created, and neither is the home below, so neither PATH nor the known
  // install paths can find an agent that happens to be on the machine.
  env.Set("PATH", dir.Join("empty-bin"));
  Options o = Opts({});
  o.Home = dir.Join("home");
  auto [report, err] = Probe(ctx::Context::Background(), o);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(report.HostOS, "linux");
  EXPECT_EQ(report.SchemaVersion, 1);
  ASSERT_EQ(report.Candidates.size(), 6u);
  std::vector<std::string> ids;
  for (const Candidate& c : report.Candidates) {
    ids.push_back(c.Id);
    EXPECT_EQ(c.State, "unavailable");
    EXPECT_EQ(c.Reason, "executable-not-found");
    EXPECT_EQ(c.Source, "");
    EXPECT_TRUE(c.Probes.empty());
    // The full set of features is present even when no program was found, each with the state
    // "unknown".
    EXPECT_EQ(c.Features.size(), 11u);
    for (const auto& [name, e] : c.Features) EXPECT_EQ(e.State, "unknown") << name;
  }
  EXPECT_EQ(ids, ProbeIds());
  // With no help text to save, the cache folder must not appear as a side effect.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("cache")));
}

TEST_F(ProbeFixture, AVerifiedRuntimeWithItsFeatures) {
  FakeAgent a = Agent(dir, "claude", "2.1.3 (Claude Code)\n", kClaudeHelp);
  // Reached through a link: both runs use the real path.
  const std::string link = dir.Join("claude-link");
  // The fake makes this visible: started under the link's name, it would look for version.txt
  // beside the link, where there is none.
  ASSERT_EQ(::symlink(a.path.c_str(), link.c_str()), 0);
  Options o = Opts({"claude"});
  o.ExplicitPaths["claude"] = link;
  o.Timeout = std::chrono::nanoseconds(0);  // the default limit
  auto [report, err] = Probe(ctx::Context::Background(), o);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(report.Candidates.size(), 1u);
  const Candidate& c = report.Candidates[0];
  EXPECT_EQ(c.Id, "claude");
  // The identity is proven, yet the state stays "unverified": reading the help shows neither that
  // the user is signed in nor that a task would run.
  EXPECT_EQ(c.State, "unverified");
  EXPECT_EQ(c.Source, "explicit");
  // Binary keeps the path as it was given, and ResolvedBinary names the file behind the link.
  EXPECT_EQ(c.Binary, link);
  EXPECT_EQ(c.ResolvedBinary, a.path);
  EXPECT_EQ(c.Version, "2.1.3");
  EXPECT_TRUE(c.IdentityVerified);
  EXPECT_EQ(c.Reason, "help-only; authentication and execution unverified");
  EXPECT_FALSE(c.Cached);
  EXPECT_EQ(c.CacheKey.size(), 64u);
  EXPECT_EQ(c.ConfigFingerprint.size(), 64u);
  ASSERT_EQ(c.Probes.size(), 2u);
  EXPECT_EQ(c.Probes[0].Kind, "version");
  EXPECT_EQ(c.Probes[0].Output, "2.1.3 (Claude Code)\n");
  EXPECT_EQ(c.Probes[1].Kind, "help");
  EXPECT_EQ(c.Probes[1].Status, "ok");
  EXPECT_EQ(c.Probes[1].ExitCode, 0);
  // These fields stay unknown whatever the help says. The model field is one of them, although the
  // feature of the same name is advertised below.
  for (const char* f : {"authentication", "readiness", "provider", "model", "model_family"}) {
    EXPECT_EQ(CandidateJSON(c).GetString(f), "unknown") << f;
  }
  // Flags come in the detector's order, not the text's: the help lists --continue before --resume,
  // and the result has them the other way round.
  const std::map<std::string, std::vector<std::string>> want = {
      {"headless", {"--print"}},
      {"structured_output", {"--output-format"}},
      {"model", {"--model"}},
      {"tool_controls", {"--allowedTools", "--disallowedTools"}},
      {"sessions", {"--resume", "--continue"}},
  };
  for (const auto& [name, e] : c.Features) {
    auto it = want.find(name);
    // Features not in the table must be unknown and carry no flags, so a false match anywhere in
    // the help text fails the test.
    if (it == want.end()) {
      EXPECT_EQ(e.State, "unknown") << name;
      EXPECT_TRUE(e.Flags.empty()) << name;
    } else {
      EXPECT_EQ(e.State, "advertised") << name;
      EXPECT_EQ(e.Flags, it->second) << name;
    }
  }
  EXPECT_EQ(HelpRuns(a), 1);
}

TEST_F(ProbeFixture, ProgramDiscovery) {
  // The same fake serves all the steps below, so its help count carries over from one to the next.
  FakeAgent codex = Agent(dir, "codex", "codex-cli 0.46.0\n", "Codex CLI\n");
  // On PATH, found after a folder that does not have it.
  env.Set("PATH", dir.Join("nothing") + ":" + dir.Join("bin-codex") + ":/usr/bin:/bin");
  auto [r1, e1] = Probe(ctx::Context::Background(), Opts({"codex"}));
  ASSERT_FALSE(e1) << e1.Message();
  EXPECT_EQ(r1.Candidates[0].Source, "path");
  EXPECT_EQ(r1.Candidates[0].Binary, codex.path);
  EXPECT_EQ(r1.Candidates[0].Version, "0.46.0");
  EXPECT_TRUE(r1.Candidates[0].IdentityVerified);

  // A blank explicit path wins over PATH: nothing is run.
  Options blank = Opts({"codex"});
  // The entry exists, so it decides the source even though its text is blank. There is no fall
  // back to PATH, where the program could still be found.
  blank.ExplicitPaths["codex"] = "  \t";
  auto [r2, e2] = Probe(ctx::Context::Background(), blank);
  ASSERT_FALSE(e2);
  EXPECT_EQ(r2.Candidates[0].Source, "explicit");
  EXPECT_EQ(r2.Candidates[0].Reason, "executable-not-found");
  EXPECT_TRUE(r2.Candidates[0].Probes.empty());
  // Still 1, from the first probe of this test.
  EXPECT_EQ(HelpRuns(codex), 1);

  // Only through the current folder (a relative PATH entry) never counts.
  env.Set("PATH", ".:bin-codex:");
  // The PATH just set has three ways to mean the current folder: ".", a relative name and the
  // empty entry after the last colon. Moving into dir makes bin-codex a real match, so just the
  // rule against relative entries can keep it out.
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  auto [r3, e3] = Probe(ctx::Context::Background(), Opts({"codex"}));
  // Moved back before the checks, because a failing ASSERT leaves the test at once and the later
  // tests would run in the wrong folder.
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(e3);
  EXPECT_EQ(r3.Candidates[0].Reason, "executable-not-found");
  EXPECT_EQ(r3.Candidates[0].Source, "");

  // A non-executable file on PATH is not a program.
  env.Set("PATH", dir.Join("plain"));
  std::filesystem::create_directories(dir.Join("plain"));
  // Written without a chmod, so the name matches but the file cannot be executed.
  testing::WriteFile(dir.Join("plain/codex"), "#!/bin/sh\n");
  auto [r4, e4] = Probe(ctx::Context::Background(), Opts({"codex"}));
  EXPECT_EQ(r4.Candidates[0].Reason, "executable-not-found");
}

TEST_F(ProbeFixture, KnownInstallPathsFollowTheirOrderAndWantRegularFiles) {
  Options o = Opts({"omp"});
  o.Home = dir.Join("home");
  // The folder has the right name in the right place, so a check for mere existence would take it
  // for the program.
  std::filesystem::create_directories(dir.Join("home/.bun/bin/omp"));  // a folder, not the program
  auto [r1, e1] = Probe(ctx::Context::Background(), o);
  ASSERT_FALSE(e1);
  EXPECT_EQ(r1.Candidates[0].Reason, "executable-not-found");

  // Frees the name for the link made next; remove takes away an empty folder.
  std::filesystem::remove(dir.Join("home/.bun/bin/omp"));
  FakeAgent omp = Agent(dir, "omp", "omp 1.0.0\n", "oh-my-pi agent\n  --mode <mode>  text | json\n");
  // A link is fine at a known path as long as it leads to a regular file.
  ASSERT_EQ(::symlink(omp.path.c_str(), dir.Join("home/.bun/bin/omp").c_str()), 0);
  auto [r2, e2] = Probe(ctx::Context::Background(), o);
  const Candidate& c = r2.Candidates[0];
  EXPECT_EQ(c.Source, "known-install-path");
  EXPECT_EQ(c.Binary, dir.Join("home/.bun/bin/omp"));
  EXPECT_EQ(c.ResolvedBinary, omp.path);
  EXPECT_TRUE(c.IdentityVerified);
  // --mode counts as structured output here because its help line also offers json.
  EXPECT_EQ(c.Features.at("structured_output").Flags, std::vector<std::string>{"--mode"});
}

TEST_F(ProbeFixture, InvalidExecutables) {
  std::filesystem::create_directories(dir.Join("folder"));
  const std::string dangling = dir.Join("dangling");
  ASSERT_EQ(::symlink(dir.Join("missing").c_str(), dangling.c_str()), 0);
  // A folder, a name with nothing behind it, a link to nothing and a device: each path is given,
  // but none leads to a regular file. The reason differs from that of a blank path, which is
  // "executable-not-found".
  for (const std::string& path : {dir.Join("folder"), dir.Join("missing"), dangling, std::string("/dev/null")}) {
    Options o = Opts({"pi"});
    o.ExplicitPaths["pi"] = path;
    auto [report, err] = Probe(ctx::Context::Background(), o);
    ASSERT_FALSE(err);
    const Candidate& c = report.Candidates[0];
    EXPECT_EQ(c.Reason, "invalid-executable") << path;
    EXPECT_EQ(c.Source, "explicit") << path;
    // Source still says where the path came from, but an unusable path is not reported as the
    // binary.
    EXPECT_EQ(c.Binary, "") << path;
    EXPECT_TRUE(c.Probes.empty()) << path;
  }
}

TEST_F(ProbeFixture, RunFailuresAndAnUnnamedProduct) {
  struct Case {
    std::string version;  // a script body for --version
    std::string help_exit;
    std::string help;
    std::string reason;
    // How many runs are recorded. A failed or timed-out version run ends the probe, so help is not
    // tried and the count is 1; the help failures have 2.
    size_t probes;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"exit 2", "0", "Claude Code", "version-probe-failed", 1, "unavailable"},
      {"sleep 5", "0", "Claude Code", "version-probe-timeout", 1, "unavailable"},
      {"echo 1.0.0", "1", "Claude Code", "help-probe-failed", 2, "unavailable"},
      {"echo 1.0.0", "0", "Some other tool --print --json", "product-identity-unverified", 2, "unverified"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string name = "claude" + std::to_string(i++);
    FakeAgent a = Agent(dir, name, "", c.help, c.help_exit);
    // Replaces the script from Agent, so that the version step can fail or hang. No second chmod
    // follows, so the rewritten file has to keep the execute permission Agent gave it.
    testing::WriteFile(a.path, "#!/bin/sh\ncase \"$1\" in --version) " + c.version + " ;; *) echo '" + c.help +
                                   "'; exit " + c.help_exit + " ;; esac\n");
    Options o = Opts({"claude"});
    o.ExplicitPaths["claude"] = a.path;
    // Far below the five seconds the hanging script sleeps, yet ample for an echo.
    o.Timeout = milliseconds(500);
    auto [report, err] = Probe(ctx::Context::Background(), o);
    ASSERT_FALSE(err);
    const Candidate& cand = report.Candidates[0];
    EXPECT_EQ(cand.Reason, c.reason) << c.version;
    EXPECT_EQ(cand.State, c.state) << c.version;
    ASSERT_EQ(cand.Probes.size(), c.probes) << c.version;
    EXPECT_FALSE(cand.IdentityVerified) << c.version;
    // The last row prints --print and --json but does not name the product. Flags of an
    // unidentified program must not be credited to claude.
    for (const auto& [n, e] : cand.Features) EXPECT_EQ(e.State, "unknown") << n;
    if (c.reason == "version-probe-failed") {
      EXPECT_EQ(cand.Probes[0].ExitCode, 2);
      // Without a version output there is nothing to build a key from, so such a result cannot be
      // cached.
      EXPECT_EQ(cand.CacheKey, "");
    }
  }
}

TEST(ProbeDetection, FeaturesOfAHelpText) {
  // A flag must stand alone: "--models" and "x--model" do not count as --model, while
  // "--model=<m>" and "-m,--model" do. An --output-format counts only with json near it, on its
  // line or in an indented list below; nine blank lines in between or an unindented line break the
  // link.
  struct Case {
    std::string help;
    std::string feature;
    std::vector<std::string> flags;  // empty: "unknown"
  };
  const std::vector<Case> cases = {
      {"  --models   list models", "model", {}},
      {"  --model=<m>", "model", {"--model"}},
      {"--model", "model", {"--model"}},
      {"-m,--model <m>", "model", {"--model"}},
      {"  --model[=m]", "model", {"--model"}},
      {"x--model", "model", {}},
      {"  --MODEL <m>", "model", {}},
      {"  --headless\n  --print\n", "headless", {"--print", "--headless"}},
      {"  --json  --stream-json", "structured_output", {"--json", "--stream-json"}},
      {"--output-format <fmt>\n  Output format:\n\n  - text\n  - json\n", "structured_output", {"--output-format"}},
      {"--output-format <fmt>\n" + std::string(9, '\n') + "  - json\n", "structured_output", {}},
      {"--output-format <fmt>\nnot indented\n  - json\n", "structured_output", {}},
      {"  --output-format FORMAT  one of text, JSON", "structured_output", {"--output-format"}},
      {"  --output-formats json", "structured_output", {}},
      {"  --json\n  --mode <m>  text or json\n", "structured_output", {"--json", "--mode"}},
      {"Commands:\n  exec   Run Codex non-interactively\n", "headless", {"exec"}},
      {"  executor  runs non-interactive jobs\n", "headless", {}},
      {"Reads the prompt from STDIN when piped", "stdin", {"stdin"}},
      {"  --prompt-stdin\n  -   accept stdin input", "stdin", {"--prompt-stdin", "stdin"}},
      {"stdin is read", "stdin", {}},
      {"  --cd <dir>  --cwd <dir>", "cwd", {"--cwd", "--cd"}},
      {"  --no-sub-agents", "no_subagents", {"--no-sub-agents"}},
      {"  --timeout 30  --max-time 5", "native_time_limit", {"--timeout", "--max-time"}},
      {"  --provider <p>", "provider", {"--provider"}},
      {"  --session-id <id>", "sessions", {"--session-id"}},
      {"  --cancel", "cancellation", {}},
  };
  for (const Case& c : cases) {
    const auto features = DetectFeatures(c.help);
    // The set of features does not depend on the text, so at() below finds a record even when
    // nothing matched.
    EXPECT_EQ(features.size(), 11u);
    const Evidence& e = features.at(c.feature);
    EXPECT_EQ(e.Flags, c.flags) << c.help;
    EXPECT_EQ(e.State, c.flags.empty() ? "unknown" : "advertised") << c.help;
  }
}

TEST(ProbeDetection, VersionNumbers) {
  // A version needs at least two numbers, so "build 7" gives nothing. It must also end at a word
  // boundary: in "x 1.2.3a" the third number runs into a letter, so the match falls back to "1.2".
  // Of four numbers the first three are kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2.1.3 (Claude Code)", "2.1.3"},
      {"codex-cli 0.46.0", "0.46.0"},
      {"tool 1.2", "1.2"},
      {"1.2.3.4", "1.2.3"},
      {"release 10.20.30+build.5 now", "10.20.30+build.5"},
      {"1.2-beta.", "1.2-beta"},
      // No word boundary between "v" and "1": the first match starts later.
      {"v1.2.3", "2.3"},
      {"build 7", ""},
      {"", ""},
      {"x 1.2.3a", "1.2"},
      {"x 12a", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(FindVersion(text), want) << text;
}

TEST(ProbeDetection, IdentityMarkers) {
  // Case does not matter, but the bare command name is not enough for claude or grok: "claude 2.0"
  // and "grok 1" could come from another program with that name.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"claude", "2.0 (CLAUDE CODE)", true},
      {"claude", "claude 2.0", false},
      {"codex", "codex-cli 1", true},
      {"pi", "Pi Coding Agent", true},
      {"pi", "Pi - AI coding harness", true},
      {"omp", "Oh My Pi 3", true},
      {"agy", "Usage of agy:\n", true},
      {"agy", "Google Antigravity", true},
      {"grok", "grok 1", false},
      {"grok", "Grok Build", true},
  };
  for (const auto& [id, text, want] : cases) EXPECT_EQ(IdentityVerified(*ProbeRow(id), text), want) << id << text;
}

TEST(ProbeFingerprint, MetadataAndKeysMoveWithTheFiles) {
  testing::TempDir dir;
  const std::string f = dir.Join("f");
  testing::WriteFile(f, "abc");
  ::chmod(f.c_str(), 0640);
  const std::string meta = FileMetadataText(f);
  // The text starts with the path and the size, here 3 for "abc". rfind with position 0 tests for
  // a prefix.
  EXPECT_EQ(meta.rfind(f + ":3:", 0), 0u) << meta;
  // The last eleven characters are the colon and the ten of the mode, which match the 0640 set
  // above.
  EXPECT_EQ(meta.substr(meta.size() - 11), ":-rw-r-----") << meta;
  // The first of the ten mode characters tells the file type, "d" for a folder.
  EXPECT_EQ(FileMetadataText(dir.path()).substr(FileMetadataText(dir.path()).size() - 10, 1), "d");
  // A file that cannot be examined still yields a fixed text, so a fingerprint can be made over
  // files that do not exist.
  EXPECT_EQ(FileMetadataText(dir.Join("none")), dir.Join("none") + ":unavailable");
  EXPECT_EQ(FileMetadataText(f), meta);

  const std::string key = CacheKey(f, "1.0", "fp");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(CacheKey(f, "1.0", "fp"), key);
  EXPECT_NE(CacheKey(f, "1.1", "fp"), key);
  EXPECT_NE(CacheKey(f, "1.0", "fp2"), key);
  // The parts are kept apart: moving a byte from one to the other changes it.
  EXPECT_NE(CacheKey(f, "1.0f", "p"), key);
  // One more byte changes the size from 3 to 4, so the key must move even if both writes fall in
  // the same clock tick.
  testing::WriteFile(f, "abcd");
  EXPECT_NE(CacheKey(f, "1.0", "fp"), key);
}

TEST(ProbeFingerprint, ConfigurationFilesAndHomeVariables) {
  testing::ScopedHome home;
  testing::ScopedEnv env;
  testing::TempDir dir;
  const runtimeinfo::Descriptor& claude = *ProbeRow("claude");
  const runtimeinfo::Descriptor& codex = *ProbeRow("codex");
  // Taken while the folder holds no configuration at all; these two are the base for the
  // comparisons below.
  const std::string claude0 = ConfigFingerprint(claude, dir.path());
  const std::string codex0 = ConfigFingerprint(codex, dir.path());
  EXPECT_EQ(ConfigFingerprint(claude, dir.path()), claude0);
  EXPECT_NE(claude0, codex0);
  std::filesystem::create_directories(dir.Join(".claude"));
  testing::WriteFile(dir.Join(".claude/settings.json"), "{}");
  EXPECT_NE(ConfigFingerprint(claude, dir.path()), claude0);
  // A settings file of claude must leave codex alone, or each change would throw away every
  // runtime's cached help.
  EXPECT_EQ(ConfigFingerprint(codex, dir.path()), codex0);
  // A new base, so that the next difference can come from the variable alone and not from the
  // settings file.
  const std::string claude1 = ConfigFingerprint(claude, dir.path());
  // A moved home changes every runtime's fingerprint, and so do the files
  // in it.
  env.Set("GROK_HOME", dir.Join("grokhome"));
  // The variable is grok's, yet codex is asked: home variables enter the fingerprint of runtimes
  // they do not belong to.
  const std::string codex1 = ConfigFingerprint(codex, dir.path());
  EXPECT_NE(codex1, codex0);
  EXPECT_NE(ConfigFingerprint(claude, dir.path()), claude1);
  std::filesystem::create_directories(dir.Join("grokhome"));
  testing::WriteFile(dir.Join("grokhome/config.json"), "{}");
  EXPECT_NE(ConfigFingerprint(codex, dir.path()), codex1);
}

// One long sequence on shared fakes and one cache folder. The help counts add up from step to
// step, so a step moved or removed changes the numbers expected after it.
TEST_F(ProbeFixture, HelpIsCachedUntilSomethingRelevantChanges) {
  FakeAgent claude = Agent(dir, "claude", "Claude Code 2.0.1\n", kClaudeHelp);
  FakeAgent codex = Agent(dir, "codex", "codex-cli 0.46.0\n", "Codex CLI\n  --model <m>\n");
  Options o = Opts({"claude", "codex"});
  o.Home = dir.Join("home");
  o.ExplicitPaths = {{"claude", claude.path}, {"codex", codex.path}};
  // Checks for errors without ending the test, because ASSERT cannot be used in a lambda that
  // returns a value.
  auto probe = [&](const Options& opts) {
    auto [report, err] = Probe(ctx::Context::Background(), opts);
    EXPECT_FALSE(err) << err.Message();
    return report;
  };
  Report first = probe(o);
  ASSERT_EQ(first.Candidates.size(), 2u);
  EXPECT_FALSE(first.Candidates[0].Cached);
  EXPECT_EQ(HelpRuns(claude), 1);

  // Saved with owner-only access.
  struct stat st {};
  // The probe created this folder itself, so its mode is the probe's choice. The mask keeps the
  // permission bits and drops the file type.
  ASSERT_EQ(::stat(o.CacheDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((o.CacheDir + "/claude.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto saved = json::Decode(testing::ReadFile(o.CacheDir + "/claude.json"));
  ASSERT_TRUE(saved.ok());
  // The entry keeps its key, the help text and the record of the run, which is what a later probe
  // needs to judge it and to answer from it.
  EXPECT_EQ(saved->GetString("key"), first.Candidates[0].CacheKey);
  EXPECT_EQ(saved->GetString("help"), kClaudeHelp);
  EXPECT_EQ(saved->Get("observation")->GetString("status"), "ok");

  // A hit: the same features, no second help run.
  Report second = probe(o);
  for (size_t i = 0; i < 2; ++i) {
    const Candidate& c = second.Candidates[i];
    EXPECT_TRUE(c.Cached) << c.Id;
    EXPECT_EQ(c.CacheKey, first.Candidates[i].CacheKey);
    ASSERT_EQ(c.Probes.size(), 2u);
    // Index 1 is the help run. The compared JSON includes the duration, which a second real run
    // would hardly repeat to the letter, so the record must be the saved one.
    EXPECT_EQ(json::Compact(ObservationJSON(c.Probes[1])), json::Compact(ObservationJSON(first.Candidates[i].Probes[1])));
    EXPECT_EQ(json::Compact(*CandidateJSON(c).Get("features")),
              json::Compact(*CandidateJSON(first.Candidates[i]).Get("features")));
  }
  EXPECT_EQ(HelpRuns(claude), 1);
  EXPECT_EQ(HelpRuns(codex), 1);

  // A config file of claude's: a fresh help for claude only.
  std::filesystem::create_directories(dir.Join("home/.claude"));
  // Creating the file is enough to change claude's fingerprint, and through it the cache key.
  testing::WriteFile(dir.Join("home/.claude/settings.json"), "{}");
  Report third = probe(o);
  EXPECT_FALSE(third.Candidates[0].Cached);
  EXPECT_TRUE(third.Candidates[1].Cached);
  EXPECT_NE(third.Candidates[0].CacheKey, first.Candidates[0].CacheKey);
  EXPECT_EQ(HelpRuns(claude), 2);
  EXPECT_EQ(HelpRuns(codex), 1);

  // A moved home: a fresh help for every runtime.
  env.Set("CLAUDE_CONFIG_DIR", dir.Join("elsewhere"));
  // This folder does not exist; setting the variable alone makes both runtimes miss.
  Report fourth = probe(o);
  EXPECT_FALSE(fourth.Candidates[0].Cached);
  EXPECT_FALSE(fourth.Candidates[1].Cached);
  EXPECT_EQ(HelpRuns(claude), 3);
  EXPECT_EQ(HelpRuns(codex), 2);

  // A new version output is a new key.
  testing::WriteFile(dir.Join("bin-codex/version.txt"), "codex-cli 0.47.0\n");
  // The program file is unchanged and just its answer differs. So --version has to be run on each
  // probe, cached or not, or the change would go unnoticed.
  EXPECT_FALSE(probe(o).Candidates[1].Cached);
  EXPECT_EQ(HelpRuns(codex), 3);

  // Refresh: not read, but rewritten.
  const std::string before = testing::ReadFile(o.CacheDir + "/claude.json");
  // A copy, so that the later probes with o still read the cache.
  Options refresh = o;
  refresh.Refresh = true;
  EXPECT_FALSE(probe(refresh).Candidates[0].Cached);
  EXPECT_EQ(HelpRuns(claude), 4);
  const std::string after = testing::ReadFile(o.CacheDir + "/claude.json");
  // The program, key and help are unchanged, so what differs is the record of the new run, such as
  // its time.
  EXPECT_NE(after, before);
  // The entry written by the refresh is good for the next normal probe, and the help count stays
  // at 4.
  EXPECT_TRUE(probe(o).Candidates[0].Cached);
  EXPECT_EQ(HelpRuns(claude), 4);

  // No cache folder: always fresh, nothing written.
  Options none = o;
  // A usable entry still lies in the old folder, so a hit here would mean the probe looked there
  // anyway.
  none.CacheDir = "";
  EXPECT_FALSE(probe(none).Candidates[0].Cached);
  EXPECT_EQ(HelpRuns(claude), 5);
}

TEST_F(ProbeFixture, ACacheEntryThatIsNotAGoodRecentMatchIsAMiss) {
  FakeAgent claude = Agent(dir, "claude", "Claude Code 2.0.1\n", kClaudeHelp);
  Options o = Opts({"claude"});
  o.ExplicitPaths["claude"] = claude.path;
  auto [first, e1] = Probe(ctx::Context::Background(), o);
  ASSERT_FALSE(e1);
  const std::string file = o.CacheDir + "/claude.json";
  const std::string good = testing::ReadFile(file);
  auto doc = json::Decode(good);
  ASSERT_TRUE(doc.ok());
  // Works on a copy of the saved entry, so each row differs from a good one in a single field and
  // the miss can be put down to that field.
  auto with = [&](const std::string& key, json::Value v) {
    json::Value d = *doc;
    d.as_object().Set(key, std::move(v));
    return json::Compact(d);
  };
  json::Value failed_obs = *doc->Get("observation");
  failed_obs.as_object().Set("status", "failed");
  // The limit is five minutes, which is 300 seconds, so 301 is just past it. The accepted row uses
  // 200 and not 299, because the times are fixed here and the rows take time to run.
  const auto old = std::chrono::system_clock::now() - seconds(301);
  const auto recent = std::chrono::system_clock::now() - seconds(200);
  struct Case {
    const char* what;
    std::string content;
    bool hit;
  };
  // The sizes are one step over the limits: 65537 is 64 KiB plus one, and 131072 blanks are 128
  // KiB before the entry itself is counted. Blanks after a JSON value are valid, so that last row
  // can fail on size alone.
  const std::vector<Case> cases = {
      {"as saved", good, true},
      {"saved 200 s ago", with("created_at", timefmt::FormatRFC3339NanoUTC(recent)), true},
      {"older than five minutes", with("created_at", timefmt::FormatRFC3339NanoUTC(old)), false},
      {"another key", with("key", std::string(64, 'a')), false},
      {"another schema", with("schema_version", 2), false},
      {"a failed observation", with("observation", failed_obs), false},
      {"help over 64 KiB", with("help", std::string(65537, 'h')), false},
      {"no time", with("created_at", "yesterday"), false},
      {"not JSON", "{", false},
      {"over 128 KiB", good + std::string(131072, ' '), false},
  };
  int runs = HelpRuns(claude);
  for (const Case& c : cases) {
    // Written anew for each row, because a miss saves a fresh entry over the bad one.
    testing::WriteFile(file, c.content);
    Options read_only = o;
    read_only.CacheDir = o.CacheDir;
    auto [report, err] = Probe(ctx::Context::Background(), read_only);
    ASSERT_FALSE(err);
    EXPECT_EQ(report.Candidates[0].Cached, c.hit) << c.what;
    // A miss must cost exactly one help run and a hit none.
    if (!c.hit) ++runs;
    EXPECT_EQ(HelpRuns(claude), runs) << c.what;
  }

  // A link at the file's name is never read, and never replaced.
  const std::string elsewhere = dir.Join("good.json");
  // The link leads to a good entry with the right key. If it were followed, the probe would report
  // a hit.
  testing::WriteFile(elsewhere, good);
  std::filesystem::remove(file);
  ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0);
  auto [linked, e2] = Probe(ctx::Context::Background(), o);
  EXPECT_FALSE(linked.Candidates[0].Cached);
  EXPECT_TRUE(std::filesystem::is_symlink(file));
  // Saving after the miss must not write through the link either, so the target keeps its content.
  EXPECT_EQ(testing::ReadFile(elsewhere), good);
}

TEST_F(ProbeFixture, CachedHelpIsRedactedAgain) {
  FakeAgent claude = Agent(dir, "claude", "Claude Code 2.0.1\n", "Claude Code\nkey: s3cr3t-value-42\n");
  Options o = Opts({"claude"});
  o.ExplicitPaths["claude"] = claude.path;
  auto [first, e1] = Probe(ctx::Context::Background(), o);
  ASSERT_FALSE(e1);
  // At this point no environment variable holds the value, so it is ordinary text and is saved to
  // the cache as it stands.
  EXPECT_NE(first.Candidates[0].Probes[1].Output.find("s3cr3t-value-42"), std::string::npos);
  // The value becomes a secret after the save.
  env.Set("ZV_PROBE_TEST_TOKEN", "s3cr3t-value-42");
  auto [second, e2] = Probe(ctx::Context::Background(), o);
  // It has to be a hit, or the check would be about redacting a fresh run. The cached text still
  // holds the value, so the cleaning must happen when it is read.
  ASSERT_TRUE(second.Candidates[0].Cached);
  EXPECT_EQ(second.Candidates[0].Probes[1].Output.find("s3cr3t-value-42"), std::string::npos);
  EXPECT_NE(second.Candidates[0].Probes[1].Output.find("[redacted]"), std::string::npos);
}

TEST_F(ProbeFixture, ACacheFolderUnderALinkIsNeverUsed) {
  FakeAgent claude = Agent(dir, "claude", "Claude Code 2.0.1\n", kClaudeHelp);
  std::filesystem::create_directories(dir.Join("real"));
  ASSERT_EQ(::symlink(dir.Join("real").c_str(), dir.Join("link").c_str()), 0);
  // The link is tried as a parent of the cache folder and as the cache folder itself.
  for (const std::string& cache : {dir.Join("link/probe/cache"), dir.Join("link")}) {
    Options o = Opts({"claude"});
    o.ExplicitPaths["claude"] = claude.path;
    o.CacheDir = cache;
    const int before = HelpRuns(claude);
    // Two rounds, because an entry saved by the first would show up as a hit in the second.
    for (int i = 0; i < 2; ++i) {
      auto [report, err] = Probe(ctx::Context::Background(), o);
      ASSERT_FALSE(err);
      EXPECT_FALSE(report.Candidates[0].Cached) << cache;
    }
    EXPECT_EQ(HelpRuns(claude), before + 2) << cache;
    // Nothing may be created at the place the link leads to, neither folders nor an entry.
    EXPECT_FALSE(std::filesystem::exists(dir.Join("real/probe"))) << cache;
    EXPECT_FALSE(std::filesystem::exists(dir.Join("real/claude.json"))) << cache;
  }
  // A good cache planted behind the link is not read either.
  Options plain = Opts({"claude"});
  plain.ExplicitPaths["claude"] = claude.path;
  plain.CacheDir = dir.Join("real");
  auto [saved, e1] = Probe(ctx::Context::Background(), plain);
  ASSERT_FALSE(e1);
  // Proves that a usable entry exists behind the link; without it the miss below would say
  // nothing.
  ASSERT_TRUE(std::filesystem::exists(dir.Join("real/claude.json")));
  Options through = plain;
  through.CacheDir = dir.Join("link");
  auto [report, e2] = Probe(ctx::Context::Background(), through);
  EXPECT_FALSE(report.Candidates[0].Cached);
  // A non-file at the entry's name is left alone.
  Options odd = plain;
  odd.CacheDir = dir.Join("odd");
  // A folder has the entry's name, so it can be neither read as an entry nor replaced by one. The
  // probe still answers from a fresh run.
  std::filesystem::create_directories(dir.Join("odd/claude.json"));
  auto [r3, e3] = Probe(ctx::Context::Background(), odd);
  EXPECT_FALSE(r3.Candidates[0].Cached);
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join("odd/claude.json")));
}

// The whole path counts, not just its end: "/l/b" is refused although b is a real folder, because
// l is a link. Paths that do not exist, regular files and relative paths are refused too.
TEST(ProbeCache, SafeFolders) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Join("a/b"));
  ASSERT_EQ(::symlink(dir.Join("a").c_str(), dir.Join("l").c_str()), 0);
  testing::WriteFile(dir.Join("file"), "");
  // The temporary folder itself may sit below a link on some machines.
  const std::string base = std::filesystem::canonical(dir.path()).string();
  EXPECT_TRUE(SafeFolder(base + "/a/b"));
  EXPECT_TRUE(SafeFolder("/"));
  EXPECT_FALSE(SafeFolder(base + "/l/b"));
  EXPECT_FALSE(SafeFolder(base + "/l"));
  EXPECT_FALSE(SafeFolder(base + "/missing"));
  EXPECT_FALSE(SafeFolder(base + "/file"));
  EXPECT_FALSE(SafeFolder("relative"));
}

TEST_F(ProbeFixture, CancellationStopsBeforeTheNextRuntime) {
  auto done = ctx::WithCancel(ctx::Context::Background());
  // Cancelled before the call, so not even the first runtime gets a record.
  done.cancel();
  auto [r0, e0] = Probe(done.ctx, Opts({"claude"}));
  ASSERT_TRUE(e0);
  EXPECT_TRUE(r0.Candidates.empty());

  const std::string slow = dir.Join("slow");
  testing::WriteFile(slow, "#!/bin/sh\nsleep 5\n");
  ::chmod(slow.c_str(), 0755);
  FakeAgent codex = Agent(dir, "codex", "codex-cli 1.0.0\n", "Codex CLI\n");
  Options o = Opts({"claude", "codex"});
  o.ExplicitPaths = {{"claude", slow}, {"codex", codex.path}};
  auto c = ctx::WithCancel(ctx::Context::Background());
  // The cancel function is copied into the thread. The 150 ms give the slow script time to start
  // and stay well below its five-second sleep and the ten-second timeout, so cancelling is what
  // ends the run.
  std::thread canceller([cancel = c.cancel] {
    std::this_thread::sleep_for(milliseconds(150));
    cancel();
  });
  auto [report, err] = Probe(c.ctx, o);
  // Joined before the checks: a failing ASSERT would return with the thread still joinable, and
  // destroying it then ends the whole program.
  canceller.join();
  ASSERT_TRUE(err);
  // The report keeps the runtime that was interrupted along with the error. codex comes after it
  // and has no record, and its help was not run.
  ASSERT_EQ(report.Candidates.size(), 1u);
  EXPECT_EQ(report.Candidates[0].Reason, "version-probe-cancelled");
  ASSERT_EQ(report.Candidates[0].Probes.size(), 1u);
  EXPECT_EQ(report.Candidates[0].Probes[0].Status, "cancelled");
  EXPECT_EQ(HelpRuns(codex), 0);
}

TEST(ProbeReport, JSONShape) {
  Report r;
  r.HostOS = "linux";
  // A quarter second past a whole one, to show that the fraction is written without trailing
  // zeros: ".25", not ".250".
  r.ObservedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + milliseconds(250);
  // Most fields keep their defaults. Empty texts such as binary, version and cache_key are left
  // out of the JSON, while false values and empty lists are written.
  Candidate bare;
  bare.Id = "pi";
  bare.Reason = "executable-not-found";
  // Added before "headless" but written after it, since the features come out in name order. An
  // evidence without flags has no "flags" key.
  bare.Features["model"] = Evidence{};
  bare.Features["headless"] = Evidence{"advertised", {"--print", "exec"}};
  Candidate full;
  full.Id = "claude";
  full.State = "unverified";
  full.Binary = "/b/claude";
  full.ResolvedBinary = "/r/claude";
  full.Source = "path";
  full.Version = "1.0";
  full.IdentityVerified = true;
  full.CacheKey = "k";
  full.ConfigFingerprint = "f";
  full.Cached = true;
  full.Reason = "r";
  // Filled by position: kind, status, exit code, duration in milliseconds, whether the output was
  // cut, and the output.
  full.Probes.push_back(Observation{"version", "ok", 0, 12, false, "1.0\n"});
  r.Candidates = {bare, full};
  // Compared as one string, so the order of the keys is fixed by this test as well as their names
  // and values.
  EXPECT_EQ(json::Compact(ReportJSON(r)),
            R"({"schema_version":1,"host_os":"linux","observed_at":"2023-11-14T22:13:20.25Z","candidates":[)"
            R"({"id":"pi","state":"unavailable","identity_verified":false,"authentication":"unknown",)"
            R"("readiness":"unknown","provider":"unknown","model":"unknown","model_family":"unknown",)"
            R"("features":{"headless":{"state":"advertised","flags":["--print","exec"]},"model":{"state":"unknown"}},)"
            R"("probes":[],"cached":false,"reason":"executable-not-found"},)"
            R"({"id":"claude","state":"unverified","binary":"/b/claude","resolved_binary":"/r/claude","source":"path",)"
            R"("version":"1.0","identity_verified":true,"authentication":"unknown","readiness":"unknown",)"
            R"("provider":"unknown","model":"unknown","model_family":"unknown","features":{},)"
            R"("probes":[{"kind":"version","status":"ok","exit_code":0,"duration_ms":12,"truncated":false,"output":"1.0\n"}],)"
            R"("cache_key":"k","config_fingerprint":"f","cached":true,"reason":"r"}]})");
}

}  // namespace
}  // namespace zv::runtimeprobe
