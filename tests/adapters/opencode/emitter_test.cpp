/*
 * Emits small kits written to temporary folders through the OpenCode emitter and compares the
 * files, modes, counts, warnings and notices with exact expected values. Most cases write a kit,
 * turn it into a request and pass that to Emit; two stop at Prepare first, to inspect the plan
 * before Apply writes it. Native output goes under .opencode and AGENTS.md in the output folder,
 * while records go to a separate lifecycle folder. Tests that emit twice depend on those records,
 * which let a later run skip unchanged files, sweep dropped ones or plan the removal of a section.
 */
#include "adapters/opencode/emitter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "adapters/opencode/agentsmd.h"
#include "adapters/opencode/fixture.h"
#include "adapters/writefamily/ownership.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"

namespace zv::opencode {

// The write-policy family OpenCode builds on.
using namespace ::zv::writefamily;
namespace {

using testing::Bg;
using testing::Exists;
using testing::Get;
using testing::ModeOf;
using testing::Put;

// Holds the shared kit and two path helpers. The kit, output and home folders come from the base
// fixture, so a test can emit several times into the same output and see what the earlier run left
// behind.
class OpenCodeEmitter : public testing::KitsFixture {
 protected:
  // Writes a kit that mixes the accepted entry forms: a bare string for the command, maps with a
  // path elsewhere, a folder and a single file as skills. Changing a source here changes exact
  // texts and counts expected in several tests.
  void Cook() {
    File("cook", "kit.yaml",
         "name: cook\nversion: \"1\"\ndescription: cooks\nexports:\n"
         "  agents:\n    - {path: agents/chef.md}\n"
         "  commands:\n    - commands/plate.md\n"
         "  hooks:\n    - {path: hooks/}\n"
         "  rules:\n    - {path: rules/kitchen.md}\n"
         "  scripts:\n    - {path: scripts/}\n"
         "  skills:\n    - {name: zv-cook, path: skills/cook/}\n    - {path: skills/lint.md}\n");
    // The tools end up as lower-case permissions. The name, colour and model do not reach the
    // written agent, and the model also causes a warning.
    File("cook", "agents/chef.md",
         "---\nname: chef\ndescription: Cooks\nmodel: opus\ntools:\n  - Read\n  - Bash\n"
         "color: red\n---\nCook well.\n");
    // Of these three keys, argument-hint is the one the emitted command loses.
    File("cook", "commands/plate.md",
         "---\ndescription: Plate it\nargument-hint: dish\nsubagent: true\n---\nPlate.\n");
    File("cook", "hooks/hooks.json", "{\"hooks\": {}}\n");
    File("cook", "hooks/pre.sh", "#!/bin/sh\nexit 0\n");
    File("cook", "rules/kitchen.md", "Keep it clean.\n");
    File("cook", "scripts/run.sh", "echo run\n");
    // The front matter has no name, so the emitter has to supply the one given in kit.yaml.
    File("cook", "skills/cook/SKILL.md", "---\ndescription: Cook things\n---\nBody\n");
    File("cook", "skills/cook/refs/a.md", "ref\n");
    // Has neither front matter nor a name in kit.yaml, so both the skill's name and its
    // description must be derived from the path.
    File("cook", "skills/lint.md", "Do the thing\n");
  }
  std::string Native(const std::string& rel) const { return out_ + "/.opencode/" + rel; }
  // Fixed to the kit named cook; a test with another kit or its own lifecycle folder must build
  // the path itself.
  std::string Records(const std::string& rel) const {
    return out_ + "/.zolvane/adapters/opencode/cook/" + rel;
  }
};

// Follows one kit through three emissions into the same output. The counts fall from 12 to 4 to 3
// as files are found unchanged, so the order of the runs matters.
TEST_F(OpenCodeEmitter, ProjectsAKitIntoTheProjectForm) {
  Cook();
  Emitter em;
  EXPECT_EQ(em.Target(), "opencode");
  // A key the kit file would not allow, as another loader might hand it.
  framework::EmitRequest req = Request("cook");
  // The key is added to a copy, which then replaces the kit in this request alone.
  auto kit = std::make_shared<kitloader::Kit>(*req.Kit);
  kit->Exports["widgets"] = kitloader::Value::MakeList({kitloader::Value::String("x")});
  req.Kit = kit;
  auto rep = em.Emit(Bg(), req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();

  // The name from kit.yaml is put ahead of the existing description, and the body is kept as it
  // was.
  EXPECT_EQ(Get(Native("skills/zv-cook/SKILL.md")),
            "---\nname: zv-cook\ndescription: Cook things\n---\nBody\n");
  EXPECT_EQ(Get(Native("skills/zv-cook/refs/a.md")), "ref\n");
  EXPECT_EQ(Get(Native("skills/lint.md/SKILL.md")),
            "---\nname: lint.md\ndescription: lint.md skill\n---\n\nDo the thing");
  // Read and Bash turn into allow entries below a deny for everything else, so a tool the agent
  // did not list stays denied. The two entries set to ask are added by the emitter; the kit does
  // not mention them.
  EXPECT_EQ(Get(Native("agents/chef.md")),
            "---\ndescription: Cooks\nmode: subagent\npermission:\n  \"*\": deny\n"
            "  read: allow\n  bash: allow\n  external_directory: ask\n  doom_loop: ask\n---\n"
            "Cook well.\n");
  EXPECT_EQ(Get(Native("commands/plate.md")),
            "---\ndescription: Plate it\nsubagent: true\n---\nPlate.\n");
  EXPECT_EQ(Get(out_ + "/AGENTS.md"),
            "\n<!-- ZOLVANE-OPENCODE:START:cook -->\nKeep it clean.\n"
            "<!-- ZOLVANE-OPENCODE:END:cook -->\n");
  // The doubled folder is intended: the first "hooks" is the surface, the second is the folder the
  // kit exported.
  EXPECT_EQ(Get(Records("sidecars/hooks/hooks/pre.sh")), "#!/bin/sh\nexit 0\n");
  // The scripts export lies in the kit's root, the folder its
  // ${CLAUDE_PLUGIN_ROOT} names, executable.
  EXPECT_EQ(Get(Native("plugins/zolvane-cook/scripts/run.sh")), "echo run\n");
  EXPECT_EQ(ModeOf(Native("plugins/zolvane-cook/scripts/run.sh")), 0750u);
  // Scripts have a native place, so no copy is kept among the sidecars.
  EXPECT_FALSE(Exists(Records("sidecars/scripts")));
  EXPECT_EQ(ModeOf(Native("agents/chef.md")), 0600u);
  EXPECT_TRUE(Exists(Records("opencode-ownership.json")));
  EXPECT_TRUE(Exists(Records(".zolvane/native-skill-paths.json")));
  EXPECT_TRUE(Exists(Records(".zolvane/native-skill-hashes.json")));

  // Written: 3 skill files, the agent, the command, the script, AGENTS.md
  // and 2 sidecars, then the two native indexes and the ownership index.
  EXPECT_EQ(rep->FilesWritten, 12);
  // The whole list is compared, so order and wording count too. The unknown surface yields a
  // warning and does not stop the emission.
  EXPECT_EQ(rep->Warnings,
            (std::vector<std::string>{
                "opencode: unknown export surface \"widgets\" skipped",
                "opencode: agent \"chef\" runs on the session's model: its model \"opus\" is "
                "not an OpenCode model name"}));
  EXPECT_EQ(rep->Notices,
            (std::vector<std::string>{
                "opencode: hook assets sidecar-preserved; a staged package bridges no hooks into "
                "OpenCode"}));
  // Three skill files, the agent, the command and the script make six; sidecars and records do not
  // count as native paths either.
  EXPECT_EQ(rep->NativePaths.size(), 6u);  // AGENTS.md is not listed
  EXPECT_TRUE(std::is_sorted(rep->WrittenPaths.begin(), rep->WrittenPaths.end()));
  EXPECT_NE(std::find(rep->WrittenPaths.begin(), rep->WrittenPaths.end(),
                      Records("opencode-ownership.json")),
            rep->WrittenPaths.end());

  // The same kit again: AGENTS.md loses the empty first line the new
  // file had, nothing else changes; then only the three records.
  auto again = em.Emit(Bg(), Request("cook"));
  // This request is loaded afresh from the kit on disk, so the "widgets" key added in memory is
  // gone from here on.
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->FilesWritten, 4);
  EXPECT_TRUE(strutil::HasPrefix(Get(out_ + "/AGENTS.md"), "<!-- ZOLVANE-OPENCODE:START:cook"));
  auto third = em.Emit(Bg(), Request("cook"));
  ASSERT_TRUE(third.ok()) << third.error().Message();
  EXPECT_EQ(third->FilesWritten, 3);
  EXPECT_TRUE(third->PreservedPaths.empty());
  // Only what the kit itself asks for and OpenCode cannot do is said again.
  EXPECT_EQ(third->Warnings,
            (std::vector<std::string>{
                "opencode: agent \"chef\" runs on the session's model: its model \"opus\" is "
                "not an OpenCode model name"}));
}

// Checks that the hashes promised by Prepare equal those of the files Apply writes, and that a
// disabled skill is missing from both.
TEST_F(OpenCodeEmitter, SkillProjectionsMatchTheWrittenBytes) {
  Cook();
  framework::EmitRequest req = Request("cook");
  // A key carries the kit's name before the skill. The first one disables lint.md; the second
  // names another kit, so zv-cook stays enabled and one projection of two remains.
  req.DisabledKeys = std::set<std::string>{"cook/skills/lint.md", "other/skills/zv-cook"};
  Emitter em;
  auto prepared = em.Prepare(Bg(), req);
  ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
  // The prepared emission offers its extra views through separate interfaces, reached by a cast
  // that gives null if one is not implemented. The pointer owns nothing and is valid only while
  // the prepared object lives.
  auto* skills = dynamic_cast<framework::PreparedSkillProjections*>(prepared->get());
  ASSERT_NE(skills, nullptr);
  auto projections = skills->SkillProjections(Bg());
  ASSERT_TRUE(projections.ok()) << projections.error().Message();
  ASSERT_EQ(projections->size(), 1u);
  const framework::SkillProjection& p = (*projections)[0];
  EXPECT_EQ(p.Alias, "zv-cook");
  // The root stops at the skills folder. A file's full path is this root, then the alias, then the
  // path listed in the projection.
  EXPECT_EQ(p.Root, Native("skills"));
  EXPECT_EQ(p.LifecycleDir, out_ + "/.zolvane/adapters/opencode/cook");
  EXPECT_FALSE(Exists(out_));  // nothing written yet

  auto* roots = dynamic_cast<framework::PreparedOutputRoots*>(prepared->get());
  ASSERT_NE(roots, nullptr);
  auto r = roots->OutputRoots();
  ASSERT_TRUE(r.ok());
  // The kit's rules are a section of the project's AGENTS.md, the user's
  // file too.
  EXPECT_EQ(*r, (std::vector<std::string>{out_ + "/.opencode",
                                          out_ + "/.zolvane/adapters/opencode/cook",
                                          out_ + "/AGENTS.md"}));
  // AGENTS.md is listed among the roots and again here, which marks it as a file the kit does not
  // own alone.
  EXPECT_EQ(roots->SharedOutputFiles(), std::vector<std::string>{out_ + "/AGENTS.md"});

  ASSERT_TRUE((*prepared)->Apply(Bg(), framework::ApplyOptions{false, true}).ok());
  EXPECT_TRUE(Exists(out_ + "/AGENTS.md"));
  EXPECT_FALSE(Exists(Native("skills/lint.md")));
  // Hashes the bytes read back from disk, so the projection must already account for the name
  // added to SKILL.md; hashing the kit's source would not match.
  for (const framework::SkillProjectionFile& f : p.Files)
    EXPECT_EQ(HashBytes(Get(Native("skills/zv-cook/" + f.Path))), f.SHA256) << f.Path;
}

// A skill's helper keeps its execute bit, and the skill's text names it
// relative to the skill's folder, which OpenCode tells its model to resolve
// the skill's paths against; the projection hashes the rewritten bytes.
TEST_F(OpenCodeEmitter, SkillHelpersStayRunnableAndTheTextNamesThem) {
  File("kit", "kit.yaml",
       "name: kit\nversion: \"1\"\ndescription: k\nexports:\n"
       "  skills:\n    - {name: helper, path: skills/helper/}\n");
  File("kit", "skills/helper/SKILL.md",
       "---\nname: helper\ndescription: d\n---\nRun `${CLAUDE_PLUGIN_ROOT}/skills/helper/run.sh`.\n");
  File("kit", "skills/helper/run.sh", "#!/bin/sh\necho ok\n");
  ::chmod((kits_ + "/kit/skills/helper/run.sh").c_str(), 0755);
  Emitter em;
  auto prepared = em.Prepare(Bg(), Request("kit"));
  ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
  auto projections =
      dynamic_cast<framework::PreparedSkillProjections*>(prepared->get())->SkillProjections(Bg());
  ASSERT_TRUE(projections.ok());
  ASSERT_TRUE((*prepared)->Apply(Bg(), framework::ApplyOptions{false, true}).ok());
  const std::string skill = out_ + "/.opencode/skills/helper";
  // The source mode 0755 becomes 0700: the execute bit survives for the owner, while group and
  // others lose access. The plain text file gets 0600.
  EXPECT_EQ(ModeOf(skill + "/run.sh"), 0700u);
  EXPECT_EQ(ModeOf(skill + "/SKILL.md"), 0600u);
  const std::string text = Get(skill + "/SKILL.md");
  // The prefix up to the skill's own folder is cut, so ${CLAUDE_PLUGIN_ROOT}/skills/helper/run.sh
  // becomes run.sh.
  EXPECT_NE(text.find("Run `run.sh`."), std::string::npos) << text;
  for (const framework::SkillProjectionFile& f : (*projections)[0].Files)
    EXPECT_EQ(HashBytes(Get(skill + "/" + f.Path)), f.SHA256) << f.Path;
}

// Goes through requests that must fail with an exact message and leave no native folder. The cases
// share one output folder, so a case that wrote something would also fail the check of those after
// it.
TEST_F(OpenCodeEmitter, RefusalsBeforeAnythingIsWritten) {
  Cook();
  Emitter em;
  struct Case {
    std::string name;
    // A function, so that the request is built when its case runs; the first case needs no kit at
    // all.
    std::function<framework::EmitRequest()> req;
    std::string want;
  } cases[] = {
      {"no kit", [] { return framework::EmitRequest(); },
       "opencode emitter: kit and source are required"},
      {"blank OutDir",
       [&] {
         auto r = Request("cook");
         // Two spaces count as no folder, just as an empty string would be expected to.
         r.OutDir = "  ";
         return r;
       },
       "opencode emitter: OutDir is required for project emit"},
      {"lifecycle inside native root",
       [&] {
         auto r = Request("cook");
         // The two lifecycle cases test both directions: records inside .opencode here, and
         // records in a folder that contains .opencode next. Either overlap is refused with the
         // same text.
         r.LifecycleDir = out_ + "/.opencode/records";
         return r;
       },
       "opencode emitter: lifecycle metadata must be separate from the native .opencode root"},
      {"lifecycle containing native root",
       [&] {
         auto r = Request("cook");
         r.LifecycleDir = out_;
         return r;
       },
       "opencode emitter: lifecycle metadata must be separate from the native .opencode root"},
      {"a delivery destination",
       [&] {
         auto r = Request("cook");
         r.Destination = runtimeinfo::Destination::kBuild;
         return r;
       },
       "opencode emitter: delivery destination \"build\" is not supported by this build"},
  };
  for (const Case& c : cases) {
    auto got = em.Emit(Bg(), c.req());
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    EXPECT_FALSE(Exists(out_ + "/.opencode")) << c.name;
  }
  auto bad = Request("cook");
  // The kit on disk has a valid name, so the bad one is set on a copy. The capital C falls outside
  // the allowed lower-case letters, digits and hyphens.
  auto kit = std::make_shared<kitloader::Kit>(*bad.Kit);
  kit->Name = "Cook";
  bad.Kit = kit;
  auto got = em.Emit(Bg(), bad);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "opencode emitter: invalid kit name \"Cook\": invalid kit id: must match "
            "^[a-z0-9-]+$: \"Cook\"");
}

// A lifecycle folder that already exists stops an emission that asks for neither merge nor force.
TEST_F(OpenCodeEmitter, OccupiedLifecycleRootNeedsMergeOrForce) {
  Cook();
  // One stray file is enough to make the lifecycle folder exist, though no emission has run yet.
  Put(Records("leftover"), "x");
  auto req = Request("cook");
  req.Merge = false;
  Emitter em;
  auto got = em.Emit(Bg(), req);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "opencode emitter: lifecycle root \"" + out_ +
                "/.zolvane/adapters/opencode/cook\" exists; use merge or force");
  EXPECT_FALSE(Exists(out_ + "/.opencode"));
  // Merge is still off, so this shows that force is enough by itself.
  req.Force = true;
  EXPECT_TRUE(em.Emit(Bg(), req).ok());
}

