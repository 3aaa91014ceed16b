// The real zv killed with SIGKILL at an exact system call (strace's fault
// injection) while it rewrites a user's file and removes a kit: at each
// rename, exchange and unlink of a `zv kit uninstall` and of a `zv kit
// install --force` refresh, for a Claude Code project (settings.json) and a
// Codex project (config.toml). Whatever call the kill lands on, the user's
// file is whole, and after the user edits it the next command finishes:
// the kit is gone (or installed), the user's bytes are all there, and no
// temporary file or journal is left.
//
// strace is one of scripts/setup-deps.sh's packages; without it the test
// is skipped, except in CI, where its absence is a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/syscall_kill.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

std::vector<std::string> TempsBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().rfind(".zv-tmp.", 0) == 0) out.push_back(it->path().string());
  return out;
}

const char* const kCalls[] = {"rename", "renameat", "renameat2", "unlink", "unlinkat"};

struct Runtime {
  const char* target;
  const char* shared;  // the user's file, relative to the project
  const char* user;    // its content before the install
  // Pieces of the user's content that every later form of the file keeps.
  const char* keep1;
  const char* keep2;
};

class SyscallKill : public ::testing::TestWithParam<Runtime> {
 protected:
  void SetUp() override {
    if (!zv::testing::RequireStrace()) return;
    proj_ = home_.home() + "/proj";
  }
  std::string Shared() const { return proj_ + "/" + GetParam().shared; }
  RunOptions Opts() const {
    RunOptions o;
    o.cwd = proj_;
    o.unset = {"ZOLVANE_PLUGIN_DIR", "ZOLVANE_KITS_DIR"};
    o.timeout_seconds = 120;
    return o;
  }
  std::vector<std::string> Install(bool force) const {
    std::vector<std::string> a = {"kit", "install", "repo-guide", "--local", "--kits-dir",
                                  zv::testing::SourceDir() + "/examples/kits", "--target",
                                  GetParam().target};
    if (force) a.push_back("--force");
    return a;
  }
  std::vector<std::string> Uninstall() const { return {"kit", "uninstall", "repo-guide", "--yes"}; }
  void Fresh() {
    fs::remove_all(proj_);
    fs::remove_all(home_.zolvane_home());
    fs::create_directories(home_.zolvane_home());
    WriteFile(Shared(), GetParam().user);
    RunResult r = RunZv(home_.home(), Install(false), Opts());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  // The run under strace: traced calls only, the kill at the when-th one.
  RunResult Traced(const std::vector<std::string>& args, const std::string& call, int when,
                   const std::string& log) const {
    return zv::testing::RunZvKilledAtCall(home_.home(), args, Opts(), call, when, log);
  }
  static int MostPerThread(const std::string& log, const std::string& call) {
    return zv::testing::CallsOfBusiestThread(log, call);
  }
  int Count(const std::vector<std::string>& args, const std::string& call) {
    const std::string log = home_.home() + "/count.log";
    RunResult r = Traced(args, call, 0, log);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return MostPerThread(log, call);
  }
  // The run killed at the when-th call. A run does not always make the same
  // number of calls (a counting run has been seen making one more than the
  // runs after it), so a run that ended by itself before reaching the kill
  // point is killed again, from a fresh install, at the last call it did
  // make; one that reached the point and still ended by itself is the fault
  // this test looks for.
  RunResult Killed(const std::vector<std::string>& command, const std::string& call, int when) {
    const std::string log = home_.home() + "/kill.log";
    RunResult killed;
    for (int attempt = 0; attempt < 3; ++attempt) {
      Fresh();
      if (::testing::Test::HasFatalFailure()) return killed;
      killed = Traced(command, call, when, log);
      const int made = MostPerThread(log, call);
      if (killed.exit_code == 137 || made >= when || made == 0) break;
      when = made;
    }
    return killed;
  }

  // Kills the command at each sampled call; then the user's edit and the
  // next command.
  void Sweep(const std::vector<std::string>& command, bool removes, int per_call) {
    const std::string mark = "edited after the kill";
    int kills = 0;
    for (const char* call : kCalls) {
      ASSERT_NO_FATAL_FAILURE(Fresh());
      const int count = Count(command, call);
      for (int when : zv::testing::SpreadKillPoints(count, per_call)) {
        SCOPED_TRACE(std::string(call) + " #" + std::to_string(when) + " of " + std::to_string(count));
        RunResult killed = Killed(command, call, when);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(killed.exit_code, 137) << killed.out << killed.err;
        ++kills;
        ASSERT_TRUE(fs::exists(Shared())) << "the user's file is gone";
        std::string text = ReadFile(Shared());
        EXPECT_NE(text.find(GetParam().keep1), std::string::npos) << text;
        EXPECT_NE(text.find(GetParam().keep2), std::string::npos) << text;
        const bool json = text.rfind("{", 0) == 0;
        if (json) text.insert(1, "\"edit\": \"" + mark + "\", ");
        else text += "# " + mark + "\n";
        WriteFile(Shared(), text);

        RunResult next = RunZv(home_.home(), command, Opts());
        ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
        const std::string now = ReadFile(Shared());
        EXPECT_NE(now.find(mark), std::string::npos) << now;
        EXPECT_NE(now.find(GetParam().keep1), std::string::npos) << now;
        EXPECT_NE(now.find(GetParam().keep2), std::string::npos) << now;
        EXPECT_EQ(fs::exists(proj_ + "/.zolvane/adapters/" + GetParam().target + "/repo-guide"), !removes)
            << next.err;
        EXPECT_EQ(TempsBelow(proj_), std::vector<std::string>{});
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(home_.zolvane_home() + "/state/emit-journals", ec) || ec);
        if (HasFailure()) return;
      }
    }
    EXPECT_GT(kills, 0);
  }

  ScopedHome home_;
  std::string proj_;
};

TEST_P(SyscallKill, AnUninstallKilledAtAnyRenameOrUnlinkIsFinishedByTheNextOne) {
  Sweep(Uninstall(), true, 6);
}

TEST_P(SyscallKill, AForcedReinstallKilledAtAnyRenameOrUnlinkIsFinishedByTheNextOne) {
  Sweep(Install(true), false, 4);
}

INSTANTIATE_TEST_SUITE_P(
    Runtimes, SyscallKill,
    ::testing::Values(Runtime{"claude-code", ".claude/settings.json", "{\"mine\": {\"n\": 1.50}}\n",
                              "\"mine\"", "1.50"},
                      Runtime{"codex", ".codex/config.toml", "# mine\nmodel = \"o3\"\n", "# mine",
                              "model = \"o3\""}),
    [](const auto& info) { return std::string(info.param.target) == "codex" ? "Codex" : "ClaudeCode"; });

}  // namespace
