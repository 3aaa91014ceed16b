// Black-box tests of what `zv kit install` tells on standard error while it
// runs: the stage lines when standard error is not a terminal (or the
// accessibility switch is on), nothing under --json or --quiet, and on a
// terminal one spinner line redrawn in place that ends with one newline.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/testenv.h"

namespace {

using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

std::vector<std::string> StageLines(const std::string& err) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    if (line.rfind("[i] ", 0) == 0 && line.size() > 3 && line.compare(line.size() - 3, 3, "...") == 0)
      out.push_back(line);
    start = end + 1;
  }
  return out;
}

class ZvKitInstallProgress : public ::testing::Test {
 protected:
  void SetUp() override {
    kits_ = work_.Join("kits");
    WriteFile(kits_ + "/demo/kit.yaml",
              "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
              "  skills:\n    - {path: skills/hello/, name: hello}\n");
    WriteFile(kits_ + "/demo/skills/hello/SKILL.md",
              "---\nname: hello\ndescription: hi\n---\nHello.\n");
    WriteFile(work_.Join("proj/.keep"), "");
  }
  RunResult Install(const std::string& targets, std::vector<std::string> extra = {},
                    RunOptions opts = {}) {
    std::vector<std::string> a = {"kit",     "install", "demo",       "--target", targets,
                                  "--local", "--kits-dir", kits_, "--yes"};
    a.insert(a.end(), extra.begin(), extra.end());
    opts.cwd = work_.Join("proj");
    return RunZv(home_.home(), a, opts);
  }
  ScopedHome home_;
  TempDir work_;
  std::string kits_;
};

TEST_F(ZvKitInstallProgress, StagesArePlainLinesInOrderWithOneWritingLinePerTarget) {
  RunResult r = Install("claude-code,codex");
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(StageLines(r.err),
            (std::vector<std::string>{"[i] Installing demo to " + work_.Join("proj") +
                                          "/.zolvane/adapters/claude-code/demo ...",
                                      "[i] Resolving kit source...", "[i] Loading kit contents...",
                                      "[i] Preparing install...",
                                      "[i] Writing Claude Code files...",
                                      "[i] Writing Codex files...",
                                      "[i] Finalizing installation..."}))
      << r.err;

  // A forced run also says when it saves its recovery snapshot.
  RunResult forced = Install("claude-code", {"--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  const auto lines = StageLines(forced.err);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[i] Saving recovery snapshot..."), lines.end())
      << forced.err;
}

TEST_F(ZvKitInstallProgress, JsonAndQuietRunsTellNoStage) {
  for (const char* flag : {"--json", "--quiet"}) {
    SCOPED_TRACE(flag);
    RunResult r = Install("claude-code", {flag, "--force"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(StageLines(r.err).empty()) << r.err;
    EXPECT_EQ(r.err.find("Writing"), std::string::npos) << r.err;
  }
}

TEST_F(ZvKitInstallProgress, OnATerminalOneSpinnerLineIsRedrawnUnlessAccessible) {
  RunOptions opts;
  opts.pty = true;
  opts.env["TERM"] = "xterm";
  RunResult r = Install("claude-code", {}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // Every stage redraws the one line (with whichever glyph the spinner has
  // reached); only the last is followed by the line's end.
  // The preview line comes first, then the spinner takes over.
  const size_t spinner = r.out.find("\r\x1b[2K[|] Resolving kit source...");
  ASSERT_NE(spinner, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(0, spinner), "[i] Installing demo to " + work_.Join("proj") +
                                          "/.zolvane/adapters/claude-code/demo ...\r\n")
      << r.out;
  for (const char* stage : {"Loading kit contents...", "Writing Claude Code files...",
                            "Finalizing installation..."}) {
    const size_t at = r.out.find(std::string("] ") + stage);
    ASSERT_NE(at, std::string::npos) << stage << "\n" << r.out;
    ASSERT_GE(at, 7u);
    EXPECT_EQ(r.out.substr(at - 7, 6), "\r\x1b[2K[") << stage;
  }
  EXPECT_EQ(r.out.find("Writing Claude Code files...\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[i] Resolving kit source..."), std::string::npos) << r.out;
  // The spinner's last redraw is followed by one newline, then the report.
  const size_t last = r.out.rfind("\x1b[2K[");
  ASSERT_NE(last, std::string::npos);
  const size_t end = r.out.find("...", last);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(r.out.compare(end + 3, 2, "\r\n"), 0) << r.out.substr(last);
  EXPECT_NE(r.out.compare(end + 5, 2, "\r\n"), 0) << "a blank line after the spinner";

  opts.env["ZOLVANE_A11Y"] = "1";
  RunResult a11y = Install("claude-code", {"--force"}, opts);
  ASSERT_EQ(a11y.exit_code, 0) << a11y.out;
  EXPECT_EQ(a11y.out.find("\x1b[2K"), std::string::npos) << a11y.out;
  EXPECT_NE(a11y.out.find("[i] Resolving kit source...\r\n"), std::string::npos) << a11y.out;
}

}  // namespace
