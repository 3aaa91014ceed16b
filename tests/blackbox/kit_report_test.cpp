// Black-box tests of the install report's recovery guidance: a forced
// reinstall over the user's edit prints the box of its snapshot, before the
// "kit written" line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/testenv.h"

namespace {

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// A forced reinstall's snapshot is one `zv backups restore` writes back,
// with no --allow-root: a user-level install's lies in what restore always
// may write, a project's in the project the install ran in. The box and the
// warning about the replaced file name that command, and it works.
TEST(ZvKitInstallReport, AForcedReinstallShowsTheRecoveryBoxOfItsSnapshot) {
  for (bool global : {true, false}) {
    SCOPED_TRACE(global ? "global" : "project");
    ScopedHome home;
    TempDir work;
    const std::string kits = work.Join("kits");
    WriteFile(kits + "/demo/kit.yaml",
              "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
              "  skills:\n    - {path: skills/hello/, name: hello}\n");
    const std::string skill = "---\nname: hello\ndescription: hi\n---\nHello.\n";
    WriteFile(kits + "/demo/skills/hello/SKILL.md", skill);
    const std::string proj = work.Join("proj");
    WriteFile(proj + "/.keep", "");
    RunOptions opts;
    opts.cwd = proj;
    std::vector<std::string> install = {"kit",     "install",    "demo", "--target",
                                        "claude-code", "--local", "--kits-dir", kits};
    if (global) install.push_back("--global");
    ASSERT_EQ(RunZv(home.home(), install, opts).exit_code, 0);
    const std::string installed =
        (global ? home.home() : proj) + "/.claude/skills/hello/SKILL.md";
    ASSERT_EQ(ReadFile(installed), skill);
    const std::string edited = skill + "My own line.\n";
    WriteFile(installed, edited);

    std::vector<std::string> forced = install;
    forced.push_back("--force");
    RunResult r = RunZv(home.home(), forced, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_EQ(ReadFile(installed), skill);
    const std::string border = "+" + std::string(56, '-') + "+\n";
    const std::string heading = "| Pre-overwrite kit saved. Roll back any time with:      |\n";
    const size_t box = r.out.find(border + heading);
    ASSERT_NE(box, std::string::npos) << r.out;
    EXPECT_LT(box, r.out.find("[OK] demo kit written to")) << r.out;
    const std::string row = "|   zv backups restore ";
    const size_t at = r.out.find(row, box);
    ASSERT_NE(at, std::string::npos) << r.out;
    const size_t id_end = r.out.find(' ', at + row.size());
    const std::string id = r.out.substr(at + row.size(), id_end - at - row.size());
    ASSERT_FALSE(id.empty());
    EXPECT_NE(r.out.find("| backup ID: " + id), std::string::npos) << r.out;
    const std::string said = r.out + r.err;
    EXPECT_NE(said.find("--force replaced 1 file(s)"), std::string::npos) << said;
    EXPECT_NE(said.find("`zv backups restore '" + id + "'` puts it back"), std::string::npos)
        << said;

    RunResult back = RunZv(home.home(), {"backups", "restore", id, "--yes"}, opts);
    ASSERT_EQ(back.exit_code, 0) << back.err << back.out;
    EXPECT_EQ(ReadFile(installed), edited);
  }
}

}  // namespace
