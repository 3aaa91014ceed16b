// OMP and OpenCode both read the project's AGENTS.md, and each writes the
// kit's rules there as a section of its own, between markers that name the
// runtime and the kit. Whatever the order of the installs (one after the
// other, either way round, or both in one install), the two sections stand
// side by side after the user's own text, each claimed in its own
// runtime's ownership index; a refresh of one runtime, and one that drops
// the kit's rules, touch only that runtime's section; the uninstall leaves
// the user's text byte for byte. A project whose path holds a blank too.
// Killed at each fault point of such a run, the next command finds every
// section there exactly when its runtime's index claims it, and running
// the command again ends where the whole run would have.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapters/omp/agentsmd.h"
#include "adapters/opencode/agentsmd.h"
#include "base/json/json.h"
#include "install/installtxn/emittxn.h"
#include "kits/kitengine/run.h"
#include "kits/kitengine/uninstall.h"
#include "kits/kituninstall/kituninstall.h"
#include "support/child.h"
#include "support/killpoint.h"
#include "support/lifecycle_recovery.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// The user's own text: Windows line breaks inside, one at the end.
const char kMine[] = "# Mine\r\n\r\nMy own rules.\n";
const char kRule[] = "# Style\n\nRULE-PAIR-MARKER: answer in one line.\n";
const char kKit[] =
    "name: pair\nversion: \"1.0.0\"\ndescription: pair kit\nexports:\n"
    "  skills:\n    - {path: skills/hello/, name: hello}\n"
    "  rules:\n    - {path: rules/style.md}\n";
const char kKitWithoutRules[] =
    "name: pair\nversion: \"1.0.1\"\ndescription: pair kit\nexports:\n"
    "  skills:\n    - {path: skills/hello/, name: hello}\n";

// The section each runtime writes, found in the file by its own markers.
struct Runtime {
  const char* id;
  const char* index;  // the ownership index in the kit's lifecycle folder
  std::string start;
  std::string end;
  std::function<std::optional<std::string>(std::string_view, std::string_view)> digest;
};

const std::vector<Runtime>& Both() {
  static const std::vector<Runtime> both = {
      {"omp", "omp-ownership.json", omp::AgentsMDStartLine("pair"), omp::AgentsMDEndLine("pair"),
       omp::AgentsMDSectionHash},
      {"opencode", "opencode-ownership.json", opencode::AgentsMDSectionMarkers("pair").first,
       opencode::AgentsMDSectionMarkers("pair").second, opencode::AgentsMDSectionHash}};
  return both;
}
const Runtime& Omp() { return Both()[0]; }
const Runtime& OpenCode() { return Both()[1]; }

// The bytes from the runtime's start marker through its end marker; "" when
// the file does not hold exactly one such section.
std::string SectionOf(const std::string& text, const Runtime& rt) {
  const size_t a = text.find(rt.start);
  if (a == std::string::npos || text.find(rt.start, a + 1) != std::string::npos) return "";
  const size_t b = text.find(rt.end, a);
  if (b == std::string::npos) return "";
  return text.substr(a, b + rt.end.size() - a);
}

class PairProject {
 public:
  explicit PairProject(const std::string& folder) : folder_(folder) {}

  std::string Project() const { return home_.home() + "/" + folder_; }
  std::string File() const { return Project() + "/AGENTS.md"; }
  std::string Kits() const { return home_.home() + "/kits"; }
  const ScopedHome& Home() const { return home_; }

  // The kit, and the user's file in a project that holds nothing of it.
  void Reset(const char* kit = kKit) {
    fs::remove_all(Project());
    fs::remove_all(home_.zolvane_home());
    fs::remove_all(Kits());
    fs::create_directories(home_.zolvane_home());
    WriteFile(Kits() + "/pair/kit.yaml", kit);
    WriteFile(Kits() + "/pair/skills/hello/SKILL.md",
              "---\nname: hello\ndescription: Greets\n---\nSay hello.\n");
    WriteFile(Kits() + "/pair/rules/style.md", kRule);
    WriteFile(File(), kMine);
  }

  Result<InstallOutcome> Install(const std::vector<std::string>& targets, bool refresh = false,
                                 bool force = false) {
    InstallRequest p;
    p.kitName = "pair";
    p.kitsDir = Kits();
    p.targets = targets;
    p.yes = true;
    p.baseDir = Project();
    p.force = refresh || force;
    p.refresh = refresh;
    return RunInstall(ctx::Context::Background(), p);
  }

