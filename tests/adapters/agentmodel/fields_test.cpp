// Byte-for-byte edits of model fields in every surface, the three-way
// decision and the layered desired value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/agentmodel/desired.h"
#include "adapters/agentmodel/models.h"

namespace zv::agentmodel {
namespace {

// Each row is edited by WriteFields, compared as a whole text, then read back through ReadFields,
// so a row proves both the bytes written and that the reader understands them.
TEST(WriteFieldsGolden, EverySurface) {
  // A UTF-8 byte order mark and an empty line ahead of the opening fence: the front matter must
  // still be found, and both must survive the edit.
  const std::string bom = "\xEF\xBB\xBF\n";
  struct Case {
    const char* name;
    const char* runtime;
    std::string in;
    // Passed on as spelled, so "Inherit" and "INHERIT" count as inherit too. Codex, pi and omp
    // then lose their model lines, and an effort asked for beside it is dropped; claude-code
    // writes the word as a value, but only over an existing model line.
    Fields want;
    // The whole file, so a change anywhere else fails the row. In the CRLF row only old becomes
    // new-model: the single quotes, the "# tier" comment and every \r\n stay.
    std::string out;
  } cases[] = {
      {"codex model moves after description, effort follows", "codex",
       "model = \"old\"\nname = \"r\"\ndescription = \"d\"\ndeveloper_instructions = '''\nx\n'''\n",
       {"gpt-5", "high"},
       "name = \"r\"\ndescription = \"d\"\nmodel = \"gpt-5\"\nmodel_reasoning_effort = \"high\"\n"
       "developer_instructions = '''\nx\n'''\n"},
      {"codex without description goes after name", "codex",
       "name = \"r\"\nother = 1\ndeveloper_instructions = \"x\"\n", {"gpt-5", ""},
       "name = \"r\"\nmodel = \"gpt-5\"\nother = 1\ndeveloper_instructions = \"x\"\n"},
      {"codex inherit drops both keys", "codex",
       "name = \"r\"\nmodel = \"a\"\nmodel_reasoning_effort = \"low\"\ndeveloper_instructions = \"x\"\n",
       {"Inherit", "high"}, "name = \"r\"\ndeveloper_instructions = \"x\"\n"},
      {"codex value with a quote and a control character uses TOML escapes", "codex",
       "name = \"r\"\ndeveloper_instructions = \"x\"\n", {"a\"b\x01", ""},
       "name = \"r\"\nmodel = \"a\\\"b\\u0001\"\ndeveloper_instructions = \"x\"\n"},
      {"markdown keeps the mark, blank line and CRLF", "claude-code",
       bom + "---\r\nname: r\r\nmodel: 'old' # tier\r\n---\r\nbody\r\n", {"new-model", ""},
       bom + "---\r\nname: r\r\nmodel: 'new-model' # tier\r\n---\r\nbody\r\n"},
      {"markdown inserts at the top with CRLF", "cursor",
       "---\r\nname: r\r\n---\r\n", {"gpt-5", ""}, "---\r\nmodel: gpt-5\r\nname: r\r\n---\r\n"},
      {"claude-code inherit is a value", "claude-code", "---\nmodel: sonnet\n---\n",
       {"inherit", ""}, "---\nmodel: inherit\n---\n"},
      {"claude-code inherit against no model line changes nothing", "claude-code",
       "---\nname: r\n---\n", {"inherit", ""}, "---\nname: r\n---\n"},
      {"pi inherit removes the line", "pi", "---\nname: r\nmodel: a/b\n---\n", {"INHERIT", ""},
       "---\nname: r\n---\n"},
      {"omp inherit removes model and thinking level", "omp",
       "---\nmodel: a/b\nthinking-level: high\nname: r\n---\n", {"inherit", "high"},
       "---\nname: r\n---\n"},
      {"omp role is written in double quotes", "omp", "---\nmodel: a/b\n---\n", {"@smol", ""},
       "---\nmodel: \"@smol\"\n---\n"},
      {"omp single quotes stay", "omp", "---\nmodel: 'a/b'\n---\n", {"@smol", ""},
       "---\nmodel: '@smol'\n---\n"},
      {"omp effort goes right after the model line", "omp", "---\nname: r\nmodel: a/b\nx: 1\n---\n",
       {"a/c", "low"}, "---\nname: r\nmodel: a/c\nthinking-level: low\nx: 1\n---\n"},
      {"an indented model key is the model line", "claude-code",
       "---\nmeta:\n  model: a\n---\n", {"b", ""}, "---\nmeta:\n  model: b\n---\n"},
  };
  for (const Case& c : cases) {
    auto got = WriteFields(c.runtime, c.in, c.want.Model, c.want.ReasoningEffort);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.out) << c.name;
    auto back = ReadFields(c.runtime, *got);
    EXPECT_TRUE(back.Ok) << c.name;
    // SameFields instead of ==, because an inherit request may leave no line to read: codex asked
    // for {"Inherit", "high"} reads back as two empty fields, which must count as the same
    // setting.
    EXPECT_TRUE(SameFields(back.Fields, c.want)) << c.name;
  }
}

// A refused write comes back as an error, either with an exact message or as ErrNoModelField when
// the text offers no place for a model. ReadFields reports a bad file through Ok instead.
TEST(WriteFieldsGolden, Refusals) {
  // The model key sits below developer_instructions. ReadFields accepts this shape, as a row of
  // the next test shows, but WriteFields will not edit it.
  const std::string below =
      "name = \"r\"\ndeveloper_instructions = '''\nx\n'''\nmodel = \"m\"\n";
  auto r = WriteFields("codex", below, "gpt-5", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "codex role file keeps a model setting outside its header; edit it by hand");
  // Without developer_instructions a codex file cannot be written, although the last check below
  // reads the same text successfully.
  auto none = WriteFields("codex", "name = \"r\"\n", "gpt-5", "");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(errors::Is(none.error(), ErrNoModelField()));
  auto md = WriteFields("pi", "no fence\n", "a/b", "");
  EXPECT_TRUE(errors::Is(md.error(), ErrNoModelField()));
  // The fences are well formed, so it is the runtime that is refused here, not the text.
  EXPECT_EQ(WriteFields("grok", "---\n---\n", "x", "").error().Message(),
            "\"grok\" has no agent model override surface");
  EXPECT_FALSE(ReadFields("codex", "model = 3\n").Ok) << "a model that is no string";
  EXPECT_FALSE(ReadFields("codex", "model = \n").Ok) << "not TOML";
  EXPECT_TRUE(ReadFields("codex", "name = \"r\"\n").Ok);
}

// Q stands for three single quotes, the multi-line literal delimiter.
TEST(ReadFields, CodexRoleFilesOfEveryShape) {
  struct Case {
    const char* name;
    // Must hold no capital Q except as the delimiter, since every one is replaced before parsing.
    std::string in;
    bool ok;
    Fields want;
  } cases[] = {
      {"as zv writes it",
       "name = \"r\"\nmodel = \"gpt-5\"\nmodel_reasoning_effort = \"high\"\n"
       "developer_instructions = Q\nDo it.\nQ\n",
       true, {"gpt-5", "high"}},
      {"no model", "name = \"r\"\ndeveloper_instructions = Q\nQ\n", true, {}},
      {"escapes", "model = \"a\\\"b\"\ndeveloper_instructions = \"x\"\n", true, {"a\"b", ""}},
      {"a model after the instructions",
       "name = \"r\"\ndeveloper_instructions = Q\nx\nQ\nmodel = \"m\"\n", true, {"m", ""}},
      {"a control character in the instructions",
       "model = \"m\"\ndeveloper_instructions = Q\nx\x01\nQ\n", false, {}},
      {"a repeated key", "model = \"m\"\nmodel = \"n\"\ndeveloper_instructions = Q\nQ\n", false, {}},
      {"a closing run inside", "model = \"m\"\ndeveloper_instructions = Q\naQb\nQ\n", false, {}},
      {"CRLF", "model = \"m\"\r\ndeveloper_instructions = Q\r\nx\r\nQ\r\n", true, {"m", ""}},
  };
  // Not const: the placeholder is expanded inside the row itself.
  for (Case& c : cases) {
    // Searches from the start after each replacement; it ends because the inserted quotes contain
    // no Q. The row with aQb becomes a'''b, which closes the literal early and leaves text that is
    // not TOML.
    for (size_t at; (at = c.in.find('Q')) != std::string::npos;) c.in.replace(at, 1, "'''");
    ReadResult r = ReadFields("codex", c.in);
    EXPECT_EQ(r.Ok, c.ok) << c.name;
    // A failed read promises nothing about its fields, so they are compared only on success, and
    // then exactly, without the inherit equivalence of SameFields.
    if (c.ok) {
      EXPECT_EQ(r.Fields, c.want) << c.name;
    }
  }
}

// Model and effort are decided separately. With desired gpt-6/high, local gpt-5/low and base
// gpt-5/medium, the model equals its base and moves to gpt-6, while the effort differs from its
// base and stays low.
TEST(ThreeWay, Table) {
  struct Case {
    const char* name;
    const char* runtime;
    Fields desired;
    // nullopt means there is no file or no baseline; Fields{"", ""} is a file that names no model,
    // which equals an inherit baseline and so is no user edit.
    std::optional<Fields> local, base;
    // final is what the file should hold, fields the baseline that goes with it. For a kept edit
    // they differ: final has the user's low, fields still medium. Taking low as the baseline would
    // make the edit look untouched in a later comparison, and the configured value would replace
    // it.
    Fields final, fields;
    // drift marks a user edit that was kept, which takes a baseline to recognise. Without one, a
    // differing local value is replaced and reported as overwrote; surrounding spaces alone are no
    // difference.
    bool drift, overwrote;
  } cases[] = {
      {"first install", "codex", {"gpt-5", ""}, std::nullopt, std::nullopt, {"gpt-5", ""},
       {"gpt-5", ""}, false, false},
      {"config changed, file untouched", "codex", {"gpt-6", ""}, Fields{"gpt-5", ""},
       Fields{"gpt-5", ""}, {"gpt-6", ""}, {"gpt-6", ""}, false, false},
      {"user edit kept", "codex", {"gpt-5", ""}, Fields{"gpt-5-mini", ""}, Fields{"gpt-5", ""},
       {"gpt-5-mini", ""}, {"gpt-5", ""}, true, false},
      {"user edit equals new desired", "codex", {"gpt-6", ""}, Fields{"gpt-6", ""},
       Fields{"gpt-5", ""}, {"gpt-6", ""}, {"gpt-6", ""}, false, false},
      {"codex effort edit kept alone", "codex", {"gpt-6", "high"}, Fields{"gpt-5", "low"},
       Fields{"gpt-5", "medium"}, {"gpt-6", "low"}, {"gpt-6", "medium"}, true, false},
      {"claude-code never weighs an effort", "claude-code", {"opus", ""}, Fields{"opus", "low"},
       Fields{"opus", "high"}, {"opus", ""}, {"opus", ""}, false, false},
      {"inherit baseline equals no model line", "codex", {"gpt-5", ""}, Fields{"", ""},
       Fields{"inherit", ""}, {"gpt-5", ""}, {"gpt-5", ""}, false, false},
      {"no baseline, different file", "codex", {"gpt-5", ""}, Fields{"x", ""}, std::nullopt,
       {"gpt-5", ""}, {"gpt-5", ""}, false, true},
      {"no baseline, same file", "codex", {"gpt-5", ""}, Fields{" gpt-5 ", ""}, std::nullopt,
       {"gpt-5", ""}, {"gpt-5", ""}, false, false},
  };
  for (const Case& c : cases) {
    ThreeWayResult r = ThreeWay(c.runtime, c.desired, c.local, c.base);
    EXPECT_EQ(r.Final, c.final) << c.name;
    EXPECT_EQ(r.Fields, c.fields) << c.name;
    EXPECT_EQ(r.Drift, c.drift) << c.name;
    EXPECT_EQ(r.Overwrote, c.overwrote) << c.name;
  }
}

// The fallback "old" differs from the desired gpt-5, but with no local value to compare there is
// no edit to keep: the desired value wins without drift.
TEST(PlanAgent, FallbackBaselineNeedsAFile) {
  AgentFile f{"k", "a", "/x/a.toml", "", {}, {"gpt-5", ""}};
  AgentRecord r = PlanAgent(std::nullopt, "codex", "", false, Fields{"old", ""}, f);
  EXPECT_FALSE(r.HasLocal);
  EXPECT_EQ(r.Final, (Fields{"gpt-5", ""}));
  EXPECT_FALSE(r.Drift);
}

// "." is dropped and "q/.." cancels out, giving /p/a.md. Letter case is kept, since /P and /p can
// be different folders.
TEST(PathKey, SpellingsOfOnePath) {
  EXPECT_EQ(PathKey("/p/./q/../a.md"), "/p/a.md");
  EXPECT_NE(PathKey("/P/a.md"), PathKey("/p/a.md"));
}

// Builds one configuration layer, in the order tiers, agents, roles; P({}) is a layer that sets
// nothing.
Policy P(std::map<std::string, std::string> tiers,
         std::map<std::string, configprefs::AgentOverride> agents = {},
         std::map<std::string, configprefs::AgentOverride> roles = {}) {
  return Policy{std::move(tiers), std::move(agents), std::move(roles)};
}

// Every row resolves the agent "rev", so only overrides under that name apply. Model and effort
// may come from different layers: an override with only effort high joins the tier's gpt-5, and
// both beat the defaults gpt-d and low.
TEST(Desired, Layers) {
  struct Case {
    const char* name;
    const char* runtime;
    // The kit's tier is normalised, so "Opus " finds the key opus. The keys of the policy are not,
    // so a key Opus is never found.
    const char* tier;
    // A project entry hides the user's entry of the same name even when it is empty or unusable:
    // rev set to sonnet in the project blocks the user's gpt-5, and the result falls to the
    // default gpt-d.
    Policy user, project;
    Fields def;
    Fields want;
    // Source of the model, source of the effort, then the role name without "@". The effort's
    // source is empty when no effort results; the role is named even when it has no binding or its
    // binding is refused, where the model stays "@smol".
    FieldSources src;
  } cases[] = {
      {"unusable project agent hides the user's", "codex", "opus",
       P({}, {{"rev", {"gpt-5", ""}}}), P({}, {{"rev", {"sonnet", ""}}}), {"gpt-d", ""},
       {"gpt-d", ""}, {"default", "", ""}},
      {"effort-only agent override joins a tier model", "codex", "opus",
       P({{"opus", "gpt-5"}}, {{"rev", {"", "high"}}}), P({}), {"gpt-d", "low"},
       {"gpt-5", "high"}, {"user-tier", "user-agent", ""}},
      {"kit tier is trimmed and lower-cased", "codex", "Opus ", P({{"opus", "gpt-5"}}), P({}),
       {"", ""}, {"gpt-5", ""}, {"user-tier", "", ""}},
      {"a tier key spelled Opus never matches", "codex", "opus", P({{"Opus", "gpt-5"}}), P({}),
       {"d", ""}, {"d", ""}, {"default", "", ""}},
      {"an empty project tier hides the user's", "codex", "sonnet", P({{"sonnet", "gpt-5"}}),
       P({{"sonnet", ""}}), {"d", "x"}, {"d", "x"}, {"default", "default", ""}},
      {"codex inherit override is no model and no effort", "codex", "opus",
       P({}, {{"rev", {"inherit", "high"}}}), P({}), {"d", "low"}, {"", ""},
       {"user-agent", "", ""}},
      {"claude-code keeps inherit as a value", "claude-code", "haiku", P({{"haiku", "inherit"}}),
       P({}), {"haiku", ""}, {"inherit", ""}, {"user-tier", "", ""}},
      {"omp role bound in the project", "omp", "", P({}, {{"rev", {"@smol", ""}}}),
       P({}, {}, {{"smol", {"a/b", "low"}}}), {"", ""}, {"a/b", "low"},
       {"project-role", "project-role", "smol"}},
      {"omp role without binding stays", "omp", "", P({}, {{"rev", {"@smol", ""}}}), P({}),
       {"", ""}, {"@smol", ""}, {"user-agent", "", "smol"}},
      {"omp role bound to a role is refused", "omp", "", P({}, {{"rev", {"@smol", ""}}}, {{"smol", {"@task", ""}}}),
       P({}), {"", ""}, {"@smol", ""}, {"user-agent", "", "smol"}},
      {"no defaults, no overrides", "codex", "", P({}), P({}), {"", ""}, {"", ""},
       {"default", "", ""}},
      {"pi carries no effort", "pi", "", P({}, {{"rev", {"a/b", "high"}}}), P({}), {"", ""},
       {"a/b", ""}, {"user-agent", "", ""}},
  };
  for (const Case& c : cases) {
    DesiredResult d = Desired(c.runtime, "rev", c.tier, c.user, c.def, c.project);
    EXPECT_EQ(d.Fields, c.want) << c.name;
    EXPECT_EQ(d.Sources, c.src) << c.name;
  }
  // Compile sees the request's merged tables as the only layer.
  std::map<std::string, std::string> tiers{{"opus", "gpt-5"}};
  // The opus tier replaces d with gpt-5; nothing sets an effort, so the default low remains.
  EXPECT_EQ(Compile("codex", "rev", "opus", {"d", "low"}, tiers, std::nullopt, std::nullopt),
            (Fields{"gpt-5", "low"}));
}

TEST(Desired, UnusableValueWarnings) {
  // Only the agent and role entries are faulty for omp: the tier entries, even custom = "opus",
  // add no warning to the four expected.
  Policy omp = P({{"opus", "x"}, {"custom", "opus"}}, {{"a", {"opus", "LOUD"}}},
                 {{"Smol", {"a/b", ""}}, {"task", {"@plan", ""}}});
  std::vector<std::string> got = UnusableValueWarnings("omp", omp);
  // Stops the test before the indexing below. The order is fixed: the agent's model, its effort,
  // then the roles by key, where Smol sorts before task because capitals come first.
  ASSERT_EQ(got.size(), 4u);
  // rfind from position 0 is a starts-with test, leaving the wording of the reason open.
  EXPECT_EQ(got[0].rfind("omp: config agent_models.omp.agents.a.model = \"opus\" is unusable (", 0), 0u);
  EXPECT_EQ(got[1],
            "omp: config agent_models.omp.agents.a.reasoning_effort = \"LOUD\" is unusable (a "
            "reasoning effort is one lowercase word, e.g. low, medium, high); ignoring it");
  EXPECT_EQ(got[2],
            "omp: config agent_models.omp.roles.Smol names no OMP role (advisor, commit, default, "
            "designer, plan, slow, smol, task, tiny, vision); ignoring it");
  EXPECT_EQ(got[3],
            "omp: config agent_models.omp.roles.task.model = \"@plan\" is unusable (a role binding "
            "must name a model, not another role); ignoring it");
  // Pi carries no effort, so even a malformed one is not worth a warning.
  EXPECT_TRUE(UnusableValueWarnings("pi", P({}, {{"a", {"", "LOUD"}}})).empty());
  // For codex the tier table is checked as well: a tier mapped to a tier name gives no model to
  // run.
  auto codex = UnusableValueWarnings("codex", P({{"haiku", "haiku"}}));
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex[0],
            "codex: config agent_models.codex.haiku = \"haiku\" is unusable (\"haiku\" is a "
            "capability tier, not a model ID Codex publishes); ignoring it");
}

}  // namespace
}  // namespace zv::agentmodel
