// The kit lifecycle killed across its runs: a 200-skill project install, a
// refresh to a new version, a fresh reset and an uninstall, into Claude
// Code and into Codex, each killed at fault points spread evenly over one
// whole run. After each kill the user edits their own files and one of the
// kit's skills, and runs the same command again. No byte the user wrote may
// be lost (it is in its file, or saved where the output says), and the
// next command either completes or refuses with a message that names how
// to recover.
//
// The number of kill points per run is ZV_KILL_SWEEP_POINTS (default 3,
// so that the sweep stays within CI's time; a local run sets it higher for
// a sweep of hundreds); every run passes a few hundred points, and the
// points are the same on every machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "kits/kitengine/fresh.h"
#include "kits/kitengine/run.h"
#include "kits/kitengine/uninstall.h"
#include "kits/kituninstall/kituninstall.h"
#include "install/installtxn/emittxn.h"
#include "support/child.h"
#include "support/killpoint.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

constexpr int kSkills = 200;

std::string SkillName(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "s%03d", i);
  return buf;
}

size_t PointsPerRun() {
  if (const char* n = std::getenv("ZV_KILL_SWEEP_POINTS"); n && *n) return std::strtoul(n, nullptr, 10);
  return 3;
}

// An even spread of at most max of the points 1..count, first and last
// among them.
std::vector<size_t> SpreadPoints(size_t count, size_t max) {
  std::vector<size_t> out;
  if (max == 0 || count == 0) return out;
  if (count <= max) {
    for (size_t n = 1; n <= count; ++n) out.push_back(n);
    return out;
  }
  if (max == 1) return {count / 2 + 1};
  for (size_t i = 0; i < max; ++i) out.push_back(1 + i * (count - 1) / (max - 1));
  return out;
}

// Every regular file below dir, with its bytes.
std::map<std::string, std::string> FilesBelow(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec) && !it->is_symlink(fec))
      out[it->path().string()] = ReadFile(it->path().string());
  }
  return out;
}

// Whether some regular file below one of the dirs holds needle.
bool SomeFileHolds(const std::vector<std::string>& dirs, const std::string& needle) {
  for (const std::string& d : dirs)
    for (const auto& [path, bytes] : FilesBelow(d))
      if (bytes.find(needle) != std::string::npos) return true;
  return false;
}

std::vector<std::string> TempsBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().rfind(".zv-tmp.", 0) == 0) out.push_back(it->path().string());
  return out;
}

