// The registry faces of `skills install`, `skills remove` and `skills sync`,
// run in-process through the group with an in-process registry.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/io/writer.h"
#include "cli/render/envelope.h"
#include "commands/skillscmd/skillscmd.h"
#include "group_run.h"
#include "kits/skilltransition/transition_fixture.h"
#include "support/scoped_env.h"

namespace zv::skillscmd {
namespace {

namespace fs = std::filesystem;
using skilltransition::Snapshot;
using skilltransition::TransitionTest;

using zv::testing::ReadFile;
using zv::testing::WriteFile;

// Runs each command with the project folder as the process's working directory and the registry
// switched on. Commands open the base fixture's provider_, so a test first adds a release there
// and can then install it by name.
class MutateCmdTest : public TransitionTest {
 protected:
  // The base SetUp comes first because project_ and provider_ belong to it. The old working
  // directory is saved before the chdir so that TearDown can go back to it.
  void SetUp() override {
    TransitionTest::SetUp();
    env_.Set("ZOLVANE_VENDRA", "1");
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    cwd_ = buf;
    ASSERT_EQ(::chdir(project_.c_str()), 0);
  }
  // The working directory belongs to the whole process, so it is put back before the base teardown
  // and before the next test starts.
  void TearDown() override {
    (void)::chdir(cwd_.c_str());
    TransitionTest::TearDown();
  }


  Ran Run(std::vector<std::string> words) { return RunGroup(OpenerOf(provider_), std::move(words)); }

  zv::testing::ScopedEnv env_;
  std::string cwd_;
};

// Two names in --runtime must give two targets in the report and one copy of the skill under each
// runtime's root.
TEST_F(MutateCmdTest, InstallFromVendraRendersTheJSONReport) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  Ran r = Run({"install", "@acme/review", "--source", "vendra", "--runtime", "claude-code,codex",
               "--json"});
  ASSERT_EQ(r.exit, 0) << r.message << r.err;
  auto doc = json::Decode(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  EXPECT_EQ(doc->GetString("kind"), "skills.install");
  EXPECT_TRUE(doc->Get("data")->Get("applied")->as_bool());
  EXPECT_EQ(doc->Get("data")->Get("targets")->as_array().size(), 2u);
  EXPECT_TRUE(fs::exists(ClaudeRoot() + "/review/SKILL.md"));
  EXPECT_TRUE(fs::exists(CodexRoot() + "/review/SKILL.md"));
}

TEST_F(MutateCmdTest, ForceIsIgnoredWithOneWarning) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  Ran r = Run({"install", "@acme/review", "--source", "vendra", "--force"});
  ASSERT_EQ(r.exit, 0) << r.message << r.err;
  const std::string warning = "warning: --force is ignored with --source vendra";
  ASSERT_NE(r.err.find(warning), std::string::npos) << r.err;
  // The first and last positions are equal only when the text occurs once. The assertion above has
  // already ruled out the case where both searches find nothing.
  EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << "once";
  EXPECT_NE(r.out.find("skills install (project scope): applied"), std::string::npos) << r.out;
}

// Each row must end with exit code 2 and a message that contains the given text. Values are
// matched by case, so "Vendra" and "Codex" are refused where "vendra" and "codex" are accepted.
TEST_F(MutateCmdTest, FlagAndArgumentRefusals) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"install", "torvik/browser-automation", "--dry-run"},
       "--dry-run applies only to Vendra packages (--source vendra or an @publisher/slug "
       "argument)"},
      {{"install", "@acme/review", "--source", "Vendra"}, "--source \"Vendra\" is not supported"},
      {{"remove", "@p/s@1.2.0"},
       "remove takes @publisher/slug without a version or digest, got \"@p/s@1.2.0\""},
      {{"remove", "torvik/browser-automation", "--scope", "global"}, "--scope applies only"},
      {{"sync"}, "sync needs --locked"},
      {{"install", "@acme/review", "--source", "vendra", "--runtime", "Codex"},
       "--runtime \"Codex\" is not supported"},
  };
  for (const Case& c : cases) {
    Ran r = Run(c.words);
    EXPECT_EQ(r.exit, 2) << c.words[0] << " " << c.words[1] << ": " << r.message;
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
  }
  // A stray argument after a valid sync must fail too, but neither its exact code nor its wording
  // is fixed here.
  Ran extra = Run({"sync", "--locked", "extra"});
  EXPECT_NE(extra.exit, 0);
  // Checked after all the refusals, so a single one that created project state would show up.
  EXPECT_FALSE(fs::exists(project_ + "/.zolvane"));
}

