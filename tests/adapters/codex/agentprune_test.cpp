// Pruning the [agents.<name>] tables of Codex's config.toml whose agent
// file a removal takes away: only the dangling table goes, a linked
// config.toml is left alone, and the write is journaled and recorded.
#include "adapters/codex/agentprune.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "support/agent_programs.h"
#include "support/testenv.h"

namespace zv::codex {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

bool Has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Builds the exact text that is written to the config, so a test can look for a whole table and
// notice if a single byte of it changed.
std::string Table(const std::string& name) {
  return "[agents." + name + "]\ndescription = \"" + name + "\"\nconfig_file = \"agents/" + name +
         ".toml\"\n";
}

// Gives each test a Codex folder below a scoped home, with a config that registers old and helper
// and an agent file for each. Tests make a table dangle by deleting its file or by announcing the
// removal.
class AgentPrune : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = home_.home() + "/codex";
    WriteFile(root_ + "/agents/old.toml", "name = \"old\"\n");
    // Differs from old.toml only in case. Where the file system folds case it is the same file;
    // elsewhere it is a second one that must not make the old table look alive.
    WriteFile(root_ + "/agents/Old.toml", "name = \"Old\"\n");
    WriteFile(root_ + "/agents/helper.toml", "name = \"helper\"\n");
    WriteFile(config(), "model = \"gpt-5\"\n\n" + Table("old") + "\n" + Table("helper"));
  }
  std::string config() const { return root_ + "/config.toml"; }
  // Callbacks that succeed and note the path they were given. They capture the fixture by pointer,
  // so they must not outlive the test.
  AgentPruneCallbacks Recording() {
    AgentPruneCallbacks cb;
    cb.prepare = [this](const std::string& p) {
      prepared_.push_back(p);
      return Error();
    };
    cb.record = [this](const std::string& p, const std::string& data, uint32_t) {
      recorded_.push_back(p);
      // The data handed over has to match the file on disk already, so record must run after the
      // write, not before it.
      EXPECT_EQ(data, ReadFile(p));
      return Error();
    };
    return cb;
  }
  ScopedHome home_;
  std::string root_;
  std::vector<std::string> prepared_, recorded_;
};

// The root is the folder above agents and the name keeps its extension. The folder name and the
// lower-case .toml ending are both required.
TEST(CodexAgentFile, OnlyALowerCaseTomlFileInAnAgentsFolder) {
  auto ok = CodexAgentFile("/h/.codex/agents/old.toml");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->root, "/h/.codex");
  EXPECT_EQ(ok->name, "old.toml");
  EXPECT_FALSE(CodexAgentFile("/h/.codex/agents/old.TOML").has_value());
  EXPECT_FALSE(CodexAgentFile("/h/.codex/roles/old.toml").has_value());
  EXPECT_FALSE(CodexAgentFile("/h/.codex/agents/old").has_value());
}

// The view hides the file about to go and its case variants, so both
// [agents.old] and nothing else is judged dangling.
TEST_F(AgentPrune, BeforeARemovalItsTableGoesAndTheOthersStay) {
  // The agent file still exists at this point; the prune judges the config as if it were gone.
  auto r = PruneCodexAgentTableBeforeRemoval(root_ + "/agents/old.toml", Recording());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->notice, "removed dangling Codex agent registration(s) old from " + config());
  EXPECT_TRUE(r->warning.empty());
  const std::string after = ReadFile(config());
  EXPECT_FALSE(Has(after, "[agents.old]")) << after;
  EXPECT_TRUE(Has(after, Table("helper"))) << after;
  EXPECT_TRUE(Has(after, "model = \"gpt-5\""));
  EXPECT_EQ(prepared_, std::vector<std::string>{config()});
  EXPECT_EQ(recorded_, std::vector<std::string>{config()});
  // The prune edits the config only. Deleting the agent file is left to the caller.
  EXPECT_TRUE(fs::exists(root_ + "/agents/old.toml"));
  // No folder with this prefix may be left in the temporary folder. The check covers the whole
  // folder, so one left by another process would fail it too.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(Has(e.path().filename().string(), "zv-fresh-codex-agents-")) << e.path();
}

