// Black-box tests of `zv kit`: the group's help, `kit install-path`, and the
// refusals of `kit init`/`kit install` that stop before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/json/json.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

zv::json::Value Parse(const std::string& text) {
  auto v = zv::json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : zv::json::Value();
}

// Every path below root, so a test can tell that nothing was written.
std::vector<std::string> Tree(const std::string& root) {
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
  RunResult init = RunZv(home.home(), {"kit", "install", "--help"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  EXPECT_NE(init.out.find("--target"), std::string::npos) << init.out;
  EXPECT_NE(init.out.find("--neutral-package"), std::string::npos) << init.out;
}

TEST(ZvKit, ChildrenOfOtherSubsystemsAreHonestPlaceholders) {
  ScopedHome home;
  RunResult r = RunZv(home.home(), {"kit", "uninstall", "torvik"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("kit uninstall: not available in this build"), std::string::npos) << r.err;
}

TEST(ZvKitInstallPath, HumanAndJSON) {
  ScopedHome home;
  RunOptions plain;
  plain.unset = {"ZOLVANE_PLUGIN_DIR"};
  RunResult r = RunZv(home.home(), {"kit", "install-path", "torvik"}, plain);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, home.home() + "/.claude/plugins/zv-torvik\n");

  RunResult j = RunZv(home.home(), {"kit", "install-path", "torvik", "--json"}, plain);
  ASSERT_EQ(j.exit_code, 0) << j.err;
  zv::json::Value doc = Parse(j.out);
  EXPECT_EQ(doc.Get("kind")->as_string(), "kit.install_path");
  EXPECT_EQ(doc.Get("data")->Get("kit")->as_string(), "torvik");
  EXPECT_EQ(doc.Get("data")->Get("path")->as_string(), home.home() + "/.claude/plugins/zv-torvik");

  TempDir plugins;
  RunOptions env;
  env.env["ZOLVANE_PLUGIN_DIR"] = plugins.path();
  RunResult e = RunZv(home.home(), {"kit", "install-path", "velcana"}, env);
  ASSERT_EQ(e.exit_code, 0) << e.err;
  EXPECT_EQ(e.out, plugins.path() + "/zv-velcana\n");
}

TEST(ZvKitInstallPath, Failures) {
  ScopedHome home;
  RunResult none = RunZv(home.home(), {"kit", "install-path"});
  EXPECT_EQ(none.exit_code, 2) << none.err;
  RunResult two = RunZv(home.home(), {"kit", "install-path", "a", "b"});
  EXPECT_EQ(two.exit_code, 2) << two.err;

  RunOptions rel;
  rel.env["ZOLVANE_PLUGIN_DIR"] = "relative/plugins";
  RunResult r = RunZv(home.home(), {"kit", "install-path", "torvik", "--json"}, rel);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  zv::json::Value doc = Parse(r.err);
  ASSERT_NE(doc.Get("error"), nullptr) << r.err;
  EXPECT_NE(r.err.find("plugin root must be absolute"), std::string::npos) << r.err;
}

// A project with a local kits folder holding one kit.
struct Project {
  TempDir dir;
  Project() {
    WriteFile(dir.Join("kits/torvik/kit.yaml"),
              "name: torvik\nversion: \"1.0.0\"\ndescription: test kit\n");
  }
  std::string kits() const { return dir.Join("kits"); }
};

TEST(ZvKitInstall, RefusalsBeforeAnyWrite) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  ScopedHome home;
  Project proj;
  const std::vector<std::string> local = {"--local", "--kits-dir", proj.kits()};
  auto with = [&](std::vector<std::string> a, bool add_local = true) {
    if (add_local) a.insert(a.end(), local.begin(), local.end());
    return a;
  };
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
  const std::vector<std::string> home_before = Tree(home.home());
  for (const Case& c : cases) {
    RunOptions opts;
    opts.cwd = proj.dir.path();
    opts.unset = {"ZOLVANE_KITS_DIR"};
    RunResult r = RunZv(home.home(), c.args, opts);
    EXPECT_EQ(r.exit_code, c.code) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }
  EXPECT_EQ(Tree(home.home()), home_before);
  EXPECT_FALSE(fs::exists(proj.dir.Join(".claude")));
  EXPECT_FALSE(fs::exists(proj.dir.Join(".zolvane")));
}

TEST(ZvKitInstall, JSONRefusalIsOneErrorEnvelope) {
  ScopedHome home;
  Project proj;
  RunOptions opts;
  opts.cwd = proj.dir.path();
  RunResult r = RunZv(home.home(),
                      {"kit", "install", "torvik", "--target", "vim", "--local", "--kits-dir",
                       proj.kits(), "--json"},
                      opts);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  zv::json::Value doc = Parse(r.err);
  ASSERT_NE(doc.Get("error"), nullptr) << r.err;
  EXPECT_EQ(doc.Get("error_code")->as_string(), "validation_failed") << r.err;
}

TEST(ZvKitInstall, ClaudeCodeInstallFailsHonestlyWithoutWriting) {
  ScopedHome home;
  Project proj;
  RunOptions opts;
  opts.cwd = proj.dir.path();
  RunResult r = RunZv(home.home(),
                      {"kit", "install", "torvik", "--local", "--kits-dir", proj.kits(), "--yes"},
                      opts);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("not available in this build"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(proj.dir.Join(".claude")));
  EXPECT_FALSE(fs::exists(proj.dir.Join("zv-torvik")));
}

}  // namespace
