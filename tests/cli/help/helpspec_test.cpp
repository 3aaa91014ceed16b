/*
 * Tests the help spec as data: validating its agent contract, converting it to and from JSON, and
 * turning it into the long description and the example text. Several tests walk a table of inputs
 * with the exact expected text, so wording, spacing and member order are part of what is checked.
 * Unset and set-but-empty are different states of an optional member: the JSON keeps false values
 * and an empty contract but drops an empty exit table.
 */
#include "cli/help/helpspec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zv::help {
namespace {

struct ContractCase {
  std::string name;
  AgentContract contract;
  std::string want;  // empty: valid
};

// Starts from an unset contract and applies the callback at once, so a case names just the members
// it is about and the rest stay unset.
AgentContract Contract(std::function<void(AgentContract&)> fill) {
  AgentContract c;
  fill(c);
  return c;
}

TEST(AgentContractValidate, Cases) {
  const std::vector<ContractCase> cases = {
      {"all unset", AgentContract{}, ""},
      {"full valid read-only", Contract([](AgentContract& c) {
         c.Mutates = false;
         c.RiskTier = "read-only";
         c.Idempotent = true;
         c.Preview = "none";
         c.Confirmation = "none";
         c.Snapshot = "never";
         c.Network = "conditional";
         c.Auth = "always";
         c.LongRunning = false;
         c.InputFraming = "args";
         c.OutputFraming = "json-envelope";
         c.OutputKinds = {"backups.restore"};
       }),
       ""},
      {"risk tier letter case", Contract([](AgentContract& c) { c.RiskTier = "Read-only"; }),
       "invalid agent contract: riskTier=\"Read-only\" (allowed: read-only, reversible, "
       "destructive)"},
      {"no trimming of words", Contract([](AgentContract& c) { c.Network = " never"; }),
       "invalid agent contract: network=\" never\" (allowed: always, conditional, never)"},
      {"four problems in order", Contract([](AgentContract& c) {
         // Validation gathers problems instead of stopping at the first. The message lists words
         // outside the allowed sets before contradictions, and those before the output kinds.
         c.Mutates = false;
         c.RiskTier = "destructive";
         c.Preview = "maybe";
         // A kind made of blanks counts as empty, and each bad entry is reported separately: two
         // bad entries give the same text twice.
         c.OutputKinds = {"a.b", "  ", ""};
       }),
       "invalid agent contract: preview=\"maybe\" (allowed: default, flag, none); "
       "mutates=false contradicts riskTier=\"destructive\"; outputKinds contains an empty kind; "
       "outputKinds contains an empty kind"},
      {"every enumerated member, in member order", Contract([](AgentContract& c) {
         // Assigned in reverse, which shows that the order in the message comes from Validate.
         // Mutates is unset, so the bad tier causes no contradiction as well.
         c.OutputFraming = "xml";
         c.InputFraming = "file";
         c.Auth = "a";
         c.Network = "n";
         c.Snapshot = "s";
         c.Confirmation = "c";
         c.Preview = "p";
         c.RiskTier = "r";
       }),
       "invalid agent contract: riskTier=\"r\" (allowed: read-only, reversible, destructive); "
       "preview=\"p\" (allowed: default, flag, none); confirmation=\"c\" (allowed: none, yes, "
       "prompt); snapshot=\"s\" (allowed: always, conditional, never); network=\"n\" (allowed: "
       "always, conditional, never); auth=\"a\" (allowed: always, conditional, never); "
       "inputFraming=\"file\" (allowed: args, stdin, jsonrpc-stdio); outputFraming=\"xml\" "
       "(allowed: json-envelope, json-legacy, ndjson, protocol, text)"},
      {"protocol framing with its name", Contract([](AgentContract& c) {
         // Protocol framing and a protocol name require each other; the three cases after this one
         // break the rule in either direction.
         c.InputFraming = "jsonrpc-stdio";
         c.OutputFraming = "protocol";
         c.Protocol = "mcp-stdio";
       }),
       ""},
      {"protocol name without protocol framing", Contract([](AgentContract& c) {
         c.OutputFraming = "text";
         c.Protocol = "mcp-stdio";
       }),
       "invalid agent contract: protocol must be set exactly when outputFraming is protocol"},
      {"protocol name with framing unset",
       Contract([](AgentContract& c) { c.Protocol = "mcp-stdio"; }),
       "invalid agent contract: protocol must be set exactly when outputFraming is protocol"},
      {"protocol framing without a name",
       Contract([](AgentContract& c) { c.OutputFraming = "protocol"; }),
       "invalid agent contract: protocol must be set exactly when outputFraming is protocol"},
      {"read-only that mutates", Contract([](AgentContract& c) {
         c.Mutates = true;
         c.RiskTier = "read-only";
       }),
       "invalid agent contract: riskTier=read-only contradicts mutates=true"},
      {"mutates false with an unknown tier reports both", Contract([](AgentContract& c) {
         // The contradiction check compares the tier with read-only and does not care whether the
         // word is allowed, so "low" gives two problems.
         c.Mutates = false;
         c.RiskTier = "low";
       }),
       "invalid agent contract: riskTier=\"low\" (allowed: read-only, reversible, destructive); "
       "mutates=false contradicts riskTier=\"low\""},
      {"mutates false without a tier", Contract([](AgentContract& c) { c.Mutates = false; }), ""},
      {"quoted value escapes", Contract([](AgentContract& c) { c.Preview = "a\"b\n"; }),
       "invalid agent contract: preview=\"a\\\"b\\n\" (allowed: default, flag, none)"},
  };
  for (const ContractCase& tc : cases) {
    Error err = tc.contract.Validate();
    if (tc.want.empty()) {
      EXPECT_FALSE(err) << tc.name << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << tc.name;
      EXPECT_EQ(err.Message(), tc.want) << tc.name;
    }
  }
}

TEST(HelpSpecJSON, MembersInOrderAndEmptyOnesLeftOut) {
  HelpSpec spec;
  spec.Details = "Lists <things> & more.";
  spec.Examples = {"zv x", "zv x --json  # as JSON"};
  spec.Effects = "Read-only.";
  spec.Output = "A table on stdout.";
  spec.ExitCodes = std::vector<ExitCode>{{0, "success"}, {5, "not found"}};
  AgentContract c;
  // False is written out, while the members left unset, such as Idempotent, do not appear.
  c.Mutates = false;
  c.RiskTier = "read-only";
  c.LongRunning = false;
  c.OutputFraming = "protocol";
  // Set before the output kinds, yet it comes last in the JSON, so the order does not follow
  // assignment.
  c.Protocol = "mcp-stdio";
  c.OutputKinds = {"x.list"};
  spec.Agent = c;
  EXPECT_EQ(
      json::Compact(ToJSON(spec)),
      R"({"details":"Lists \u003cthings\u003e \u0026 more.","examples":["zv x","zv x --json  # as JSON"],)"
      R"("effects":"Read-only.","output":"A table on stdout.",)"
      R"("exitCodes":[{"code":0,"meaning":"success"},{"code":5,"meaning":"not found"}],)"
      R"("agent":{"mutates":false,"riskTier":"read-only","longRunning":false,)"
      R"("outputFraming":"protocol","outputKinds":["x.list"],"protocol":"mcp-stdio"}})");
}

TEST(HelpSpecJSON, MinimalForms) {
  struct Case {
    std::string name;
    HelpSpec spec;
    std::string want;
  };
  HelpSpec emptyRows;
  // Set but empty: the JSON leaves the table out just as if it were unset, unlike the empty
  // contract below, which is written as {}.
  emptyRows.ExitCodes = std::vector<ExitCode>{};
  HelpSpec emptyContract;
  emptyContract.Agent = AgentContract{};
  HelpSpec exitOnly;
  exitOnly.ExitCodes = std::vector<ExitCode>{{-1, ""}};
  const std::vector<Case> cases = {
      {"empty spec keeps details", HelpSpec{}, R"({"details":""})"},
      {"explicitly empty table is omitted", emptyRows, R"({"details":""})"},
      {"empty contract is an empty object", emptyContract, R"({"details":"","agent":{}})"},
      {"row members always written", exitOnly,
       R"({"details":"","exitCodes":[{"code":-1,"meaning":""}]})"},
  };
  for (const Case& tc : cases) EXPECT_EQ(json::Compact(ToJSON(tc.spec)), tc.want) << tc.name;
}

TEST(HelpSpecJSON, RoundTrip) {
  HelpSpec spec;
  spec.Details = "Para one.\n\nPara two.";
  spec.Examples = {"zv a", "zv b"};
  spec.Effects = "Writes things.";
  spec.ExitCodes = DefaultExitCodes();
  AgentContract c;
  c.Mutates = true;
  c.RiskTier = "destructive";
  c.Idempotent = false;
  c.Preview = "flag";
  c.Confirmation = "yes";
  c.Snapshot = "always";
  c.Network = "never";
  c.Auth = "conditional";
  c.InputFraming = "stdin";
  c.OutputFraming = "ndjson";
  c.OutputKinds = {"a.b", "c.d"};
  spec.Agent = c;
  // Full equality covers the unset members too: Output, LongRunning and Protocol are missing from
  // the text and must come back unset or empty.
  auto back = HelpSpecFromJSON(json::Compact(ToJSON(spec)));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, spec);
}

