// Black-box tests of a project install into Codex over the nested layout
// older releases left (<project>/<kit> holding .codex, codex-ownership.json
// and .zolvane): the report of the project runtime, the snapshot, the
// native skill records carried to the current layout, the retirement of
// only the files that are provably the old install's, and that the pinned
// codex loads what the migrated project holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "platform/digest/sha256.h"
#include "support/agent_programs.h"
#include "support/dirlist.h"
#include "support/registry_standin.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

std::string Sha(const std::string& data) {
  zv::digest::Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

// With an agent, the install merges it into the project's config.toml.
void WriteDemoKit(const std::string& kits, bool with_agent = false) {
  WriteFile(kits + "/demo/kit.yaml",
            std::string("name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n") +
                (with_agent ? "  agents:\n    - {path: agents/planner.md}\n" : "") +
                "  skills:\n    - {path: skills/hello/, name: hello}\n");
  WriteFile(kits + "/demo/agents/planner.md", "---\nname: planner\ndescription: Plans\n---\nPlan.\n");
  WriteFile(kits + "/demo/skills/hello/SKILL.md",
            "---\nname: hello\ndescription: Greets the user\n---\nSay hello.\n");
}

const char* kOldSkill = "---\nname: hello\ndescription: Greets the user\n---\nSay hi (old).\n";

// The nested layout an older release left for kit demo in proj: a file
// still as installed, one the user edited, one the install never wrote,
// and the record of the skill it projected into the project's skills root.
struct LegacyLayout {
  std::string dir;
  std::string skill;
};
LegacyLayout WriteLegacyLayout(const std::string& proj, const std::string& manifest_kit = "demo") {
  LegacyLayout l{proj + "/demo", proj + "/.agents/skills/hello/SKILL.md"};
  const std::string agents = "Old rules.\n", config = "model = \"o3\"\n";
  WriteFile(l.dir + "/codex-ownership.json", "{\"version\":1}\n");
  WriteFile(l.dir + "/.codex/AGENTS.md", agents);
  WriteFile(l.dir + "/.codex/config.toml", "model = \"o3\"\n# my own line\n");
  WriteFile(l.dir + "/.codex/notes.md", "mine\n");
  WriteFile(l.dir + "/.zolvane/install-manifest.json",
            "{\n  \"version\": 1,\n  \"kit\": \"" + manifest_kit +
                "\",\n  \"files\": [\n    {\"rel_path\": \".codex/AGENTS.md\", \"sha256\": \"" +
                Sha(agents) + "\"},\n    {\"rel_path\": \".codex/config.toml\", \"sha256\": \"" +
                Sha(config) + "\"}\n  ]\n}\n");
  WriteFile(l.dir + "/.zolvane/native-skill-paths.json", "[\n  \"" + l.skill + "\"\n]\n");
  WriteFile(l.dir + "/.zolvane/native-skill-hashes.json",
            "{\n  \"" + l.skill + "\": \"" + Sha(kOldSkill) + "\"\n}\n");
  WriteFile(l.skill, kOldSkill);
  return l;
}

std::vector<std::string> Install(const std::string& kits, std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"kit",   "install", "demo",       "--target",
                                "codex", "--local", "--kits-dir", kits};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

TEST(ZvKitCodexLayout, ProjectInstallMigratesTheNestedLayoutAndKeepsWhatItCannotProve) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits"), proj = work.Join("proj");
  WriteDemoKit(kits);
  LegacyLayout legacy = WriteLegacyLayout(proj);
  RunOptions opts;
  opts.cwd = proj;
  RunResult r = RunZv(home.home(), Install(kits), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;

  // The carried record makes the old skill copy the kit's own: it is
  // replaced, not preserved as untracked.
  EXPECT_EQ(ReadFile(legacy.skill), "---\nname: hello\ndescription: Greets the user\n---\nSay hello.\n");
  EXPECT_EQ(r.err.find("preserving untracked skill file"), std::string::npos) << r.err;
  const std::string index =
      ReadFile(proj + "/.zolvane/adapters/codex/demo/.zolvane/native-skill-paths.json");
  EXPECT_NE(index.find(legacy.skill), std::string::npos) << index;

  // Only the unchanged file the old install wrote goes; the edited and the
  // unknown file stay with the ownership records (the edited file still
  // names the layout), and the line says so once, on standard error.
  EXPECT_FALSE(fs::exists(legacy.dir + "/.codex/AGENTS.md"));
  EXPECT_EQ(ReadFile(legacy.dir + "/.codex/config.toml"), "model = \"o3\"\n# my own line\n");
  EXPECT_TRUE(fs::exists(legacy.dir + "/.codex/notes.md"));
  const std::string line = "[!] migrated legacy Codex layout " + legacy.dir + " to " + proj +
                           "/.codex; removed 5 Zolvane file(s); pre-migration backup ";
  EXPECT_EQ(Count(r.err + r.out, "migrated legacy Codex layout"), 1u) << r.err << r.out;
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; kept 2 unrecognized or edited file(s) in " + legacy.dir +
                       ": .codex/config.toml, .codex/notes.md\n"),
            std::string::npos)
      << r.err;
  // Every record moved, so the records go too.
  for (const char* rel : {"codex-ownership.json", ".zolvane/install-manifest.json",
                          ".zolvane/native-skill-paths.json", ".zolvane/native-skill-hashes.json"})
    EXPECT_FALSE(fs::exists(legacy.dir + "/" + rel)) << rel;
  EXPECT_FALSE(fs::exists(legacy.dir + "/.zolvane"));

  EXPECT_NE(r.out.find("[i] Codex runtime: " + proj + "/.codex\n[i] Codex hooks: " + proj +
                       "/.codex/hooks.json\n[!] Codex project trust: not-recorded - "),
            std::string::npos)
      << r.out;
}