  Error Uninstall() {
    kituninstall::Params u;
    u.kitName = "pair";
    u.confirmed = true;
    u.projectDir = Project();
    auto r = kituninstall::RunKitUninstall(ctx::Context::Background(), u, UninstallServices(), nullptr);
    return r.ok() ? Error() : r.error();
  }

  // The runtime's agents_md claims on the project's AGENTS.md, as section
  // digests.
  std::vector<std::string> Claims(const Runtime& rt) const {
    const std::string index = Project() + "/.zolvane/adapters/" + rt.id + "/pair/" + rt.index;
    std::vector<std::string> out;
    if (!fs::exists(index)) return out;
    auto doc = json::Decode(ReadFile(index));
    EXPECT_TRUE(doc.ok()) << index;
    if (!doc.ok()) return out;
    const json::Value* claims = doc->Get("claims");
    if (claims == nullptr) return out;
    for (const json::Value& c : claims->as_array())
      if (c.GetString("kind") == "agents_md") {
        EXPECT_EQ(c.GetString("path"), File()) << rt.id;
        out.push_back(c.GetString("section_sha256"));
      }
    return out;
  }

  // Each runtime in `present` holds one section with the kit's rule, which
  // its index claims by the section's digest; the others hold none and
  // claim none. The user's text stays at the head of the file, byte for
  // byte.
  void ExpectSections(const std::vector<std::string>& present) const {
    const std::string text = ReadFile(File());
    EXPECT_EQ(text.substr(0, sizeof(kMine) - 1), kMine) << text;
    for (const Runtime& rt : Both()) {
      SCOPED_TRACE(rt.id);
      if (std::find(present.begin(), present.end(), rt.id) == present.end()) {
        EXPECT_EQ(text.find(rt.start), std::string::npos) << text;
        EXPECT_TRUE(Claims(rt).empty());
        continue;
      }
      const std::string section = SectionOf(text, rt);
      ASSERT_FALSE(section.empty()) << text;
      EXPECT_NE(section.find("RULE-PAIR-MARKER"), std::string::npos) << section;
      const auto digest = rt.digest(text, "pair");
      ASSERT_TRUE(digest.has_value());
      EXPECT_EQ(Claims(rt), std::vector<std::string>{*digest});
    }
  }

  // The runtimes whose index claims the file.
  std::vector<std::string> Claiming() const {
    std::vector<std::string> out;
    for (const Runtime& rt : Both())
      if (!Claims(rt).empty()) out.push_back(rt.id);
    return out;
  }

 private:
  std::string folder_;
  ScopedHome home_;
};

struct Order {
  const char* name;
  std::vector<std::vector<std::string>> installs;  // the targets of each install, in turn
};

const Order kOrders[] = {
    {"OmpThenOpenCode", {{"omp"}, {"opencode"}}},
    {"OpenCodeThenOmp", {{"opencode"}, {"omp"}}},
    {"BothInOneInstall", {{"omp", "opencode"}}},
};

struct PairCase {
  Order order;
  const char* folder;
};

class AgentsMDPair : public ::testing::TestWithParam<PairCase> {
 protected:
  void SetUp() override { p_.Reset(); }

  void InstallInOrder() {
    std::vector<std::string> installed;
    for (const auto& targets : GetParam().order.installs) {
      auto r = p_.Install(targets);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      installed.insert(installed.end(), targets.begin(), targets.end());
      SCOPED_TRACE("after installing into " + ::testing::PrintToString(installed));
      p_.ExpectSections(installed);
    }
  }

  PairProject p_{GetParam().folder};
};