TEST(HelpSpecJSON, DecodeIgnoresUnknownMembersAndRejectsWrongTypes) {
  auto ok = HelpSpecFromJSON(
      R"({"details":"d","future":{"x":1},"agent":{"riskTier":"reversible","later":true}})");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->Details, "d");
  ASSERT_TRUE(ok->Agent.has_value());
  EXPECT_EQ(ok->Agent->RiskTier, "reversible");
  // A missing table decodes to unset, not to an empty table; the two lead to different exit rows
  // in ConfigureHelp.
  EXPECT_FALSE(ok->ExitCodes.has_value());

  // One wrong type fails the whole decode, also inside nested objects and arrays. A code must be a
  // whole number, so both "0" in quotes and 1.5 are refused.
  const std::vector<std::string> bad = {
      "not json",
      R"({"details":3})",
      R"({"examples":"zv x"})",
      R"({"exitCodes":[{"code":"0"}]})",
      R"({"exitCodes":[{"code":1.5}]})",
      R"({"agent":{"mutates":"yes"}})",
      R"({"agent":{"outputKinds":[1]}})",
      R"(["details"])",
  };
  for (const std::string& text : bad) {
    auto r = HelpSpecFromJSON(text);
    EXPECT_FALSE(r.ok()) << text;
    if (!r.ok()) {
      EXPECT_EQ(r.error().Message().rfind("json: ", 0), 0u) << r.error().Message();
    }
  }
}

