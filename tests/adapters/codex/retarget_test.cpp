/*
 * Checks when a run whose CODEX_HOME is an account home linked into ~/.codex switches to ~/.codex,
 * and what it reports. The fixture builds a home that qualifies, and each test then adds to it or
 * spoils one condition. The switch acts on the process environment: it unsets CODEX_HOME and
 * records the old value in ZOLVANE_CODEX_HOME_RETARGETED_FROM, which later calls pick up. The
 * order of calls within a test therefore matters, and the fixture restores the two retarget
 * variables around each one.
 */
#include "adapters/codex/retarget.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "adapters/framework/runtimes.h"
#include "platform/runtimeinfo/ids.h"
#include "support/testenv.h"

namespace zv::codex {
namespace {

namespace fs = std::filesystem;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Unset and empty both read as "" here, so tests that need a variable to be truly unset compare
// std::getenv with nullptr instead.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// A private home with a real ~/.codex and an account home whose managed
// entries link into it; the retarget variables are put back afterwards.
class RetargetTest : public ::testing::Test {
 protected:
  // Clearing both variables first keeps the outcome independent of the shell that starts the
  // tests: an inherited opt-out would block every switch, and an inherited old home would look
  // like a switch already made.
  void SetUp() override {
    for (const char* v : {"ZOLVANE_CODEX_NO_RETARGET", "ZOLVANE_CODEX_HOME_RETARGETED_FROM"}) {
      const char* old = std::getenv(v);
      // The value is copied before unsetenv, because the pointer from getenv need not stay valid
      // after it. nullopt records that the variable was unset, which differs from set but empty.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(v);
    }
    canonical_ = home_.home() + "/.codex";
    account_ = home_.home() + "/accounts/work";
    fs::create_directories(canonical_ + "/agents");
    // The canonical home also gets hooks and AGENTS.md, but the account home starts with the
    // agents link alone. That already qualifies; tests add the other entries when they matter.
    fs::create_directories(canonical_ + "/hooks");
    WriteFile(canonical_ + "/AGENTS.md", "# agents\n");
    fs::create_directories(account_);
    fs::create_symlink(canonical_ + "/agents", account_ + "/agents");
    ::setenv("CODEX_HOME", account_.c_str(), 1);
  }
  // A switch sets one of these variables itself, so one that was unset before must be removed
  // again, or the next test in the process would see it.
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  ScopedHome home_;
  std::string canonical_;
  std::string account_;
  // Each variable's name with its value before the test, or nullopt where it was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(RetargetTest, LinkedAccountHomeSwitchesToTheCanonicalHome) {
  // The target resolves from the folder holding the link: two steps up from accounts/work is the
  // home, which gives ~/.codex/hooks. Links must be judged by where they lead, not by their text.
  fs::create_symlink("../../.codex/hooks", account_ + "/hooks");  // relative link
  std::optional<HomeRetarget> r = RetargetLinkedAccountHome();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->From, account_);
  EXPECT_EQ(r->To, canonical_);
  EXPECT_EQ(r->Reason, "linked_account_home");
  EXPECT_EQ(r->Wrapper, "");
  EXPECT_EQ(r->Notice(), "codex: CODEX_HOME " + account_ +
                             " is an account home whose managed directories link to ~/.codex, so "
                             "this run uses ~/.codex instead (ZOLVANE_CODEX_NO_RETARGET=1 "
                             "restores the old stop-before-write behaviour).");
  // The whole map is compared, so this also shows that no "wrapper" key appears when the wrapper
  // is empty.
  const std::map<std::string, std::string> details = {
      {"from", account_}, {"effective_home", canonical_}, {"reason", "linked_account_home"}};
  EXPECT_EQ(r->Details(), details);
  // The rest of the run, and its children, see the canonical home.
  EXPECT_EQ(std::getenv("CODEX_HOME"), nullptr);
  // The old home has to outlive the unset CODEX_HOME, since a child process can learn it from this
  // variable.
  EXPECT_EQ(Env("ZOLVANE_CODEX_HOME_RETARGETED_FROM"), account_);

