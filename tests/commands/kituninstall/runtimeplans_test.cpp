// The confirmed uninstall of Pi and Codex project installs made by the kit
// install itself: a failure at any point of the run, the anchored removal's
// own points among them, puts every file of the project back.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "commands/kitcmd/run.h"
#include "commands/kitcmd/uninstall.h"
#include "commands/kituninstall/kituninstall.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::kituninstall {
namespace {

namespace fs = std::filesystem;
using zv::testing::ScopedHome;
using zv::testing::TreeContents;

// The entries that differ between two listings, one per line.
std::string Differences(const std::map<std::string, std::string>& want,
                        const std::map<std::string, std::string>& got) {
  std::string out;
  // This pass finds entries that are gone or altered; it can't see new ones, which need the second
  // loop. Both maps are sorted, so the text has a stable order, and an empty result means the
  // listings are equal.
  for (const auto& [p, d] : want) {
    auto it = got.find(p);
    if (it == got.end())
      out += "missing " + p + "\n";
    else if (it->second != d)
      out += "changed " + p + "\n";
  }
  for (const auto& [p, d] : got)
    if (want.count(p) == 0) out += "added " + p + "\n";
  return out;
}

struct RuntimeCase {
  const char* target;
  // Names as the uninstall passes them to its mutation hook. A name the run doesn't reach fails
  // the test, since no error is then injected and the uninstall succeeds.
  std::vector<std::string> points;
  std::string lifecycle;  // relative to the project
};

class RuntimeRollback : public ::testing::TestWithParam<RuntimeCase> {
 protected:
  void SetUp() override {
    proj_ = home_.home() + "/proj";
    fs::create_directories(proj_);
    kitcmd::InitParams p;
    p.kitName = "repo-guide";
    p.kitsDir = zv::testing::SourceDir() + "/examples/kits";
    p.targets = {GetParam().target};
    p.baseDir = proj_;
    auto done = kitcmd::RunInitScripted(ctx::Context::Background(), p);
    ASSERT_TRUE(done.ok()) << done.error().Message();
    // Without this check a wrong lifecycle path would go unnoticed, because the test ends by
    // expecting that same path to be absent.
    ASSERT_TRUE(fs::exists(proj_ + "/" + GetParam().lifecycle));
  }
  // Runs the confirmed uninstall against the installed project. An empty hook injects no failure,
  // which is how the test does its final, real uninstall.
  zv::Result<UninstallReport> Run(const MutationHook& hook) {
    Params p;
    p.kitName = "repo-guide";
    p.confirmed = true;
    p.projectDir = proj_;
    p.mutationHook = hook;
    return RunKitUninstall(ctx::Context::Background(), p, kitcmd::UninstallServices(), nullptr);
  }

  ScopedHome home_;
  std::string proj_;
};

TEST_P(RuntimeRollback, AFailureAtAnyPointPutsEveryFileBack) {
  // Taken once, before the first failure. Every later round starts from what the previous rollback
  // left, so a file that wasn't put back would also show up in the rounds after it.
  const auto before = TreeContents(proj_);
  for (const std::string& at : GetParam().points) {
    SCOPED_TRACE(at);
    // Starts again at 0 for each point. With "before-remove" the first hit makes it 1 and passes,
    // and the second makes it 2 and stops the run; "before-config-write" matches neither word and
    // stops at its first hit.
    int calls = 0;
    auto r = Run([&](const std::string& point, const std::string&) -> Error {
      // Past the first hit of a removal point, so one removal is undone.
      if (point != at) return {};
      if (at.find("remove") != std::string::npos || at.find("anchored") != std::string::npos)
        if (++calls < 2) return {};
      return Error::New("stopped at " + point);
    });
    ASSERT_FALSE(r.ok()) << "the run never reached " << at;
    EXPECT_NE(r.error().Message().find("stopped at " + at), std::string::npos) << r.error().Message();
    EXPECT_EQ(Differences(before, TreeContents(proj_)), "");
  }
  // After all the injected failures the install must still be complete enough for an ordinary
  // uninstall to succeed.
  auto r = Run(nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(fs::exists(proj_ + "/" + GetParam().lifecycle));
}

// The two runtimes reach different points: pi has the anchored ones and codex the config ones. The
// last argument names each instance after its target, so targets must be unique and made of
// characters gtest accepts in a test name.
INSTANTIATE_TEST_SUITE_P(
    PiAndCodex, RuntimeRollback,
    ::testing::Values(
        RuntimeCase{"pi",
                    {"before-remove", "after-anchored-hash", "after-anchored-quarantine",
                     "after-remove", "before-manifest-cleanup"},
                    ".pi/extensions/zolvane-hooks-repo-guide"},
        RuntimeCase{"codex",
                    {"before-remove", "after-remove", "before-config-write", "before-config-commit",
                     "after-config-write", "before-manifest-cleanup"},
                    ".zolvane/adapters/codex/repo-guide"}),
    [](const ::testing::TestParamInfo<RuntimeCase>& info) { return std::string(info.param.target); });

}  // namespace
}  // namespace zv::kituninstall