TEST(DefaultExitCodes, RecognisedOnlyExactly) {
  EXPECT_TRUE(IsDefaultExitCodes(DefaultExitCodes()));
  // Same rows, different order: the comparison goes by position.
  std::vector<ExitCode> reordered = {
      {1, "command failure"}, {0, "success"}, {2, "invalid flags or arguments"}};
  std::vector<ExitCode> extended = DefaultExitCodes();
  extended.push_back({3, "not confirmed"});
  std::vector<ExitCode> reworded = DefaultExitCodes();
  // One letter's case is enough for the table to stop counting as the default.
  reworded[1].Meaning = "Command failure";
  EXPECT_FALSE(IsDefaultExitCodes(reordered));
  EXPECT_FALSE(IsDefaultExitCodes(extended));
  EXPECT_FALSE(IsDefaultExitCodes(reworded));
  EXPECT_FALSE(IsDefaultExitCodes({}));
}

TEST(LongDescription, Cases) {
  struct Case {
    std::string name;
    HelpSpec spec;
    bool runnable;
    std::string want;
  };
  HelpSpec full;
  full.Details = "Does a thing.";
  // The two-space indent goes before the first line only, so the expected text has "And another."
  // at the margin.
  full.Effects = "Writes a file.\nAnd another.";
  full.Output = "One line.";
  // Default rows are joined on one line, and the group case drops them although the spec holds
  // them.
  full.ExitCodes = DefaultExitCodes();
  HelpSpec custom;
  custom.Details = "D.";
  // Rows other than the default ones get a line each, with the code padded to the widest: 10 is
  // two wide, so 0 is followed by three spaces and 10 by two.
  custom.ExitCodes = std::vector<ExitCode>{{0, "ok"}, {3, "dry run"}, {10, "ten"}};
  HelpSpec onlyEffects;
  // Empty details still take their place, so the text begins with the blank line that separates
  // the block.
  onlyEffects.Effects = "E.";
  const std::vector<Case> cases = {
      {"runnable with default table", full, true,
       "Does a thing.\n\nEffects:\n  Writes a file.\nAnd another.\n\nOutput:\n  One line.\n\n"
       "Exit status:\n  0 success, 1 command failure, 2 invalid flags or arguments"},
      {"group keeps effects and output, no exit block", full, false,
       "Does a thing.\n\nEffects:\n  Writes a file.\nAnd another.\n\nOutput:\n  One line."},
      {"custom rows", custom, true, "D.\n\nExit status:\n  0   ok\n  3   dry run\n  10  ten"},
      {"empty details", onlyEffects, true, "\n\nEffects:\n  E."},
      {"nothing", HelpSpec{}, true, ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(LongDescription(tc.spec, tc.runnable), tc.want) << tc.name;
}

TEST(ExampleText, IndentsEveryExample) {
  HelpSpec spec;
  // No examples give an empty text, without a stray indent.
  EXPECT_EQ(ExampleText(spec), "");
  spec.Examples = {"zv init", "zv doctor  # health"};
  EXPECT_EQ(ExampleText(spec), "  zv init\n  zv doctor  # health");
}

}  // namespace
}  // namespace zv::help
