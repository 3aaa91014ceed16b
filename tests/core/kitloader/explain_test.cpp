/*
 * Pins down the records that Explain gives for a kit: which item each one covers, which kit and
 * operator set its value, and how that value compares with a baseline. Each test writes small kit
 * documents into a KitsDir, resolves one kit through MustExplain and compares the flattened text
 * of the records, so both content and order are checked. Tests with a user override file share a
 * fixture that puts the file under a temporary home. The rest cover adapter targets, preview
 * masking and cutting, error texts and the JSON form.
 */
#include "core/kitloader/explain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io/writer.h"
#include "core/kitloader/internal.h"
#include "kits_fixture.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::kitloader {
namespace {

using testing::Bg;
using testing::KitsDir;

// One record as "type key op kit path target preview [baseline]".
std::string Line(const ExplainRecord& r) {
  // The trailing "was" part appears only for a changed record, so an expected line without it also
  // states that the item counts as unchanged.
  std::string s = r.ItemType + " " + r.ItemKey + " " + std::string(OperatorText(r.Operator)) + " " +
                  r.Kit + " " + r.SourcePath + " path=" + r.Path + " target=" + r.AdapterTarget +
                  " " + r.Preview;
  // A record that is not marked as changed must carry no baseline text. Checking it here applies
  // the rule to each record that any test prints.
  if (r.ChangedFromBaseline)
    s += " was " + r.BaselinePreview;
  else
    EXPECT_EQ(r.BaselinePreview, "") << s;
  return s;
}

std::vector<std::string> Lines(const ExplainResult& res) {
  std::vector<std::string> out;
  for (const ExplainRecord& r : res.Records) out.push_back(Line(r));
  return out;
}

// A failed Explain is reported here and becomes an empty result, so the caller goes on to a failed
// comparison instead of reading a value that does not exist.
ExplainResult MustExplain(const KitsDir& kits, const std::string& id,
                          std::vector<Option> opts = {WithUserOverridesDir("")}) {
  auto r = Explain(Bg(), *kits.Source(), id, opts);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : ExplainResult{};
}

// Kinds come in alphabetical order, list elements keep their position and map entries are sorted
// by key, so agent a precedes b although b is written first. The key of a list element is its
// first usable field: an empty name falls through to id "x", which wins over path. A name starting
// with "#" is passed over too, since it would look like a position. With no usable field the key
// is the position counted from 1, as in #3 and #6.
TEST(ExplainTest, RootKitGivesBaseRecordsByKindThenPosition) {
  KitsDir kits;
  kits.Add("solo",
           "exports:\n"
           "  statusline: bar.sh\n"
           "  skills:\n"
           "    - {name: \"\", id: x, path: skills/x/}\n"
           "    - {path: skills/a/}\n"
           "    - just-text\n"
           "    - {name: \"#odd\", path: skills/odd/}\n"
           "    - {slug: s, target: codex}\n"
           "    - {other: 1}\n"
           "  agents: {b: {path: agents/b.md}, a: 1}\n");
  ExplainResult res = MustExplain(kits, "solo");
  EXPECT_EQ(
      Lines(res),
      (std::vector<std::string>{
          "agents a base solo solo/kit.yaml path= target=all 1",
          R"(agents b base solo solo/kit.yaml path=agents/b.md target=all {"path":"agents/b.md"})",
          R"(skills x base solo solo/kit.yaml path=skills/x/ target=all {"id":"x","name":"","path":"skills/x/"})",
          R"(skills skills/a/ base solo solo/kit.yaml path=skills/a/ target=all {"path":"skills/a/"})",
          R"(skills #3 base solo solo/kit.yaml path= target=all "just-text")",
          R"(skills skills/odd/ base solo solo/kit.yaml path=skills/odd/ target=all {"name":"#odd","path":"skills/odd/"})",
          R"(skills s base solo solo/kit.yaml path= target=codex {"slug":"s","target":"codex"})",
          R"(skills #6 base solo solo/kit.yaml path= target=all {"other":1})",
          R"(statusline statusline base solo solo/kit.yaml path= target=all "bar.sh")",
      }));
}

// Overrides take effect before merges, which is why the skills records stand before the new
// schemas entry c at the end. An unnamed appended element is keyed by its position within the
// appended list: r-team becomes #1 and takes over the record of r0. A merge goes into maps but
// replaces lists, so b keeps depth 1 while its tags change from p to q. The new items, new and c,
// have no baseline and so show no "was".
TEST(ExplainTest, OverridesAppendsAndMergesAlongTheChain) {
  KitsDir kits;
  kits.Add("base",
           "exports:\n"
           "  skills: [{name: a, v: 1}, {name: b, v: 1}]\n"
           "  rules: [r0, r1]\n"
           "  schemas: {b: {depth: 1, tags: [p]}, a: 2}\n"
           "  hooks: [h]\n");
  kits.Add("team",
           "extends: base\n"
           "overrides:\n  skills: [{name: a, v: 1}, {name: new, v: 1}]\n"
           "appends:\n  rules: [r-team]\n"
           "merges:\n  schemas: {b: {tags: [q]}, c: 3}\n");
  ExplainResult res = MustExplain(kits, "team");
  EXPECT_EQ(
      Lines(res),
      (std::vector<std::string>{
          R"(hooks #1 base base base/kit.yaml path= target=all "h")",
          R"(rules #1 append team team/kit.yaml path= target=all "r-team" was "r0")",
          R"(rules #2 base base base/kit.yaml path= target=all "r1")",
          R"(schemas a base base base/kit.yaml path= target=all 2)",
          R"(schemas b merge team team/kit.yaml path= target=all {"depth":1,"tags":["q"]} was {"depth":1,"tags":["p"]})",
          // Skills dropped by the override move to the end; b is gone.
          R"(skills a override team team/kit.yaml path= target=all {"name":"a","v":1})",
          R"(skills new override team team/kit.yaml path= target=all {"name":"new","v":1})",
          R"(schemas c merge team team/kit.yaml path= target=all 3)",
      }));
  auto loaded = Load(Bg(), *kits.Source(), "team", {WithUserOverridesDir("")});
  ASSERT_TRUE(loaded.ok());
  // Explain must resolve to the same exports as Load, otherwise the records would describe a kit
  // that nobody gets.
  EXPECT_EQ(res.Kit.Exports, loaded->Exports);
  EXPECT_EQ(res.Kit.Extends, "base");
  // The baseline is keyed by kind and item key and keeps the root's preview text, even after a
  // later kit has taken over the record.
  EXPECT_EQ(res.baseline.at({"rules", "#1"}), "\"r0\"");
}

// The comparison is with the root kit, not with the direct parent. Going a, b, a along the chain
// leaves top equal to the root, so "was" disappears, yet the record still names top and its
// override as the source.
TEST(ExplainTest, AKitSettingAnItemBackCountsAsUnchanged) {
  KitsDir kits;
  kits.Add("base", "exports:\n  statusline: a\n");
  kits.Add("mid", "extends: base\noverrides:\n  statusline: b\n");
  kits.Add("top", "extends: mid\noverrides:\n  statusline: a\n");
  EXPECT_EQ(
      Lines(MustExplain(kits, "mid")),
      (std::vector<std::string>{
          R"(statusline statusline override mid mid/kit.yaml path= target=all "b" was "a")"}));
  EXPECT_EQ(Lines(MustExplain(kits, "top")),
            (std::vector<std::string>{
                R"(statusline statusline override top top/kit.yaml path= target=all "a")"}));
}

// A targets list is joined with commas after dropping elements that are not text or are empty, so
// [codex, 1, "", cursor] gives "codex,cursor". A filled target wins over adapter, and an empty one
// falls through to it. Whatever names no usable target, including plain text or a number, counts
// as "all".
TEST(ExplainTest, AdapterTargets) {
  struct Row {
    std::string value;
    std::string want;
  };
  std::vector<Row> rows = {
      {"{targets: [codex, 1, \"\", cursor]}", "codex,cursor"},
      {"{target: \"\", adapter: pi}", "pi"},
      {"{target: claude-code, adapter: pi}", "claude-code"},
      {"{adapters: [dsh]}", "dsh"},
      {"{target: 7}", "all"},
      {"{name: x}", "all"},
      {"text", "all"},
  };
  for (const Row& r : rows) {
    // The value is spliced in as the only element of a flow list, so each row must be valid YAML
    // inside brackets. Going through ParseRaw gives the function the same value tree a real kit
    // would.
    auto raw =
        ParseRaw("name: t\nversion: v\ndescription: d\nexports:\n  rules: [" + r.value + "]\n",
                 "t/kit.yaml");
    ASSERT_TRUE(raw.ok()) << raw.error().Message();
    EXPECT_EQ(AdapterTargetOf(raw->Exports.at("rules").as_list()[0]), r.want) << r.value;
  }
}

// Masking goes by key name at any depth, inside lists as well, and replaces the whole value: the
// number under max_tokens and the map under Authorization both become "***", while PATH stays
// readable. Map keys are written in byte order, so capitals come before max_tokens.
TEST(ExplainTest, PreviewsMaskCutAndEscape) {
  KitsDir kits;
  std::string long_text(298, 'x');  // 300 bytes of JSON with its quotes
  kits.Add("p",
           "exports:\n"
           "  mcp_servers: [{name: gh, path: mcp/gh.json}]\n"
           "  agents:\n"
           "    - name: env-agent\n"
           "      env: {GITHUB_TOKEN: ghp_x, PATH: /bin, max_tokens: 5, Authorization: {a: b}}\n"
           "      list: [{api_key: k}]\n"
           "  schemas:\n"
           "    client_secret: {nested: 1}\n"
           "    plain: \"<a> & b\"\n"
           "  rules: [\"" +
               long_text +
               "\"]\n"
               "  hooks: [.inf]\n");
  ExplainResult res = MustExplain(kits, "p");
  // Keyed by kind and item, so these checks do not depend on record order.
  std::map<std::string, std::string> previews;
  for (const ExplainRecord& r : res.Records) previews[r.ItemType + "/" + r.ItemKey] = r.Preview;
  EXPECT_EQ(
      previews["agents/env-agent"],
      R"({"env":{"Authorization":"***","GITHUB_TOKEN":"***","PATH":"/bin","max_tokens":"***"},)"
      R"("list":[{"api_key":"***"}],"name":"env-agent"})");
  // The item key itself is checked too, so the whole item is hidden, not just a field in it.
  EXPECT_EQ(previews["schemas/client_secret"], R"("***")");
  EXPECT_EQ(previews["schemas/plain"], R"("\u003ca\u003e \u0026 b")");
  // The JSON text is cut to 240 bytes and three dots follow: the opening quote plus 239 letters,
  // then "...", makes 243. The closing quote is lost, so a cut preview is no longer valid JSON.
  EXPECT_EQ(previews["rules/#1"].size(), 243u);
  EXPECT_EQ(previews["rules/#1"], "\"" + std::string(239, 'x') + "...");
  EXPECT_EQ(previews["hooks/#1"], "+Inf");  // JSON cannot write it
  EXPECT_EQ(previews["mcp_servers/gh"], R"({"name":"gh","path":"mcp/gh.json"})");
}

// Runs Explain on the kit "kit" with a user override file at ov/kit/kit.yaml below the scoped
// home. A test adds its kits and calls Override before Run, and may call both again to compare a
// second file.
class ExplainUserOverrideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("ZOLVANE_QUIET_OVERRIDES", "1");
    dir_ = home_.home() + "/ov";
    file_ = dir_ + "/kit/kit.yaml";
  }
  // The directory is passed with a needless "/./" while the expected records use the plain file_,
  // so the path has to be cleaned before it reaches a record.
  ExplainResult Run() { return MustExplain(kits_, "kit", {WithUserOverridesDir(dir_ + "/./")}); }
  // The three header fields are required in any kit document. With them supplied here, an empty
  // body still makes a valid file that sets nothing.
  void Override(const std::string& body) {
    zv::testing::WriteFile(file_, "name: kit\nversion: x\ndescription: y\n" + body);
  }

  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  KitsDir kits_;
  std::string dir_, file_;
};

