// Black-box tests of `zv kit`: the group's help, `kit install-path`, the
// refusals of `kit init`/`kit install` that stop before anything is written,
// and installs into a project and into the Claude home.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "base/json/json.h"
#include "install/harnessconfig/harnessconfig.h"
#include "install/harnessconfig/hooks.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Text that is not JSON fails the test but does not end it: the caller goes on with a default
// Value.
zv::json::Value Parse(const std::string& text) {
  auto v = zv::json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : zv::json::Value();
}

// Every path below root, so a test can tell that nothing was written.
std::vector<std::string> Tree(const std::string& root) {
  // Paths without contents are enough to see a created or removed entry, but not a rewritten file;
  // Contents compares bytes. The list is sorted so that two calls can be compared directly, and a
  // missing root gives an empty one.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ZvKit, GroupHelpListsItsCommands) {
  ScopedHome home;
  RunResult r = RunZv(home.home(), {"kit", "--help"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* word : {"init", "install", "install-path", "list-kits", "validate", "refresh",
                           "uninstall", "repair-install-mode"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word << "\n" << r.out;
  }
  // The second page is the help of `kit install`, checked for the target flag and one of its
  // source flags.
  RunResult init = RunZv(home.home(), {"kit", "install", "--help"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  EXPECT_NE(init.out.find("--target"), std::string::npos) << init.out;
  EXPECT_NE(init.out.find("--neutral-package"), std::string::npos) << init.out;
}

TEST(ZvKitInstallPath, HumanAndJSON) {
  ScopedHome home;
  RunOptions plain;
  // A ZOLVANE_PLUGIN_DIR in the environment of whoever runs the tests would replace the default
  // root expected below.
  plain.unset = {"ZOLVANE_PLUGIN_DIR"};
  RunResult r = RunZv(home.home(), {"kit", "install-path", "torvik"}, plain);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // No kit called torvik exists here: the path is worked out from the id alone, as the plugin root
  // plus "zv-" and the id. Standard output is that path and a newline, so that a script can take
  // it as it is.
  EXPECT_EQ(r.out, home.home() + "/.claude/plugins/zv-torvik\n");

  RunResult j = RunZv(home.home(), {"kit", "install-path", "torvik", "--json"}, plain);
  ASSERT_EQ(j.exit_code, 0) << j.err;
  zv::json::Value doc = Parse(j.out);
  EXPECT_EQ(doc.Get("kind")->as_string(), "kit.install_path");
  EXPECT_EQ(doc.Get("data")->Get("kit")->as_string(), "torvik");
  EXPECT_EQ(doc.Get("data")->Get("path")->as_string(), home.home() + "/.claude/plugins/zv-torvik");

  TempDir plugins;
  RunOptions env;
  // The variable replaces the whole root, ".claude/plugins" included, so the kit's folder sits
  // directly below it.
  env.env["ZOLVANE_PLUGIN_DIR"] = plugins.path();
  RunResult e = RunZv(home.home(), {"kit", "install-path", "velcana"}, env);
  ASSERT_EQ(e.exit_code, 0) << e.err;
  EXPECT_EQ(e.out, plugins.path() + "/zv-velcana\n");
}

// A user who moved the Claude home gets the kit's plugin inside it: the
// install path and a global plugin install both take the Claude home's
// plugins folder, and nothing lands in ~/.claude.
TEST(ZvKitInstallPath, PluginRootFollowsTheClaudeHome) {
  ScopedHome home;
  // The moved home lies below the ordinary one, yet outside ~/.claude, so a file put in the
  // default place would be told apart from one in the right place.
  const std::string claude = home.home() + "/alt/.claude";
  RunOptions o;
  o.env["ZOLVANE_CLAUDE_HOME"] = claude;
  o.unset = {"ZOLVANE_PLUGIN_DIR"};
  o.cwd = home.home();
  RunResult path = RunZv(home.home(), {"kit", "install-path", "repo-guide"}, o);
  ASSERT_EQ(path.exit_code, 0) << path.err;
  EXPECT_EQ(path.out, claude + "/plugins/zv-repo-guide\n");

  // A real install follows the path query, since both have to agree on the root: the first reports
  // the folder and the second has to put plugin.json into it.
  RunResult install = RunZv(home.home(),
                            {"kit", "install", "repo-guide", "--local", "--kits-dir",
                             zv::testing::SourceDir() + "/examples/kits", "--global",
                             "--switch-to-plugin", "--yes"},
                            o);
  ASSERT_EQ(install.exit_code, 0) << install.err;
  EXPECT_TRUE(fs::exists(claude + "/plugins/zv-repo-guide/.claude-plugin/plugin.json"));
  // The default plugins folder must not even be created.
  EXPECT_FALSE(fs::exists(home.home() + "/.claude/plugins"));
}

TEST(ZvKitInstallPath, Failures) {
  ScopedHome home;
  RunResult none = RunZv(home.home(), {"kit", "install-path"});
  // A wrong number of arguments is a usage error with code 2. The relative root further down is a
  // failure while running, with code 1.
  EXPECT_EQ(none.exit_code, 2) << none.err;
  RunResult two = RunZv(home.home(), {"kit", "install-path", "a", "b"});
  EXPECT_EQ(two.exit_code, 2) << two.err;

  RunOptions rel;
  rel.env["ZOLVANE_PLUGIN_DIR"] = "relative/plugins";
  RunResult r = RunZv(home.home(), {"kit", "install-path", "torvik", "--json"}, rel);
  EXPECT_EQ(r.exit_code, 1);
  // With --json a failure leaves standard output empty and puts the error document on standard
  // error, so a reader of standard output never takes an error for a result.
  EXPECT_EQ(r.out, "");
  zv::json::Value doc = Parse(r.err);
  ASSERT_NE(doc.Get("error"), nullptr) << r.err;
  EXPECT_NE(r.err.find("plugin root must be absolute"), std::string::npos) << r.err;
}

// A project with a local kits folder holding one kit.
struct Project {
  TempDir dir;
  Project() {
    // The kit exports nothing. That is enough for the refusal tests, which expect the command to
    // stop before any kit file is installed.
    WriteFile(dir.Join("kits/torvik/kit.yaml"),
              "name: torvik\nversion: \"1.0.0\"\ndescription: test kit\n");
  }
  std::string kits() const { return dir.Join("kits"); }
};

TEST(ZvKitInstall, RefusalsBeforeAnyWrite) {
  // The message is looked for as a part of standard error, so a case can give just the beginning
  // of a longer text such as the list of available targets.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  ScopedHome home;
  Project proj;
  const std::vector<std::string> local = {"--local", "--kits-dir", proj.kits()};
  // Appends the local source flags to a case's arguments. Cases about the choice of source itself
  // pass false, because an added --local or --kits-dir would trigger a different refusal.
  auto with = [&](std::vector<std::string> a, bool add_local = true) {
    if (add_local) a.insert(a.end(), local.begin(), local.end());
    return a;
  };
  // Code 2 marks an invocation that cannot be valid whatever is on disk; a missing kit name and an
  // unknown kit give 1. A target list is counted after splitting at commas: ",," holds no target,
  // and "claude-code,codex" holds two, one more than --fresh accepts.
  const std::vector<Case> cases = {
      {"invalid kit id", with({"kit", "install", "Bad/Kit"}), 2, "init: "},
      {"internal kit", with({"kit", "install", "core"}), 2, "init: "},
      {"unknown target", with({"kit", "install", "torvik", "--target", "vim"}), 2,
       "init: unknown target \"vim\" - available: "},
      {"ids are case-sensitive", with({"kit", "install", "torvik", "--target", "Codex"}), 2,
       "init: unknown target \"Codex\""},
      {"only commas", with({"kit", "install", "torvik", "--target", ",,"}), 2,
       "init: --target must include at least one target"},
      {"accept-risks without fresh", with({"kit", "install", "torvik", "--accept-risks", "abc"}), 2,
       "--accept-risks applies only with --fresh"},
      {"fresh and force", with({"kit", "install", "torvik", "--fresh", "--force"}), 2,
       "--fresh and --force are mutually exclusive"},
      {"fresh two targets", with({"kit", "install", "torvik", "--fresh", "--target", "claude-code,codex"}),
       2, "--fresh resets exactly one target; got 2"},
      {"zip without portable", with({"kit", "install", "torvik", "--zip"}), 2,
       "init: --zip requires exactly --target portable"},
      {"out without build-only", with({"kit", "install", "torvik", "--out", "build"}), 2,
       "--out requires --build-only; re-run with --build-only --out build"},
      {"plugin with build-only", with({"kit", "install", "torvik", "--build-only", "--switch-to-plugin"}),
       2, "--switch-to-plugin applies only to installs, not --build-only"},
      {"beta against stable", with({"kit", "install", "torvik", "--beta", "--channel", "stable"}), 2,
       "--beta conflicts with --channel stable"},
      {"unsupported channel", with({"kit", "install", "torvik", "--channel", "nightly"}), 2,
       "unsupported release channel: --channel \"nightly\" is not supported; use stable or beta"},
      {"remote and local", with({"kit", "install", "torvik", "--remote"}), 2,
       "init: --remote and --local are mutually exclusive"},
      {"plugin without claude-code",
       with({"kit", "install", "torvik", "--switch-to-plugin", "--target", "codex"}), 2,
       "--switch-to-plugin requires --target to include claude-code"},
      {"portable without out", with({"kit", "install", "torvik", "--target", "portable"}), 2,
       "init: target \"portable\" is export-only and has no install mode"},
      {"neutral with kits-dir",
       with({"kit", "install", "torvik", "--neutral-package", "a.tar.gz"}), 2,
       "init: --neutral-package and --kits-dir name different local sources; pass one"},
      {"neutral with remote",
       with({"kit", "install", "torvik", "--neutral-package", "a.tar.gz", "--remote"}, false), 2,
       "init: --neutral-package is a local source; it does not combine with --remote"},
      {"local without a source", with({"kit", "install", "torvik", "--local"}, false), 2,
       "init: --local requires --kits-dir, --neutral-package or ZOLVANE_KITS_DIR"},
      {"no kit name", with({"kit", "install"}), 1,
       "init: kit name required - provide as argument or run interactively on a TTY"},
      {"two kit names", with({"kit", "install", "a", "b"}), 2, "accepts at most 1 arg(s), received 2"},
      {"unknown kit", with({"kit", "install", "missing"}), 1, "init: kit \"missing\" not found or invalid"},
  };
  // Taken before the first run and compared after the last, so one check covers the whole table.
  const std::vector<std::string> home_before = Tree(home.home());
  for (const Case& c : cases) {
    RunOptions opts;
    opts.cwd = proj.dir.path();
    // The case "local without a source" needs all three sources absent. A ZOLVANE_KITS_DIR from
    // the surrounding environment would supply one and change its outcome.
    opts.unset = {"ZOLVANE_KITS_DIR"};
    RunResult r = RunZv(home.home(), c.args, opts);
    EXPECT_EQ(r.exit_code, c.code) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }
  // Tree leaves nothing out, so in contrast to Contents this would also notice a lock file.
  EXPECT_EQ(Tree(home.home()), home_before);
  EXPECT_FALSE(fs::exists(proj.dir.Join(".claude")));
  EXPECT_FALSE(fs::exists(proj.dir.Join(".zolvane")));
}

// A target nobody knows, alone or after a known one, is refused while the
// targets are read: the kit named is not there at all (reading it would
// fail differently), and no lifecycle lock file is made.
TEST(ZvKitInstall, TargetsThatCannotBeInstalledAreRefusedBeforeTheKitIsRead) {
  struct Case {
    std::string target;
    int code;
    std::string message;
  };
  // In the first case the unknown target follows a known one, which shows that the whole list is
  // checked before work on the first target begins.
  const std::vector<Case> cases = {
      {"claude-code,nope", 2, "init: unknown target \"nope\" - available: "},
      {"nope", 2, "init: unknown target \"nope\" - available: "},
  };
  for (const Case& c : cases) {
    // A new home and project per case, so that a lock file made by one run could not be blamed on
    // another.
    ScopedHome home;
    TempDir proj;
    // Creates the kits folder without any kit in it, so --kits-dir is valid while "demo" cannot be
    // found.
    WriteFile(proj.Join("kits/.keep"), "");
    RunOptions opts;
    opts.cwd = proj.path();
    RunResult r = RunZv(home.home(),
                        {"kit", "install", "demo", "--target", c.target, "--local", "--kits-dir",
                         proj.Join("kits")},
                        opts);
    EXPECT_EQ(r.exit_code, c.code) << c.target << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.target << "\n" << r.err;
    // This text would mean that the kit had been looked up before the targets were checked.
    EXPECT_EQ(r.err.find("not found or invalid"), std::string::npos) << c.target << "\n" << r.err;
    EXPECT_FALSE(fs::exists(home.zolvane_home() + "/locks/kit-lifecycle.lock")) << c.target;
    EXPECT_FALSE(fs::exists(proj.Join(".zolvane"))) << c.target;
  }
}

// A flag combination that cannot run is an invalid invocation, as the
// help's exit table says: exit 2 and validation_failed, one envelope.
TEST(ZvKitInstall, JSONRefusalIsOneErrorEnvelope) {
  ScopedHome home;
  Project proj;
  RunOptions opts;
  opts.cwd = proj.dir.path();
  // The third case does name portable, but --zip wants it as the single target, so adding codex is
  // refused as well.
  const std::vector<std::vector<std::string>> cases = {
      {"--target", "vim"}, {"--zip"}, {"--zip", "--target", "portable,codex"}, {"--out", "build"}};
  for (const std::vector<std::string>& tail : cases) {
    std::vector<std::string> args = {"kit", "install", "torvik", "--local", "--kits-dir", proj.kits(), "--json"};
    args.insert(args.end(), tail.begin(), tail.end());
    RunResult r = RunZv(home.home(), args, opts);
    EXPECT_EQ(r.exit_code, 2) << tail[0] << ": " << r.err;
    EXPECT_EQ(r.out, "");
    // Parse takes the whole of standard error as one document, so a second envelope or a stray
    // line of text fails here.
    zv::json::Value doc = Parse(r.err);
    ASSERT_NE(doc.Get("error"), nullptr) << r.err;
    EXPECT_EQ(doc.Get("error_code")->as_string(), "validation_failed") << r.err;
    // The number is compared as the text it has in the document, so 2.0 would not pass for 2.
    EXPECT_EQ(doc.Get("exit_code")->number_text(), "2") << r.err;
  }
  RunResult help = RunZv(home.home(), {"kit", "install", "--help"}, opts);
  // Ties the codes checked above to the table users read in the help: a change of one has to
  // change the other.
  EXPECT_NE(help.out.find("\n  1  command failure\n  2  invalid flags or arguments\n"), std::string::npos) << help.out;
}

// A kit with a skill, a rule and a session hook: enough to reach the
// Claude Code files, the hook runtime and settings.json.
void WriteDemoKit(const std::string& kits) {
  // The hooks export has two parts, the registration in hooks.json and the script it runs. The
  // tests rely on this shape: one skill, one rule, one hook event and one hook script.
  WriteFile(kits + "/demo/kit.yaml",
            "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
            "  skills:\n    - {path: skills/hello/, name: hello}\n"
            "  rules:\n    - {path: rules/style.md}\n"
            "  hooks:\n    - {path: hooks/hooks.json}\n    - {path: hooks/session.cjs}\n");
  WriteFile(kits + "/demo/skills/hello/SKILL.md", "---\nname: hello\ndescription: hi\n---\nHello.\n");
  WriteFile(kits + "/demo/rules/style.md", "Be terse.\n");
  // The command names its script through ${CLAUDE_PLUGIN_ROOT}. After a native install the
  // registered command refers to .claude/hooks/session.cjs instead, which the Claude Code tests
  // below check.
  WriteFile(kits + "/demo/hooks/hooks.json",
            "{\"hooks\":{\"SessionStart\":[{\"hooks\":[{\"type\":\"command\",\"command\":"
            "\"node\",\"args\":[\"${CLAUDE_PLUGIN_ROOT}/hooks/session.cjs\"]}]}]}}");
  WriteFile(kits + "/demo/hooks/session.cjs", "console.log('start')\n");
}

// Every file and folder below the roots with its bytes, except the
// lifecycle lock's file: what "nothing changed" is measured against.
std::map<std::string, std::string> Contents(const std::vector<std::string>& roots) {
  // The keys are full paths, so several roots fit into one map without clashing, and two snapshots
  // are comparable if they were taken with the same roots.
  std::map<std::string, std::string> out;
  for (const std::string& root : roots) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string path = it->path().string();
      if (it->path().filename() == "kit-lifecycle.lock") continue;
      // A folder has no bytes to compare, so it gets a fixed text; creating or removing an empty
      // folder still changes the map.
      out[path] = it->is_regular_file() ? zv::testing::ReadFile(path) : std::string("<dir>");
    }
  }
  return out;
}

TEST(ZvKitInstall, ProjectInstallWritesTheKitAndAgainChangesNothing) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  const std::string proj = work.Join("proj");
  WriteDemoKit(kits);
  // The user's own setting is there first, so the test can tell a merge from a replacement of
  // settings.json.
  WriteFile(proj + "/.claude/settings.json", "{\"theme\": \"dark\"}\n");
  RunOptions opts;
  opts.cwd = proj;
  const std::vector<std::string> install = {"kit",   "install",     "demo",   "--target",
                                            "claude-code", "--local", "--kits-dir", kits};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = install;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };

  RunResult r = RunZv(home.home(), with({"--json"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  zv::json::Value env = Parse(r.out);
  EXPECT_EQ(env.Get("kind")->as_string(), "kit.init");
  const zv::json::Value* data = env.Get("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Get("scope")->as_string(), "project");
  EXPECT_EQ(data->Get("outDir")->as_string(), proj + "/.zolvane/adapters/claude-code/demo");
  EXPECT_TRUE(data->Get("receipt_recorded")->as_bool());
  // True because the project had no .zolvane/config.yaml before this run.
  EXPECT_TRUE(data->Get("projectConfigCreated")->as_bool());
  ASSERT_NE(data->Get("hookEvents"), nullptr);
  // One event and one script, matching the single SessionStart entry and session.cjs that
  // WriteDemoKit writes.
  EXPECT_EQ(data->Get("hookEvents")->as_array().size(), 1u);
  EXPECT_EQ(data->Get("hookScripts")->number_text(), "1");
  // The suggested command has to carry the same folder as outDir, so that it can be pasted and
  // run.
  EXPECT_EQ(data->Get("scriptAuditCommand")->as_string(),
            "zv audit scripts " + proj + "/.zolvane/adapters/claude-code/demo");

  EXPECT_EQ(zv::testing::ReadFile(proj + "/.claude/rules/style.md"), "Be terse.\n");
  EXPECT_TRUE(fs::exists(proj + "/.claude/skills/hello/SKILL.md"));
  EXPECT_TRUE(fs::exists(proj + "/.claude/hooks/session.cjs"));
  const std::string settings = zv::testing::ReadFile(proj + "/.claude/settings.json");
  // Both the user's key and the kit's hook have to be present after the merge.
  EXPECT_NE(settings.find("\"theme\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("SessionStart"), std::string::npos) << settings;
  zv::json::Value manifest = Parse(zv::testing::ReadFile(
      proj + "/.zolvane/adapters/claude-code/demo/.zolvane/install-manifest.json"));
  EXPECT_EQ(manifest.Get("kit")->as_string(), "demo");
  // The origin follows from --local, and the scope from the absence of --global.
  EXPECT_EQ(manifest.Get("provenance")->Get("origin")->as_string(), "local");
  EXPECT_EQ(manifest.Get("provenance")->Get("scope")->as_string(), "project");
  EXPECT_TRUE(fs::exists(proj + "/.zolvane/config.yaml"));

  // Again: refused as occupied, then forced; neither changes a byte.
  const auto after = Contents({proj, home.home()});
  RunResult again = RunZv(home.home(), install, opts);
  // Code 6 is the answer to an occupied destination, distinct from the general failure 1 and the
  // usage error 2.
  EXPECT_EQ(again.exit_code, 6) << again.err;
  EXPECT_EQ(Contents({proj, home.home()}), after);
  // --no-backup keeps the forced run from saving a snapshot, whose new files would make the
  // comparison below fail although the installed files are unchanged.
  RunResult forced = RunZv(home.home(), with({"--force", "--no-backup"}), opts);
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(Contents({proj, home.home()}), after);
}

// An install holds a handle on every file it journals until it commits, so a
// kit with more files than the default soft limit on open files (often 1024)
// must still install: zv raises its own soft limit to the hard one.
TEST(ZvKitInstall, AKitWithMoreFilesThanTheSoftOpenFileLimitInstalls) {
  // 300 skills with one file each are more than twice the soft limit of 128, so an install that
  // held them all open under that limit would run out of handles.
  constexpr rlim_t kSoft = 128;
  constexpr int kSkills = 300;
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The hard limit caps how far the child can raise its soft one, so the test asks for at least 4
  // * 300 = 1200. An unlimited hard limit passes.
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 4 * kSkills)
    GTEST_SKIP() << "hard open-file limit " << before.rlim_max << " is too low for this test";
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  const std::string proj = work.Join("proj");
  std::string yaml = "name: big\nversion: \"1.0.0\"\ndescription: many skills\nexports:\n  skills:\n";
  // Writes skills s0 to s299 and adds the matching export line for each, so the manifest and the
  // folders stay in step.
  for (int i = 0; i < kSkills; ++i) {
    const std::string name = "s" + std::to_string(i);
    yaml += "    - {path: skills/" + name + "/, name: " + name + "}\n";
    WriteFile(kits + "/big/skills/" + name + "/SKILL.md",
              "---\nname: " + name + "\ndescription: skill " + name + "\n---\nBody.\n");
  }
  WriteFile(kits + "/big/kit.yaml", yaml);
  WriteFile(proj + "/.claude/settings.json", "{}\n");
  RunOptions opts;
  opts.cwd = proj;
  // The child inherits the lowered soft limit; the hard one stays.
  struct rlimit low = before;
  // Just the soft limit is changed. An unprivileged process may raise that again up to the hard
  // limit, but could not undo a lowered hard limit.
  low.rlim_cur = kSoft;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  RunResult r = RunZv(home.home(),
                      {"kit", "install", "big", "--target", "claude-code", "--local", "--kits-dir", kits},
                      opts);
  // Restored before the result is looked at: a failed assertion leaves the function, and the low
  // limit would stay in force for the later tests of this process.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Looks at all 300 files, since a zero exit code alone would not show that none was left out.
  for (int i = 0; i < kSkills; ++i) {
    const std::string name = "s" + std::to_string(i);
    EXPECT_TRUE(fs::exists(proj + "/.claude/skills/" + name + "/SKILL.md")) << name;
  }
}

TEST(ZvKitInstall, GlobalInstallWritesTheClaudeHomeAndAgainChangesNothing) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteDemoKit(kits);
  RunOptions opts;
  // The working directory is neither the home nor a project, so anything written relative to it
  // shows up as a stray .zolvane folder below.
  opts.cwd = work.path();
  const std::vector<std::string> install = {"kit",         "install", "demo",       "--target",
                                            "claude-code", "--local", "--kits-dir", kits,
                                            "--global"};
  RunResult r = RunZv(home.home(), install, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string claude = home.home() + "/.claude";
  EXPECT_TRUE(fs::exists(claude + "/skills/hello/SKILL.md"));
  EXPECT_TRUE(fs::exists(claude + "/rules/style.md"));
  EXPECT_TRUE(fs::exists(claude + "/.zolvane-managed"));
  EXPECT_NE(zv::testing::ReadFile(claude + "/settings.json").find("SessionStart"),
            std::string::npos);
  // A global install spreads over two places: the files Claude Code reads go to the Claude home,
  // while the manifest lies in the product's own home.
  zv::json::Value manifest = Parse(zv::testing::ReadFile(
      home.zolvane_home() + "/adapters/claude-code/demo/.zolvane/install-manifest.json"));
  EXPECT_EQ(manifest.Get("provenance")->Get("scope")->as_string(), "global");
  EXPECT_FALSE(fs::exists(work.Join(".zolvane")));

  // The working directory is part of the snapshot, so the repeated global install must leave that
  // alone too.
  const auto after = Contents({home.home(), work.path()});
  std::vector<std::string> forced = install;
  // The reinstall needs --force to get past the occupied destination, and --no-backup so that no
  // new snapshot appears in the home.
  forced.insert(forced.end(), {"--force", "--no-backup"});
  RunResult again = RunZv(home.home(), forced, opts);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(Contents({home.home(), work.path()}), after);
}

// A runtime failure halfway through leaves the project as it was.
TEST(ZvKitInstall, AFailedEmissionLeavesTheProjectAsItWas) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  const std::string proj = work.Join("proj");
  WriteDemoKit(kits);
  // The kit's session hook has to be merged into this file, and text that is not JSON makes the
  // merge fail once the install is already at work.
  WriteFile(proj + "/.claude/settings.json", "{broken\n");
  // A file that has nothing to do with the kit, to show that undoing the install does not touch
  // its neighbours.
  WriteFile(proj + "/.claude/mine.md", "mine\n");
  // Made in advance so that the folder itself, which a run may create for its lock, does not count
  // as a difference.
  fs::create_directories(home.zolvane_home());
  const auto before = Contents({proj, home.home()});
  RunOptions opts;
  opts.cwd = proj;
  // No --target is given, yet the error names claude-code: that is the target taken by default
  // here.
  RunResult r = RunZv(home.home(),
                      {"kit", "install", "demo", "--local", "--kits-dir", kits, "--json"}, opts);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
  // The message is read inside a JSON string, where its quotes are escaped, so the text searched
  // for contains a backslash before each quote.
  EXPECT_NE(r.err.find("init: emit target \\\"claude-code\\\" failed"), std::string::npos) << r.err;
  auto now = Contents({proj, home.home()});
  // The lock's folder is the lock's own housekeeping.
  now.erase(home.zolvane_home() + "/locks");
  // Compares bytes as well as paths, so a settings.json that was rewritten, even with equivalent
  // content, would fail.
  EXPECT_EQ(now, before);
}

}  // namespace

namespace {

// The report's members that are never left out, and the ones this kit adds.
std::set<std::string> Keys(const zv::json::Value& object) {
  // As a set the names can be compared for equality, which catches an additional member as well as
  // a missing one, whatever their order in the report.
  std::set<std::string> out;
  for (const auto& [k, v] : object.as_object()) out.insert(k);
  return out;
}

// --json prints exactly one "kit.init" envelope on stdout and only the
// preview and completion lines on stderr, in either scope; a failure prints
// the preview line and exactly one error envelope on stderr and nothing on
// stdout.
TEST(ZvKitInstall, JSONReportIsOneKitInitEnvelope) {
  struct Case {
    std::string name;
    bool global;
  };
  // Both scopes run the same checks, each with its own home and project, so the first install
  // cannot make the second one find its destination occupied.
  for (const Case& c : {Case{"project", false}, Case{"global", true}}) {
    SCOPED_TRACE(c.name);
    ScopedHome home;
    TempDir work;
    const std::string kits = work.Join("kits");
    const std::string proj = work.Join("proj");
    WriteDemoKit(kits);
    fs::create_directories(proj);
    RunOptions opts;
    opts.cwd = proj;
    std::vector<std::string> args = {"kit",      "install",    "demo", "--target", "claude-code",
                                     "--local", "--kits-dir", kits,   "--json"};
    if (c.global) args.push_back("--global");

    RunResult r = RunZv(home.home(), args, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Standard error holds the preview line before the install and the
    // completion line after it, nothing else.
    const std::string shown = proj + "/.zolvane/adapters/claude-code/demo";
    // The two scopes differ in the root: the product home for a global install, the project's
    // .zolvane folder otherwise.
    const std::string dest = c.global ? home.zolvane_home() + "/adapters/claude-code/demo" : shown;
    // The whole stream is compared and not searched, so one more warning or a changed order of
    // members fails the test.
    EXPECT_EQ(r.err, "{\"action\":\"install\",\"kit\":\"demo\",\"destination\":\"" + dest +
                         "\",\"status\":\"preview\"}\n{\"action\":\"install\",\"kit\":\"demo\","
                         "\"destination\":\"" + dest + "\",\"status\":\"complete\"}\n");
    // Decode accepts exactly one document: a second envelope or any text
    // around it fails here.
    auto decoded = zv::json::Decode(r.out);
    ASSERT_TRUE(decoded.ok()) << r.out;
    const zv::json::Value& env = decoded.value();
    EXPECT_EQ(env.Get("kind")->as_string(), "kit.init");
    const zv::json::Value* data = env.Get("data");
    ASSERT_NE(data, nullptr);
    ASSERT_TRUE(data->is_object());

    const std::string out_dir =
        c.global ? home.zolvane_home() + "/adapters/claude-code/demo"
                 : proj + "/.zolvane/adapters/claude-code/demo";
    // The members expected in both scopes. "warnings" is not among them, because this install has
    // nothing to warn about; a new member of the report has to be added here.
    std::set<std::string> want = {"kit",        "target",        "mode",
                                  "installMode", "scope",        "outDir",
                                  "filesWritten", "success",     "receipt_recorded",
                                  "skillsSelected", "skillsAvailable", "selectedSkills", "skillSelectionMode",
                                  "hookEvents", "hookScripts",   "scriptAuditCommand",
                                  "channel",    "channel_source"};
    // A global install has no project configuration, so these two members must be absent from its
    // report and not merely empty.
    if (!c.global) want.insert({"projectConfig", "projectConfigCreated"});
    EXPECT_EQ(Keys(*data), want) << r.out;

    EXPECT_EQ(data->Get("kit")->as_string(), "demo");
    EXPECT_EQ(data->Get("target")->as_string(), "claude-code");
    EXPECT_EQ(data->Get("mode")->as_string(), "install");
    EXPECT_EQ(data->Get("installMode")->as_string(), "native");
    EXPECT_EQ(data->Get("scope")->as_string(), c.global ? "global" : "project");
    EXPECT_EQ(data->Get("outDir")->as_string(), out_dir);
    // The exact number of files is left open, so the test does not depend on how many supporting
    // files an install adds.
    EXPECT_GT(std::stoi(data->Get("filesWritten")->number_text()), 0);
    EXPECT_TRUE(data->Get("success")->as_bool());
    EXPECT_TRUE(data->Get("receipt_recorded")->as_bool());
    EXPECT_EQ(data->Get("skillsSelected")->number_text(), "1");
    EXPECT_EQ(data->Get("skillsAvailable")->number_text(), "1");
    ASSERT_EQ(data->Get("hookEvents")->as_array().size(), 1u);
    EXPECT_EQ(data->Get("hookEvents")->as_array()[0].as_string(), "SessionStart");
    EXPECT_EQ(data->Get("hookScripts")->number_text(), "1");
    EXPECT_EQ(data->Get("scriptAuditCommand")->as_string(), "zv audit scripts " + out_dir);
    EXPECT_EQ(data->Get("channel")->as_string(), "stable");
    // "default" says where the channel came from: neither --channel nor --beta was given.
    EXPECT_EQ(data->Get("channel_source")->as_string(), "default");
    if (!c.global) {
      EXPECT_EQ(data->Get("projectConfig")->as_string(), proj + "/.zolvane/config.yaml");
      EXPECT_TRUE(data->Get("projectConfigCreated")->as_bool());
    }

    // The same install again is refused as occupied: one error envelope on
    // stderr, nothing on stdout.
    RunResult again = RunZv(home.home(), args, opts);
    EXPECT_EQ(again.exit_code, 6) << again.err;
    EXPECT_EQ(again.out, "");
    // After the preview line, one error envelope.
    const std::string envelope = again.err.substr(again.err.find("}\n") + 2);
    EXPECT_NE(again.err.find("\"status\":\"preview\""), std::string::npos) << again.err;
    // What is decoded is the text after the first "}\n", the end of the preview line. The preview
    // thus comes before the refusal, and the rest has to be a single document.
    auto err = zv::json::Decode(envelope);
    ASSERT_TRUE(err.ok()) << again.err;
    ASSERT_NE(err.value().Get("error"), nullptr) << again.err;
    // An error envelope has no "kind", which lets a reader tell it from a report.
    EXPECT_EQ(err.value().Get("kind"), nullptr) << again.err;
  }
}

// The agent state documents of one runtime below the product home.
std::vector<std::string> AgentModelStates(const std::string& zolvane_home,
                                          const std::string& runtime) {
  // Returns full paths, sorted, and an empty list if no state was written. The caller asserts the
  // size before it opens the first one.
  std::vector<std::string> out;
  const std::string dir = zolvane_home + "/state/agent-models/" + runtime;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The configured model of an agent reaches the agent file the install
// writes, and the agent model state records it as the kit's, so that the
// next install can tell its own value from a user's edit.
TEST(ZvKitInstall, AConfiguredAgentModelReachesTheAgentFileAndTheState) {
  struct Case {
    const char* name;
    bool global;
  };
  for (const Case& c : {Case{"global", true}, Case{"project", false}}) {
    SCOPED_TRACE(c.name);
    ScopedHome home;
    TempDir work;
    const std::string kits = work.Join("kits");
    const std::string proj = work.Join("proj");
    fs::create_directories(proj);
    WriteFile(kits + "/crew/kit.yaml",
              "name: crew\nversion: \"1.0.0\"\ndescription: crew kit\nexports:\n"
              "  agents:\n    - {path: agents/reviewer.md}\n");
    // The kit's own choice is sonnet. The user's configuration below names another model, so the
    // installed file shows which of the two won.
    WriteFile(kits + "/crew/agents/reviewer.md",
              "---\nname: reviewer\nmodel: sonnet\ndescription: reviews\n---\nReview code.\n");
    // Two entries on purpose: reviewer matches the kit's agent and has to take effect, while
    // nobody matches no agent and has to cause a warning without failing the install.
    WriteFile(home.zolvane_home() + "/config.yaml",
              "agent_models:\n  claude-code:\n    agents:\n      reviewer:\n"
              "        model: claude-opus-4\n      nobody:\n        model: opus\n");
    RunOptions opts;
    opts.cwd = proj;
    std::vector<std::string> args = {"kit",     "install",    "crew", "--target", "claude-code",
                                     "--local", "--kits-dir", kits,   "--json"};
    if (c.global) args.push_back("--global");
    RunResult r = RunZv(home.home(), args, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // The agent file goes to the Claude folder of the scope: below the home for a global install,
    // below the project otherwise.
    const std::string agent_file =
        (c.global ? home.home() : proj) + "/.claude/agents/reviewer.md";
    const std::string agent = zv::testing::ReadFile(agent_file);
    EXPECT_NE(agent.find("model: claude-opus-4\n"), std::string::npos) << agent;
    // The kit's value has to be replaced and not merely followed by a second model line.
    EXPECT_EQ(agent.find("sonnet"), std::string::npos) << agent;

    // The key that names no installed agent is reported; the one that
    // matched is not.
    zv::json::Value report = Parse(r.out);
    const zv::json::Value* warnings = report.Get("data")->Get("warnings");
    ASSERT_NE(warnings, nullptr) << r.out;
    // The warnings are joined so that the test does not depend on their number or order.
    std::string all;
    for (const auto& w : warnings->as_array()) all += w.as_string() + "\n";
    EXPECT_NE(all.find("user config agent_models.claude-code.agents.nobody matches no agent "
                       "installed for claude-code"),
              std::string::npos)
        << all;
    // The configured agent that was found must not be reported along with the unknown one.
    EXPECT_EQ(all.find("agents.reviewer"), std::string::npos) << all;

    const std::vector<std::string> states = AgentModelStates(home.zolvane_home(), "claude-code");
    // One document in either scope: the state of a project install is kept in the product home
    // too, not in the project.
    ASSERT_EQ(states.size(), 1u);
    const std::string state = zv::testing::ReadFile(states[0]);
    EXPECT_NE(state.find("\"crew\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"reviewer\""), std::string::npos) << state;
    // The state holds the full path of the agent file, which is what tells a project's copy of the
    // agent from a global one.
    EXPECT_NE(state.find(agent_file), std::string::npos) << state;
    EXPECT_NE(state.find("claude-opus-4"), std::string::npos) << state;
  }
}

// A broken preferences file stops the install before anything is written.
TEST(ZvKitInstall, UnreadablePreferencesStopTheInstall) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteDemoKit(kits);
  // Cut off after the brace, so the file exists but cannot be decoded. That is a different
  // situation from having no preferences, with which the other tests install normally.
  WriteFile(home.zolvane_home() + "/preferences.json", "{not json");
  RunOptions opts;
  opts.cwd = work.path();
  RunResult r = RunZv(home.home(),
                      {"kit", "install", "demo", "--target", "claude-code", "--local",
                       "--kits-dir", kits, "--global"},
                      opts);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("init: load preferences: "), std::string::npos) << r.err;
  // The kit itself is valid, so if the preferences had been ignored this folder would exist.
  EXPECT_FALSE(fs::exists(home.home() + "/.claude/skills/hello"));
}

// A skill the user disabled in the preferences of the install's scope is
// left out of what the install writes; the preferences of the other scope
// do not count.
TEST(ZvKitInstall, ASkillDisabledInThePreferencesIsNotWritten) {
  struct Case {
    const char* name;
    bool global;
    bool project_prefs;  // the key sits in the project's preferences
    bool want_hello;
  };
  // The skill is left out when the preferences and the install belong to the same scope, and
  // written when they differ. For example, project preferences with a global install give
  // want_hello true.
  const Case cases[] = {
      {"global preferences, global install", true, false, false},
      {"project preferences, project install", false, true, false},
      {"project preferences, global install", true, true, true},
      {"global preferences, project install", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHome home;
    TempDir work;
    const std::string kits = work.Join("kits");
    const std::string proj = work.Join("proj");
    // The second skill is never disabled. Finding it afterwards proves that the install ran, so a
    // missing zv-hello is due to the preferences.
    WriteFile(kits + "/demo/kit.yaml",
              "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
              "  skills:\n    - {path: skills/zv-hello/, name: zv-hello}\n"
              "    - {path: skills/zv-bye/, name: zv-bye}\n");
    WriteFile(kits + "/demo/skills/zv-hello/SKILL.md",
              "---\nname: zv-hello\ndescription: hi\n---\nHello.\n");
    WriteFile(kits + "/demo/skills/zv-bye/SKILL.md",
              "---\nname: zv-bye\ndescription: bye\n---\nBye.\n");
    // The project is found from the working directory, a folder inside it.
    WriteFile(proj + "/.zolvane/ownership.json", "{}\n");
    // The command starts in this subfolder, so the project's preferences are found by searching
    // upwards and not by looking in the working directory alone.
    fs::create_directories(proj + "/src");
    const std::string prefs = c.project_prefs ? proj + "/.zolvane/preferences.json"
                                              : home.zolvane_home() + "/preferences.json";
    // A disabled skill is identified by kit, kind and name together: demo/skills/zv-hello.
    WriteFile(prefs, "{\"schema_version\":1,\"disabled\":[\"demo/skills/zv-hello\"]}\n");
    RunOptions opts;
    opts.cwd = proj + "/src";
    std::vector<std::string> args = {"kit",     "install",    "demo", "--target", "claude-code",
                                     "--local", "--kits-dir", kits};
    if (c.global) args.push_back("--global");
    RunResult r = RunZv(home.home(), args, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A project install writes .claude below the working directory, here proj/src, although the
    // preferences it obeys were found one level up in proj.
    const std::string skills = (c.global ? home.home() : proj + "/src") + "/.claude/skills";
    EXPECT_TRUE(fs::exists(skills + "/zv-bye/SKILL.md")) << r.out;
    EXPECT_EQ(fs::exists(skills + "/zv-hello"), c.want_hello) << r.out;
  }
}

// The user switches the kit's session hook off after an install; a forced
// reinstall of the kit writes everything again but leaves that hook off.
TEST(ZvKitInstall, AHookSwitchedOffStaysOffAcrossAReinstall) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteDemoKit(kits);
  RunOptions opts;
  opts.cwd = work.path();
  const std::vector<std::string> install = {"kit",         "install", "demo",       "--target",
                                            "claude-code", "--local", "--kits-dir", kits,
                                            "--global"};
  RunResult r = RunZv(home.home(), install, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string settings_path = home.home() + "/.claude/settings.json";
  // Reads settings.json afresh at every call and returns the SessionStart entries of all groups in
  // one list. A file without hooks, or without that event, gives an empty list, which is how a
  // hook that is switched off looks here.
  auto session_entries = [&] {
    std::vector<zv::json::Value> out;
    zv::json::Value s = Parse(zv::testing::ReadFile(settings_path));
    const zv::json::Value* hooks = s.Get("hooks");
    const zv::json::Value* start = hooks ? hooks->Get("SessionStart") : nullptr;
    if (start != nullptr)
      for (const auto& g : start->as_array())
        for (const auto& e : g.Get("hooks")->as_array()) out.push_back(e);
    return out;
  };
  std::vector<zv::json::Value> entries = session_entries();
  // The identity is taken from the first entry below, so exactly one has to exist before going on.
  ASSERT_EQ(entries.size(), 1u) << zv::testing::ReadFile(settings_path);

  // The hook is named by what it contains: the identity comes from the entry the install has just
  // written, and the key from the event and that identity. It has to be computed before the entry
  // is taken out of the file.
  zv::harnessconfig::HookRef ref;
  ref.Harness = "claude-code";
  ref.Event = "SessionStart";
  ref.EntryIdentity = zv::harnessconfig::ClaudeHookEntryIdentity(entries[0]);
  ref.IdentityKey =
      zv::harnessconfig::ClaudeHookIdentityKey("SessionStart", "", ref.EntryIdentity);
  zv::harnessconfig::Source src;
  src.Path = settings_path;
  // The library is called directly in place of the command line, on the same settings file the
  // install wrote.
  auto off = zv::harnessconfig::DisableHook(src, "", ref);
  ASSERT_TRUE(off.ok()) << off.error().Message();
  // Makes sure that the entry is really gone; otherwise the check after the reinstall would prove
  // nothing.
  ASSERT_TRUE(session_entries().empty());

  std::vector<std::string> forced = install;
  forced.insert(forced.end(), {"--force", "--no-backup"});
  RunResult again = RunZv(home.home(), forced, opts);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // The skill file is there after the forced run, so the install as a whole went through.
  EXPECT_TRUE(fs::exists(home.home() + "/.claude/skills/hello/SKILL.md"));
  // The kit still exports the hook, so the reinstall has to respect the user's choice and not
  // register it again.
  EXPECT_TRUE(session_entries().empty()) << zv::testing::ReadFile(settings_path);

  // Switched on again, it is back and the next reinstall keeps it.
  ASSERT_TRUE(zv::harnessconfig::EnableHook(src, "", ref.IdentityKey).ok());
  RunResult third = RunZv(home.home(), forced, opts);
  ASSERT_EQ(third.exit_code, 0) << third.err;
  // Exactly one: the reinstall must neither drop the entry that was switched on again nor add a
  // second copy.
  EXPECT_EQ(session_entries().size(), 1u) << zv::testing::ReadFile(settings_path);
}

}  // namespace

namespace {

// Claude Code's own program, run against the temporary home after an
// install: skipped unless ZV_TEST_CLAUDE_BIN names the program.
class ZvKitInstallClaude : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("ZV_TEST_CLAUDE_BIN");
    // An empty value counts as not set. Skipping in SetUp also keeps the test body from running,
    // so the tests can rely on claude_ being filled.
    if (bin == nullptr || *bin == '\0') GTEST_SKIP() << "ZV_TEST_CLAUDE_BIN is not set";
    claude_ = bin;
    WriteDemoKit(kits());
    // Options uses this folder as the working directory of both programs.
    fs::create_directories(proj());
  }
  std::string kits() const { return work_.Join("kits"); }
  std::string proj() const { return work_.Join("proj"); }

  // The environment of both programs: the temporary home (RunZv sets HOME
  // and CLAUDE_CONFIG_DIR), claude on PATH so that an install can activate
  // its plugin, and no traffic Claude Code can do without.
  RunOptions Options() const {
    RunOptions o;
    o.cwd = proj();
    const char* path = std::getenv("PATH");
    // The folder of the given program comes first, so that an install looking for claude finds
    // this one before another on the machine. If PATH is not set, the usual system folders stand
    // in for it.
    o.env["PATH"] = fs::path(claude_).parent_path().string() + ":" + (path ? path : "/usr/bin:/bin");
    o.env["DISABLE_TELEMETRY"] = "1";
    o.env["DISABLE_AUTOUPDATER"] = "1";
    o.env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    o.timeout_seconds = 120;
    return o;
  }
  // Installs with --global, because the tests check the Claude home that the other program reads.
  RunResult Install(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"kit",     "install",    "demo", "--target", "claude-code",
                                     "--local", "--kits-dir", kits(), "--global"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunZv(home_.home(), args, Options());
  }
  // Runs Claude Code through the same helper as zv, with the program swapped, so both see the same
  // home, PATH and working directory.
  RunResult Claude(const std::vector<std::string>& args) {
    RunOptions o = Options();
    o.program = claude_;
    return RunZv(home_.home(), args, o);
  }

  ScopedHome home_;
  TempDir work_;
  std::string claude_;
};

// A plugin install activates the kit's plugin through Claude Code, which
// then lists it as installed and enabled for the user.
TEST_F(ZvKitInstallClaude, ListsThePluginInstallAsEnabled) {
  RunResult r = Install({"--switch-to-plugin", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  zv::json::Value report = Parse(r.out);
  EXPECT_EQ(report.Get("data")->Get("installMode")->as_string(), "plugin");
  // No "activate manually" attention item: the activation ran. The one
  // item says the kit's rule stays out of the plugin.
  const zv::json::Value* warnings = report.Get("data")->Get("warnings");
  ASSERT_NE(warnings, nullptr) << r.out;
  // The count is fixed at one, so a failed activation, which would add its own item, is noticed
  // even if its wording changes.
  ASSERT_EQ(warnings->as_array().size(), 1u) << r.out;
  EXPECT_NE(warnings->At(0)->as_string().find("leaves out rules/style.md"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("activate manually"), std::string::npos) << r.out;

  RunResult listed = Claude({"plugin", "list", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  zv::json::Value plugins = Parse(listed.out);
  ASSERT_TRUE(plugins.is_array()) << listed.out;
  // ours points into plugins, which therefore has to outlive the checks below.
  const zv::json::Value* ours = nullptr;
  for (const zv::json::Value& p : plugins.as_array()) {
    // The id is made of the plugin's name and, after the @, the marketplace it belongs to.
    if (p.Get("id") != nullptr && p.Get("id")->as_string() == "zv-demo@zolvane-local") ours = &p;
  }
  ASSERT_NE(ours, nullptr) << listed.out;
  EXPECT_TRUE(ours->Get("enabled")->as_bool()) << listed.out;
  EXPECT_EQ(ours->Get("scope")->as_string(), "user");
  EXPECT_EQ(ours->Get("readFromFolder")->as_string(),
            home_.home() + "/.claude/plugins/zv-demo");
  // rfind with position 0 tests for a prefix: the version has to start with the kit's 1.0.0, and a
  // suffix after it is accepted.
  EXPECT_EQ(ours->Get("version")->as_string().rfind("1.0.0", 0), 0u) << listed.out;
}

// The kit's session hook, registered by a native install in the Claude
// home's settings.json, leaves that file when the kit switches to plugin
// delivery (Claude Code then lists the plugin as enabled), and comes back
// exactly once when it switches back.
TEST_F(ZvKitInstallClaude, SwitchingAHookKitToPluginAndBackKeepsOneRegistration) {
  const std::string settings = home_.home() + "/.claude/settings.json";
  // Collects the entries of all events, not just SessionStart, as the event's name followed by the
  // entry's JSON. Comparing two such lists therefore compares the complete registrations.
  auto session_commands = [&] {
    std::vector<std::string> out;
    zv::json::Value s = Parse(zv::testing::ReadFile(settings));
    const zv::json::Value* hooks = s.Get("hooks");
    if (hooks == nullptr) return out;
    for (const auto& [event, groups] : hooks->as_object())
      for (const auto& g : groups.as_array())
        for (const auto& e : g.Get("hooks")->as_array())
          out.push_back(event + " " + zv::json::Compact(e));
    return out;
  };
  // Asks Claude Code itself. A plugin that is not listed, or that has no "enabled" member, counts
  // as not enabled.
  auto listed_enabled = [&] {
    RunResult listed = Claude({"plugin", "list", "--json"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    zv::json::Value plugins = Parse(listed.out);
    for (const zv::json::Value& p : plugins.as_array())
      if (p.Get("id") != nullptr && p.Get("id")->as_string() == "zv-demo@zolvane-local")
        return p.Get("enabled") != nullptr && p.Get("enabled")->as_bool();
    return false;
  };
  ASSERT_EQ(Install({}).exit_code, 0);
  std::vector<std::string> entries = session_commands();
  ASSERT_EQ(entries.size(), 1u) << zv::testing::ReadFile(settings);
  // Confirms that the starting point is the native form, which runs the script copied into the
  // Claude home.
  ASSERT_NE(entries[0].find("/.claude/hooks/session.cjs"), std::string::npos) << entries[0];

  RunResult r = Install({"--switch-to-plugin", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The settings entry has to go, because with the plugin enabled as well the same hook would be
  // registered twice.
  EXPECT_TRUE(session_commands().empty()) << zv::testing::ReadFile(settings);
  EXPECT_TRUE(listed_enabled());
  // The script goes with its registration, so the switch leaves no native copy behind.
  EXPECT_FALSE(fs::exists(home_.home() + "/.claude/hooks/session.cjs"));

  // Leaving out --switch-to-plugin is what takes the kit back to the native form.
  r = Install({"--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Equal to the list from the first install: the same command, registered once.
  EXPECT_EQ(session_commands(), entries) << zv::testing::ReadFile(settings);
  EXPECT_FALSE(listed_enabled());
  // Switching back removes the plugin's folder too, in addition to Claude Code no longer showing
  // it as enabled.
  EXPECT_FALSE(fs::exists(home_.home() + "/.claude/plugins/zv-demo"));
}

// The complaints of `claude doctor` about the settings files, "" when none.
std::string InvalidSettings(const std::string& doctor) {
  // The complaint runs from its heading to the next blank line. For "Invalid settings\nfoo\n\nbar"
  // the result is "Invalid settings\nfoo". Without a blank line find gives npos, and the large
  // length makes substr take the rest of the text.
  size_t at = doctor.find("Invalid settings");
  if (at == std::string::npos) return {};
  return doctor.substr(at, doctor.find("\n\n", at) - at);
}

// A native install writes the kit's session hook into settings.json;
// Claude Code's health check reads that file and finds nothing wrong, and
// it does see a hook entry it cannot use.
TEST_F(ZvKitInstallClaude, DoctorAcceptsTheSettingsOfANativeInstall) {
  RunResult r = Install({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string settings = home_.home() + "/.claude/settings.json";
  // Without a hook in the file the health check would have nothing of the kit's to judge.
  ASSERT_NE(zv::testing::ReadFile(settings).find("SessionStart"), std::string::npos);

  RunResult doctor = Claude({"doctor"});
  ASSERT_EQ(doctor.exit_code, 0) << doctor.out << doctor.err;
  EXPECT_EQ(InvalidSettings(doctor.out + doctor.err), "") << zv::testing::ReadFile(settings);

  // The event holds a string where a list of groups belongs. This is the counter-check: the doctor
  // has to complain now and InvalidSettings has to find it, or the empty result above would mean
  // nothing.
  WriteFile(settings, "{\"hooks\":{\"SessionStart\":\"node\"}}\n");
  RunResult broken = Claude({"doctor"});
  EXPECT_NE(InvalidSettings(broken.out + broken.err), "") << broken.out;
}

}  // namespace