  // A child run inherits the switch without changing anything.
  std::optional<HomeRetarget> inherited = RetargetLinkedAccountHome();
  // CODEX_HOME no longer names the account here, yet the call must report the same From, To and
  // reason as the one that made the switch.
  ASSERT_TRUE(inherited.has_value());
  EXPECT_EQ(inherited->From, account_);
  EXPECT_EQ(inherited->To, canonical_);
  EXPECT_EQ(inherited->Reason, "linked_account_home");
  EXPECT_EQ(std::getenv("CODEX_HOME"), nullptr);
}

// The app reaches the switch only through the Codex row's home settling:
// the row must offer it, and it must carry the switch's notice under the
// envelope code scripts read.
TEST_F(RetargetTest, TheCodexRowSettlesItsHomeWithTheSwitch) {
  const framework::Runtime* row = framework::FindRuntime(runtimeinfo::kCodex);
  ASSERT_NE(row, nullptr);
  ASSERT_NE(row->settle_home, nullptr);
  // This first call makes the switch itself. The direct call below then returns the inherited one,
  // so notice and details can be compared without repeating their text.
  std::optional<framework::HomeSettle> s = row->settle_home();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->notice_code, "codex_home_retargeted");
  std::optional<HomeRetarget> r = RetargetLinkedAccountHome();  // the inherited switch
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(s->notice, r->Notice());
  EXPECT_EQ(s->details, r->Details());

  ::setenv("ZOLVANE_CODEX_NO_RETARGET", "1", 1);
  // The opt-out wins even after a switch: the old home is still recorded in the environment at
  // this point, and nothing may be reported.
  EXPECT_FALSE(row->settle_home().has_value());
}

TEST_F(RetargetTest, OrcaManagedHomeNamesItsWrapper) {
  // The marker is an empty file, so its presence alone identifies the wrapper. It changes the
  // notice and adds a "wrapper" detail; the agents link from the fixture is still what makes the
  // home qualify.
  WriteFile(account_ + "/.orca-managed-home", "");
  std::optional<HomeRetarget> r = RetargetLinkedAccountHome();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Wrapper, "orca");
  EXPECT_EQ(r->Details().at("wrapper"), "orca");
  EXPECT_EQ(r->Notice(),
            "codex: CODEX_HOME is an Orca-managed account home linked to ~/.codex, so this run "
            "uses ~/.codex instead; Orca rebuilds the account home's config.toml and hooks.json "
            "from it, so start a new Codex session in Orca if the running one does not show the "
            "change (ZOLVANE_CODEX_NO_RETARGET=1 restores the old stop-before-write behaviour).");
}

