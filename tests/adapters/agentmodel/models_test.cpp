/*
 * Checks, on literal strings and without disk access, how an agent file's model and effort are
 * read, edited, planned and reported. Reading and writing work on the front matter text, and an
 * edit has to leave the remaining bytes as they were. PlanAgent weighs the recorded base, the live
 * file and the desired fields against each other. OwnedUnderFields works backwards from the
 * recorded fields and a hash, to tell whether an edited file differs from the recorded one in
 * those fields alone.
 */
#include "adapters/agentmodel/models.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/framework/sha.h"

namespace zv::agentmodel {
namespace {

// "Inherit" and an empty model share one canonical form, and outer spaces do not count. An effort
// has no meaning without a model, so {"", "high"} prints as "inherit" and not as "inherit (high)".
TEST(Fields, CanonicalFormAndString) {
  EXPECT_TRUE(SameFields({"Inherit", ""}, {"", ""}));
  EXPECT_TRUE(SameFields({" opus ", ""}, {"opus", ""}));
  EXPECT_FALSE(SameFields({"opus", ""}, {"sonnet", ""}));
  EXPECT_EQ(String({"", "high"}), "inherit");
  EXPECT_EQ(String({"gpt", "high"}), "gpt (high)");
}

TEST(Frontmatter, ReadAndEdit) {
  // The text combines a byte order mark, a blank line before the fence, CR LF, an indented key,
  // single quotes and a trailing comment. An edit replaces the characters between the quotes and
  // must keep all of these.
  const std::string doc = "\xEF\xBB\xBF\n---\r\nname: r\r\n  model: 'opus' # tier\r\n---\r\nbody\n";
  EXPECT_EQ(FrontmatterValue(doc, "model"), "opus");
  EXPECT_EQ(SetFrontmatterValueAt(doc, "model", "claude-x", false),
            "\xEF\xBB\xBF\n---\r\nname: r\r\n  model: 'claude-x' # tier\r\n---\r\nbody\n");
  const std::string plain = "---\nname: r\nmodel: opus\n---\n";
  // A plain YAML scalar cannot start with "@", so the value gains double quotes here; written
  // bare, the front matter would no longer parse as YAML.
  EXPECT_EQ(SetFrontmatterValueAt(plain, "model", "@m", false),
            "---\nname: r\nmodel: \"@m\"\n---\n");
  EXPECT_EQ(SetFrontmatterValueAt("---\nname: r\n---\n", "model", "m", false),
            "---\nname: r\n---\n");
  EXPECT_EQ(SetFrontmatterValueAt("---\nname: r\n---\n", "model", "m", true),
            "---\nmodel: m\nname: r\n---\n");
  EXPECT_EQ(SetFrontmatterValueAt("no front matter\n", "model", "m", true), "no front matter\n");
  EXPECT_EQ(FrontmatterValue("---\nname: r\n", "name"), "") << "an unclosed block is none";
}

TEST(WriteFields, SetsInsertsRemovesAndRefusesWithoutFrontmatter) {
  const std::string doc = "---\nname: r\nmodel: opus\n---\nbody\n";
  EXPECT_EQ(*WriteFields("claude-code", doc, "opus ", ""), doc);
  EXPECT_EQ(*WriteFields("claude-code", doc, "sonnet", ""),
            "---\nname: r\nmodel: sonnet\n---\nbody\n");
  // An empty model means inherit, which the file expresses by having no model line.
  EXPECT_EQ(*WriteFields("claude-code", doc, "", ""), "---\nname: r\n---\nbody\n");
  // SetFrontmatterValueAt hands a text without front matter back unchanged. WriteFields has to
  // fail instead, or its caller would take the model as written.
  auto bad = WriteFields("claude-code", "body\n", "opus", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "agent file has no model field Zolvane can manage");
}

AgentFile File(std::string desired) {
  AgentFile f;
  f.Kit = "k";
  f.Agent = "rev";
  f.Path = "/h/agents/rev.md";
  f.KitTier = "opus";
  f.AdapterDefault = {"opus", ""};
  f.Desired = {desired, ""};
  return f;
}

TEST(PlanAgent, Decisions) {
  const std::string live_edit = "---\nmodel: haiku\n---\n";
  Reconcile rec;
  // A Baseline holds the recorded fields first and the emitted fields second. Both are opus, so a
  // live haiku must be an edit made after the last write.
  rec.Base[PathKey("/h/agents/rev.md")] = Baseline{{"opus", ""}, {"opus", ""}};

  // The user's edit wins over an unchanged desired model.
  AgentRecord r = PlanAgent(rec, "claude-code", live_edit, true, std::nullopt, File("opus"));
  // Base opus, live haiku, desired opus: the file moved and config did not. Final keeps haiku,
  // while Fields still carries the desired opus.
  EXPECT_TRUE(r.Drift);
  EXPECT_EQ(r.Final.Model, "haiku");
  EXPECT_EQ(r.Fields.Model, "opus");
  EXPECT_TRUE(r.HasLocal);

  // Once the desired model equals the live one, there is no drift.
  r = PlanAgent(rec, "claude-code", live_edit, true, std::nullopt, File("haiku"));
  EXPECT_FALSE(r.Drift);
  EXPECT_EQ(r.Final.Model, "haiku");

  // Without a base a differing live model is overwritten.
  r = PlanAgent(std::nullopt, "claude-code", live_edit, true, std::nullopt, File("opus"));
  // Live and desired values are those of the first case, but without a base nothing shows that
  // haiku is a user's edit.
  EXPECT_TRUE(r.Overwrote);
  EXPECT_EQ(r.Final.Model, "opus");

  // An absent file takes the desired fields.
  r = PlanAgent(rec, "claude-code", "", false, std::nullopt, File("sonnet"));
  EXPECT_FALSE(r.Drift || r.Overwrote || r.HasLocal);
  EXPECT_EQ(r.Final.Model, "sonnet");

  // Owned fields serve as the base without a baseline.
  r = PlanAgent(std::nullopt, "claude-code", live_edit, true, Fields{"opus", ""}, File("opus"));
  EXPECT_TRUE(r.Drift);
}

TEST(OwnedUnderFields, ModelLineChangedOrDeleted) {
  const std::string recorded = "---\nname: r\nmodel: opus\n---\nbody\n";
  // Ownership is proved by putting the recorded fields back into the current text and comparing
  // the hash of the result with this one. A changed name line keeps the two hashes apart.
  const std::string hash = framework::SHA256Hex(recorded);
  EXPECT_TRUE(
      OwnedUnderFields("claude-code", "---\nname: r\nmodel: haiku\n---\nbody\n", "opus", "", hash));
  // Inserting the line right after the fence would put the model before the name and give another
  // hash; the position after "name: r" rebuilds the recorded text.
  EXPECT_TRUE(OwnedUnderFields("claude-code", "---\nname: r\n---\nbody\n", "opus", "", hash))
      << "a deleted model line is found by insertion at the second position";
  EXPECT_FALSE(
      OwnedUnderFields("claude-code", "---\nname: x\nmodel: haiku\n---\nbody\n", "opus", "", hash));
  // The text is byte for byte the recorded one, yet an empty hash proves nothing, so ownership is
  // denied.
  EXPECT_FALSE(OwnedUnderFields("claude-code", recorded, "opus", "", ""));
}

TEST(Warnings, Texts) {
  AgentRecord r;
  r.Agent = "rev";
  r.Local = {"haiku", ""};
  r.Final = {"", ""};
  r.Desired = {"opus", ""};
  EXPECT_EQ(OverwriteWarning(r, "claude-code"),
            "claude-code: agent \"rev\" model changed from haiku to inherit; Zolvane had no record "
            "of the previous value, so it was replaced (later refreshes keep runtime-side edits; "
            "`zv agents model set` pins a value)");
  EXPECT_EQ(KeptDriftWarning(r, "claude-code"), "");
  r.Materialized = r.Drift = true;
  EXPECT_EQ(KeptDriftWarning(r, "claude-code"),
            "claude-code: agent \"rev\" keeps model inherit edited in the runtime while config "
            "resolves to opus; `zv agents model adopt rev --runtime claude-code` records it in "
            "config, `zv agents model apply rev --runtime claude-code --yes` replaces it");
}

// OMP keeps the reasoning effort in "thinking-level", next to the model.
TEST(OMPFields, ReadAndWriteTheThinkingLevel) {
  const std::string doc = "---\nname: r\nmodel: \"@plan\"\n---\nbody\n";
  EXPECT_EQ(ReadFields("omp", doc).Fields, (Fields{"@plan", ""}));
  EXPECT_EQ(ReadFields("omp", "---\nmodel: a/b\nthinking-level: high # mine\n---\n").Fields,
            (Fields{"a/b", "high"}));
  EXPECT_EQ(ReadFields("claude-code", "---\nmodel: a/b\nthinking-level: high\n---\n").Fields,
            (Fields{"a/b", ""}))
      << "other runtimes carry no effort";

  struct Case {
    const char* label;
    std::string in;
    Fields want;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"equal fields leave the bytes", doc, {"@plan", ""}, doc},
      {"a new effort goes right after the model", doc, {"a/b", "low"},
       "---\nname: r\nmodel: \"a/b\"\nthinking-level: low\n---\nbody\n"},
      {"an effort line is set in place",
       "---\nthinking-level: high # mine\nname: r\nmodel: a/b\n---\n", {"a/b", "low"},
       "---\nthinking-level: low # mine\nname: r\nmodel: a/b\n---\n"},
      {"no effort removes its line", "---\nmodel: a/b\nthinking-level: high\nname: r\n---\n",
       {"a/b", ""}, "---\nmodel: a/b\nname: r\n---\n"},
      {"no model removes both lines", "---\nmodel: a/b\nthinking-level: high\nname: r\n---\n",
       {"inherit", "high"}, "---\nname: r\n---\n"},
      {"a missing model is inserted first, the effort after it", "---\nname: r\n---\n",
       {"a/b", "low"}, "---\nmodel: a/b\nthinking-level: low\nname: r\n---\n"},
      {"CR LF stays", "---\r\nmodel: a/b\r\n---\r\nbody\r\n", {"c/d", "max"},
       "---\r\nmodel: c/d\r\nthinking-level: max\r\n---\r\nbody\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = WriteFields("omp", c.in, c.want.Model, c.want.ReasoningEffort);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.out);
    // Reading back must give the wanted fields in canonical form. For {"inherit", "high"} the
    // written file has neither line, and the comparison still holds because an effort counts for
    // nothing without a model.
    EXPECT_TRUE(SameFields(ReadFields("omp", *got).Fields, c.want));
  }
  EXPECT_FALSE(WriteFields("omp", "body\n", "a/b", "low").ok());
}

TEST(OMPFields, TheEffortIsReconciledOnItsOwn) {
  AgentFile f;
  f.Agent = "rev";
  f.Path = "/h/.omp/agents/rev.md";
  f.Desired = {"a/b", "high"};
  Reconcile rec;
  rec.Base[PathKey(f.Path)] = Baseline{{"a/b", "high"}, {"a/b", "high"}};

  // The user lowered the effort alone: it stays, the model follows config.
  f.Desired = {"c/d", "high"};
  AgentRecord r = PlanAgent(rec, "omp", "---\nmodel: a/b\nthinking-level: low\n---\n", true,
                            std::nullopt, f);
  // Each field is compared with its own base. The model is a/b in base and file, so the desired
  // c/d is taken; the effort went from high to low, so low stays and sets Drift.
  EXPECT_TRUE(r.Drift);
  EXPECT_EQ(r.Final, (Fields{"c/d", "low"}));
  EXPECT_EQ(r.Fields, (Fields{"c/d", "high"}));

  // An effort equal to the baseline takes the desired one.
  f.Desired = {"a/b", "max"};
  r = PlanAgent(rec, "omp", "---\nmodel: a/b\nthinking-level: high\n---\n", true, std::nullopt, f);
  EXPECT_FALSE(r.Drift);
  EXPECT_EQ(r.Final, (Fields{"a/b", "max"}));

  // Without a base, a different effort alone is an overwrite.
  r = PlanAgent(std::nullopt, "omp", "---\nmodel: a/b\nthinking-level: low\n---\n", true,
                std::nullopt, f);
  EXPECT_TRUE(r.Overwrote);
  EXPECT_EQ(r.Final, (Fields{"a/b", "max"}));
}

TEST(OMPFields, OwnershipSurvivesAnEditedThinkingLevel) {
  const std::string recorded = "---\nname: r\nmodel: a/b\nthinking-level: high\n---\nbody\n";
  const std::string hash = framework::SHA256Hex(recorded);
  // Both lines were edited, so a/b and high must both be put back before the hash matches.
  EXPECT_TRUE(OwnedUnderFields("omp", "---\nname: r\nmodel: c/d\nthinking-level: low\n---\nbody\n",
                               "a/b", "high", hash));
  EXPECT_TRUE(OwnedUnderFields("omp", "---\nname: r\nmodel: a/b\n---\nbody\n", "a/b", "high", hash))
      << "a deleted thinking level is put back after the model";
  EXPECT_FALSE(OwnedUnderFields("omp", "---\nname: x\nmodel: a/b\nthinking-level: low\n---\nbody\n",
                                "a/b", "high", hash));
}

}  // namespace
}  // namespace zv::agentmodel
