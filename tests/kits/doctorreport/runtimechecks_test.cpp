/*
 * Runs two doctor checks against fixed input and pins the status, evidence text and details they
 * report. Each check gets its data from a callable member, Detect or Warnings, which must be
 * assigned before Run; Run then fills a fresh CheckResult that the test reads. The first half
 * varies the installed runtimes and the platform, the second varies the warnings a lookup returns,
 * including a lookup that fails.
 */
#include "kits/doctorreport/runtimechecks.h"

#include <gtest/gtest.h>

namespace zv::doctorreport {
namespace {

// The lambda copies ids, so the check owns its list when Run calls it. Run's return value is
// checked here too: a run that ends in warn or skip must still return a false value, because the
// outcome travels in r and not in the return.
doctor::CheckResult Tier(std::vector<std::string> ids, const std::string& os, const std::string& arch) {
  RuntimeSupportTierCheck c;
  c.Detect = [ids] { return ids; };
  c.GOOS = os;
  c.GOARCH = arch;
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  return r;
}

TEST(RuntimeSupportTierCheck, Table) {
  doctor::CheckResult r = Tier({"codex", "claude-code"}, "windows", "amd64");
  EXPECT_EQ(r.Status, "warn");
  EXPECT_TRUE(r.Advisory);
  EXPECT_NE(r.Evidence.find("codex ("), std::string::npos) << r.Evidence;
  EXPECT_NE(r.Evidence.find("; re-measured after #2631)"), std::string::npos) << r.Evidence;
  // Pins the order of the evidence tail: the tracker URL first, then the certified runtimes,
  // joined by semicolons.
  EXPECT_NE(r.Evidence.find(std::string("; report problems at ") + kSupportTrackerURL + "; certified: claude-code"),
            std::string::npos)
      << r.Evidence;
  EXPECT_EQ(r.Details.at("codex").as_string(), "assumed");
  EXPECT_EQ(r.Details.at("claude-code").as_string(), "certified");

  // The ids go in as pi, dsh, claude-code and come out sorted, so the evidence does not depend on
  // detection order.
  r = Tier({"pi", "dsh", "claude-code"}, "windows", "amd64");
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "certified on this OS: claude-code, dsh, pi");

  r = Tier({"grok"}, "linux", "amd64");
  EXPECT_EQ(r.Status, "skip");
  EXPECT_EQ(r.Evidence, "no installed runtime is in the certification grid");
  EXPECT_TRUE(r.Details.empty());

  // "linux" without an architecture does not borrow the build's: no grid
  // platform matches, so every grid runtime is assumed.
  for (const auto& [os, arch] : std::vector<std::pair<std::string, std::string>>{{"linux", ""}, {"plan9", "amd64"}}) {
    r = Tier({"claude-code"}, os, arch);
    EXPECT_EQ(r.Status, "warn") << os;
    EXPECT_EQ(r.Details.at("claude-code").as_string(), "assumed") << os;
    EXPECT_EQ(r.Evidence.find("certified:"), std::string::npos) << os;
  }
}

TEST(CodexAgentModelLoginCheck, Warnings) {
  struct Case {
    Result<std::vector<std::string>> got;
    std::string status, evidence;
    size_t agents;
  };
  const Case cases[] = {
      {std::vector<std::string>{}, "ok", "", 0},
      {std::vector<std::string>{"codex agent a (global): x", "codex agent b (project): y"}, "warn",
       "codex agent a (global): x\ncodex agent b (project): y", 2},
      {Error::New("cannot list"), "skip", "could not read the installed Codex agent models: cannot list", 0},
  };
  for (const Case& k : cases) {
    CodexAgentModelLoginCheck c;
    // Capturing k by reference is fine because c is local to the iteration and Run calls the
    // lambda before k goes away.
    c.Warnings = [&] { return k.got; };
    doctor::CheckResult r;
    EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
    EXPECT_EQ(r.Status, k.status);
    EXPECT_EQ(r.Evidence, k.evidence);
    EXPECT_FALSE(r.Advisory);
    // The agent count sits in Details as a JSON number, hence the comparison through its text.
    // With no warnings, or a failed lookup, Details must stay empty rather than hold a zero.
    if (k.agents > 0) {
      EXPECT_EQ(r.Details.at("agents").number_text(), std::to_string(k.agents));
    } else {
      EXPECT_TRUE(r.Details.empty());
    }
  }
}

}  // namespace
}  // namespace zv::doctorreport