// Items whose value is the same before and after the file keep their kit and operator: c stays an
// append by kit and nothing turns into user_override.
TEST_F(ExplainUserOverrideTest, AFileThatChangesNothingReordersAndKeepsRecords) {
  kits_.Add("base", "exports:\n  skills: [{name: a}, {id: b}]\n  rules: [{slug: r}]\n");
  kits_.Add("kit", "extends: base\nappends:\n  skills: [{slug: c}]\n");
  Override("");
  EXPECT_EQ(Lines(Run()), (std::vector<std::string>{
                              R"(rules r base base base/kit.yaml path= target=all {"slug":"r"})",
                              R"(skills a base base base/kit.yaml path= target=all {"name":"a"})",
                              R"(skills b base base base/kit.yaml path= target=all {"id":"b"})",
                              R"(skills c append kit kit/kit.yaml path= target=all {"slug":"c"})",
                          }));
}

TEST_F(ExplainUserOverrideTest, UnnamedElementsTakePositionsInTheCombinedList) {
  kits_.Add("base", "exports:\n  rules: [r0]\n");
  kits_.Add("kit", "extends: base\nappends:\n  rules: [r-kit]\n");
  // In the chain the appended element takes #1, the root's first element.
  EXPECT_EQ(Lines(MustExplain(kits_, "kit")),
            (std::vector<std::string>{
                R"(rules #1 append kit kit/kit.yaml path= target=all "r-kit" was "r0")"}));
  // The file sets nothing, but items are counted again over the combined list [r0, r-kit].
  // Position #1 now holds r0 where the chain's record held r-kit, and #2 had no record before, so
  // both are reported as user_override.
  Override("");
  EXPECT_EQ(
      Lines(Run()),
      (std::vector<std::string>{
          // Equal to the root's first element, so compared with the
          // whole former export instead.
          "rules #1 user_override kit " + file_ + R"( path= target=all "r0" was ["r0","r-kit"])",
          "rules #2 user_override kit " + file_ + R"( path= target=all "r-kit" was ["r0","r-kit"])",
      }));
}