TEST(ZvKitCodexLayout, JSONCarriesTheRuntimeAndTheMigrationAndTheSnapshotRestoresTheLayout) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits"), proj = work.Join("proj");
  WriteDemoKit(kits);
  LegacyLayout legacy = WriteLegacyLayout(proj);
  WriteFile(home.home() + "/.codex/config.toml",
            "[projects.\"" + proj + "\"]\ntrust_level = \"trusted\"\n");
  RunOptions opts;
  opts.cwd = proj;
  RunResult r = RunZv(home.home(), Install(kits, {"--json"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  auto doc = zv::json::Decode(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  const zv::json::Value* rt = doc->Get("data")->Get("codexRuntime");
  ASSERT_NE(rt, nullptr) << r.out;
  EXPECT_EQ(rt->Get("runtimeDir")->as_string(), proj + "/.codex");
  EXPECT_EQ(rt->Get("hooksPath")->as_string(), proj + "/.codex/hooks.json");
  EXPECT_EQ(rt->Get("projectTrust")->as_string(), "trusted");
  EXPECT_EQ(rt->Get("trustGuidance"), nullptr) << "a trusted project needs no guidance";
  const zv::json::Value* m = rt->Get("legacyMigration");
  ASSERT_NE(m, nullptr) << r.out;
  EXPECT_EQ(m->Get("legacyDir")->as_string(), legacy.dir);
  int64_t removed = -1;
  ASSERT_TRUE(m->Get("removed")->GetInt64(&removed));
  EXPECT_EQ(removed, 5);
  ASSERT_EQ(m->Get("preserved")->as_array().size(), 2u);
  const std::string id = m->Get("snapshotId")->as_string();
  ASSERT_FALSE(id.empty());
  // Under --json the migration line is the standard error's only mention.
  EXPECT_EQ(Count(r.err, "migrated legacy Codex layout"), 1u) << r.err;

  // The snapshot holds the layout as it was before.
  RunResult show = RunZv(home.home(), {"backups", "show", id, "--json"}, opts);
  ASSERT_EQ(show.exit_code, 0) << show.err << show.out;
  EXPECT_NE(show.out.find("pre-codex-project-layout migration: demo"), std::string::npos)
      << show.out;
}

// Nothing is removed when the layout's manifest names another kit, and an
// install that fails leaves the layout exactly as it was.
TEST(ZvKitCodexLayout, ForeignManifestKeepsEveryFileAndAFailedInstallTouchesNothing) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits"), proj = work.Join("proj");
  WriteDemoKit(kits);
  LegacyLayout legacy = WriteLegacyLayout(proj, "other");
  RunOptions opts;
  opts.cwd = proj;
  RunResult r = RunZv(home.home(), Install(kits), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_TRUE(fs::exists(legacy.dir + "/.codex/AGENTS.md"));
  EXPECT_TRUE(fs::exists(legacy.dir + "/codex-ownership.json"));
  EXPECT_NE(r.err.find("removed 0 Zolvane file(s)"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("legacy Codex layout " + legacy.dir +
                       " has no install manifest for kit \"demo\"; its files were kept"),
            std::string::npos)
      << r.out;
  // The record of another kit's skill was not carried: the old copy stays.
  EXPECT_EQ(ReadFile(legacy.skill), kOldSkill);
}

// The carried records are written inside the install's transaction: a
// Codex failure after they were adopted rolls them back with everything
// else, and the layout is left for the next install to migrate.
TEST(ZvKitCodexLayout, AFailingInstallLeavesTheProjectAsItWas) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits"), proj = work.Join("proj");
  WriteDemoKit(kits, true);
  LegacyLayout legacy = WriteLegacyLayout(proj);
  WriteFile(proj + "/.codex/config.toml", "model = \"o3\"\n[tui\n");
  const auto before = zv::testing::TreeContents(proj);
  RunOptions opts;
  opts.cwd = proj;
  RunResult r = RunZv(home.home(), Install(kits), opts);
  ASSERT_EQ(r.exit_code, 1) << r.err << r.out;
  EXPECT_NE(r.err.find("init: emit target \"codex\" failed"), std::string::npos) << r.err;
  EXPECT_EQ(zv::testing::TreeContents(proj), before);
  EXPECT_EQ(r.err.find("migrated legacy Codex layout"), std::string::npos) << r.err;

  WriteFile(proj + "/.codex/config.toml", "model = \"o3\"\n");
  RunResult again = RunZv(home.home(), Install(kits), opts);
  ASSERT_EQ(again.exit_code, 0) << again.err << again.out;
  EXPECT_FALSE(fs::exists(legacy.dir + "/.codex/AGENTS.md"));
  EXPECT_NE(again.err.find("migrated legacy Codex layout " + legacy.dir), std::string::npos);
}

// A fresh reset over the nested layout migrates it first with a forced
// install, says so, and then resets the current layout.
TEST(ZvKitCodexLayout, AFreshResetMigratesTheNestedLayoutFirst) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits"), proj = work.Join("proj");
  WriteDemoKit(kits);
  LegacyLayout legacy = WriteLegacyLayout(proj);
  RunOptions opts;
  opts.cwd = proj;
  RunResult r = RunZv(home.home(), Install(kits, {"--fresh", "--yes"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const size_t first = r.err.find("[i] migrating the legacy Codex layout first, then resetting\n");
  const size_t line = r.err.find("[!] migrated legacy Codex layout " + legacy.dir);
  ASSERT_NE(first, std::string::npos) << r.err;
  ASSERT_NE(line, std::string::npos) << r.err;
  EXPECT_LT(first, line);
  EXPECT_EQ(Count(r.err + r.out, "migrated legacy Codex layout"), 1u) << r.err << r.out;
  EXPECT_FALSE(fs::exists(legacy.dir + "/.codex/AGENTS.md"));
  EXPECT_EQ(ReadFile(legacy.skill), "---\nname: hello\ndescription: Greets the user\n---\nSay hello.\n");
}

// When the reset then stops for risks nobody accepted, the migration
// stays and the notice says only the reset is left.
TEST(ZvKitCodexLayout, AFreshResetThatStopsAfterTheMigrationSaysTheMigrationStays) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits"), proj = work.Join("proj");
  WriteDemoKit(kits);
  LegacyLayout legacy = WriteLegacyLayout(proj);
  // A file in the kit's lifecycle folder that no record names.
  WriteFile(proj + "/.zolvane/adapters/codex/demo/notes.txt", "mine\n");
  RunOptions opts;
  opts.cwd = proj;
  RunResult r = RunZv(home.home(), Install(kits, {"--fresh", "--no-interactive"}), opts);
  ASSERT_EQ(r.exit_code, 3) << r.err << r.out;
  EXPECT_NE(r.err.find("[!] migrated legacy Codex layout " + legacy.dir), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[i] the legacy Codex layout is already migrated (snapshot-backed); only "
                       "the reset stopped, so rerun the printed command to finish it\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(legacy.dir + "/.codex/AGENTS.md"));
  EXPECT_EQ(ReadFile(proj + "/.zolvane/adapters/codex/demo/notes.txt"), "mine\n");
}

// A project only older releases installed into is found by the refresh
// through its nested layout, refreshed into Codex and migrated; the line
// comes once, on standard error.
TEST(ZvKitCodexLayout, ARefreshFindsTheNestedLayoutAndMigratesIt) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits"), proj = work.Join("proj");
  WriteDemoKit(kits);
  LegacyLayout legacy = WriteLegacyLayout(proj);
  RunOptions opts;
  opts.cwd = proj;
  RunResult r = RunZv(home.home(), {"kit", "refresh", "demo", "--local", "--kits-dir", kits, "--yes"},
                      opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(Count(r.err + r.out, "migrated legacy Codex layout " + legacy.dir), 1u) << r.err << r.out;
  EXPECT_NE(r.err.find("[!] migrated legacy Codex layout " + legacy.dir), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(legacy.dir + "/.codex/AGENTS.md"));
  EXPECT_TRUE(fs::exists(proj + "/.zolvane/adapters/codex/demo/.zolvane/install-manifest.json"));
  EXPECT_EQ(ReadFile(legacy.skill), "---\nname: hello\ndescription: Greets the user\n---\nSay hello.\n");
}

// The pinned codex, started in the migrated project, lists the kit's skill
// from the current layout and passes its strict configuration check.
TEST(ZvKitCodexLayout, PinnedCodexLoadsTheMigratedProject) {
  const std::string codex = zv::testing::CodexProgram();
  if (codex.empty()) GTEST_SKIP() << "the codex program is not installed (set ZV_TEST_CODEX)";
  zv::testing::ScopedEnv env;
  env.Set("TMPDIR", zv::testing::CodexHomesBase());
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits"), proj = work.Join("proj");
  WriteDemoKit(kits);
  LegacyLayout legacy = WriteLegacyLayout(proj);
  zv::testing::RegistryStandin api(zv::testing::CodexResponsesStandin());
  WriteFile(home.home() + "/.codex/config.toml",
            zv::testing::CodexStandinProvider(api.url()) + "\n[projects.\"" + proj + "\"]\ntrust_level = \"trusted\"\n");
  RunOptions opts;
  opts.cwd = proj;
  RunResult r = RunZv(home.home(), Install(kits), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  ASSERT_FALSE(fs::exists(legacy.dir + "/.codex/AGENTS.md"));

  RunOptions run;
  run.program = codex;
  run.cwd = proj;
  run.env["ZV_STANDIN_KEY"] = "test";
  run.timeout_seconds = 120;
  RunResult c = RunZv(home.home(), {"exec", "--strict-config", "--skip-git-repo-check", "hi"}, run);
  ASSERT_EQ(c.exit_code, 0) << c.err << c.out;
  std::string offered;
  for (const auto& req : api.requests()) {
    if (req.path != "/v1/responses") continue;
    auto doc = zv::json::Decode(req.body);
    if (doc.ok() && doc->Get("input")) offered += zv::json::Encode(*doc->Get("input"));
  }
  // Codex lists skills by a short root alias: the project's skills root
  // is one of the roots and hello is listed below an alias.
  EXPECT_NE(offered.find("` = `" + proj + "/.agents/skills`"), std::string::npos)
      << offered.substr(0, 2000);
  EXPECT_NE(offered.find("- hello: (file: r"), std::string::npos) << offered.substr(0, 2000);
  EXPECT_EQ(ReadFile(legacy.skill), "---\nname: hello\ndescription: Greets the user\n---\nSay hello.\n");
}

}  // namespace
