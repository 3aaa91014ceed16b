// The runtime spec as `zv update` reads it: the two alias flags and the
// wizard's checks.
#include "commands/updatecmd/targets.h"

#include <gtest/gtest.h>

#include "commands/updatecmd/updatecmd.h"
#include "hooks_fixture.h"

namespace zv::updatecmd {
namespace {

bool Has(const std::string& s, const std::string& sub) { return s.find(sub) != std::string::npos; }

// Takes a flat list of flag name and value pairs; {"target", "codex"} sets --target to codex. The
// flags are set on a real command, so its own definitions and defaults apply.
Result<std::string> Resolve(const std::vector<std::string>& argv) {
  auto cmd = NewCmdWith("1.0.0");
  std::string target, runtime;
  for (size_t i = 0; i + 1 < argv.size(); i += 2) EXPECT_FALSE(cmd->Flags().Set(argv[i], argv[i + 1]));
  return ResolveRuntimeSpec(*cmd, cmd->Flags().GetString("target").value(),
                            cmd->Flags().GetString("runtime").value());
}

TEST(UpdateTargets, TheTwoAliasFlags) {
  EXPECT_EQ(Resolve({}).value(), "");
  EXPECT_EQ(Resolve({"target", "codex", "runtime", " codex "}).value(), "codex");
  // Both values reduce to one spelling, with a hyphen inside the name and no space after the
  // comma, so the two flags agree.
  EXPECT_EQ(Resolve({"target", "claude code, codex", "runtime", "claude-code,codex"}).value(),
            "claude-code,codex");
  // The second pair differs only in the space after the comma and is refused as well.
  for (const auto& argv : {std::vector<std::string>{"target", "codex", "runtime", "cursor"},
                           std::vector<std::string>{"target", "codex, cursor", "runtime",
                                                    "codex,cursor"}}) {
    auto r = Resolve(argv);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Has(r.error().Message(), "update: --target and --runtime are aliases; pass only "
                                         "one (got --target "))
        << r.error().Message();
  }
  EXPECT_EQ(Resolve({"runtime", "codex"}).value(), "codex");
}

TEST(UpdateTargets, TheWizardSpec) {
  ScopedHooks hooks_;
  HooksSlot().globalRemoteTargetIDs = [] { return std::vector<std::string>{"claude-code", "codex"}; };
  // Taken from the code rather than written out, so the test does not depend on which runtimes are
  // local-only.
  const std::vector<std::string> local_only = GlobalLocalOnlyTargetIDs();
  ASSERT_FALSE(local_only.empty());
  const std::string spec = "claude-code," + local_only[0];
  Error remote = ValidateWizardRuntimeSpec({spec});
  ASSERT_TRUE(remote);
  EXPECT_TRUE(Has(remote.Message(), "is available only from an explicit local source"));
  EXPECT_FALSE(ValidateWizardRuntimeSpec({spec, true, false, true, true}));
  // With true, the local-only runtime moves from the spec to the ignored list; with false the spec
  // passes through untouched. A spec of local-only runtimes alone leaves nothing to update, which
  // anyLeft reports.
  auto g = GlobalWizardRuntimeSpec(spec, true).value();
  EXPECT_EQ(g.spec, "claude-code");
  EXPECT_EQ(g.ignored, std::vector<std::string>{local_only[0]});
  EXPECT_TRUE(g.anyLeft);
  EXPECT_EQ(GlobalWizardRuntimeSpec(spec, false).value().spec, spec);
  EXPECT_FALSE(GlobalWizardRuntimeSpec(local_only[0], true).value().anyLeft);
}

TEST(UpdateTargets, TheProjectDirectory) {
  EXPECT_EQ(ResolveProjectDir({"/srv/p"}).value(), "/srv/p");
  // A Windows drive path counts as absolute on every platform, so it is not joined to the working
  // directory as "sub" is. An empty argument behaves like none.
  EXPECT_EQ(ResolveProjectDir({"C:\\work"}).value(), "C:\\work");
  const std::string wd = ResolveProjectDir({}).value();
  EXPECT_EQ(ResolveProjectDir({"sub"}).value(), wd + "/sub");
  EXPECT_EQ(ResolveProjectDir({""}).value(), wd);
}

}  // namespace
}  // namespace zv::updatecmd