// An item that a user file adds has no former value of its own, so its "was" shows the full list
// from before the file. An item added by a kit in the chain shows no "was" at all.
TEST_F(ExplainUserOverrideTest, AddedSkillComparesWithTheWholeFormerExport) {
  kits_.Add("kit", "exports:\n  skills: [{name: a}]\n");
  Override("appends:\n  skills: [{name: z}]\n");
  ExplainResult res = Run();
  EXPECT_EQ(Lines(res), (std::vector<std::string>{
                            R"(skills a base kit kit/kit.yaml path= target=all {"name":"a"})",
                            "skills z user_override kit " + file_ +
                                R"( path= target=all {"name":"z"} was [{"name":"a"}])",
                        }));
  EXPECT_EQ(res.Kit.Exports.at("skills").as_list().size(), 2u);
}

TEST_F(ExplainUserOverrideTest, TextValuedKind) {
  kits_.Add("base", "exports:\n  statusline: a\n");
  kits_.Add("kit", "extends: base\noverrides:\n  statusline: c\n");
  // The value z is compared with the root's a and not with c, the value the kit itself had set.
  Override("overrides:\n  statusline: z\n");
  EXPECT_EQ(Lines(Run()), (std::vector<std::string>{"statusline statusline user_override kit " +
                                                    file_ + R"( path= target=all "z" was "a")"}));
  // Set back to the root's value: compared with the value before the file.
  Override("overrides:\n  statusline: a\n");
  EXPECT_EQ(Lines(Run()), (std::vector<std::string>{"statusline statusline user_override kit " +
                                                    file_ + R"( path= target=all "a" was "c")"}));
}