TEST_P(AgentsMDPair, EachRuntimeKeepsItsOwnSectionUntilItsOwnRunRemovesIt) {
  ASSERT_NO_FATAL_FAILURE(InstallInOrder());
  const std::string before = ReadFile(p_.File());

  // A refresh of either runtime writes its section again, in place, and
  // leaves the file as it was.
  for (const Runtime& rt : Both()) {
    SCOPED_TRACE(std::string("refreshing ") + rt.id);
    auto r = p_.Install({rt.id}, true);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(ReadFile(p_.File()), before);
    p_.ExpectSections({"omp", "opencode"});
  }

  // The kit changes its rule: OpenCode's refresh rewrites its own section
  // only.
  WriteFile(p_.Kits() + "/pair/rules/style.md", std::string(kRule) + "NEW-PAIR-LINE\n");
  ASSERT_TRUE(p_.Install({"opencode"}, true).ok());
  std::string text = ReadFile(p_.File());
  EXPECT_EQ(SectionOf(text, Omp()), SectionOf(before, Omp()));
  EXPECT_NE(SectionOf(text, OpenCode()).find("NEW-PAIR-LINE"), std::string::npos) << text;
  p_.ExpectSections({"omp", "opencode"});

  // The kit drops its rules: OMP's refresh removes OMP's section and its
  // claim; OpenCode's stays, still claimed.
  WriteFile(p_.Kits() + "/pair/kit.yaml", kKitWithoutRules);
  const std::string kept = SectionOf(text, OpenCode());
  ASSERT_TRUE(p_.Install({"omp"}, true).ok());
  text = ReadFile(p_.File());
  EXPECT_EQ(SectionOf(text, OpenCode()), kept) << text;
  p_.ExpectSections({"opencode"});

  // And OpenCode's own refresh then removes the last one: the user's text
  // is what is left.
  ASSERT_TRUE(p_.Install({"opencode"}, true).ok());
  EXPECT_EQ(ReadFile(p_.File()), kMine);
  p_.ExpectSections({});
}

// The uninstall takes both sections out and leaves the user's text byte for
// byte; a section the user edited stays, with its runtime's claim, and the
// other runtime's still goes.
TEST_P(AgentsMDPair, TheUninstallRemovesEachSectionItsRuntimeStillOwns) {
  ASSERT_NO_FATAL_FAILURE(InstallInOrder());
  Error e = p_.Uninstall();
  ASSERT_TRUE(e.ok()) << e.Message();
  EXPECT_EQ(ReadFile(p_.File()), kMine);

  for (const Runtime& edited : Both()) {
    SCOPED_TRACE(std::string("the user edited ") + edited.id + "'s section");
    p_.Reset();
    ASSERT_NO_FATAL_FAILURE(InstallInOrder());
    std::string text = ReadFile(p_.File());
    const size_t at = text.find(edited.end);
    ASSERT_NE(at, std::string::npos);
    text.insert(at, "MY-OWN-LINE\n");
    WriteFile(p_.File(), text);
    e = p_.Uninstall();
    ASSERT_TRUE(e.ok()) << e.Message();
    const std::string left = ReadFile(p_.File());
    for (const Runtime& rt : Both()) {
      if (&rt == &edited) {
        EXPECT_NE(SectionOf(left, rt).find("MY-OWN-LINE"), std::string::npos) << left;
        EXPECT_EQ(p_.Claims(rt).size(), 1u) << rt.id;
      } else {
        EXPECT_EQ(left.find(rt.start), std::string::npos) << left;
      }
    }
    EXPECT_EQ(left.substr(0, sizeof(kMine) - 1), kMine);
  }
}

std::vector<PairCase> Cases() {
  std::vector<PairCase> out;
  for (const Order& o : kOrders)
    for (const char* folder : {"project", "my project"}) out.push_back({o, folder});
  return out;
}

std::string CaseName(const PairCase& c) {
  return std::string(c.order.name) + (std::string(c.folder).find(' ') != std::string::npos ? "Blank" : "");
}

INSTANTIATE_TEST_SUITE_P(Orders, AgentsMDPair, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return CaseName(info.param); });

// A run over a project that shares its AGENTS.md between the two runtimes,
// killed at each of its fault points.
enum class Run { kInstall, kRefresh, kUninstall };
// What the kit changes after the first installs.
enum class Change { kNone, kNewRule, kNoRules };

struct KilledCase {
  const char* name;
  std::vector<std::string> before;  // installed first, whole
  Change change;
  Run run;
  std::vector<std::string> targets;  // of the killed install or refresh
  const char* folder;
};

