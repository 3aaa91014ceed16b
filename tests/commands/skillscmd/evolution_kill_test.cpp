// The real zv killed with SIGKILL at each write, flush, rename and unlink of
// `skills evolution apply --yes` and of `skills evolution rollback`, over a
// candidate recorded in this process. Whatever call the kill lands on, the
// way out the commands name works the first time: after a killed apply,
// the rollback it asks for (if any) and a new apply leave the personal kit
// exactly as a clean apply does; after a killed rollback, its rerun leaves
// the kit exactly as before the apply. No temporary is left in the kit or
// the candidate's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "commands/skillscmd/evolve_cmds.h"
#include "commands/skillscmd/group_run.h"
#include "core/skillevolve/fixture.h"
#include "core/skillevolve/store.h"
#include "support/scoped_env.h"
#include "support/syscall_kill.h"

namespace zv::skillscmd {
namespace {

namespace fs = std::filesystem;
using se_fx = skillevolve::testing::EvidenceFixture;
using skillevolve::testing::ToolResultLine;
using skillevolve::testing::ToolUseLine;
using skillevolve::testing::UserLine;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;

// The draft in SetUp is this same text with one line appended, so applying it changes the skill by
// that line alone.
constexpr const char* kSkillMD =
    "---\nname: zv-my-skill\ndescription: Fix parser crashes in the lexer module\nallowed-tools: Read\n---\n"
    "# My skill\nRead the lexer source first.\n";

// Maps the path of each regular file, relative to dir, to its content, so two trees compare with
// one ==. A missing dir gives an empty map, which makes it equal to a tree holding only empty
// folders.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  // With an error_code, a failed open or step turns the iterator into the end iterator instead of
  // throwing, so the loop simply ends.
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out[fs::relative(it->path(), dir).string()] = zv::testing::ReadFile(it->path().string());
  return out;
}

// Lists each path whose last component starts with ".zv-tmp.", folders as well as files. A missing
// dir gives an empty list.
std::vector<std::string> TempsBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().rfind(".zv-tmp.", 0) == 0) out.push_back(it->path().string());
  return out;
}