// Each case starts from a home that would switch and breaks one condition, so the exact reason
// shows which check refused it.
TEST_F(RetargetTest, HomesThatDoNotQualifyStayAsTheyAre) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reason;
  };
  // The cases capture this and the fixture by reference, which holds because they run inside this
  // test body.
  const std::string base = account_;
  const std::vector<Case> cases = {
      {"agents is a real folder",
       [&] {
         // fs::remove deletes the link, not the folder it points to. Without it,
         // create_directories would find a directory through the link and leave the link in place.
         fs::remove(base + "/agents");
         fs::create_directories(base + "/agents");
       },
       "agents in CODEX_HOME does not link to the same directory in ~/.codex"},
      {"agents is missing", [&] { fs::remove(base + "/agents"); },
       "agents in CODEX_HOME does not link to the same directory in ~/.codex"},
      {"hooks is a real folder", [&] { fs::create_directories(base + "/hooks"); },
       "hooks in CODEX_HOME is a real entry or links outside ~/.codex, and writing only ~/.codex "
       "would leave it stale"},
      {"AGENTS.md links elsewhere",
       [&] {
         // Being a link is not enough: this one leads outside ~/.codex, so an update made there
         // would never reach the file the account reads.
         WriteFile(home_.home() + "/other.md", "x");
         fs::create_symlink(home_.home() + "/other.md", base + "/AGENTS.md");
       },
       "AGENTS.md in CODEX_HOME is a real entry or links outside ~/.codex, and writing only "
       "~/.codex would leave it stale"},
      {"CODEX_HOME is a link",
       [&] {
         // The folder behind this link is the qualifying home itself, so what is refused is the
         // link at the top and not anything inside.
         fs::create_directory_symlink(base, home_.home() + "/linked-account");
         ::setenv("CODEX_HOME", (home_.home() + "/linked-account").c_str(), 1);
       },
       "CODEX_HOME is itself a link rather than a real account home directory"},
      {"CODEX_HOME is the canonical home",
       [&] { ::setenv("CODEX_HOME", canonical_.c_str(), 1); },
       "CODEX_HOME is already the canonical Codex home"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes links without following them, so clearing the account home leaves the
    // canonical agents folder intact for the next case.
    fs::remove_all(base);
    fs::remove(home_.home() + "/linked-account");
    fs::create_directories(base);
    fs::create_symlink(canonical_ + "/agents", base + "/agents");
    ::setenv("CODEX_HOME", base.c_str(), 1);
    // Runs after CODEX_HOME is set because two cases point it elsewhere; the value to be preserved
    // is read only afterwards.
    c.arrange();
    const std::string before = Env("CODEX_HOME");
    // Classifying yields the reason, while the switch itself only returns nothing. Both are
    // called, and the checks below require that neither variable was changed.
    Classification cl = ClassifyLinkedAccountHome(before);
    EXPECT_FALSE(cl.Retarget.has_value());
    EXPECT_EQ(cl.Reason, c.reason);
    EXPECT_FALSE(RetargetLinkedAccountHome().has_value());
    EXPECT_EQ(Env("CODEX_HOME"), before);
    EXPECT_EQ(std::getenv("ZOLVANE_CODEX_HOME_RETARGETED_FROM"), nullptr);
  }
}

// The account's agents link still resolves, through the new link, to the same folder as
// ~/.codex/agents. The refusal therefore rests on ~/.codex being a link itself.
TEST_F(RetargetTest, CanonicalHomeThatIsALinkIsNotATarget) {
  fs::rename(canonical_, home_.home() + "/real-codex");
  fs::create_directory_symlink(home_.home() + "/real-codex", canonical_);
  Classification cl = ClassifyLinkedAccountHome(account_);
  EXPECT_FALSE(cl.Retarget.has_value());
  EXPECT_EQ(cl.Reason,
            "~/.codex is itself a link, and Zolvane switches only to a real canonical home "
            "directory");
}

// " TRUE " shows that surrounding spaces and letter case do not matter. The "0" case has to come
// last, because it lets the switch happen and that unsets CODEX_HOME.
TEST_F(RetargetTest, OptOutKeepsCodexHome) {
  for (const char* v : {"1", " TRUE ", "yes", "on"}) {
    ::setenv("ZOLVANE_CODEX_NO_RETARGET", v, 1);
    EXPECT_FALSE(RetargetLinkedAccountHome().has_value()) << v;
    EXPECT_EQ(Env("CODEX_HOME"), account_) << v;
  }
  ::setenv("ZOLVANE_CODEX_NO_RETARGET", "0", 1);
  EXPECT_TRUE(RetargetLinkedAccountHome().has_value());
}

// The home prefix is shortened to "~" for a path below the home. The home itself and paths outside
// it come back unchanged.
TEST(RetargetHelpers, DisplayHomePath) {
  ScopedHome home;
  EXPECT_EQ(DisplayHomePath(home.home() + "/.codex"), "~/.codex");
  EXPECT_EQ(DisplayHomePath(home.home()), home.home());
  EXPECT_EQ(DisplayHomePath("/elsewhere/.codex"), "/elsewhere/.codex");
  // An empty value counts as not set, and "false" is not taken as true merely for being non-empty.
  EXPECT_FALSE(EnvTrue(""));
  EXPECT_FALSE(EnvTrue("false"));
}

}  // namespace
}  // namespace zv::codex