// An append needs a list on the parent side, and here base exports skills as a map. The error
// names the kit, the section and the field.
TEST(ExplainTest, FailuresAndJSON) {
  KitsDir kits;
  kits.Add("base", "exports:\n  skills: {a: 1}\n");
  kits.Add("kid", "extends: base\nappends:\n  skills: [x]\n");
  auto bad = Explain(Bg(), *kits.Source(), "kid", {WithUserOverridesDir("")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "kitloader: kit \"kid\": appends: field \"skills\" parent value is not a list");
  EXPECT_EQ(Explain(Bg(), *kits.Source(), "Kid").error().Message(),
            "kitloader: invalid kit id: must match ^[a-z0-9-]+$: \"Kid\"");

  // With Path and BaselinePreview left empty, both keys are missing from the JSON, while
  // changed_from_baseline is written even when false.
  ExplainRecord r;
  r.ItemType = "skills";
  r.ItemKey = "a";
  r.Kit = "base";
  r.SourcePath = "base/kit.yaml";
  r.Operator = ExplainOperator::UserOverride;
  r.AdapterTarget = "all";
  r.Preview = "1";
  EXPECT_EQ(json::Compact(r.ToJSON()),
            R"({"item_type":"skills","item_key":"a","kit":"base","source_path":"base/kit.yaml",)"
            R"("operator":"user_override","adapter_target":"all","preview":"1",)"
            R"("changed_from_baseline":false})");
  r.Path = "skills/a/";
  r.BaselinePreview = "2";
  r.ChangedFromBaseline = true;
  std::string j = json::Compact(r.ToJSON());
  // Field order is part of the expected output: path stands between source_path and operator once
  // it is set.
  EXPECT_NE(j.find(R"("source_path":"base/kit.yaml","path":"skills/a/","operator")"),
            std::string::npos);
  EXPECT_NE(j.find(R"("baseline_preview":"2","changed_from_baseline":true)"), std::string::npos);
}

}  // namespace
}  // namespace zv::kitloader