// Makes to an exact copy of from. Removing to first drops files a killed run left there, and
// fs::copy without an overwrite option would fail on files that already exist. Both calls throw on
// error, so a failed restore is not passed over.
void CopyTree(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// The candidate is recorded once, in this process, and the home is copied at that point; the tests
// then run the zv binary on the live home and put a copy back for further runs.
class EvolutionKill : public ::testing::Test {
 protected:
  void SetUp() override {
    // A plain return from SetUp does not keep the test body from running, so both tests check for
    // an empty id_ before doing anything.
    if (!zv::testing::RequireStrace()) return;
    // This covers the improve call made in this process; opts_.env names the same variable again
    // for the zv runs.
    env_.Set("ZOLVANE_SKILL_STORE", "1");
    kits_ = fx_.Home.home() + "/kits";
    zv::testing::WriteFile(kits_ + "/acme/skills/zv-my-skill/SKILL.md", kSkillMD);
    zv::testing::WriteFile(kits_ + "/acme/kit.yaml",
                           "name: acme\nversion: \"1.0.0\"\ndescription: d\nexports:\n  skills:\n"
                           "    - {name: zv-my-skill, path: skills/zv-my-skill/}\n");
    const std::string draft = fx_.Home.home() + "/draft";
    zv::testing::WriteFile(draft + "/files/SKILL.md", std::string(kSkillMD) + "Check unicode input before lexing.\n");
    const std::string cwd = fx_.ProjectDir;
    // The session that improve names with --session: a request, a test command and its failing
    // output.
    fx_.Write("s1", {UserLine(cwd, "fix the bug in the lexer"),
                     ToolUseLine(cwd, "t1", "Bash", json::Value(json::Object{{"command", "go test ./..."}})),
                     ToolResultLine(cwd, "t1", "--- FAIL: TestLex\nFAIL", false)});
    Ran r = RunGroup(OpenerOf(nullptr), {"improve", "my-skill", "--session", "s1", "--project", "app", "--candidate", draft, "--kits-dir",
                   kits_, "--json"});
    ASSERT_EQ(r.exit, 0) << r.message << r.err;
    auto v = json::Decode(r.out);
    ASSERT_TRUE(v.ok());
    id_ = v->Get("data")->Get("candidate")->GetString("candidateId");
    ASSERT_FALSE(id_.empty());
    short_ = skillevolution::ShortCandidateID(id_);
    mine_ = fx_.ZHome + "/kits/personal/mine";
    // The candidate's folder is named by the id without its first seven characters. substr throws
    // if the id is shorter than that.
    candidateDir_ = fx_.ZHome + "/state/skill-evolve/candidates/" + id_.substr(7);
    opts_.env = {{"ZOLVANE_SKILL_STORE", "1"}};
    opts_.cwd = fx_.ProjectDir;
    opts_.timeout_seconds = 60;
    recorded_ = fx_.Home.home() + "/saved-recorded";
    // The copy and before_ must be taken after improve has recorded the candidate and before any
    // apply, as they are what a rolled back or restarted run is measured against.
    CopyTree(fx_.ZHome, recorded_);
    before_ = Files(mine_);
  }

  RunResult Zv(const std::vector<std::string>& args) { return RunZv(fx_.Home.home(), args, opts_); }
  std::vector<std::string> Preview() const { return {"skills", "evolution", "apply", short_, "--kits-dir", kits_, "--json"}; }
  // The token of a fresh preview, or "" (with a failure) when it is refused.
  std::string Token() {
    RunResult r = Zv(Preview());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    auto v = json::Decode(r.out);
    // Each level is checked before the next is read, so a reply without an approval gives "" and
    // not a null dereference.
    if (!v.ok() || !v->Get("data") || !v->Get("data")->Get("approval")) return "";
    return v->Get("data")->Get("approval")->GetString("planToken");
  }
  std::vector<std::string> Apply(const std::string& token) const {
    return {"skills", "evolution", "apply", short_, "--kits-dir", kits_, "--yes", "--plan", token};
  }
  // Reads the state from the candidate's record on disk. A record that fails to load yields
  // "unreadable", which then shows up as a plain mismatch in the caller's EXPECT_EQ.
  std::string ApplyState() {
    auto c = skillevolve::LoadCandidate(fx_.ZHome, id_);
    return c.ok() ? c->Apply.GetString("state") : "unreadable";
  }
  // Comparing with an empty vector, and not just testing empty(), makes a failure print the
  // leftover paths.
  void NoTemps() {
    EXPECT_EQ(TempsBelow(fx_.ZHome + "/kits"), std::vector<std::string>{});
    EXPECT_EQ(TempsBelow(candidateDir_), std::vector<std::string>{});
  }
  // Holds what both sweeps share; each test adds its own fresh and after steps. Several variants
  // of one operation are listed, such as rename, renameat and renameat2, because which one a
  // library call uses depends on the platform.
  zv::testing::KillSweep Sweep(std::vector<std::string> command) {
    zv::testing::KillSweep s;
    s.home = fx_.Home.home();
    s.run = opts_;
    s.command = std::move(command);
    s.calls = {"write", "fsync", "rename", "renameat", "renameat2", "unlink", "unlinkat", "mkdir", "mkdirat"};
    s.per_call = 20;  // every call of a kind, or 20 spread over a longer run
    return s;
  }

  se_fx fx_;
  zv::testing::ScopedEnv env_;
  RunOptions opts_;
  std::string kits_, id_, short_, mine_, candidateDir_, recorded_;
  std::map<std::string, std::string> before_;
};

TEST_F(EvolutionKill, AnApplyKilledAnywhereIsUndoneOrFinishedByTheNamedWayOut) {
  if (id_.empty()) return;
  const std::string token = Token();
  ASSERT_FALSE(token.empty());
  RunResult clean = Zv(Apply(token));
  ASSERT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  const auto applied = Files(mine_);
  // If the clean apply changed nothing, the comparisons with applied further down would hold
  // without proving anything.
  ASSERT_NE(applied, before_);

  zv::testing::KillSweep sweep = Sweep(Apply(token));
  // The token came from a preview of the recorded home, so that home has to be put back for the
  // token's plan to fit the state the killed apply starts from.
  sweep.fresh = [&] { CopyTree(recorded_, fx_.ZHome); };
  sweep.after = [&] {
    // The preview tells how far the killed apply got. Exit 6 with "is applied in" means it had
    // finished, exit 6 with the rollback sentence means it stopped halfway, and exit 0 means a new
    // apply can start at once.
    RunResult preview = Zv(Preview());
    const std::string said = preview.out + preview.err;
    const bool done = preview.exit_code == 6 && said.find("is applied in") != std::string::npos;
    if (!done) {
      if (preview.exit_code != 0) {
        EXPECT_EQ(preview.exit_code, 6) << preview.out << preview.err;
        EXPECT_NE(said.find("run zv skills evolution rollback " + short_ + " first"), std::string::npos) << said;
        RunResult back = Zv({"skills", "evolution", "rollback", short_});
        // A failed ASSERT in this lambda leaves the lambda only, not the test.
        ASSERT_EQ(back.exit_code, 0) << back.out << back.err;
        EXPECT_EQ(Files(mine_), before_);
      }
      // The retry uses the token of a new preview, since the killed run or the rollback may have
      // changed the state the first token was made for.
      const std::string again = Token();
      ASSERT_FALSE(again.empty());
      RunResult next = Zv(Apply(again));
      ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
    }
    // All three outcomes meet here and must show the same files as the clean apply.
    EXPECT_EQ(Files(mine_), applied);
    EXPECT_EQ(ApplyState(), "applied");
    NoTemps();
  };
  // A sweep in which no kill landed would check nothing, so the count must be above zero.
  EXPECT_GT(zv::testing::SweepKills(sweep), 0);
}

TEST_F(EvolutionKill, ARollbackKilledAnywhereIsFinishedByItsRerun) {
  if (id_.empty()) return;
  const std::string token = Token();
  ASSERT_FALSE(token.empty());
  RunResult clean = Zv(Apply(token));
  ASSERT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  const std::string appliedHome = fx_.Home.home() + "/saved-applied";
  // This second copy is taken after a complete apply, so each killed rollback starts from a fully
  // applied kit.
  CopyTree(fx_.ZHome, appliedHome);

  zv::testing::KillSweep sweep = Sweep({"skills", "evolution", "rollback", short_});
  sweep.fresh = [&] { CopyTree(appliedHome, fx_.ZHome); };
  sweep.after = [&] {
    RunResult next = Zv({"skills", "evolution", "rollback", short_});
    // The rerun may exit 0, having finished the work, or 6 when the killed rollback was already
    // complete. Any other result fails, and both accepted ones must leave the same files and
    // state.
    if (next.exit_code != 0) {
      EXPECT_EQ(next.exit_code, 6) << next.out << next.err;
      EXPECT_NE(next.err.find("is already rolled back"), std::string::npos) << next.err;
    }
    EXPECT_EQ(Files(mine_), before_);
    EXPECT_EQ(ApplyState(), "rolled_back");
    NoTemps();
    // The candidate applies again, with nothing left that looks hand-written.
    RunResult preview = Zv(Preview());
    EXPECT_EQ(preview.exit_code, 0) << preview.err;
    EXPECT_EQ(preview.out.find("not written by an apply"), std::string::npos) << preview.out;
  };
  EXPECT_GT(zv::testing::SweepKills(sweep), 0);
}

}  // namespace
}  // namespace zv::skillscmd
