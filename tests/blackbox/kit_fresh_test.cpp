// Black-box `zv kit init --fresh`: refused flag combinations, the plan a
// scripted run stops with (plain and JSON) and the command it prints, the
// reset itself and getting its files back from the snapshot, the terminal
// prompt, and the forced refresh a linked reset root falls back to.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;

bool Has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

json::Value Parse(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : json::Value();
}

// A member, or null when it is missing.
const json::Value& M(const json::Value& v, std::string_view key) {
  static const json::Value null;
  const json::Value* m = v.Get(key);
  return m == nullptr ? null : *m;
}

// The words of a printed command line; double-quoted words lose their
// quotes, a doubled quote inside standing for one.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, any = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        cur += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == ' ') {
      if (any || !cur.empty()) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
    }
  }
  if (any || !cur.empty()) out.push_back(cur);
  return out;
}

class ZvKitFresh : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(proj());
    WriteFile(kits() + "/torvik/kit.yaml",
              "name: torvik\nversion: \"1.0.0\"\ndescription: test kit\nexports:\n  skills:\n"
              "    - {path: skills/hello/, name: hello}\n");
    WriteFile(kits() + "/torvik/skills/hello/SKILL.md",
              "---\nname: hello\ndescription: hi\n---\nHello.\n");
  }
  std::string proj() const { return work_.Join("proj"); }
  std::string kits() const { return work_.Join("kits"); }
  std::string root() const { return proj() + "/.zolvane/adapters/claude-code/torvik"; }
  RunOptions In() const {
    RunOptions o;
    o.cwd = proj();
    o.unset = {"ZOLVANE_KITS_DIR"};
    return o;
  }
  std::vector<std::string> Init(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"kit", "init", "torvik", "--local", "--kits-dir", kits()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  RunResult Zv(const std::vector<std::string>& args, RunOptions o) const {
    return RunZv(home_.path(), args, o);
  }
  RunResult Zv(const std::vector<std::string>& args) const { return Zv(args, In()); }
  TempDir home_;
  TempDir work_;
};

TEST_F(ZvKitFresh, RefusedFlagCombinationsExitTwoAndWriteNothing) {
  struct Case {
    std::vector<std::string> flags;
    const char* want;
  } cases[] = {
      {{"--fresh", "--force"}, "--fresh and --force are mutually exclusive"},
      {{"--fresh", "--no-backup"}, "--fresh always takes a verified recovery snapshot; remove --no-backup"},
      {{"--fresh", "--build-only"}, "--fresh resets an installed target; it does not apply to --build-only or --out builds"},
      {{"--fresh", "--target", "pi,codex"}, "--fresh resets exactly one target; got 2 (pass a single --target)"},
      {{"--accept-risks", "0123456789"}, "--accept-risks applies only with --fresh"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> flags = c.flags;
    flags.push_back("--yes");
    RunResult r = Zv(Init(flags));
    EXPECT_EQ(r.exit_code, 2) << c.want << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, c.want)) << r.err;
    EXPECT_TRUE(ListNames(proj()).empty()) << c.want;
    EXPECT_FALSE(PathExists(home_.path() + "/.zolvane/backups")) << c.want;
  }
}

