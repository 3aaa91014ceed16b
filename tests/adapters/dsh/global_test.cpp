// The user-wide form of the DSH emitter: skills under DSH_HOME, the kit's
// rules as a managed block of DSH's AGENTS.md beside the user's own text,
// what a re-install does with each state the block can be left in, and the
// crash points between the pending claim, the write and the settled claim.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapters/dsh/dsh_fixture.h"
#include "adapters/dsh/globalrules.h"
#include "adapters/dsh/installable.h"
#include "adapters/dsh/register.h"
#include "adapters/dsh/rulesblock.h"
#include "adapters/dsh/rulesstrip.h"
#include "adapters/dsh/writepolicy.h"
#include "adapters/framework/registry.h"
#include "adapters/writefamily/ownership.h"
#include "support/child.h"
#include "support/faults.h"
#include "support/scoped_env.h"

namespace zv::dsh {
namespace {

namespace fs = std::filesystem;
using testing::Bg;
using testing::DshEmit;
using testing::Exists;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

const std::string kBody = "# Style\nUse tabs.";

uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class DshGlobal : public DshEmit {
 protected:
  DshGlobal() {
    root_ = out_.Join("dsh-home");
    env_.Set("DSH_HOME", root_);
    agents_ = root_ + "/AGENTS.md";
    records_ = out_.Join(".zolvane/adapters/dsh/cook");
    Kit(kBody + "\n");
  }

  void Kit(const std::string& rule) {
    SetKit("  rules:\n    - {path: rules/style.md}\n  skills:\n    - {path: skills/cook/}\n",
           {{"rules/style.md", rule}, {"skills/cook/SKILL.md", "---\nname: cook\n---\nCook.\n"}});
  }

  framework::EmitRequest Global() {
    framework::EmitRequest req = Request();
    req.Global = true;
    req.SkipActivation = false;
    req.LifecycleDir = records_;
    return req;
  }

  std::string Block(const std::string& body = kBody) const {
    return BuildRulesBlock(RulesStartMarker("cook"), body, RulesEndMarker("cook"));
  }

  std::optional<writefamily::OwnershipClaim> RulesClaim() const {
    auto index = writefamily::LoadOwnership(DshMember(), records_, "cook");
    EXPECT_TRUE(index.ok());
    if (!index.ok()) return std::nullopt;
    const writefamily::OwnershipClaim* c = writefamily::FindClaim(*index, agents_);
    if (c == nullptr) return std::nullopt;
    return *c;
  }

  zv::testing::ScopedEnv env_;
  std::string root_, agents_, records_;
};

// The user's bytes before the block stay as they were, line endings
// included, and an uninstall takes exactly the block and its separator
// away again.
TEST_F(DshGlobal, TheBlockJoinsTheUsersTextAndLeavesItIntact) {
  struct Case {
    std::string label;
    std::optional<std::string> user;  // none: no AGENTS.md yet
    std::string separator;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, ""},
      {"a final line feed", "# Mine\nKeep this.\n", "\n"},
      {"no final line feed", "# Mine\nKeep this.", "\n\n"},
      {"a blank line at the end", "# Mine\n\n", ""},
      {"carriage returns", "# Mine\r\nKeep this.\r\n", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root_);
    fs::remove_all(out_.Join(".zolvane"));
    if (c.user) WriteFile(agents_, *c.user);
    auto rep = Emit(Global());
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    const std::string user = c.user.value_or("");
    EXPECT_EQ(ReadFile(agents_), user + c.separator + Block());
    EXPECT_EQ(ReadFile(root_ + "/skills/cook/SKILL.md"), "---\nname: cook\n---\nCook.\n");
    EXPECT_FALSE(Exists(out_.Join(".dsh")));
    auto claim = RulesClaim();
    ASSERT_TRUE(claim.has_value());
    EXPECT_FALSE(claim->pending);
    EXPECT_EQ(claim->cls, "rules_block");
    EXPECT_EQ(claim->sha256, RulesBodyDigest(kBody));
    EXPECT_EQ(claim->separator, c.separator);
    if (!c.user) {
      EXPECT_EQ(ModeOf(agents_), 0600u);
    }

    auto plan = PlanRulesBlockStrip(GlobalAgentsMDPath(), records_, "cook");
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    EXPECT_TRUE(plan->Remove);
    EXPECT_EQ(plan->Content, user.empty() ? "\n" : user);
  }
}

// A refresh replaces the kit's block in place: text the user wrote after
// it stays, and the file keeps its permission bits with owner write added.
TEST_F(DshGlobal, ARefreshReplacesTheBlockInPlace) {
  WriteFile(agents_, "before\r\n");
  ASSERT_TRUE(Emit(Global()).ok());
  WriteFile(agents_, ReadFile(agents_) + "after\r\n");
  ASSERT_EQ(::chmod(agents_.c_str(), 0444), 0);
  Kit("Use spaces.\n\n\n");
  auto rep = Emit(Global());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(ReadFile(agents_), "before\r\n\n" + Block("Use spaces.") + "after\r\n");
  EXPECT_EQ(ModeOf(agents_), 0644u);
  EXPECT_EQ(RulesClaim()->sha256, RulesBodyDigest("Use spaces."));
  EXPECT_EQ(rep->Notices.back(),
            "dsh: merged rules into AGENTS.md under zv-managed-rules sentinels");

  // Unchanged content: the claim proves the bytes, the file is rewritten
  // with the same text.
  const std::string settled = ReadFile(agents_);
  ASSERT_TRUE(Emit(Global()).ok());
  EXPECT_EQ(ReadFile(agents_), settled);

  // The kit stops exporting rules: its unchanged block leaves the file.
  SetKit("  skills:\n    - {path: skills/cook/}\n", {});
  ASSERT_TRUE(Emit(Global()).ok());
  EXPECT_EQ(ReadFile(agents_), "before\r\nafter\r\n");
  EXPECT_FALSE(RulesClaim().has_value());
}

// What a re-install finds in AGENTS.md decides whether the kit may write
// there; a block it cannot prove is the kit's stays as it is.
TEST_F(DshGlobal, ReinstallByBlockState) {
  const std::string edited = "mine\n\n" + Block("Use spaces.");
  struct Case {
    std::string label;
    std::string file;  // what AGENTS.md holds before the re-install
    // The kit's claim before the re-install: none, the settled claim of
    // the first install, or that claim left pending.
    enum { kNone, kSettled, kPending } claim;
    bool forced;
    std::string want;     // AGENTS.md after
    std::string warning;  // "" when none is given
    bool settled;         // a settled claim of the new body is on record
  };
  const std::vector<Case> cases = {
      {"edited block", edited, Case::kSettled, false, edited,
       "dsh: rules block modified by user; preserved; snapshot-authorized --force is required",
       false},
      {"edited block, authorized force", edited, Case::kSettled, true, "mine\n\n" + Block(), "",
       true},
      {"no end marker", "mine\n\n" + RulesStartMarker("cook") + "\nUse tabs.\n", Case::kSettled,
       false, "mine\n\n" + RulesStartMarker("cook") + "\nUse tabs.\n",
       "dsh: rules block malformed; preserved", false},
      {"pasted twice", Block() + Block(), Case::kSettled, true, Block() + Block(),
       "dsh: rules block malformed; preserved", false},
      {"someone else's block", edited, Case::kNone, false, edited,
       "dsh: existing unowned rules block preserved; snapshot-authorized --force is required",
       false},
      {"only a pending claim, other bytes", edited, Case::kPending, false, edited,
       "dsh: pending rules block with unprovable bytes; preserved", false},
      {"only a pending claim, the body landed", "mine\n\n" + Block(), Case::kPending, false,
       "mine\n\n" + Block(), "", true},
      {"only a pending claim, nothing landed", "mine\n", Case::kPending, false,
       "mine\n\n" + Block(), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root_);
    fs::remove_all(out_.Join(".zolvane"));
    if (c.claim != Case::kNone) {
      writefamily::OwnershipIndex index = writefamily::FreshIndex("cook");
      writefamily::OwnershipClaim claim;
      claim.path = agents_;
      claim.sha256 = RulesBodyDigest(kBody);
      claim.kind = claim.cls = "rules_block";
      claim.kit = "cook";
      claim.separator = "\n";
      claim.pending = c.claim == Case::kPending;
      index.Append(claim);
      ASSERT_FALSE(writefamily::SaveOwnership(Bg(), DshMember(), records_, index));
    }
    WriteFile(agents_, c.file);
    framework::EmitRequest req = Global();
    req.Force = req.DestructiveForceAuthorized = c.forced;
    auto rep = Emit(req);
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    EXPECT_EQ(ReadFile(agents_), c.want);
    std::vector<std::string> rules_warnings;
    for (const std::string& w : rep->Warnings)
      if (w.find("rules") != std::string::npos) rules_warnings.push_back(w);
    EXPECT_EQ(rules_warnings,
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    auto claim = RulesClaim();
    if (c.settled) {
      ASSERT_TRUE(claim.has_value());
      EXPECT_FALSE(claim->pending);
      EXPECT_EQ(claim->sha256, RulesBodyDigest(kBody));
    } else if (c.claim == Case::kNone) {
      EXPECT_FALSE(claim.has_value()) << "a foreign block was claimed";
    } else {
      // The earlier claim is carried as it was, so the next run decides again.
      ASSERT_TRUE(claim.has_value());
      EXPECT_EQ(claim->pending, c.claim == Case::kPending);
    }
  }
}

// A stop after the pending claim is saved, after AGENTS.md is written, or
// after the settled claim is saved: the next install finishes the job,
// loses none of the user's text, and never claims a block it did not write.
TEST_F(DshGlobal, AKilledMergeIsFinishedByTheNextInstall) {
  const std::string user = "# Mine\r\nKeep this.\r\n";
  const std::string want = user + "\n" + Block();
  struct Case {
    std::string point;
    std::string after_kill;  // AGENTS.md when the child was stopped
  };
  const std::vector<Case> cases = {
      {kFaultRulesReceiptSaved, user},
      {kFaultRulesWritten, want},
      {"dsh.emit.index-saved", want},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    fs::remove_all(root_);
    fs::remove_all(out_.Join(".zolvane"));
    WriteFile(agents_, user);
    framework::EmitRequest req = Global();
    auto st = zv::testing::RunInChild([&] {
      zv::testing::ScopedFault f(c.point + "=kill");
      return Emit(req).ok() ? 0 : 1;
    });
    ASSERT_TRUE(st.signaled) << "the child was not stopped at " << c.point;
    ASSERT_EQ(st.signal, SIGKILL);
    EXPECT_EQ(ReadFile(agents_), c.after_kill);
    ASSERT_TRUE(RulesClaim().has_value());

    auto rep = Emit(req);
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    EXPECT_EQ(ReadFile(agents_), want);
    EXPECT_EQ(ReadFile(root_ + "/skills/cook/SKILL.md"), "---\nname: cook\n---\nCook.\n");
    auto index = writefamily::LoadOwnership(DshMember(), records_, "cook");
    ASSERT_TRUE(index.ok());
    ASSERT_EQ(index->claims.size(), 2u);
    for (const writefamily::OwnershipClaim& claim : index->claims)
      EXPECT_FALSE(claim.pending) << claim.path;
  }

  // The pending claim of a block that never landed is no proof: a block the
  // user put under the kit's markers meanwhile is kept and not claimed.
  fs::remove_all(root_);
  fs::remove_all(out_.Join(".zolvane"));
  WriteFile(agents_, user);
  framework::EmitRequest req = Global();
  auto st = zv::testing::RunInChild([&] {
    zv::testing::ScopedFault f(std::string(kFaultRulesReceiptSaved) + "=kill");
    return Emit(req).ok() ? 0 : 1;
  });
  ASSERT_TRUE(st.signaled);
  const std::string users_block = user + Block("My own words.");
  WriteFile(agents_, users_block);
  auto rep = Emit(req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(ReadFile(agents_), users_block);
  auto claim = RulesClaim();
  ASSERT_TRUE(claim.has_value());
  EXPECT_TRUE(claim->pending) << "the user's block was claimed as the kit's";
  auto plan = PlanRulesBlockStrip(agents_, records_, "cook");
  ASSERT_TRUE(plan.ok());
  EXPECT_FALSE(plan->Remove);
  EXPECT_EQ(plan->Warnings, std::vector<std::string>{"dsh: rules block install unfinished; preserved"});
}

// AGENTS.md changed between the read and the write: the merge stops and
// the change stays; a later install merges beside it.
TEST_F(DshGlobal, AChangeRightBeforeTheWriteIsRefused) {
  WriteFile(agents_, "mine\n");
  Emitter e;
  e.afterSnapshot = [](const std::string& path) -> Error {
    WriteFile(path, "mine\nand a line DSH added\n");
    return {};
  };
  auto rep = e.Emit(Bg(), Global());
  ASSERT_FALSE(rep.ok());
  EXPECT_EQ(rep.error().Message(), "dsh emitter: AGENTS.md changed before write");
  EXPECT_EQ(ReadFile(agents_), "mine\nand a line DSH added\n");
  ASSERT_TRUE(RulesClaim().has_value());
  EXPECT_TRUE(RulesClaim()->pending);

  ASSERT_TRUE(Emit(Global()).ok());
  EXPECT_EQ(ReadFile(agents_), "mine\nand a line DSH added\n\n" + Block());

  // A file that appears in the same gap is refused the same way.
  fs::remove_all(root_);
  fs::remove_all(out_.Join(".zolvane"));
  e.afterSnapshot = [](const std::string& path) -> Error {
    WriteFile(path, "new\n");
    return {};
  };
  rep = e.Emit(Bg(), Global());
  ASSERT_FALSE(rep.ok());
  EXPECT_EQ(rep.error().Message(), "dsh emitter: AGENTS.md appeared before write");
  EXPECT_EQ(ReadFile(agents_), "new\n");
}

TEST_F(DshGlobal, ALinkedAgentsFileIsNeitherReadNorWritten) {
  const std::string target = out_.Join("elsewhere.md");
  WriteFile(target, "linked\n");
  fs::create_directories(root_);
  ASSERT_EQ(::symlink(target.c_str(), agents_.c_str()), 0);
  auto rep = Emit(Global());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(ReadFile(target), "linked\n");
  bool warned = false;
  for (const std::string& w : rep->Warnings)
    warned = warned || w.find("because it is a symbolic link") != std::string::npos;
  EXPECT_TRUE(warned);
  EXPECT_FALSE(RulesClaim().has_value());
}

TEST_F(DshGlobal, RulesBodyFromSeveralFilesAndBadEntries) {
  SetKit(
      "  rules:\n    - {path: rules/a.md}\n    - {path: rules/missing.md}\n"
      "    - {name: all, path: rules/}\n    - {path: rules/b.md}\n",
      {{"rules/a.md", "A\r\n"}, {"rules/b.md", "B\n\n"}});
  auto rep = Emit(Global());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  // Each file keeps its own line breaks; only the very end is trimmed.
  EXPECT_EQ(ReadFile(agents_), Block("A\r\n\n\nB"));
  bool unreadable = false, folder = false;
  for (const std::string& w : rep->Warnings) {
    unreadable = unreadable || w.rfind("dsh: could not read rule \"rules/missing.md\": ", 0) == 0;
    folder = folder || w == "dsh: rule \"rules/\" must be a single file";
  }
  EXPECT_TRUE(unreadable);
  EXPECT_TRUE(folder);
}

TEST(DshRegistration, TheRegistryHoldsAllThreeRoles) {
  framework::Registry& reg = framework::DefaultRegistry();
  ASSERT_NE(reg.GetEmitter("dsh"), nullptr);
  ASSERT_NE(reg.GetAdapter("dsh"), nullptr);
  ASSERT_NE(reg.GetInstallable("dsh"), nullptr);
  EXPECT_TRUE(reg.GetAdapter("dsh")->Capabilities().ResolveCapability({"delegate_agent"}).Supported);
  EXPECT_FALSE(reg.GetAdapter("dsh")->Capabilities().Vision);
  Register(reg);  // a second registration keeps the first
  EXPECT_EQ(reg.GetEmitter("dsh"), framework::GetEmitter("dsh"));
}

TEST(DshMapKitContent, KebabSkillsOnlyAtTheFirstDshSkillTarget) {
  framework::KitContent content;
  content.Skills = {{"cook", "", "\xEF\xBB\xBF---\nname: cook\nmodel: opus\n---\nCook.\n", ""},
                    {"Bad_Name", "", "x", ""}};
  content.AgentsMDContent = "rules";
  ::testing::internal::CaptureStderr();
  auto writes = Installable().MapKitContent(
      content, {{"pi", "skill", "/p"}, {"dsh", "skill", "/d/skills"}, {"dsh", "skill", "/e"}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(writes,
            (std::vector<framework::Write>{
                {"/d/skills/cook/SKILL.md", "---\nname: cook\n---\nCook.\n", 0600, false}}));
  EXPECT_EQ(err, "[!] dsh kit-content: skip skill \"Bad_Name\": name is not valid kebab\n");
  EXPECT_TRUE(Installable().MapKitContent(content, {{"dsh", "skills_dir", "/d"}}).empty());
  EXPECT_TRUE(Installable().MapKitContent(content, {{"dsh", "skill", ""}}).empty());
}

}  // namespace
}  // namespace zv::dsh
