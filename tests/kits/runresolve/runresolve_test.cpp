/*
 * Checks the way from a <kit>/<skill> reference to a skill that can run: parsing the reference,
 * listing the names it may match, finding the export in a kit and weighing its capabilities
 * against a runtime. The resolve tests write small kits to a temporary folder and read them
 * through a local kit source. Parsing, candidate names and the fallback policy are tested on plain
 * values. Errors are compared by identity, since callers can branch on that, and in most rows by
 * exact message too.
 */
#include "kits/runresolve/runresolve.h"

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::runresolve {
namespace {

using zv::testing::WriteFile;

// An empty want marks a reference that must be accepted. The messages also show the order of the
// checks: "kit/skill/" splits into three segments but is reported as not canonical, so the form is
// checked before the count. "a..b/skill" passes both and fails on the two dots.
TEST(RunParseRefTest, RefusesEveryNonCanonicalReference) {
  struct Case {
    std::string ref, want;
  };
  const std::string p = "run: bad reference: ";
  for (const auto& c : std::vector<Case>{
           {"kit/zv:notes", ""},
           {"kit/skill/extra", p + "\"kit/skill/extra\" must have exactly one '/' (got 3 segments)"},
           {"kit", p + "\"kit\" must have exactly one '/' (got 1 segments)"},
           {"./kit/skill", p + "\"./kit/skill\" is not in canonical <kit>/<skill> form"},
           {"kit//skill", p + "\"kit//skill\" is not in canonical <kit>/<skill> form"},
           {"kit/skill/", p + "\"kit/skill/\" is not in canonical <kit>/<skill> form"},
           {"a..b/skill", p + "\"a..b/skill\" contains traversal segments"},
           {"kit/Skill", p + "skill name \"Skill\" must match ^[a-z0-9][a-z0-9_:-]*$"},
           {"kit/_skill", p + "skill name \"_skill\" must match ^[a-z0-9][a-z0-9_:-]*$"},
           {"", p + "empty reference (expected <kit>/<skill>)"},
       }) {
    auto r = ParseRef(c.ref);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.ref;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.ref;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(errors::Is(r.error(), ErrBadReference()));
  }
  // A capital in the kit name is refused as well; here the identity of the error counts and its
  // wording is left open.
  auto kit = ParseRef("Kit/skill");
  ASSERT_FALSE(kit.ok());
  EXPECT_TRUE(errors::Is(kit.error(), ErrBadReference()));
}

// The name as written comes first, then its zv- form: "notes" also tries "zv-notes", and
// "zv:notes" turns its colon into a dash. There is no second candidate when nothing follows "zv:",
// when the name already starts with zv-, or when the prefix is a different one, as in "a:b".
TEST(RunCandidatesTest, PrefixedNamesMatchTheirZvForm) {
  EXPECT_EQ(RunRefSkillCandidates("notes"), (std::vector<std::string>{"notes", "zv-notes"}));
  EXPECT_EQ(RunRefSkillCandidates("zv:notes"), (std::vector<std::string>{"zv:notes", "zv-notes"}));
  EXPECT_EQ(RunRefSkillCandidates("zv:"), (std::vector<std::string>{"zv:"}));
  EXPECT_EQ(RunRefSkillCandidates("zv-notes"), (std::vector<std::string>{"zv-notes"}));
  EXPECT_EQ(RunRefSkillCandidates("a:b"), (std::vector<std::string>{"a:b"}));
}

class RunResolveTest : public ::testing::Test {
 protected:
  // The extra text is appended at the top level of kit.yaml, so it must bring its own indentation
  // and final newline.
  void Kit(const std::string& id, const std::string& extra) {
    WriteFile(kits_.Join(id + "/kit.yaml"),
              "name: " + id + "\nversion: 1.0.0\ndescription: d\n" + extra);
  }
  // Opens a new source on each call, so kits have to be written before it runs.
  Result<ResolvedSkill> Run(const std::string& kit, const std::string& skill) {
    auto src = kitsource::NewLocalFS(kits_.path());
    EXPECT_TRUE(src.ok());
    return Resolve(ctx::Context::Background(), **src, kit, skill);
  }
  zv::testing::ScopedHome home_;
  zv::testing::TempDir kits_;
};

// The order of the exports decides, not that of the candidates. "notes" may match notes or
// zv-notes, and zv-notes stands first in the list, so it wins over the exact name.
TEST_F(RunResolveTest, FindsTheFirstCandidateInExportOrder) {
  Kit("acme",
      "exports:\n  skills:\n    - {name: zv-notes, path: skills/zv-notes/}\n"
      "    - {name: notes, path: skills/notes/}\n    - {name: nopath}\n");
  WriteFile(kits_.Join("acme/skills/zv-notes/skill.yaml"), "name: zv-notes\n");
  auto r = Run("acme", "notes");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Skill, "zv-notes");
  EXPECT_EQ(r->Path, "skills/zv-notes/");
  EXPECT_EQ(r->SourceKit.str(), "acme");
  ASSERT_TRUE(r->Manifest);
  EXPECT_EQ(r->Manifest->Path, "skills/zv-notes/skill.yaml");
  // An export without a path counts as not found, and the message repeats the name that was asked
  // for.
  auto missing = Run("acme", "nopath");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(errors::Is(missing.error(), ErrSkillNotFound()));
  EXPECT_EQ(missing.error().Message(), "run: skill not found: \"nopath\" in kit \"acme\"");
}

// A mapping in place of the list, a list of bare text and a missing skills export all count as a
// skill not found. A kit with no folder is a different error; its want is empty, so just its
// identity is checked.
TEST_F(RunResolveTest, MalformedExportsAndMissingKits) {
  Kit("map", "exports:\n  skills: {a: 1}\n");
  Kit("text", "exports:\n  skills: [plain]\n");
  Kit("none", "exports:\n  rules: [r]\n");
  struct Case {
    std::string kit, want;
    // Points at the shared error value, so one loop can expect a different identity in each row.
    const Error* identity;
  };
  for (const auto& c : std::vector<Case>{
           {"map", "run: skill not found: kit \"map\" skills export is malformed",
            &ErrSkillNotFound()},
           {"text", "run: skill not found: kit \"text\" skills export is malformed",
            &ErrSkillNotFound()},
           {"none", "run: skill not found: kit \"none\" declares no skills", &ErrSkillNotFound()},
           {"ghost", "", &ErrKitNotFound()},
       }) {
    auto r = Run(c.kit, "a");
    ASSERT_FALSE(r.ok()) << c.kit;
    EXPECT_TRUE(errors::Is(r.error(), *c.identity)) << r.error().Message();
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

// The child kit has no exports of its own and takes them from base. SourceKit then names the kit
// that holds the files, while KitName stays the one that was asked for; mixing them up would look
// for the skill in the wrong folder. The capability list is missing from skill.yaml, so it is
// filled from the front matter.
TEST_F(RunResolveTest, ReadsASkillStoredInTheExtendedKitAndMergesFrontMatter) {
  Kit("base", "exports:\n  skills:\n    - {name: notes, path: skills/notes/}\n");
  Kit("child", "extends: base\n");
  WriteFile(kits_.Join("base/skills/notes/skill.yaml"), "name: notes\nversion: 2.0.0\n");
  WriteFile(kits_.Join("base/skills/notes/SKILL.md"),
            "---\nname: other\nrequired_capabilities: [run_shell]\n---\nbody\n");
  auto r = Run("child", "notes");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->SourceKit.str(), "base");
  EXPECT_EQ(r->KitName, "child");
  ASSERT_TRUE(r->Manifest);
  EXPECT_EQ(r->Manifest->Name, "notes");  // skill.yaml wins but for empty capabilities
  ASSERT_EQ(r->Manifest->Capabilities.Required.size(), 1u);
  EXPECT_EQ(r->Manifest->Capabilities.Required[0].text, "run_shell");
}

// Having neither skill.yaml nor front matter is not an error. The manifest is simply empty, and a
// skill without one asks for nothing, so it passes even against an empty capability table.
TEST_F(RunResolveTest, NoMetadataMeansNoManifest) {
  Kit("acme", "exports:\n  skills:\n    - {name: bare, path: skills/bare/}\n");
  WriteFile(kits_.Join("acme/skills/bare/SKILL.md"), "no front matter\n");
  auto r = Run("acme", "bare");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->Manifest);
  CapabilityReport rep = ResolveSkillCapabilities(&*r, framework::NewToolCapabilities({}));
  EXPECT_FALSE(rep.Err);
}

// read_file is supported. run_shell is not and has no fallback, so it is the error. web_search is
// missing from the table but has a fallback, and view_image is optional, so both end up as
// degraded.
TEST(RunCapabilitiesTest, FallbackPolicyDegradesInsteadOfFailing) {
  ResolvedSkill s;
  s.Skill = "notes";
  s.Manifest = skillloader::Skill{};
  // A reference into the manifest, so the edits below reach the next call through s.
  auto& caps = s.Manifest->Capabilities;
  caps.Required = {{"run_shell"}, {"web_search"}, {"read_file"}};
  caps.Optional = {{"view_image"}};
  caps.FallbackPolicy[{"web_search"}] = "ask the user to paste results";
  framework::ToolCapabilities table =
      framework::NewToolCapabilities({{{"read_file"}, true, "Read", "", ""},
                                      {{"run_shell"}, false, "", "", ""}});
  CapabilityReport rep = ResolveSkillCapabilities(&s, table);
  ASSERT_TRUE(rep.Err);
  EXPECT_TRUE(errors::Is(rep.Err, ErrCapabilityUnsupported()));
  EXPECT_EQ(rep.Err.Message(), "run: skill capability unsupported: notes requires run_shell");
  ASSERT_EQ(rep.Degraded.size(), 2u);
  EXPECT_EQ(rep.Degraded[0].Key.text, "view_image");
  EXPECT_EQ(rep.Degraded[1].Key.text, "web_search");
  EXPECT_EQ(rep.Degraded[1].Fallback, "ask the user to paste results");
  // With a fallback of its own, run_shell no longer blocks the skill and leaves the unsupported
  // list.
  caps.FallbackPolicy[{"run_shell"}] = "explain the commands";
  rep = ResolveSkillCapabilities(&s, table);
  EXPECT_FALSE(rep.Err);
  EXPECT_TRUE(rep.Unsupported.empty());
  // An unknown name is a separate error. web_search was absent from the table too and was not
  // called unknown, so the table is not what decides which names exist.
  caps.Required = {{"teleport"}};
  rep = ResolveSkillCapabilities(&s, table);
  ASSERT_TRUE(rep.Err);
  EXPECT_EQ(rep.Err.Message(), "unknown capability \"teleport\"");
}

}  // namespace
}  // namespace zv::runresolve
