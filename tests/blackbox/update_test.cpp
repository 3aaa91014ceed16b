// Black-box `zv update`: the refusals of its flags exit 2 before anything
// is written, and `zv update --global` previews, dry-runs and refreshes
// the kits installed at user level from the registry stand-in, one row
// per kit and runtime, with a kit whose release needs a zv no update
// provides reported as failed while the others refresh.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/remote_registry/registry_fixture.h"
#include "core/remote_registry/tarcraft.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;

// The tests run zv update against a temporary home and project, and compare what it prints with
// what is on disk afterwards. For the refresh, Kit builds releases in memory and a fake registry
// serves them: the first releases are published and installed, newer ones are added, and only then
// does update run. Each skill file ends with its kit's version, so reading it back shows which
// release is installed.
bool Has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Bad JSON is recorded as a failure and comes back as an empty value, so the caller's check for
// "data" can end the test before anything is dereferenced.
json::Value Parse(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : json::Value();
}

// A kit release with one skill whose text names the version.
Release Kit(const std::string& kit, const std::string& version, const std::string& required = "") {
  namespace tc = tarcraft;
  Release r;
  r.kit = kit;
  r.version = version;
  // Left empty for a release that any zv may install; a version here makes the release demand at
  // least that zv.
  r.required_cli = required;
  // A gzipped tar in which type '5' marks a folder and '0' a regular file, with each folder
  // entered ahead of its contents. For alpha the exported skill is alpha-hi, and the path in
  // kit.yaml must match the folder entered below it.
  r.archive = tc::Gzip(
      tc::Entry(kit + "/", '5', 0755) +
      tc::Entry(kit + "/kit.yaml", '0', 0644,
                "name: " + kit + "\nversion: \"" + version + "\"\ndescription: " + kit +
                    " kit\nexports:\n  skills:\n    - {path: skills/" + kit + "-hi/, name: " +
                    kit + "-hi}\n") +
      tc::Entry(kit + "/skills/", '5', 0755) + tc::Entry(kit + "/skills/" + kit + "-hi/", '5', 0755) +
      tc::Entry(kit + "/skills/" + kit + "-hi/SKILL.md", '0', 0644,
                "---\nname: " + kit + "-hi\ndescription: hi\n---\n" + kit + " " + version + "\n") +
      tc::End());
  return r;
}

class ZvUpdate : public ::testing::Test {
 protected:
  // The project folder is the working directory of the runs, so it has to exist before the first
  // one.
  void SetUp() override { fs::create_directories(proj()); }
  std::string proj() const { return work_.Join("proj"); }
  RunOptions Options(const std::string& registry = "") const {
    RunOptions o;
    o.cwd = proj();
    if (!registry.empty()) o.env["ZOLVANE_REGISTRY_URL"] = registry;
    // Keeps a kits folder set in the caller's environment from reaching zv, so the kits under test
    // come from the registry.
    o.unset = {"ZOLVANE_KITS_DIR"};
    return o;
  }
  RunResult Zv(const std::vector<std::string>& args, const std::string& registry = "") const {
    return RunZv(home_.home(), args, Options(registry));
  }
  // Reads the user-level copy that a global install writes, not anything in the project.
  std::string Skill(const std::string& kit) const {
    return ReadFile(home_.home() + "/.claude/skills/" + kit + "-hi/SKILL.md");
  }

  ScopedHome home_;
  TempDir work_;
};

