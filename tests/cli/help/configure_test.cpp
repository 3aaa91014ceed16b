/*
 * Tests how a help spec is attached to a command and read back. ConfigureHelp checks the spec at
 * once but postpones the writing: the JSON annotation and the Long and Example texts appear when
 * the command is prepared, which EnsurePrepared or HelpSpecFor brings about. Reading those fields
 * directly therefore makes sense after preparation. Fixture supplies a root with one child, and
 * whether that child is runnable decides about default exit rows.
 */
#include "cli/help/configure.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zv::help {
namespace {

using cmdtree::Command;

Error Noop(Command&, const std::vector<std::string>&) { return {}; }

// A root "zv" with one child "demo"; returns the child.
struct Fixture {
  Command root{"zv", "Zolvane CLI"};
  Command* demo = nullptr;
  explicit Fixture(bool runnable) {
    auto child = std::make_unique<Command>("demo [x]", "Demo");
    if (runnable) child->Run = Noop;
    demo = &root.AddCommand(std::move(child));
  }
  std::string Stored() const {
    // at() throws when the annotation is missing, so the postponed write has to be forced first.
    demo->EnsurePrepared();
    return demo->Annotations.at(std::string(kSpecAnnotation));
  }
};

TEST(ConfigureHelp, WaitsUntilTheCommandIsLookedAt) {
  Fixture f(true);
  HelpSpec spec;
  spec.Details = "Shows a demo.";
  ConfigureHelp(f.demo, spec);
  EXPECT_FALSE(f.demo->Prepared());
  EXPECT_EQ(f.demo->Annotations.count(std::string(kSpecAnnotation)), 0u);
  auto back = HelpSpecFor(f.demo);
  ASSERT_TRUE(back.found);
  EXPECT_EQ(back.spec.Details, "Shows a demo.");
  EXPECT_TRUE(f.demo->Prepared());
  // rfind from position 0 is a prefix test; the default exit status block follows the details.
  EXPECT_EQ(f.demo->Long.rfind("Shows a demo.", 0), 0u);
}

TEST(ConfigureHelp, RunsAfterTheCommandsOwnPreparation) {
  Fixture f(true);
  f.demo->SetPrepare([](Command& self) {
    HelpSpec inner;
    inner.Details = "From inside.";
    ConfigureHelp(&self, inner);
  });
  HelpSpec outer;
  outer.Details = "From outside.";
  // This call comes first in time, because the callback's own ConfigureHelp runs during
  // preparation. That makes the inner spec the later one, and it replaces the outer.
  ConfigureHelp(f.demo, outer);
  // Both run; the later declaration wins, whichever preparation it came from.
  f.demo->EnsurePrepared();
  EXPECT_TRUE(f.demo->Prepared());
  EXPECT_EQ(f.demo->Long.rfind("From inside.", 0), 0u);
}

TEST(ConfigureHelp, RunnableCommandGetsTheDefaultRows) {
  Fixture f(true);
  HelpSpec spec;
  spec.Details = "Shows a demo.";
  spec.Examples = {"zv demo", "zv demo --json"};
  ConfigureHelp(f.demo, spec);
  EXPECT_EQ(f.Stored(),
            R"({"details":"Shows a demo.","examples":["zv demo","zv demo --json"],)"
            R"("exitCodes":[{"code":0,"meaning":"success"},{"code":1,"meaning":"command failure"},)"
            R"({"code":2,"meaning":"invalid flags or arguments"}]})");
  EXPECT_EQ(f.demo->Long,
            "Shows a demo.\n\nExit status:\n  0 success, 1 command failure, 2 invalid flags or "
            "arguments");
  EXPECT_EQ(f.demo->Example, "  zv demo\n  zv demo --json");
}

TEST(ConfigureHelp, ExplicitlyEmptyTableStaysEmpty) {
  Fixture f(true);
  HelpSpec spec;
  spec.Details = "D.";
  // An empty table that is set differs from an unset one: it holds the default rows back and is
  // itself left out of the JSON.
  spec.ExitCodes = std::vector<ExitCode>{};
  ConfigureHelp(f.demo, spec);
  EXPECT_EQ(f.Stored(), R"({"details":"D."})");
  EXPECT_EQ(f.demo->Long, "D.");
}

TEST(ConfigureHelp, GroupKeepsItsRowsButGetsNoDefaultsAndNoExitBlock) {
  Fixture f(false);
  HelpSpec spec;
  spec.Details = "Group.";
  spec.Effects = "Changes nothing.";
  spec.Output = "Prints help.";
  ConfigureHelp(f.demo, spec);
  EXPECT_EQ(f.Stored(),
            R"({"details":"Group.","effects":"Changes nothing.","output":"Prints help."})");

  // Stored() has already prepared the command, so this second call covers replacing a spec after
  // preparation.
  spec.ExitCodes = std::vector<ExitCode>{{0, "success"}, {4, "locked"}};
  ConfigureHelp(f.demo, spec);
  auto back = HelpSpecFor(f.demo);
  ASSERT_TRUE(back.found);
  EXPECT_EQ(back.spec.ExitRows(), *spec.ExitCodes);
  // The two rows are kept in the stored spec, but a group's Long shows no exit status.
  EXPECT_EQ(f.demo->Long, "Group.\n\nEffects:\n  Changes nothing.\n\nOutput:\n  Prints help.");
}

TEST(ConfigureHelp, EmptyContractIsStoredAsAnEmptyObject) {
  Fixture f(true);
  HelpSpec spec;
  spec.ExitCodes = std::vector<ExitCode>{};
  spec.Agent = AgentContract{};
  ConfigureHelp(f.demo, spec);
  EXPECT_EQ(f.Stored(), R"({"details":"","agent":{}})");
}

TEST(ConfigureHelp, ReplacesAnEarlierSpec) {
  Fixture f(true);
  // Not valid JSON, so HelpSpecFor would report an error if it were left in place.
  f.demo->Annotations[std::string(kSpecAnnotation)] = "old";
  f.demo->Annotations["other"] = "kept";
  HelpSpec spec;
  spec.Details = "New.";
  ConfigureHelp(f.demo, spec);
  auto back = HelpSpecFor(f.demo);
  ASSERT_TRUE(back.found);
  EXPECT_EQ(back.spec.Details, "New.");
  EXPECT_EQ(f.demo->Annotations.at("other"), "kept");
}

TEST(ConfigureHelp, AbsentCommandIsIgnored) { ConfigureHelp(nullptr, HelpSpec{}); }

TEST(ConfigureHelpDeathTest, InvalidContractStopsWithPathAndProblems) {
  // This style runs the death test in a freshly started copy of the test program instead of
  // continuing from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Fixture f(true);
  HelpSpec spec;
  AgentContract c;
  c.Mutates = false;
  c.RiskTier = "destructive";
  c.OutputKinds = {""};
  spec.Agent = c;
  // The process must stop inside the call, without waiting for preparation. The pattern is a
  // regular expression matched against stderr, hence the escaped periods.
  EXPECT_DEATH(ConfigureHelp(f.demo, spec),
               "cliui\\.ConfigureHelp: zv demo: invalid agent contract: mutates=false contradicts "
               "riskTier=\"destructive\"; outputKinds contains an empty kind");
}

TEST(HelpSpecFor, MissingSpecIsNotAnError) {
  Fixture f(true);
  // The first round leaves the annotation absent and the second stores an empty one; both mean no
  // spec.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value) f.demo->Annotations[std::string(kSpecAnnotation)] = value;
    SpecLookup got = HelpSpecFor(f.demo);
    EXPECT_FALSE(got.found);
    EXPECT_FALSE(got.err) << got.err.Message();
  }
  SpecLookup none = HelpSpecFor(nullptr);
  EXPECT_FALSE(none.found);
  EXPECT_FALSE(none.err);
}

TEST(HelpSpecFor, MalformedSpecNamesTheCommandPath) {
  Fixture f(true);
  f.demo->Annotations[std::string(kSpecAnnotation)] = "{not json";
  SpecLookup got = HelpSpecFor(f.demo);
  EXPECT_FALSE(got.found);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(
      got.err.Message().rfind("malformed help spec annotation for command \"zv demo\": json: ", 0),
      0u)
      << got.err.Message();
  EXPECT_EQ(got.spec, HelpSpec{});
}

TEST(HelpSpecFor, UnknownMembersAreIgnored) {
  Fixture f(true);
  f.demo->Annotations[std::string(kSpecAnnotation)] =
      R"({"details":"d","examples":["zv demo"],"renamedLater":[1,2]})";
  SpecLookup got = HelpSpecFor(f.demo);
  ASSERT_TRUE(got.found) << got.err.Message();
  EXPECT_EQ(got.spec.Examples, std::vector<std::string>{"zv demo"});
}

}  // namespace
}  // namespace zv::help