TEST_F(ZvKitFresh, AnUnprovenRootStopsWithThePlanAndItsCommandResetsIt) {
  WriteFile(root() + "/stray.md", "left by hand\n");
  const auto home_before = TreeContents(home_.path());
  const auto proj_before = TreeContents(proj());

  RunResult plain = Zv(Init({"--fresh", "--yes"}));
  EXPECT_EQ(plain.exit_code, 3) << plain.err;
  EXPECT_TRUE(Has(plain.err, "[!] Fresh reset of torvik (target claude-code)")) << plain.err;
  EXPECT_TRUE(Has(plain.err, "    - unproven-ownership: " + root() + ", because it has no install manifest"));
  EXPECT_TRUE(Has(plain.err, "    To reset with exactly this plan, run: zv kit init \"torvik\""));

  RunResult js = Zv(Init({"--fresh", "--yes", "--json"}));
  EXPECT_EQ(js.exit_code, 3) << js.err;
  EXPECT_EQ(js.err, "");
  json::Value doc = Parse(js.out);
  EXPECT_EQ(M(doc, "kind").as_string(), "kit.init_fresh_plan");
  const json::Value& data = M(doc, "data");
  EXPECT_EQ(M(data, "status").as_string(), "confirmation-required");
  EXPECT_EQ(M(data, "reason").as_string(), "risks-not-accepted");
  const std::string token = M(data, "riskToken").as_string();
  ASSERT_EQ(token.size(), 10u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(M(data, "confirmWith").as_string(), "--yes --accept-risks " + token);
  EXPECT_EQ(TreeContents(home_.path()), home_before);
  EXPECT_EQ(TreeContents(proj()), proj_before);

  // The command as printed, word for word: a file it was not accepted for
  // makes it ask again; with the plan as it was, it resets.
  std::vector<std::string> words = Words(M(data, "command").as_string());
  ASSERT_GE(words.size(), 4u);
  EXPECT_EQ(words[0], "zv");
  words.erase(words.begin());
  WriteFile(root() + "/new.md", "new\n");
  RunResult again = Zv(words);
  EXPECT_EQ(again.exit_code, 3) << again.err;
  EXPECT_TRUE(PathExists(root() + "/new.md"));
  EXPECT_TRUE(PathExists(root() + "/stray.md"));
  fs::remove(root() + "/new.md");

  RunResult reset = Zv(words);
  EXPECT_EQ(reset.exit_code, 0) << reset.err << reset.out;
  EXPECT_FALSE(PathExists(root() + "/stray.md"));
  json::Value done = Parse(reset.out);
  const json::Value& removed = M(M(M(done, "data"), "fresh"), "removedUnrecorded");
  ASSERT_EQ(removed.as_array().size(), 1u) << reset.out;
  EXPECT_EQ(removed.as_array()[0].as_string(), root() + "/stray.md");
}

TEST_F(ZvKitFresh, TheResetIsUndoneFromItsVerifiedSnapshot) {
  ASSERT_EQ(Zv(Init({"--yes"})).exit_code, 0);
  WriteFile(root() + "/notes/custom.md", "mine\n");
  RunResult r = Zv(Init({"--fresh", "--yes", "--json"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value doc = Parse(r.out);
  const json::Value& fresh = M(M(doc, "data"), "fresh");
  EXPECT_TRUE(M(fresh, "snapshotVerified").as_bool());
  ASSERT_EQ(M(fresh, "removedUnrecorded").as_array().size(), 1u);
  EXPECT_EQ(M(fresh, "removedUnrecorded").as_array()[0].as_string(), root() + "/notes/custom.md");
  EXPECT_FALSE(PathExists(root() + "/notes/custom.md"));

  std::string id, command;
  for (const json::Value& s : M(fresh, "snapshots").as_array()) {
    for (const json::Value& rt : M(s, "roots").as_array()) {
      if (rt.as_string() != root()) continue;
      id = M(s, "id").as_string();
      command = M(s, "restoreCommand").as_string();
    }
  }
  ASSERT_FALSE(id.empty()) << r.out;
  // The project lies outside the restore scope: the command names the
  // folder it may write.
  EXPECT_TRUE(Has(command, "zv backups restore ")) << command;
  EXPECT_TRUE(Has(command, " --allow-root ")) << command;
  RunResult restored = Zv({"backups", "restore", id, "--allow-root", root(), "--yes"});
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_EQ(ReadFile(root() + "/notes/custom.md"), "mine\n");
}

// A reset that replaces a kit file the user edited names the snapshot
// that holds the edit and the restore that brings it back, never a
// --no-backup nobody gave.
TEST_F(ZvKitFresh, AReplacedEditIsNamedWithTheSnapshotThatHoldsIt) {
  ASSERT_EQ(Zv(Init({"--yes"})).exit_code, 0);
  const std::string skill = proj() + "/.claude/skills/hello/SKILL.md";
  ASSERT_TRUE(PathExists(skill));
  WriteFile(skill, ReadFile(skill) + "my own line\n");
  RunResult r = Zv(Init({"--fresh", "--yes"}));
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const std::string said = r.out + r.err;
  EXPECT_FALSE(Has(said, "--no-backup")) << said;
  const size_t at = said.find("--force replaced 1 file(s)");
  ASSERT_NE(at, std::string::npos) << said;
  const std::string line = said.substr(at, said.find('\n', at) - at);
  EXPECT_TRUE(Has(line, "their content before is in snapshot ")) << line;
  // The snapshot of that file is a folder's outside the restore scope:
  // the copy to take back is named.
  EXPECT_TRUE(Has(line, "copy them back from ")) << line;
}

TEST_F(ZvKitFresh, ATerminalIsAskedAndYesResets) {
  WriteFile(root() + "/stray.md", "left by hand\n");
  RunOptions o = In();
  o.pty = true;
  o.stdin_data = "y\n";
  RunResult r = Zv(Init({"--fresh"}), o);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "This reset carries 1 safety risk(s) listed above. Reset anyway? [y/N]: "))
      << r.out;
  EXPECT_FALSE(PathExists(root() + "/stray.md"));
}

TEST_F(ZvKitFresh, ALinkedResetRootIsRefreshedWithForceInstead) {
  fs::create_directories(work_.Join("real/claude-code"));
  fs::create_directories(proj() + "/.zolvane");
  fs::create_directory_symlink(work_.Join("real"), proj() + "/.zolvane/adapters");
  RunResult r = Zv(Init({"--fresh", "--yes"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "is reached through a link or reparse point")) << r.err;
  EXPECT_TRUE(Has(r.err, "running a snapshot-backed --force refresh instead (your custom files are kept)"));
  EXPECT_TRUE(PathExists(proj() + "/.claude/skills/hello/SKILL.md"));
}

// A kit delivered as a Claude Code plugin is reset in place: a plain
// --fresh keeps plugin delivery (it would otherwise switch to native), and
// no native files appear.
TEST_F(ZvKitFresh, APluginInstallIsResetInPlaceAndStaysAPlugin) {
  ASSERT_EQ(Zv(Init({"--switch-to-plugin", "--yes"})).exit_code, 0);
  const std::string plugin = proj() + "/zv-torvik";
  ASSERT_TRUE(PathExists(plugin + "/skills/hello/SKILL.md"));
  WriteFile(plugin + "/stray.md", "left by hand\n");
  const std::string settings = ReadFile(proj() + "/.claude/settings.json");

  RunResult r = Zv(Init({"--fresh", "--yes"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[i] torvik is installed in Claude Code plugin mode; resetting it in "
                         "place and keeping plugin delivery\n"))
      << r.err;
  EXPECT_FALSE(PathExists(plugin + "/stray.md"));
  EXPECT_TRUE(PathExists(plugin + "/skills/hello/SKILL.md"));
  EXPECT_FALSE(PathExists(proj() + "/.claude/skills"));
  EXPECT_FALSE(PathExists(root()));
  EXPECT_EQ(ReadFile(proj() + "/.claude/settings.json"), settings);
}

// A native install on its way to plugin delivery is not reset half-way.
TEST_F(ZvKitFresh, ANativeInstallAskedForPluginDeliveryIsRefused) {
  ASSERT_EQ(Zv(Init({"--yes"})).exit_code, 0);
  WriteFile(root() + "/stray.md", "left by hand\n");
  const auto before = TreeContents(proj());
  RunResult r = Zv(Init({"--fresh", "--switch-to-plugin", "--yes"}));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "finish the native-to-plugin switch with `zv kit init torvik "
                         "--switch-to-plugin` first, then run --fresh"))
      << r.err;
  EXPECT_EQ(TreeContents(proj()), before);
}

// A global reset does not take over a Claude home that holds the user's own
// settings and no marker of ours; once a plain global install took it over,
// the reset runs.
TEST_F(ZvKitFresh, AGlobalResetRefusesAClaudeHomeItDoesNotOwn) {
  const std::string claude = home_.path() + "/.claude";
  WriteFile(claude + "/settings.json", "{\"theme\": \"dark\"}\n");
  const auto before = TreeContents(home_.path());
  RunResult r = Zv(Init({"--global", "--fresh", "--yes"}));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "init --fresh: Claude home " + claude +
                             " is not Zolvane-owned; run `zv kit init torvik --global` to "
                             "establish ownership before a fresh reset"))
      << r.err;
  EXPECT_EQ(TreeContents(home_.path()), before);

  ASSERT_EQ(Zv(Init({"--global", "--yes"})).exit_code, 0);
  RunResult reset = Zv(Init({"--global", "--fresh", "--yes"}));
  EXPECT_EQ(reset.exit_code, 0) << reset.err;
  EXPECT_TRUE(PathExists(claude + "/skills/hello/SKILL.md"));
}

}  // namespace
}  // namespace zv::testing
