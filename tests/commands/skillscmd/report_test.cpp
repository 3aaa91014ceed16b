/*
 * Checks how the result of a skill transition is turned into a report, as a JSON envelope and as
 * plain text. The first two tests run a removal and an install through the transition fixture and
 * look at the JSON, where lists must be arrays even when empty. The PlanReport tests fill the plan
 * data by hand, which lets them use hostile names and exact flag combinations. Both forms are made
 * from the same plan data: the text neutralizes control characters, while JSON keeps the original
 * strings.
 */
#include <gtest/gtest.h>

#include "commands/skillscmd/report.h"
#include "kits/skilltransition/transition_fixture.h"

namespace zv::skillscmd {
namespace {

using skilltransition::TransitionTest;

// The pointer refers into the envelope, so the envelope must outlive it.
const json::Value* Data(const json::Value& env) { return env.Get("data"); }

// The package was never installed, so the removal has nothing to list and the arrays must still be
// present.
TEST_F(TransitionTest, RemovalReportHasEmptyListsNotNull) {
  auto got = Remove("@acme/absent", "project", {}, true);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  auto env = VendraPlanVM(*got).ToJSON();
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->GetString("kind"), "skills.remove");
  const json::Value* d = Data(*env);
  ASSERT_NE(d, nullptr);
  for (const char* list : {"packages", "targets", "warnings"}) {
    ASSERT_NE(d->Get(list), nullptr) << list;
    EXPECT_TRUE(d->Get(list)->is_array()) << list;
  }
  // A member with no value is left out entirely, unlike the lists above, which appear empty.
  EXPECT_EQ(d->Get("snapshot"), nullptr);
  EXPECT_TRUE(d->Get("dryRun")->as_bool());
  EXPECT_FALSE(d->Get("applied")->as_bool());
}

TEST_F(TransitionTest, InstallReportIsNeverExecutable) {
  auto r = Release("@acme/review", "1.0.0");
  // Without declared scripts the list has nothing in it, the case in which a null could slip
  // through.
  r.declared.clear();
  provider_->Add(r);
  // Two runtimes are requested, yet the report must hold one package; the runtimes belong under
  // targets.
  auto got = Install("@acme/review", "project", {"claude-code", "codex"});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  auto env = VendraPlanVM(*got).ToJSON();
  ASSERT_TRUE(env.ok());
  const json::Value* d = Data(*env);
  EXPECT_EQ(env->GetString("kind"), "skills.install");
  const json::Value* pkgs = d->Get("packages");
  ASSERT_EQ(pkgs->as_array().size(), 1u);
  const json::Value& p = pkgs->as_array()[0];
  EXPECT_FALSE(p.Get("executable")->as_bool());
  ASSERT_TRUE(p.Get("declaredScripts")->is_array()) << "an empty list, not null";
  EXPECT_TRUE(p.Get("declaredScripts")->as_array().empty());
  for (const json::Value& t : d->Get("targets")->as_array()) {
    EXPECT_TRUE(t.Get("removes")->is_array());
    EXPECT_TRUE(t.Get("preserved")->is_array());
  }
}

TEST(PlanReport, PlainTextNeutralizesReleaseAndFileNames) {
  skilltransition::VendraPlanData d;
  d.Operation = "install";
  d.Scope = "project";
  d.Applied = true;
  d.Changed = true;
  d.PlanDigest = "sha256:" + std::string(64, '0');
  d.LockPath = "/p/.zolvane/skill-state/skill-lock.json";
  skilltransition::VendraPlanPackage p;
  p.Identity = "@acme/review";
  p.Version = "1.0.0\x1b[2J";
  p.Trust = "verified";
  p.Alias = "review";
  // Contains U+202E, the right-to-left override, which can make a file name display in a
  // misleading order.
  p.DeclaredScripts = {"scripts/\xe2\x80\xaerun.sh"};
  d.Packages.push_back(p);
  skilltransition::VendraPlanTarget t;
  t.Runtime = "claude-code";
  t.Root = "/p/.claude/skills";
  t.Alias = "review";
  t.Action = "create";
  // Paths reach the text by another route than package fields, so an escape byte is placed here as
  // well as in the version.
  t.Writes = {"/p/.claude/skills/review/\x1b[31mred.md"};
  d.Targets.push_back(t);
  const std::string text = VendraPlanVM(d).PlainText();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos) << text;
  EXPECT_NE(text.find("skills install (project scope): applied\n"), std::string::npos);
  EXPECT_NE(text.find("(copied, never executable, never run)"), std::string::npos);
  // JSON carries the exact strings.
  auto env = VendraPlanVM(d).ToJSON();
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->Get("data")->Get("packages")->as_array()[0].GetString("version"), p.Version);
}

TEST(PlanReport, DryRunAndNothingToChangeLines) {
  skilltransition::VendraPlanData d;
  d.Operation = "sync";
  d.Scope = "global";
  // Only the mode is set; Applied and Changed keep their defaults. The headline must then follow
  // DryRun first, and fall back to "nothing to change" once it is cleared.
  d.DryRun = true;
  EXPECT_EQ(VendraPlanVM(d).PlainText().rfind("skills sync (global scope): plan only (--dry-run): "
                                              "nothing was written\n",
                                              0),
            0u);
  d.DryRun = false;
  EXPECT_EQ(VendraPlanVM(d).PlainText().rfind("skills sync (global scope): nothing to change\n", 0),
            0u);
}

}  // namespace
}  // namespace zv::skillscmd