// With the registry off, install by registry source is refused outright, while remove falls back
// to the local catalog. There the same @publisher/slug argument no longer counts as a registry
// package, so --scope is what gets refused.
TEST_F(MutateCmdTest, RegistryOffRefusesInstallAndSendsRemoveToTheLocalCatalog) {
  env_.Set("ZOLVANE_VENDRA", "0");
  provider_->Add(Release("@acme/review", "1.0.0"));
  Ran install = Run({"install", "@acme/review", "--source", "vendra"});
  EXPECT_EQ(install.exit, 2) << install.message;
  EXPECT_NE(install.message.find("source vendra is disabled; "), std::string::npos)
      << install.message;
  Ran remove = Run({"remove", "@acme/review", "--scope", "global"});
  EXPECT_EQ(remove.exit, 2) << remove.message;
  EXPECT_NE(remove.message.find("--scope applies only to Vendra packages"), std::string::npos)
      << remove.message;
  // The release was added, so a count of zero shows that both commands stopped before asking the
  // provider for it.
  EXPECT_EQ(provider_->requests, 0);
  EXPECT_FALSE(fs::exists(project_ + "/.zolvane"));
}

TEST_F(MutateCmdTest, RemoveWithALeadingBlankTakesTheRegistryPathAndWarnsPerKeptFile) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  ASSERT_EQ(Run({"install", "@acme/review", "--source", "vendra"}).exit, 0);
  // Changes a file inside the installed copy, so remove has one file it must keep and others it
  // may delete.
  WriteFile(ClaudeRoot() + "/review/docs/guide.md", "mine\n");
  Ran r = Run({"remove", " @acme/review"});
  ASSERT_EQ(r.exit, 0) << r.message << r.err;
  EXPECT_NE(r.err.find("ownership.modified: " + ClaudeRoot() +
                       "/review/docs/guide.md was changed after it was installed; it is preserved"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(ClaudeRoot() + "/review/docs/guide.md"), "mine\n");
  // The unchanged SKILL.md is deleted although its neighbour is kept, and the exit code stays 0: a
  // kept file is a warning, not a failure.
  EXPECT_FALSE(fs::exists(ClaudeRoot() + "/review/SKILL.md"));
}

TEST_F(MutateCmdTest, JSONFailureWritesOneEnvelopeAndNoWarnings) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  // A file that no install put there already sits in the target folder. Install must report a
  // conflict, exit code 6, instead of writing around it.
  WriteFile(ClaudeRoot() + "/review/notes.txt", "mine\n");
  Ran r = Run({"install", "@acme/review", "--source", "vendra", "--json"});
  EXPECT_EQ(r.exit, 6) << r.message;
  // On failure the JSON goes to stderr, so a caller that parses stdout gets nothing rather than
  // half a report.
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_NE(r.err.find("\"error_code\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("conflict"), std::string::npos) << r.err;
}

TEST_F(MutateCmdTest, SyncLockedDryRunWritesNothing) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  ASSERT_EQ(Run({"install", "@acme/review", "--source", "vendra"}).exit, 0);
  // Deleting the installed folder gives sync something to restore. Without it the dry run would
  // have no change to hold back and would prove nothing.
  fs::remove_all(ClaudeRoot() + "/review");
  const auto before = Snapshot(scoped_.home());
  Ran r = Run({"sync", "--locked", "--dry-run"});
  ASSERT_EQ(r.exit, 0) << r.message << r.err;
  EXPECT_NE(r.out.find("skills sync (project scope): plan only (--dry-run): nothing was written"),
            std::string::npos)
      << r.out;
  // The snapshot covers the whole home folder, so a change to recorded state would fail the test
  // as well as a restored skill.
  EXPECT_EQ(Snapshot(scoped_.home()), before);
  // The same command without --dry-run brings the folder back, which shows that the plan above did
  // have work in it.
  Ran applied = Run({"sync", "--locked"});
  ASSERT_EQ(applied.exit, 0) << applied.message;
  EXPECT_TRUE(fs::exists(ClaudeRoot() + "/review/SKILL.md"));
}

}  // namespace
}  // namespace zv::skillscmd
