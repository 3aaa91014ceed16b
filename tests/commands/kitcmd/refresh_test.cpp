// The parts of `kit refresh` a rerun command and the target detection are
// made of: shell quoting, the words of a rerun, the outcome labels and the
// shared-folder markers.
#include "commands/kitcmd/refresh.h"

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::kitcmd {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

TEST(RefreshRerun, WordsAreQuotedOnlyWhereAShellNeedsIt) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"claude-code", "claude-code"},
      {"https://r.example/a_b,c@d+e=f", "https://r.example/a_b,c@d+e=f"},
      {"1.2 beta", "'1.2 beta'"},
      {"it's", "'it'\"'\"'s'"},
      {"", "''"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"a$b", "'a$b'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QuoteRerunArg(c.in), c.out);
  }
}

TEST(RefreshRerun, TheCommandNamesOneRuntimeAndOnlyTheFlagsThatMatter) {
  RefreshRun run;
  run.kitName = "torvik";
  run.global = true;
  run.channelGiven = true;
  run.channel = "Beta";
  run.version = "";
  run.registryURL = "https://user:secret@registry.example/api";
  run.kitsDir = "/somewhere/kits";
  run.noBackup = true;
  run.rebuildOwnership = true;
  run.yes = true;
  run.json = true;
  EXPECT_EQ(run.RerunCommand("claude-code", true),
            "zv kit refresh torvik --global --target claude-code --switch-to-plugin --channel Beta "
            "--registry-url https://registry.example/api --no-backup --rebuild-ownership --yes");
  run.channelGiven = false;
  run.registryURL.clear();
  run.version = "1.2 beta";
  run.global = false;
  run.noBackup = run.rebuildOwnership = false;
  EXPECT_EQ(run.RerunCommand("codex", false),
            "zv kit refresh torvik --target codex --version '1.2 beta' --yes");
}

TEST(RefreshRerun, OutcomeLabels) {
  EXPECT_EQ(RefreshOutcomeLabel({"codex", "failed", "no release", "", nullptr}), "failed: no release");
  EXPECT_EQ(RefreshOutcomeLabel({"codex", "declined", "", "", nullptr}), "declined");
  EXPECT_EQ(RefreshOutcomeLabel({"codex", "not_attempted", "", "", nullptr}), "not attempted");
}

TEST(RefreshTargetsDetection, SharedFolderMarkersAddTheirRuntimesOnce) {
  TempDir tmp;
  EXPECT_EQ(kitengine::AppendSharedDirRefreshTargets({"cursor"}, tmp.path()),
            std::vector<std::string>{"cursor"});
  WriteFile(tmp.path() + "/.claude-plugin/plugin.json", "{}");
  WriteFile(tmp.path() + "/.codex/config.toml", "");
  EXPECT_EQ(kitengine::AppendSharedDirRefreshTargets({"cursor"}, tmp.path()),
            (std::vector<std::string>{"cursor", "claude-code", "codex"}));
  EXPECT_EQ(kitengine::AppendSharedDirRefreshTargets({"codex", "claude-code"}, tmp.path()),
            (std::vector<std::string>{"codex", "claude-code"}));
}

}  // namespace
}  // namespace zv::kitcmd