void CopyTree(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  if (!fs::exists(from)) return;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

enum class Op { kInstall, kRefresh, kFresh, kUninstall };

const char* OpName(Op op) {
  switch (op) {
    case Op::kInstall: return "install";
    case Op::kRefresh: return "refresh";
    case Op::kFresh: return "fresh";
    case Op::kUninstall: return "uninstall";
  }
  return "";
}

class KillSweep : public ::testing::TestWithParam<const char*> {
 protected:
  std::string Target() const { return GetParam(); }
  bool Codex() const { return Target() == "codex"; }
  std::string kits() const { return home_.home() + "/kits"; }
  std::string project() const { return home_.home() + "/project"; }
  // The user's own file the kit's install also writes into.
  std::string SharedFile() const {
    return Codex() ? project() + "/.codex/config.toml" : project() + "/.claude/settings.json";
  }
  // The folder the kit's skills land in.
  std::string SkillsDir() const {
    return Codex() ? project() + "/.agents/skills" : project() + "/.claude/skills";
  }
  std::string Lifecycle() const { return project() + "/.zolvane/adapters/" + Target() + "/big"; }

  // The kit: the example kit's agent, rule, command and hooks, and 200
  // skills; version 2 changes every skill and the command.
  void WriteKit(int version) {
    const std::string src = zv::testing::SourceDir() + "/examples/kits/repo-guide";
    fs::remove_all(kits());
    fs::create_directories(kits() + "/big");
    for (const char* sub : {"agents", "rules", "commands", "hooks"})
      fs::copy(src + "/" + sub, kits() + "/big/" + sub, fs::copy_options::recursive);
    std::string yaml = "name: big\nversion: \"" + std::to_string(version) +
                       ".0.0\"\ndescription: 200 skills\nexports:\n  skills:\n";
    for (int i = 0; i < kSkills; ++i) {
      const std::string name = SkillName(i);
      WriteFile(kits() + "/big/skills/" + name + "/SKILL.md",
                "---\nname: " + name + "\ndescription: Skill " + std::to_string(i) +
                    ".\n---\n\n# " + name + "\n\nVersion " + std::to_string(version) + ".\n");
      yaml += "    - {path: skills/" + name + "/, name: " + name + "}\n";
    }
    yaml +=
        "  agents:\n    - {path: agents/layer-reviewer.md}\n  rules:\n    - {path: rules/house-style.md}\n"
        "  commands:\n    - {path: commands/land.md}\n  hooks:\n    - {path: hooks/hooks.json}\n"
        "    - {path: hooks/session-start.cjs}\n";
    if (version > 1)
      WriteFile(kits() + "/big/commands/land.md", ReadFile(src + "/commands/land.md") + "\nVersion 2.\n");
    WriteFile(kits() + "/big/kit.yaml", yaml);
  }

  InstallRequest Install() const {
    InstallRequest p;
    p.kitName = "big";
    p.kitsDir = kits();
    p.targets = {Target()};
    p.baseDir = project();
    p.currentVersion = "0.9.0";
    p.yes = true;
    return p;
  }

  Result<InstallOutcome> RunOp(Op op) {
    const ctx::Context bg = ctx::Context::Background();
    switch (op) {
      case Op::kInstall:
        return RunInstall(bg, Install());
      case Op::kRefresh: {
        InstallRequest p = Install();
        p.force = true;
        p.refresh = true;
        return RunInstall(bg, std::move(p));
      }
      case Op::kFresh: {
        InstallRequest p = Install();
        p.fresh = true;
        auto plan = PlanFreshResetFor(p);
        if (!plan.ok()) return plan.error();
        p.freshAcceptedRiskToken = FreshRiskToken(plan->Risks);
        p.freshAcceptedRisks = FreshAcceptedRiskSet(p.freshAcceptedRiskToken, *plan);
        if (plan->inventory)
          p.freshConfirmedInventory = std::make_shared<FreshInventory>(*plan->inventory);
        return RunInstall(bg, std::move(p));
      }
      case Op::kUninstall: {
        kituninstall::Params u;
        u.kitName = "big";
        u.confirmed = true;
        u.projectDir = project();
        auto r = kituninstall::RunKitUninstall(bg, u, UninstallServices(), nullptr);
        if (!r.ok()) return r.error();
        return InstallOutcome{};
      }
    }
    return Error::New("no such operation");
  }

  // The user's own files, then the state the run starts from; kept as a
  // copy so that each kill starts from the same bytes.
  void Prepare(Op op) {
    if (prepared_ != op) {
      fs::remove_all(project());
      fs::remove_all(home_.zolvane_home());
      fs::create_directories(home_.zolvane_home());
      WriteFile(SharedFile(), Codex() ? "# mine\nmodel = \"o3\"\n" : "{\"mine\": {\"keep\": 1.50}}\n");
      WriteFile(SkillsDir() + "/mine/SKILL.md", "---\nname: mine\ndescription: mine\n---\nMine.\n");
      WriteKit(1);
      if (op != Op::kInstall) {
        auto r = RunOp(Op::kInstall);
        ASSERT_TRUE(r.ok()) << r.error().Message();
      }
      if (op == Op::kRefresh) WriteKit(2);
      CopyTree(project(), home_.home() + "/seed-project");
      CopyTree(home_.zolvane_home(), home_.home() + "/seed-zolvane");
      prepared_ = op;
      return;
    }
    CopyTree(home_.home() + "/seed-project", project());
    CopyTree(home_.home() + "/seed-zolvane", home_.zolvane_home());
  }

  // The user's edits after a kill: a line of their own in the shared file,
  // their own skill, and one of the kit's skills when it is there.
  struct Edits {
    std::string shared_mark;
    std::string kit_skill_mark;
  };
  Edits Edit(size_t n) {
    Edits e;
    e.shared_mark = "user-edit-" + std::to_string(n);
    std::string text = ReadFile(SharedFile());
    if (Codex()) {
      text += "# " + e.shared_mark + "\n";
    } else {
      EXPECT_EQ(text.rfind("{", 0), 0u) << text;
      text.insert(1, "\"" + e.shared_mark + "\": true, ");
    }
    WriteFile(SharedFile(), text);
    WriteFile(SkillsDir() + "/mine/SKILL.md",
              ReadFile(SkillsDir() + "/mine/SKILL.md") + e.shared_mark + "\n");
    const std::string kit_skill = SkillsDir() + "/s007/SKILL.md";
    if (fs::exists(kit_skill)) {
      e.kit_skill_mark = "kit-skill-edit-" + std::to_string(n);
      WriteFile(kit_skill, ReadFile(kit_skill) + e.kit_skill_mark + "\n");
    }
    return e;
  }

  void Sweep(Op op) {
    ASSERT_NO_FATAL_FAILURE(Prepare(op));
    zv::testing::KillAtFaultPoint(0);
    auto whole = RunOp(op);
    zv::testing::DisarmKillPoint();
    ASSERT_TRUE(whole.ok()) << whole.error().Message();
    const size_t points = zv::testing::FaultPointsPassed();
    ASSERT_GT(points, 0u);
    for (size_t n : SpreadPoints(points, PointsPerRun())) {
      SCOPED_TRACE(std::string(OpName(op)) + " killed at point " + std::to_string(n) + " of " +
                   std::to_string(points));
      ASSERT_NO_FATAL_FAILURE(Prepare(op));
      auto st = zv::testing::RunInChild([&] {
        zv::testing::KillAtFaultPoint(n);
        return RunOp(op).ok() ? 10 : 11;
      });
      // The last points may fall after a run's end (a run counts a few
      // points fewer than the first one of its process): it then finished.
      if (!st.signaled) {
        ASSERT_GT(n + 8, points) << "the run did not pass the same points (exit " << st.exit_code << ")";
        ASSERT_EQ(st.exit_code, 10) << "the run failed without a kill";
      }
      // Whatever the moment, the user's file is whole.
      ASSERT_TRUE(fs::exists(SharedFile()));
      const std::string shared = ReadFile(SharedFile());
      EXPECT_NE(shared.find(Codex() ? "# mine" : "\"keep\": 1.50"), std::string::npos) << shared;
      const Edits e = Edit(n);

      auto next = RunOp(op);
      if (!next.ok()) {
        const std::string m = next.error().Message();
        EXPECT_TRUE(m.find("zv ") != std::string::npos || m.find("--force") != std::string::npos ||
                    m.find("saved at") != std::string::npos ||
                    m.find("Recovery snapshot") != std::string::npos)
            << "a refusal that names no way to recover: " << m;
      }
      // No user byte lost: each edit is in its file, or saved in the
      // product home where the output pointed.
      const std::vector<std::string> saved = {home_.zolvane_home() + "/recovery",
                                              home_.zolvane_home() + "/backups"};
      const std::string now = ReadFile(SharedFile());
      EXPECT_NE(now.find(e.shared_mark), std::string::npos) << now;
      EXPECT_NE(now.find(Codex() ? "# mine" : "\"keep\": 1.50"), std::string::npos) << now;
      EXPECT_NE(ReadFile(SkillsDir() + "/mine/SKILL.md").find(e.shared_mark), std::string::npos);
      if (!e.kit_skill_mark.empty()) {
        const std::string kit_skill = SkillsDir() + "/s007/SKILL.md";
        const bool in_place =
            fs::exists(kit_skill) && ReadFile(kit_skill).find(e.kit_skill_mark) != std::string::npos;
        EXPECT_TRUE(in_place || SomeFileHolds(saved, e.kit_skill_mark))
            << "the user's edit of a kit skill is nowhere";
      }
      if (next.ok()) {
        EXPECT_EQ(TempsBelow(project()), std::vector<std::string>{});
        const bool gone = op == Op::kUninstall;
        EXPECT_EQ(fs::exists(Lifecycle()), !gone);
        EXPECT_EQ(fs::exists(SkillsDir() + "/s150/SKILL.md"), !gone);
        if (!gone && op == Op::kRefresh) {
          EXPECT_NE(ReadFile(SkillsDir() + "/s150/SKILL.md").find("Version 2."), std::string::npos);
        }
      }
      std::error_code ec;
      EXPECT_TRUE(fs::is_empty(installtxn::EmitJournalsDir(home_.zolvane_home()), ec) || ec);
      if (HasFailure()) break;
    }
  }

  ScopedHome home_;
  std::optional<Op> prepared_;
};

TEST_P(KillSweep, Install) { Sweep(Op::kInstall); }
TEST_P(KillSweep, Refresh) { Sweep(Op::kRefresh); }
TEST_P(KillSweep, Fresh) { Sweep(Op::kFresh); }
TEST_P(KillSweep, Uninstall) { Sweep(Op::kUninstall); }

INSTANTIATE_TEST_SUITE_P(Runtimes, KillSweep, ::testing::Values("claude-code", "codex"),
                         [](const auto& info) {
                           return std::string(info.param) == "codex" ? "Codex" : "ClaudeCode";
                         });

}  // namespace
}  // namespace zv::kitengine