// Here the files are gone before the call. Both paths share one config, so there is one write and
// one notice, with the names sorted: helper before old, although old was passed first. The path
// ending in .TOML is not an agent file and is ignored.
TEST_F(AgentPrune, AfterRemovalsEachConfigIsRewrittenOnce) {
  fs::remove(root_ + "/agents/old.toml");
  fs::remove(root_ + "/agents/helper.toml");
  auto r = PruneCodexAgentConfigsAfterRemovals(
      {root_ + "/agents/old.toml", root_ + "/agents/helper.toml", root_ + "/agents/x.TOML"},
      Recording());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->notices.size(), 1u);
  EXPECT_EQ(r->notices[0], "removed dangling Codex agent registration(s) helper, old from " + config());
  EXPECT_EQ(recorded_.size(), 1u);
  // The blank lines between the tables go along with them.
  EXPECT_EQ(ReadFile(config()), "model = \"gpt-5\"\n");
}

TEST_F(AgentPrune, ALinkedConfigIsNeverRewritten) {
  const std::string real = home_.home() + "/real-config.toml";
  // Moves the config away and puts a link in its place, so that following the link would show as a
  // change in the real file.
  fs::rename(config(), real);
  fs::create_symlink(real, config());
  const std::string before = ReadFile(real);
  fs::remove(root_ + "/agents/old.toml");
  auto r = PruneCodexAgentConfigsAfterRemovals({root_ + "/agents/old.toml"}, Recording());
  // A link is not an error: the call succeeds and the refusal comes back as a warning that names
  // the agent and the config.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->notices.empty());
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_TRUE(Has(r->warnings[0], "kept Codex agent files registered as old, because " + config() +
                                      " is a link Zolvane does not rewrite"))
      << r->warnings[0];
  EXPECT_EQ(ReadFile(real), before);
  EXPECT_TRUE(fs::is_symlink(config()));
  EXPECT_TRUE(recorded_.empty());
}

TEST_F(AgentPrune, NoConfigOrNoDanglingTableChangesNothing) {
  // The agent file is still on disk, so its table does not dangle, and not even prepare is called.
  auto r = PruneCodexAgentConfigsAfterRemovals({root_ + "/agents/old.toml"}, Recording());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->notices.empty());
  EXPECT_TRUE(prepared_.empty());
  // A missing config counts as nothing to prune, not as a failure.
  fs::remove(config());
  auto none = PruneCodexAgentTableBeforeRemoval(root_ + "/agents/old.toml", Recording());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->notice.empty());
}

// The pinned Codex itself reports a dangling role at start-up, and no
// longer once the table is pruned. Codex refuses a CODEX_HOME under the
// system temporary folder, so this one lies in the test's working folder.
TEST(AgentPruneReal, CodexLoadsThePrunedConfigWithoutADanglingRole) {
  const std::string codex = zv::testing::CodexProgram();
  if (codex.empty()) GTEST_SKIP() << "the codex program is not installed (set ZV_TEST_CODEX)";
  ScopedHome scoped;
  // The process id keeps runs in parallel out of each other's folder; anything left under the same
  // name is cleared first.
  const std::string root =
      fs::current_path().string() + "/codex-prune-" + std::to_string(::getpid());
  fs::remove_all(root);
  // Runs on a failed ASSERT as well, which returns from the test early.
  struct Cleanup {
    std::string p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{root};
  WriteFile(root + "/agents/helper.toml",
            "name = \"helper\"\ndescription = \"helper\"\ndeveloper_instructions = \"Help.\"\n");
  WriteFile(root + "/config.toml", Table("old") + "\n" + Table("helper"));
  // Joins both output streams, so the checks do not depend on which one the program uses for its
  // complaint.
  auto doctor = [&] {
    zv::testing::RunOptions opts;
    opts.program = codex;
    opts.env["CODEX_HOME"] = root;
    opts.env["HOME"] = scoped.home();
    opts.timeout_seconds = 120;
    zv::testing::RunResult r = zv::testing::RunZv(scoped.home(), {"doctor"}, opts);
    return r.out + r.err;
  };
  // Shows first that the dangling table does cause the complaint; without this the check after the
  // prune could pass for no reason.
  ASSERT_TRUE(Has(doctor(), "agents.old.config_file must point to an existing file"));

  // No callbacks are given, and the prune still has to write the config.
  auto r = PruneCodexAgentConfigsAfterRemovals({root + "/agents/old.toml"}, {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->notices.size(), 1u);
  const std::string after = doctor();
  EXPECT_FALSE(Has(after, "malformed agent role definition")) << after;
  EXPECT_TRUE(Has(ReadFile(root + "/config.toml"), "[agents.helper]"));
}

}  // namespace
}  // namespace zv::codex