TEST_F(OpenCodeEmitter, ExportsThatAreNotListsFailNamingTheKey) {
  // The agents export is a proper list, but rules is a single map, which is well-formed YAML of
  // the wrong shape.
  File("odd", "kit.yaml",
       "name: odd\nversion: \"1\"\ndescription: o\nexports:\n"
       "  agents:\n    - {path: agents/a.md}\n  rules: {path: rules/r.md}\n");
  File("odd", "agents/a.md", "Agent\n");
  Emitter em;
  auto got = em.Emit(Bg(), Request("odd"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "opencode emitter: export \"rules\" must be a list");
  // Keys before it were written already; nothing is undone here.
  EXPECT_EQ(Get(Native("agents/a.md")), "---\nmode: subagent\n---\n\nAgent\n");
}

// The last case expects a message that ends in a colon, with further detail after it, so messages
// are compared by prefix.
TEST_F(OpenCodeEmitter, UnsafeNamesAndFolderAgentsAreRefused) {
  struct Case {
    std::string exports, want;
  } cases[] = {
      {"  skills:\n    - {name: ../up, path: skills/s/}\n",
       "opencode emitter: unsafe skills name \"../up\""},
      {"  agents:\n    - {name: a b, path: agents/a.md}\n",
       "opencode emitter: unsafe agents name \"a b\""},
      {"  agents:\n    - {path: skills/s/}\n",
       "opencode emitter: agents must be individual Markdown files: \"skills/s/\""},
      {"  commands:\n    - {path: missing.md}\n", "opencode emitter: read commands export "
                                                   "\"missing.md\": "},
  };
  for (const Case& c : cases) {
    // Clears the previous case's kit, so its files cannot affect the next one.
    std::filesystem::remove_all(kits_ + "/bad");
    File("bad", "kit.yaml", "name: bad\nversion: \"1\"\ndescription: b\nexports:\n" + c.exports);
    // Both sources exist in every case, so the first three refusals come from the name or the kind
    // of path and not from a missing file. Only missing.md is truly absent.
    File("bad", "skills/s/SKILL.md", "s");
    File("bad", "agents/a.md", "a");
    Emitter em;
    auto got = em.Emit(Bg(), Request("bad"));
    ASSERT_FALSE(got.ok()) << c.exports;
    EXPECT_TRUE(strutil::HasPrefix(got.error().Message(), c.want)) << got.error().Message();
  }
}

TEST_F(OpenCodeEmitter, ALinkedNativeRootIsRefused) {
  Cook();
  // The parent folder must exist before the link can be made in it.
  std::filesystem::create_directories(out_);
  std::filesystem::create_directories(home_.home() + "/elsewhere");
  ASSERT_EQ(::symlink((home_.home() + "/elsewhere").c_str(), (out_ + "/.opencode").c_str()), 0);
  Emitter em;
  auto got = em.Emit(Bg(), Request("cook"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(strutil::HasPrefix(got.error().Message(), "opencode emitter: unsafe native root: "))
      << got.error().Message();
  // The error alone would not prove that nothing was written through the link; the empty target
  // does.
  EXPECT_TRUE(std::filesystem::is_empty(home_.home() + "/elsewhere"));
}

TEST_F(OpenCodeEmitter, DroppedExportsAreSweptOnTheNextEmission) {
  Cook();
  Emitter em;
  ASSERT_TRUE(em.Emit(Bg(), Request("cook")).ok());
  // Only the export list shrinks. The dropped sources stay in the kit folder, so their outputs
  // vanish because they are no longer exported.
  File("cook", "kit.yaml",
       "name: cook\nversion: \"1\"\ndescription: cooks\nexports:\n"
       "  skills:\n    - {name: zv-cook, path: skills/cook/}\n");
  auto rep = em.Emit(Bg(), Request("cook"));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_FALSE(Exists(Native("agents/chef.md")));
  EXPECT_FALSE(Exists(Native("skills/lint.md/SKILL.md")));
  // The file held nothing but this kit's section, so it is removed whole and not left empty.
  EXPECT_FALSE(Exists(out_ + "/AGENTS.md"));
  EXPECT_FALSE(Exists(Native("plugins/zolvane-cook/scripts/run.sh")));
  EXPECT_TRUE(Exists(Native("skills/zv-cook/SKILL.md")));
  // The index is rewritten for the remaining skill: absolute paths, two-space indent and a final
  // newline, with the entry for lint.md gone.
  EXPECT_EQ(Get(Records(".zolvane/native-skill-paths.json")),
            "[\n  \"" + Native("skills/zv-cook/SKILL.md") + "\",\n  \"" +
                Native("skills/zv-cook/refs/a.md") + "\"\n]\n");
}

}  // namespace
}  // namespace zv::opencode

namespace zv::opencode {
namespace {

TEST(OpenCodeMutationPaths, ProjectPathsAndAnchor) {
  // The path is cleaned before names are joined to it: /p/q/../r becomes /p/r. Both spellings of
  // the config file are listed.
  Emitter em;
  EXPECT_EQ(*em.ProjectMutationPaths("/p/q/../r"),
            (std::vector<std::string>{"/p/r/.opencode", "/p/r/AGENTS.md", "/p/r/opencode.json",
                                      "/p/r/opencode.jsonc"}));
  EXPECT_EQ(*em.ProjectMutationAnchors("/p/r/"), (std::vector<std::string>{"/p/r"}));
  // A blank project folder gives an empty list, not an error and not paths relative to the current
  // folder.
  EXPECT_TRUE(em.ProjectMutationPaths("   ")->empty());
  EXPECT_TRUE(em.ProjectMutationAnchors("")->empty());
}

// Uninstall planning of the kit's AGENTS.md section after a project emit.
TEST_F(OpenCodeEmitter, AgentsMDStripPlans) {
  File("cook", "kit.yaml",
       "name: cook\nversion: \"1\"\ndescription: cooks\nexports:\n  rules:\n    - rules/r.md\n");
  File("cook", "rules/r.md", "Rule\n");
  const std::string lifecycle = out_ + "/.zolvane/adapters/opencode/cook";
  const std::string agents = out_ + "/AGENTS.md";
  Emitter em;
  ASSERT_TRUE(em.Emit(Bg(), Request("cook")).ok());
  // The project folder is found from the lifecycle path alone, by taking off
  // /.zolvane/adapters/opencode/cook.
  EXPECT_EQ(*AgentsMDOwnerRoot(lifecycle), out_);
  EXPECT_EQ(*AgentsMDClaimPaths(lifecycle, "cook"), (std::vector<std::string>{agents}));

  auto only = PlanAgentsMDStrip(lifecycle, "cook");
  ASSERT_TRUE(only.ok()) << only.error().Message();
  ASSERT_EQ(only->plans.size(), 1u);
  // Nothing but the kit's section is in the file, so the plan is to delete it. Planning changes
  // nothing on disk, as the comparison with the current bytes shows.
  EXPECT_TRUE(only->plans[0].Remove);
  EXPECT_EQ(only->plans[0].Root, out_);
  EXPECT_EQ(only->plans[0].Current, Get(agents));

  // User text around the section stays; an edited section is kept.
  Put(agents, "# Mine\n" + Get(agents));
  ASSERT_TRUE(em.Emit(Bg(), Request("cook")).ok());
  auto around = PlanAgentsMDStrip(lifecycle, "cook");
  ASSERT_TRUE(around.ok());
  ASSERT_EQ(around->plans.size(), 1u);
  EXPECT_FALSE(around->plans[0].Remove);
  // With a user's heading in the file, the plan carries the text to keep instead of a removal.
  EXPECT_EQ(around->plans[0].NextBytes, "# Mine\n");
  // Changes the text between the markers, so the section no longer matches what was emitted. The
  // file moves from the plans to the modified list.
  Put(agents, strutil::ReplaceAll(Get(agents), "Rule", "Edited rule"));
  auto edited = PlanAgentsMDStrip(lifecycle, "cook");
  ASSERT_TRUE(edited.ok());
  EXPECT_TRUE(edited->plans.empty());
  EXPECT_EQ(edited->modified, (std::vector<std::string>{agents}));

  auto notProject = AgentsMDOwnerRoot(home_.home() + "/x/somewhere/a/b/c");
  ASSERT_FALSE(notProject.ok());
  EXPECT_EQ(notProject.error().Message(),
            "opencode: lifecycle root \"" + home_.home() +
                "/x/somewhere/a/b/c\" is not a project install, so it owns no AGENTS.md");
  // A lifecycle root in the product home is the global install's.
  env_.Set("ZOLVANE_OPENCODE_HOME", home_.home() + "/oc");
  // The expected root is the folder named by the environment variable, which must therefore be set
  // before this call.
  EXPECT_EQ(*AgentsMDOwnerRoot(home_.zolvane_home() + "/adapters/opencode/cook"),
            home_.home() + "/oc");
}

}  // namespace
}  // namespace zv::opencode

namespace zv::opencode {
namespace {

// Keys of one surface under two spellings, a global request that skips
// activation, and an explicit lifecycle root.
TEST_F(OpenCodeEmitter, SurfaceSpellingsAndRequestForms) {
  File("two", "kit.yaml",
       "name: two\nversion: \"1\"\ndescription: t\nexports:\n"
       "  output-styles:\n    - output-styles/brief.md\n"
       "  statusline:\n    - {path: statusline/}\n");
  File("two", "output-styles/brief.md", "Brief\n");
  File("two", "statusline/line.sh", "echo x\n");
  framework::EmitRequest req = Request("two");
  auto kit = std::make_shared<kitloader::Kit>(*req.Kit);
  // Both spellings lead to the output_styles surface, and neither replaces the other: two entries,
  // two sidecar files.
  kit->Exports["output_styles"] = kitloader::Value::MakeList({kitloader::Value::String("styles/brief.md")});
  // A null value still counts as an MCP export. It is recorded as null and takes the surface, so
  // mcp_servers is ignored with a warning.
  kit->Exports["mcp"] = kitloader::Value();
  kit->Exports["mcp_servers"] = kitloader::Value::MakeList({});
  req.Kit = kit;
  File("two", "styles/brief.md", "Other\n");
  req.Global = true;  // skipping activation keeps the project form
  req.LifecycleDir = home_.home() + "/records/two";
  Emitter em;
  auto rep = em.Emit(Bg(), req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  const std::string side = home_.home() + "/records/two/sidecars/";
  // Both sources are called brief.md. The first lands directly in the surface's folder and the
  // second keeps its styles folder, so they do not overwrite each other.
  EXPECT_EQ(Get(side + "output_styles/brief.md"), "Brief\n");
  EXPECT_EQ(Get(side + "output_styles/styles/brief.md"), "Other\n");
  EXPECT_EQ(Get(side + "statusline/statusline/line.sh"), "echo x\n");
  EXPECT_EQ(Get(side + "mcp/export.json"), "null\n");
  EXPECT_TRUE(Exists(home_.home() + "/records/two/opencode-ownership.json"));
  // With an explicit lifecycle folder, no records appear in the default place.
  EXPECT_FALSE(Exists(out_ + "/.zolvane"));
  EXPECT_FALSE(Exists(out_ + "/opencode.json"));
  EXPECT_EQ(rep->Warnings,
            (std::vector<std::string>{"opencode: MCP export \"mcp_servers\" ignored; the kit "
                                      "already exports MCP servers under another key"}));
  // The same text appears twice because both output style keys report it; equal notices are not
  // merged.
  EXPECT_EQ(rep->Notices,
            (std::vector<std::string>{
                "opencode: output_styles export sidecar-preserved; no active native OpenCode "
                "projection",
                "opencode: output_styles export sidecar-preserved; no active native OpenCode "
                "projection",
                "opencode: statusline export sidecar-preserved; no active native OpenCode "
                "projection"}));
}

TEST_F(OpenCodeEmitter, MCPExportOfTheWrongShapeFailsAfterItsRawSidecar) {
  File("m", "kit.yaml", "name: m\nversion: \"1\"\ndescription: m\n");
  framework::EmitRequest req = Request("m");
  auto kit = std::make_shared<kitloader::Kit>(*req.Kit);
  // A map is neither the list that is required nor the null that is tolerated. It is set in
  // memory, as the kit file has no exports.
  kit->Exports["mcp"] = kitloader::Value::MakeMap({{"a", kitloader::Value::String("b")}});
  req.Kit = kit;
  Emitter em;
  auto got = em.Emit(Bg(), req);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "opencode emitter: export \"mcp\" must be a list");
  // The raw value is saved before its shape is checked, so the sidecar remains after the failed
  // emission.
  EXPECT_EQ(Get(out_ + "/.zolvane/adapters/opencode/m/sidecars/mcp/export.json"),
            "{\n  \"a\": \"b\"\n}\n");
}

}  // namespace
}  // namespace zv::opencode