TEST_F(ZvUpdate, FlagRefusalsExitTwoBeforeAnyWrite) {
  // No zv run comes before these snapshots, so even files a refused command set up for itself
  // would show as a change.
  const auto home_before = TreeContents(home_.home());
  const auto proj_before = TreeContents(proj());
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Each row breaks one rule. The last passes only commas to --kits, which leaves no id once the
  // empty parts are dropped, and that is refused instead of being taken as all kits.
  const Case cases[] = {
      {{"update", "--all-projects"}, "update: --all-projects and --backup-sessions apply only with --ssot"},
      {{"update", "--channel", "dev"},
       "unsupported release channel: --channel \"dev\" is not supported; use stable or beta"},
      {{"update", "--beta", "--channel", "stable"}, "--beta conflicts with --channel stable"},
      {{"update", "--target", "codex", "--runtime", "cursor"},
       "update: --target and --runtime are aliases; pass only one (got --target \"codex\" and "
       "--runtime \"cursor\")"},
      {{"update", "--backup", "--no-backup"}, "[backup no-backup] were all set"},
      {{"update", "--global", proj()}, "update --global: does not accept a project directory argument"},
      {{"update", "--global", "--kits", ",,"}, "update: --kits must include at least one kit id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    RunResult r = Zv(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
  }
  // One comparison after the loop covers all the refusals together.
  EXPECT_EQ(TreeContents(home_.home()), home_before);
  EXPECT_EQ(TreeContents(proj()), proj_before);

  // The no-backup warning goes to standard error even with --json.
  RunResult json = Zv({"update", "--global", "--no-backup", "--json"});
  // The flags are valid here; the exit code 2 comes from there being no global kit to update.
  // Standard output stays empty, so a caller using --json gets no document in this case.
  EXPECT_EQ(json.exit_code, 2) << json.err;
  EXPECT_TRUE(Has(json.err, "[!] --no-backup: skipping pre-update snapshot. Existing files will "
                            "not be backed up."))
      << json.err;
  EXPECT_TRUE(Has(json.err, "no Zolvane-owned global kit installs found")) << json.err;
  EXPECT_TRUE(json.out.empty()) << json.out;
}

TEST_F(ZvUpdate, TheGlobalUpdatePreviewsThenRefreshesEachKit) {
  FakeRegistry reg;
  reg.Add(Kit("alpha", "1.0.0"));
  reg.Add(Kit("omega", "1.0.0"));
  {
    // Login needs standard input, which Zv has no parameter for, so the options are built here.
    RunOptions o = Options(reg.url());
    o.stdin_data = "zk-good\n";
    ASSERT_EQ(RunZv(home_.home(), {"login", "--api-key-stdin"}, o).exit_code, 0);
  }
  // Both kits go to a single runtime, which is why two rows are expected later.
  for (const char* kit : {"alpha", "omega"}) {
    RunResult r = Zv({"kit", "install", kit, "--target", "claude-code", "--global", "--json"}, reg.url());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Published only after the installs, so 1.0.0 is on disk while the registry offers something
  // newer.
  reg.Add(Kit("alpha", "1.1.0"));
  reg.Add(Kit("omega", "2.0.0", "99.0.0"));  // no zv update provides this

  RunResult preview = Zv({"update", "--global"}, reg.url());
  // Without --yes the command stops at the preview with exit code 3, distinct from 0 for the dry
  // run and 1 for a failed kit.
  EXPECT_EQ(preview.exit_code, 3) << preview.err;
  EXPECT_TRUE(Has(preview.err, "[i] preview only; re-run with --yes to apply")) << preview.err;
  EXPECT_TRUE(Has(preview.out, "[i] global update preview: 2 kit(s)")) << preview.out;
  EXPECT_TRUE(Has(preview.out, "  - alpha [claude-code]: preview")) << preview.out;
  EXPECT_EQ(Skill("alpha"), "---\nname: alpha-hi\ndescription: hi\n---\nalpha 1.0.0\n");

  // --dry-run wins over --yes: the run succeeds and the skill still reads 1.0.0.
  RunResult dry = Zv({"update", "--global", "--dry-run", "--yes"}, reg.url());
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(Skill("alpha"), "---\nname: alpha-hi\ndescription: hi\n---\nalpha 1.0.0\n");

  RunResult run = Zv({"update", "--global", "--yes", "--json"}, reg.url());
  // One failed kit makes the whole run exit 1, even though alpha was updated.
  EXPECT_EQ(run.exit_code, 1) << run.err;
  json::Value doc = Parse(run.out);
  ASSERT_NE(doc.Get("data"), nullptr) << run.out;
  // rows refers into doc, so doc must outlive it.
  const json::Array& rows = doc.Get("data")->Get("kits")->as_array();
  ASSERT_EQ(rows.size(), 2u) << run.out;
  EXPECT_EQ(rows[0].Get("kit")->as_string(), "alpha");
  EXPECT_EQ(rows[0].Get("status")->as_string(), "updated") << run.out;
  EXPECT_EQ(rows[0].Get("runtime")->as_string(), "claude-code");
  EXPECT_EQ(rows[1].Get("kit")->as_string(), "omega");
  EXPECT_EQ(rows[1].Get("status")->as_string(), "failed");
  // The failed row has no runtime key at all, unlike the updated one.
  EXPECT_EQ(rows[1].Get("runtime"), nullptr);
  EXPECT_TRUE(Has(rows[1].Get("why")->as_string(), "requires zv >= 99.0.0")) << run.out;
  // The suggested command is narrowed to omega, so a retry does not go over alpha again.
  EXPECT_TRUE(Has(rows[1].Get("next")->as_string(), "zv update --global --yes --kits omega"))
      << run.out;
  EXPECT_EQ(Skill("alpha"), "---\nname: alpha-hi\ndescription: hi\n---\nalpha 1.1.0\n");
  // The failed update leaves the installed 1.0.0 files of omega in place.
  EXPECT_EQ(Skill("omega"), "---\nname: omega-hi\ndescription: hi\n---\nomega 1.0.0\n");
}

}  // namespace
}  // namespace zv::testing
