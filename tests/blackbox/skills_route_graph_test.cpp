// skills route and skills graph as the built zv runs them: the route's
// status passes through without an error box or a second envelope, and
// neither command changes anything under the homes or the roots it reads.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/json/json.h"
#include "support/skillgraph_fixture.h"
#include "support/testenv.h"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Every file and folder below dir with what a write would change.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[it->path().string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                               std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
  }
  return out;
}

class SkillsRouteGraphTest : public ::testing::Test {
 protected:
  SkillsRouteGraphTest() {
    WriteGraphKits(home_.home() + "/kits");
    WriteFile(home_.home() + "/.claude/skills/zv-review/SKILL.md",
              "---\ndescription: Review a pull request for security issues\n---\n");
    WriteFile(home_.home() + "/proj/.claude/skills/notes/SKILL.md", "---\ndescription: Take notes\n---\n");
    WriteFile(home_.home() + "/plugins/zv-torvik/skills/zv-lint/SKILL.md", "---\ndescription: Lint code\n---\n");
    opts_.cwd = home_.home() + "/proj";
    opts_.env["ZOLVANE_KITS_DIR"] = home_.home() + "/kits";
    opts_.env["ZOLVANE_PLUGIN_DIR"] = home_.home() + "/plugins";
    opts_.env["ZOLVANE_CLAUDE_HOME"] = home_.home() + "/.claude";
  }
  RunResult Zv(const std::vector<std::string>& args) { return RunZv(home_.home(), args, opts_); }
  ScopedHome home_;
  RunOptions opts_;
};

TEST_F(SkillsRouteGraphTest, RouteStatusPassesThrough) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string outcome;
  };
  const std::vector<Case> cases{
      {{"skills", "route", "review", "a", "pull", "request", "for", "security", "issues", "--json"}, 0, "selected"},
      {{"skills", "route", "--json"}, 2, "error"},
      {{"skills", "route", "--explicit", "/zv-nothing-here", "--json"}, 1, "NONE"},
  };
  for (const Case& c : cases) {
    RunResult r = Zv(c.args);
    EXPECT_EQ(r.exit_code, c.exit) << r.out << r.err;
    EXPECT_EQ(r.err, "") << "no error envelope or box";
    auto doc = json::Decode(r.out);
    ASSERT_TRUE(doc.ok()) << r.out;
    EXPECT_EQ(doc->GetString("kind"), "skills.route");
    EXPECT_EQ(doc->Get("data")->GetString("schema"), "zolvane.skill-route/v1");
    EXPECT_EQ(doc->Get("data")->GetString("outcome"), c.outcome);
  }
  RunResult plain = Zv({"skills", "route"});
  EXPECT_EQ(plain.exit_code, 2);
  EXPECT_EQ(plain.err, "");
  EXPECT_THAT(plain.out, HasSubstr("Route: error\n"));
  // A flag the command does not know is a usage error of the frame.
  RunResult bad = Zv({"skills", "route", "--no-such-flag"});
  EXPECT_EQ(bad.exit_code, 2);
}

TEST_F(SkillsRouteGraphTest, GraphOfThreeKits) {
  RunResult r = Zv({"skills", "graph", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = json::Decode(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  EXPECT_EQ(doc->GetString("kind"), "skills.graph");
  EXPECT_EQ(doc->Get("data")->Get("nodes")->as_array().size(), 5u);
  EXPECT_EQ(doc->Get("data")->Get("edges")->as_array().size(), 5u);
  EXPECT_EQ(doc->Get("data")->Get("warnings")->as_array().size(), 5u);
}

TEST_F(SkillsRouteGraphTest, NothingUnderTheHomesOrRootsChanges) {
  // Whatever a first run of zv sets up for itself is not what is measured.
  (void)Zv({"--version"});
  const auto before = Snapshot(home_.home());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"skills", "graph", "--json", "--heuristic"}, {"skills", "graph"},
        {"skills", "route", "review", "code", "--json"}, {"skills", "route", "take", "notes"},
        {"skills", "route", "--explicit", "notes"}}) {
    RunResult r = Zv(args);
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(args) << r.out << r.err;
  }
  EXPECT_EQ(Snapshot(home_.home()), before);
}

}  // namespace
}  // namespace zv::testing