const KilledCase kKilled[] = {
    {"OpenCodeBesideOmp", {"omp"}, Change::kNone, Run::kInstall, {"opencode"}, "my project"},
    {"OmpBesideOpenCode", {"opencode"}, Change::kNone, Run::kInstall, {"omp"}, "project"},
    {"BothInOneInstall", {}, Change::kNone, Run::kInstall, {"omp", "opencode"}, "my project"},
    {"RefreshOfOmpWithANewRule", {"omp", "opencode"}, Change::kNewRule, Run::kRefresh, {"omp"},
     "project"},
    {"RefreshOfBothWithANewRule", {"omp", "opencode"}, Change::kNewRule, Run::kRefresh,
     {"omp", "opencode"}, "my project"},
    {"RefreshOfBothDroppingTheirRules", {"omp", "opencode"}, Change::kNoRules, Run::kRefresh,
     {"omp", "opencode"}, "my project"},
    {"UninstallOfBoth", {"omp", "opencode"}, Change::kNone, Run::kUninstall, {}, "my project"},
};

class AgentsMDPairKilled : public ::testing::TestWithParam<KilledCase> {
 protected:
  void Prepare() {
    p_.Reset();
    if (!GetParam().before.empty()) {
      auto r = p_.Install(GetParam().before);
      ASSERT_TRUE(r.ok()) << r.error().Message();
    }
    if (GetParam().change == Change::kNewRule)
      WriteFile(p_.Kits() + "/pair/rules/style.md", std::string(kRule) + "NEW-PAIR-LINE\n");
    if (GetParam().change == Change::kNoRules)
      WriteFile(p_.Kits() + "/pair/kit.yaml", kKitWithoutRules);
  }

  // again: the user's next command after a kill; an install the kill left
  // whole asks for --force.
  Error Run(bool again = false) {
    switch (GetParam().run) {
      case Run::kInstall:
      case Run::kRefresh: {
        const bool refresh = GetParam().run == Run::kRefresh;
        auto r = p_.Install(GetParam().targets, refresh, refresh || again);
        return r.ok() ? Error() : r.error();
      }
      case Run::kUninstall:
        return p_.Uninstall();
    }
    return Error::New("no such run");
  }

  bool NoJournalLeft() const {
    std::error_code ec;
    const std::string dir = installtxn::EmitJournalsDir(p_.Home().zolvane_home());
    return !fs::exists(dir, ec) || fs::is_empty(dir, ec);
  }

  PairProject p_{GetParam().folder};
};

TEST_P(AgentsMDPairKilled, EverySectionStandsExactlyWhileItsRuntimeClaimsIt) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  zv::testing::KillAtFaultPoint(0);
  Error whole = Run();
  zv::testing::DisarmKillPoint();
  ASSERT_TRUE(whole.ok()) << whole.Message();
  const size_t points = zv::testing::FaultPointsPassed();
  ASSERT_GT(points, 0u);
  const std::string after = ReadFile(p_.File());
  const std::vector<std::string> claimingAfter = p_.Claiming();

  size_t interrupted = 0;
  for (size_t n = 1; n <= points; ++n) {
    SCOPED_TRACE("killed at point " + std::to_string(n) + " of " + std::to_string(points));
    ASSERT_NO_FATAL_FAILURE(Prepare());
    const std::string start = ReadFile(p_.File());
    auto st = zv::testing::RunInChild([&] {
      zv::testing::KillAtFaultPoint(n);
      return Run().ok() ? 10 : 11;
    });
    if (!st.signaled) {
      ASSERT_EQ(st.exit_code, 10) << "the run failed without a kill";
    }
    const std::string lines = zv::testing::TakeKitLifecycleLock(p_.Home().zolvane_home());
    ASSERT_TRUE(fs::is_regular_file(p_.File())) << "the user's file is gone\n" << lines;
    // Whatever of the run stands, each section is there exactly when its
    // runtime claims it: none lost, none left behind unclaimed.
    {
      SCOPED_TRACE(lines);
      p_.ExpectSections(p_.Claiming());
    }
    EXPECT_TRUE(NoJournalLeft()) << lines;
    if (ReadFile(p_.File()) != after) ++interrupted;
    // The user's next command, the same one again, ends where the whole run
    // did.
    Error again = Run(true);
    ASSERT_TRUE(again.ok()) << again.Message() << "\n" << lines;
    EXPECT_EQ(ReadFile(p_.File()), after) << "started from:\n" << start;
    EXPECT_EQ(p_.Claiming(), claimingAfter);
    if (HasFailure()) break;
  }
  EXPECT_GT(interrupted, 0u);
}

INSTANTIATE_TEST_SUITE_P(Runs, AgentsMDPairKilled, ::testing::ValuesIn(kKilled),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zv::kitengine
