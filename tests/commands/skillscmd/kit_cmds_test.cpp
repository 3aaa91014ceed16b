// The `skills kit` commands through the built program: what they print,
// their exit codes, what they write, and that failures never show a
// machine path.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/json.h"
#include "kits/skilltransition/transition_fixture.h"
#include "support/testenv.h"

namespace zv::skillscmd {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::WriteFile;

class KitCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kits_ = dir_.Join("kits");
    zhome_ = dir_.Join(".zolvane");
    project_ = dir_.Join("proj");
    fs::create_directories(project_);
    WriteFile(kits_ + "/torvik/kit.yaml",
              "name: torvik\nversion: \"1.0.0\"\ndescription: d\nexports:\n  skills:\n"
              "    - {name: zv-review, path: skills/zv-review/}\n"
              "    - {name: zv-plan, path: skills/zv-plan/}\n");
    WriteFile(kits_ + "/torvik/skills/zv-review/SKILL.md", "---\nname: zv-review\n---\nreview\n");
    WriteFile(kits_ + "/torvik/skills/zv-review/scripts/run.sh", "echo run\n");
    WriteFile(kits_ + "/torvik/skills/zv-plan/SKILL.md", "---\nname: zv-plan\n---\nplan\n");
  }

  RunResult Zv(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    zv::testing::RunOptions o;
    o.cwd = project_;
    o.env = {{"ZOLVANE_KITS_DIR", kits_}, {"ZOLVANE_SKILL_STORE", "1"}};
    for (auto& [k, v] : env) o.env[k] = v;
    args.insert(args.begin(), {"skills", "kit"});
    return RunZv(dir_.path(), args, o);
  }

  void Init() {
    auto r = Zv({"init", "mine", "--extends", "torvik"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  void Overlay(const std::string& script) {
    const std::string kit = zhome_ + "/kits/personal/mine";
    WriteFile(kit + "/personal-kit.yaml",
              "schema: zolvane.personal-kit/v1\nname: mine\nextends:\n  - kit: torvik\n"
              "    version: 1.0.0\noverlays:\n  - identity: \"@zolvane/review\"\n"
              "    dir: overlays/review\n");
    WriteFile(kit + "/overlays/review/files/scripts/run.sh", script);
  }

  static json::Value Data(const RunResult& r) {
    auto doc = json::Decode(r.out);
    EXPECT_TRUE(doc.ok()) << r.out;
    const json::Value* d = doc.ok() ? doc->Get("data") : nullptr;
    return d ? *d : json::Value();
  }

  zv::testing::TempDir dir_;
  std::string kits_, zhome_, project_;
};

TEST_F(KitCmdTest, StatusWithNoKitsAndTheOverlaySwitch) {
  auto r = Zv({"status", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = json::Decode(r.out);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(json::Compact(*doc),
            R"({"schema_version":1,"kind":"skills.kit.status","data":{"root":"ZOLVANE_HOME/kits/personal","kits":[]}})");
  r = Zv({"status"});
  EXPECT_EQ(r.out, "No personal kits under ZOLVANE_HOME/kits/personal.\n");
  r = Zv({"status"}, {{"ZOLVANE_SKILL_OVERLAYS", "0"}});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("unknown command \"kit\""), std::string::npos) << r.err;
  r = Zv({"status", "a", "b"});
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(KitCmdTest, FailuresShowLabelsInsteadOfMachinePaths) {
  WriteFile(zhome_ + "/kits/personal/mine/personal-kit.yaml", "schema: [broken\n");
  const std::string missing = dir_.Join("nowhere");
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {{"inspect", "other", "--json"}, 5, {"ZOLVANE_HOME/kits/personal"}},
      {{"inspect", "mine", "--json"}, 2, {}},
      {{"init", "new", "--extends", "torvik@9.9.9", "--kits-dir", missing, "--json"}, 5, {"<kits-dir>"}},
      {{"init", "new", "--extends", "torvik@9.9.9", "--kits-dir", missing}, 5, {"<kits-dir>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = Zv(c.args);
    EXPECT_EQ(r.exit_code, c.exit) << r.out << r.err;
    const std::string all = r.out + r.err;
    EXPECT_EQ(all.find(dir_.path()), std::string::npos) << all;
    for (const std::string& l : c.labels) EXPECT_NE(all.find(l), std::string::npos) << all;
  }
  auto r = Zv({"status", "--json"});
  ASSERT_EQ(r.exit_code, 0);
  json::Value kits = *Data(r).Get("kits");
  ASSERT_EQ(kits.as_array().size(), 1u);
  EXPECT_EQ(kits.as_array()[0].GetString("status"), "invalid");
  EXPECT_EQ(r.out.find(dir_.path()), std::string::npos) << r.out;
}

TEST_F(KitCmdTest, InitDryRunWritesNothingAndARealInitOnlyTheManifest) {
  auto dry = Zv({"init", "mine", "--extends", "torvik", "--dry-run", "--json"},
                {{"ZOLVANE_SKILL_STORE", "0"}});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_FALSE(fs::exists(zhome_));
  json::Value d = Data(dry);
  EXPECT_EQ(d.GetString("path"), "ZOLVANE_HOME/kits/personal/mine/personal-kit.yaml");
  EXPECT_EQ(d.GetString("version"), "1.0.0");
  int64_t skills = 0;
  ASSERT_TRUE(d.Get("skills")->GetInt64(&skills));
  EXPECT_EQ(skills, 2);
  const std::string manifest = d.GetString("manifest");

  auto off = Zv({"init", "mine", "--extends", "torvik"}, {{"ZOLVANE_SKILL_STORE", "0"}});
  EXPECT_EQ(off.exit_code, 2);
  EXPECT_NE(off.err.find("changing a personal kit needs the skill store"), std::string::npos);
  EXPECT_FALSE(fs::exists(zhome_ + "/kits"));

  auto real = Zv({"init", "mine", "--extends", "torvik"});
  ASSERT_EQ(real.exit_code, 0) << real.err;
  EXPECT_EQ(real.out,
            "created local/mine extending torvik@1.0.0 (2 skills): "
            "ZOLVANE_HOME/kits/personal/mine/personal-kit.yaml\n");
  EXPECT_EQ(ReadFile(zhome_ + "/kits/personal/mine/personal-kit.yaml"), manifest);
  std::vector<std::string> under;
  for (const auto& e : fs::recursive_directory_iterator(zhome_ + "/kits"))
    under.push_back(fs::relative(e.path(), zhome_).string());
  std::sort(under.begin(), under.end());
  EXPECT_EQ(under, (std::vector<std::string>{"kits/personal", "kits/personal/mine",
                                             "kits/personal/mine/personal-kit.yaml"}));
  auto inspect = Zv({"inspect", "mine", "--json"});
  ASSERT_EQ(inspect.exit_code, 0);
  EXPECT_EQ(Data(inspect).Get("plan")->Get("packages")->as_array().size(), 2u);
}

TEST_F(KitCmdTest, InitRefusesAnyEntryOfThatNameAndBadExtends) {
  const std::string root = zhome_ + "/kits/personal";
  fs::create_directories(root + "/dir");
  WriteFile(root + "/file", "x");
  fs::create_symlink(kits_, root + "/link");
  for (const char* name : {"dir", "file", "link"}) {
    SCOPED_TRACE(name);
    auto r = Zv({"init", name, "--extends", "torvik"});
    EXPECT_EQ(r.exit_code, 6) << r.err;
    EXPECT_NE(r.err.find(std::string("ZOLVANE_HOME/kits/personal/") + name + " already exists"),
              std::string::npos)
        << r.err;
  }
  struct Case {
    std::vector<std::string> extra;
    int exit;
    std::string words;
  };
  const Case cases[] = {
      {{}, 2, "--extends must be"},
      {{"--extends", "torvik@"}, 2, "--extends must be"},
      {{"--extends", "@1.0.0"}, 2, "--extends must be"},
      {{"--extends", "Torvik"}, 2, "--extends kit"},
      {{"--extends", "torvik@installed", "--kits-dir", dir_.Join("none")}, 5,
       "no remote global install of torvik"},
      {{"--extends", "torvik@2.0.0"}, 5, "searched the foundation kits directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"init", "fresh"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = Zv(args);
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(root + "/fresh"));
}

TEST_F(KitCmdTest, ApplyNeedsTheTokenOfAReviewedPlanAndRollbackReportsEdits) {
  Init();
  auto first = Zv({"apply", "mine"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  Overlay("echo changed\n");
  auto dry = Zv({"apply", "mine", "--dry-run", "--json"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  json::Value d = Data(dry);
  EXPECT_EQ(d.GetString("status"), "needs-review");
  const std::string token = d.GetString("planToken");
  ASSERT_TRUE(token.starts_with("sha256:"));
  const std::string lock = project_ + "/.zolvane/skill-state/skill-lock.json";
  const std::string before = ReadFile(lock);
  auto refused = Zv({"apply", "mine"});
  EXPECT_EQ(refused.exit_code, 6);
  EXPECT_NE(refused.err.find("--plan " + token), std::string::npos) << refused.err;
  EXPECT_EQ(ReadFile(lock), before);
  auto applied = Zv({"apply", "mine", "--plan", token});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_NE(applied.out.find("local/mine  needs-review (approval: review)"), std::string::npos);
  EXPECT_EQ(ReadFile(project_ + "/.claude/skills/zv-review/scripts/run.sh"), "echo changed\n");
  auto status = Zv({"status"});
  EXPECT_NE(status.out.find("local/mine  resolved  torvik@1.0.0  2 skills, 1 overlays, 0 forks"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("  runs in project "), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find(dir_.path()), std::string::npos) << status.out;

  WriteFile(project_ + "/.claude/skills/zv-review/docs.md", "mine\n");
  WriteFile(project_ + "/.claude/skills/zv-plan/SKILL.md", "edited\n");
  auto removed = Zv({"remove", "mine"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_NE(removed.err.find("ownership.modified: " + project_ +
                             "/.claude/skills/zv-plan/SKILL.md was changed after it was "
                             "projected; it is preserved"),
            std::string::npos)
      << removed.err;
  EXPECT_EQ(ReadFile(project_ + "/.claude/skills/zv-plan/SKILL.md"), "edited\n");
  auto quiet = Zv({"remove", "mine", "--json"});
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

TEST_F(KitCmdTest, ChangingCommandsCheckTheStoreBeforeTheName) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exit;
    std::string words;
  };
  const Case cases[] = {
      {{"apply", "Bad_Name"}, {{"ZOLVANE_SKILL_STORE", "0"}}, 2, "needs the skill store"},
      {{"rollback", "Bad_Name"}, {}, 2, "lowercase letters"},
      {{"remove", "mine", "--scope", "elsewhere"}, {}, 2, "elsewhere"},
      {{"remove", "mine", "--runtime", "cursor"}, {}, 2, "cursor"},
      {{"rollback", "mine"}, {}, 5, "local/mine has no previous revision in the project scope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = Zv(c.args, c.env);
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
  }
  auto nothing = Zv({"remove", "mine"});
  EXPECT_EQ(nothing.exit_code, 0) << nothing.err;
}

TEST_F(KitCmdTest, InspectChecksTheRuntimeAgainstTheManifest) {
  Init();
  auto any = Zv({"inspect", "mine", "--runtime", "cursor", "--json"});
  ASSERT_EQ(any.exit_code, 0) << any.err;
  EXPECT_EQ(Data(any).GetString("runtime"), "cursor");
  auto plain = Zv({"inspect", "mine"});
  EXPECT_TRUE(plain.out.ends_with("  note projection_preview_unavailable\n")) << plain.out;
  EXPECT_NE(plain.out.find("tier -"), std::string::npos);
  WriteFile(zhome_ + "/kits/personal/mine/personal-kit.yaml",
            "schema: zolvane.personal-kit/v1\nname: mine\nextends:\n  - kit: torvik\n"
            "    version: 1.0.0\nruntimes: [codex]\n");
  auto wrong = Zv({"inspect", "mine", "--runtime", "cursor"});
  EXPECT_EQ(wrong.exit_code, 2);
  EXPECT_NE(wrong.err.find("runtime \"cursor\" is not one of the personal kit runtimes [codex]"),
            std::string::npos)
      << wrong.err;
}

TEST_F(KitCmdTest, AKitReinstallKeepsTheOverlaysFolder) {
  Init();
  const std::string kit = zhome_ + "/kits/personal/mine";
  WriteFile(kit + "/personal-kit.yaml",
            "schema: zolvane.personal-kit/v1\nname: mine\nextends:\n  - kit: torvik\n"
            "    version: 1.0.0\noverlays:\n  - identity: \"@zolvane/review\"\n"
            "    dir: overlays/review\n");
  WriteFile(kit + "/overlays/review/files/extra.md", "mine\n");
  auto applied = Zv({"apply", "mine"});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  zv::testing::RunOptions o;
  o.cwd = project_;
  o.env = {{"ZOLVANE_KITS_DIR", kits_}, {"ZOLVANE_SKILL_STORE", "1"}};
  auto reinstall = RunZv(dir_.path(), {"kit", "init", "torvik", "--yes"}, o);
  ASSERT_EQ(reinstall.exit_code, 0) << reinstall.out << reinstall.err;
  EXPECT_NE((reinstall.out + reinstall.err).find("kept 1 personal overlay"), std::string::npos)
      << reinstall.out << reinstall.err;
  EXPECT_EQ(ReadFile(project_ + "/.claude/skills/zv-review/extra.md"), "mine\n");
  EXPECT_EQ(ReadFile(project_ + "/.claude/skills/zv-review/SKILL.md"), "---\nname: zv-review\n---\nreview\n");
}

TEST_F(KitCmdTest, TheManifestsRuntimesThatPersonalKitsCanProjectInto) {
  Init();
  auto write = [&](const std::string& list) {
    WriteFile(zhome_ + "/kits/personal/mine/personal-kit.yaml",
              "schema: zolvane.personal-kit/v1\nname: mine\nextends:\n  - kit: torvik\n"
              "    version: 1.0.0\nruntimes: " + list + "\n");
  };
  write("[cursor]");
  auto none = Zv({"apply", "mine"});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_NE(none.err.find("personal-kit.yaml lists no runtime personal kits can project into; use "
                          "claude-code or codex, or pass --runtime"),
            std::string::npos)
      << none.err;
  write("[cursor, codex]");
  auto some = Zv({"apply", "mine"});
  ASSERT_EQ(some.exit_code, 0) << some.err;
  EXPECT_NE(some.err.find("personal-kit.yaml lists runtime \"cursor\", which personal kits cannot "
                          "project into yet; it is skipped"),
            std::string::npos)
      << some.err;
  EXPECT_TRUE(fs::exists(project_ + "/.agents/skills/zv-review/SKILL.md"));
  EXPECT_FALSE(fs::exists(project_ + "/.claude/skills/zv-review"));
}

}  // namespace
}  // namespace zv::skillscmd
