/*
 * Runs whole exports through Emitter and compares the resulting folder tree, report counts,
 * notices and warnings with fixed expectations. KitFiles and KitExports describe a kit with a
 * parent, Request turns them into an EmitRequest, Export runs it on a fresh Emitter, and Tree
 * reads the output back. Skills land in skills/, joined rules in AGENTS.md, and agents, commands
 * and hooks unchanged under .zolvane/. The request flags choose the path: ZipSkills adds archives
 * and stricter checks, Merge writes over an old export, and Force removes it first. Several
 * refusal tests take a Tree snapshot before the export, because a refusal must leave the output as
 * it was.
 */
#include "adapters/portable/emitter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "adapters/framework/registry.h"
#include "adapters/portable/neutralize.h"
#include "base/strutil/strutil.h"
#include "memsource.h"
#include "support/testenv.h"
#include "ziputil.h"

namespace zv::portable {
namespace {

namespace fs = std::filesystem;
using testing::Entries;
using testing::FullSource;
using testing::MakeKit;
using testing::MemSource;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Every file below dir with its bytes, and every folder (as "path/").
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  // A missing folder gives an empty map, because the recursive iterator would throw on it.
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    // The link test has to come first: is_directory() follows links, so a link to a folder would
    // otherwise be recorded as a real folder. The iterator does not descend into linked folders by
    // default.
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel + "/"] = "";
    else
      out[rel] = ReadFile(it->path().string());
  }
  return out;
}

// Holds runtime-specific words in both places that matter: the front matter (model, allowed-tools)
// and inline code in the body. The body must come out as "a configured model tier" and "run a
// shell command".
const char* kSkill =
    "---\nname: review\nmodel: opus\nallowed-tools: Read\n---\nRun `Bash(ls)` with `Opus`.\n";

// Two kits, where "base" serves as the parent of "demo" and holds a rule and an agent that "demo"
// lacks. Some files are there to be left out: both .zolvane-runtime.json files must vanish, and
// hooks/deep holds nothing else, so that folder must not appear either.
testing::Files KitFiles() {
  return {
      {"demo",
       {
           {"rules/one.md", "Use `Read`."},
           {"rules/two.md", "---\nmodel: sonnet\n---\nsecond"},
           {"skills/review/SKILL.md", kSkill},
           {"skills/review/references/guide.md", "Use `Read` here too."},
           {"skills/review/assets/logo.png", "PNG"},
           {"skills/notes.md", "`Read` stays in notes"},
           {"agents/reviewer.md", "---\nmodel: opus\n---\n`Read`"},
           {"commands/ship/run.md", "ship it"},
           {"commands/ship/sub/more.md", "more"},
           {"hooks/pre.sh", "#!/bin/sh\n"},
           {"hooks/.zolvane-runtime.json", "{}"},
           {"hooks/deep/.zolvane-runtime.json", "{}"},
       }},
      {"base", {{"rules/parent.md", "from parent"}, {"agents/inherited.md", "inherited"}}},
  };
}

// Each pair is a destination name and a source path. With an empty name the destination comes from
// the path, and a trailing slash marks a folder. The scripts entry names a file that KitFiles does
// not have, which does no harm because this target does not write scripts.
kitloader::ExportMap KitExports() {
  kitloader::Value::List mcp = {kitloader::Value::String("server")};
  return {
      {"rules", Entries({{"", "rules/one.md"}, {"", "rules/two.md"}, {"", "rules/parent.md"}})},
      {"skills", Entries({{"", "skills/review/"}, {"", "skills/notes.md"}})},
      {"agents", Entries({{"", "agents/reviewer.md"}, {"", "agents/inherited.md"}})},
      {"commands", Entries({{"", "commands/ship/"}})},
      {"hooks", Entries({{"", "hooks/"}})},
      {"scripts", Entries({{"", "scripts/x.sh"}})},
      {"mcp_servers", kitloader::Value::MakeList(mcp)},
  };
}

framework::EmitRequest Request(const std::string& out,
                               std::shared_ptr<const kitsource::Source> source = nullptr,
                               kitloader::ExportMap exports = KitExports()) {
  framework::EmitRequest req;
  req.Kit = MakeKit("demo", std::move(exports), "base");
  // A null source is replaced by the full one, so a test that wants no source at all has to clear
  // req.Source after this call.
  req.Source = source ? source : std::make_shared<FullSource>(KitFiles());
  req.OutDir = out;
  return req;
}

// Uses a new Emitter for each export, so one run cannot lean on state that another left in the
// object.
Result<framework::EmitReport> Export(const framework::EmitRequest& req) {
  Emitter e;
  return e.Emit(ctx::Context::Background(), req);
}

TEST(PortableExport, WritesTheRuntimeNeutralFolder) {
  TempDir out;
  Result<framework::EmitReport> r = Export(Request(out.path()));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const std::string root = out.Join("zolvane-portable");

  // Rules are joined in export order with a blank line between them, and the result is neutralized
  // and given one banner. The front matter of two.md therefore sits in the middle of the text, and
  // parent.md is found in the parent kit.
  EXPECT_EQ(ReadFile(root + "/AGENTS.md"),
            WithAdaptationBanner(NeutralizeContent(
                "Use `Read`.\n\n---\nmodel: sonnet\n---\nsecond\n\nfrom parent")));
  EXPECT_EQ(ReadFile(root + "/skills/review/SKILL.md"),
            WithAdaptationBanner(NeutralizeContent(kSkill)));
  // The check above uses the same functions as the exporter and would still pass if
  // NeutralizeContent did nothing. This one pins the actual replacement words.
  EXPECT_NE(ReadFile(root + "/skills/review/SKILL.md")
                .find("Run `run a shell command` with "
                      "`a configured model tier`."),
            std::string::npos);
  // In a skill folder the root SKILL.md is rewritten, while this reference file keeps its `Read`
  // untouched.
  EXPECT_EQ(ReadFile(root + "/skills/review/references/guide.md"), "Use `Read` here too.");
  // A skill given as a single file gets a folder named after its stem: skills/notes.md becomes
  // skills/notes/notes.md, with its text unchanged.
  EXPECT_EQ(ReadFile(root + "/skills/notes/notes.md"), "`Read` stays in notes");
  EXPECT_EQ(ReadFile(root + "/.zolvane/agents/reviewer.md"), "---\nmodel: opus\n---\n`Read`");
  EXPECT_EQ(ReadFile(root + "/.zolvane/agents/inherited.md"), "inherited");
  EXPECT_EQ(ReadFile(root + "/.zolvane/commands/ship/sub/more.md"), "more");
  // A folder entry without a name keeps its last path element below the folder for its kind, hence
  // hooks/hooks.
  EXPECT_EQ(ReadFile(root + "/.zolvane/hooks/hooks/pre.sh"), "#!/bin/sh\n");
  EXPECT_FALSE(fs::exists(root + "/.zolvane/hooks/hooks/.zolvane-runtime.json"));
  // The runtime file is filtered at any depth, and a folder is not created when nothing in it is
  // left to write.
  EXPECT_FALSE(fs::exists(root + "/.zolvane/hooks/hooks/deep"));
  EXPECT_EQ(ReadFile(root + "/.zolvane/NOTES.md"), std::string(kSidecarNotesText));
  EXPECT_EQ(ReadFile(root + "/PORTABLE.md"), PortableMarkerText("demo"));
  EXPECT_FALSE(fs::exists(root + "/scripts"));

  // AGENTS.md, 4 skill files, 2 agents, 2 commands, 1 hook, NOTES.md, PORTABLE.md.
  EXPECT_EQ(r->FilesWritten, 12);
  EXPECT_EQ(r->WrittenPaths.size(), 12u);
  // The list is in sorted order rather than in the order of writing.
  EXPECT_TRUE(std::is_sorted(r->WrittenPaths.begin(), r->WrittenPaths.end()));
  for (const auto& p : r->WrittenPaths) EXPECT_TRUE(fs::exists(p)) << p;
  // The notices count export entries, not files: commands has one entry, "commands/ship/",
  // although it brings two files.
  EXPECT_EQ(r->Notices,
            (std::vector<std::string>{
                "portable: 2 agents(s) sidecar-preserved verbatim under .zolvane/agents/ "
                "(preserved-not-active: no per-harness translation)",
                "portable: 1 commands(s) sidecar-preserved verbatim under .zolvane/commands/ "
                "(preserved-not-active: no per-harness translation)",
                "portable: 1 hooks(s) sidecar-preserved verbatim under .zolvane/hooks/ "
                "(preserved-not-active: no per-harness translation)"}));
  ASSERT_EQ(r->Warnings.size(), 1u);  // the MCP servers this target does not project
  EXPECT_NE(r->Warnings[0].find("portable"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat((root + "/PORTABLE.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root + "/.zolvane/hooks").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST(PortableExport, ExportingTwiceGivesIdenticalBytes) {
  for (bool zip : {false, true}) {
    TempDir a, b;
    framework::EmitRequest req = Request(a.path());
    req.ZipSkills = zip;
    // ZIP mode refuses skills that are single files, so this kit keeps just the folder skill and
    // one rule. That lets both modes run on the same input.
    req.Kit = MakeKit(
        "demo",
        {{"skills", Entries({{"", "skills/review/"}})}, {"rules", Entries({{"", "rules/one.md"}})}},
        "base");
    ASSERT_TRUE(Export(req).ok());
    req.OutDir = b.path();
    ASSERT_TRUE(Export(req).ok());
    // The snapshot is taken before the forced run below, which replaces this same folder.
    // Comparing afterwards shows that a replaced export equals a fresh one.
    auto first = Tree(a.path());
    EXPECT_EQ(first, Tree(b.path())) << "zip=" << zip;
    req.OutDir = a.path();
    req.Force = true;
    ASSERT_TRUE(Export(req).ok());
    EXPECT_EQ(first, Tree(a.path())) << "zip=" << zip;
    // Shows that the flag took effect; otherwise both rounds could pass while testing the same
    // mode.
    EXPECT_EQ(first.count("zolvane-portable/skills/review.zip"), zip ? 1u : 0u);
  }
}

TEST(PortableExport, KitWithoutExportsWritesOnlyTheMarker) {
  TempDir out;
  framework::EmitRequest req = Request(out.path(), nullptr, {});
  // Request has put in the default source by now, so it is cleared here. A kit that exports
  // nothing must succeed without one.
  req.Source = nullptr;  // nothing to read
  Result<framework::EmitReport> r = Export(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->FilesWritten, 1);
  auto tree = Tree(out.Join("zolvane-portable"));
  ASSERT_EQ(tree.size(), 1u);
  std::vector<std::string> lines = strutil::Split(tree["PORTABLE.md"], "\n");
  ASSERT_EQ(lines.size(), 28u);
  // The escaped bytes E2 80 94 are the UTF-8 form of the em dash.
  EXPECT_EQ(lines[0], "# Portable export \xE2\x80\x94 best-effort, unsupported");
  // The kit name is filled into the marker text on this line.
  EXPECT_EQ(lines[3],
            "\"portable\" export target for kit \"demo\". It is NOT a verified runtime adapter "
            "and");
  EXPECT_EQ(lines[17],
            "  and are preserved as-is \xE2\x80\x94 not guaranteed free of "
            "Claude-Code-specific");
  EXPECT_TRUE(r->Notices.empty());
  EXPECT_TRUE(r->Warnings.empty());
}

TEST(PortableExport, OccupiedOutputIsRefusedAndLeftAlone) {
  TempDir out;
  // One unrelated file is enough to make the export root count as occupied.
  WriteFile(out.Join("zolvane-portable/stale.md"), "keep me");
  auto before = Tree(out.path());
  Result<framework::EmitReport> r = Export(Request(out.path()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "portable emitter: output directory " +
                                     strutil::Quote(out.Join("zolvane-portable")) +
                                     " already exists and is non-empty; use --force to overwrite");
  // The refusal comes before any write, so names and bytes are both unchanged.
  EXPECT_EQ(Tree(out.path()), before);

  // Merge writes over the old export and keeps what it does not write.
  framework::EmitRequest merge = Request(out.path());
  merge.Merge = true;
  ASSERT_TRUE(Export(merge).ok());
  EXPECT_EQ(ReadFile(out.Join("zolvane-portable/stale.md")), "keep me");
  EXPECT_TRUE(fs::exists(out.Join("zolvane-portable/PORTABLE.md")));

  // Force removes the old export first.
  framework::EmitRequest force = Request(out.path());
  force.Force = true;
  ASSERT_TRUE(Export(force).ok());
  EXPECT_FALSE(fs::exists(out.Join("zolvane-portable/stale.md")));
  EXPECT_TRUE(fs::exists(out.Join("zolvane-portable/PORTABLE.md")));
}

TEST(PortableExport, EmptyOrMissingExportRootIsAccepted) {
  TempDir out;
  // An export root that exists but is empty does not count as occupied, so neither Force nor Merge
  // is needed.
  fs::create_directories(out.Join("zolvane-portable"));
  EXPECT_TRUE(Export(Request(out.path())).ok());
  TempDir fresh;
  EXPECT_TRUE(Export(Request(fresh.Join("new/out"))).ok());  // folder mode makes the output folder
  EXPECT_TRUE(fs::exists(fresh.Join("new/out/zolvane-portable/PORTABLE.md")));
}

TEST(PortableExport, ZipRefusalsTouchNothingEvenWithForce) {
  struct Case {
    const char* name;
    // setup runs after the request has been filled in, so a case can either swap the kit or plant
    // something in the old export.
    std::function<void(framework::EmitRequest&, const std::string& out)> setup;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"file skill",
       [](framework::EmitRequest& req, const std::string&) {
         req.Kit = MakeKit("demo", {{"skills", Entries({{"", "skills/notes.md"}})}});
       },
       "portable emitter: skill \"notes\" must be a directory containing root SKILL.md"},
      {"linked skill folder in an old export",
       [](framework::EmitRequest&, const std::string& out) {
         // "elsewhere" is never created, so the links in these cases dangle and have to be noticed
         // without following them.
         fs::create_directories(out + "/zolvane-portable/skills");
         fs::create_directory_symlink(out + "/elsewhere", out + "/zolvane-portable/skills/review");
       },
       "portable emitter: preflight skill output: skill destination \"review\" is linked or "
       "non-directory"},
      {"linked SKILL.md in an old export",
       [](framework::EmitRequest&, const std::string& out) {
         fs::create_directories(out + "/zolvane-portable/skills/review");
         fs::create_symlink(out + "/elsewhere", out + "/zolvane-portable/skills/review/SKILL.md");
       },
       "portable emitter: preflight skill output: destination \"SKILL.md\" is linked or "
       "non-regular"},
  };
  for (const Case& c : cases) {
    TempDir out;
    WriteFile(out.Join("zolvane-portable/stale.md"), "old export");
    framework::EmitRequest req = Request(out.path());
    req.ZipSkills = true;
    // Force would normally remove the old export. These checks must run before that removal, or a
    // refused export would already have destroyed stale.md.
    req.Force = true;
    req.Kit = MakeKit("demo", {{"skills", Entries({{"", "skills/review/"}})}});
    c.setup(req, out.path());
    // Taken after setup, so that the planted links belong to the expected state.
    auto before = Tree(out.path());
    Result<framework::EmitReport> r = Export(req);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message().rfind(c.want_prefix, 0), 0u) << r.error().Message();
    EXPECT_EQ(Tree(out.path()), before) << c.name;
  }
}

TEST(PortableExport, ZipModeWritesFoldersAndArchives) {
  TempDir out;
  framework::EmitRequest req = Request(out.path());
  req.ZipSkills = true;
  req.Kit = MakeKit("demo", {{"skills", Entries({{"", "skills/review/"}})}});
  Result<framework::EmitReport> r = Export(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->FilesWritten, 5);  // three files, one archive, PORTABLE.md
  const std::string skills = out.Join("zolvane-portable/skills");
  EXPECT_EQ(ReadFile(skills + "/review/assets/logo.png"), "PNG");
  std::vector<std::string> names;
  for (const auto& e : testing::ReadZip(ReadFile(skills + "/review.zip"))) names.push_back(e.name);
  // logo.png is written to the skill folder but left out of the archive: three files on disk, two
  // entries here.
  EXPECT_EQ(names, (std::vector<std::string>{"SKILL.md", "references/guide.md"}));

  // The output folder itself must exist in ZIP mode.
  TempDir parent;
  req.OutDir = parent.Join("missing");
  Result<framework::EmitReport> missing = Export(req);
  ASSERT_FALSE(missing.ok());
  // Folder mode would create the missing output folder; here the open fails and is reported.
  EXPECT_EQ(missing.error().Message().rfind("portable emitter: open skills root: ", 0), 0u);
}

// Each case plants one link at a different depth of the output. The export must fail, and the
// folder behind the link must stay empty. What was written inside the output before the failure is
// not checked.
TEST(PortableExport, LinksInsideTheOutputFolderCarryNoWriteOutside) {
  struct Case {
    const char* name;
    const char* link;  // below the output folder
    bool zip;
  };
  const Case cases[] = {
      {"skills folder", "zolvane-portable/skills", false},
      {"sidecar folder", "zolvane-portable/.zolvane", false},
      {"export root", "zolvane-portable", false},
      {"skill folder", "zolvane-portable/skills/review", false},
      {"agents file", "zolvane-portable/.zolvane/agents/reviewer.md", false},
      {"skills folder, zip", "zolvane-portable/skills", true},
  };
  for (const Case& c : cases) {
    TempDir out, outside;
    // The parent has to exist before a link can be placed in it. For the export root itself the
    // parent is the output folder, which is already there.
    fs::create_directories(fs::path(out.Join(c.link)).parent_path());
    // A path ending in .md stands for a file, so it gets a file link to a target that does not
    // exist. A write that followed the link would create victim.md and so be seen.
    if (std::string(c.link).size() > 3 && strutil::HasSuffix(c.link, ".md"))
      fs::create_symlink(outside.Join("victim.md"), out.Join(c.link));
    else
      fs::create_directory_symlink(outside.path(), out.Join(c.link));
    framework::EmitRequest req = Request(out.path());
    // Most of these links make the export root non-empty, and without Merge that alone would
    // refuse the export before it reached the link.
    req.Merge = true;
    req.ZipSkills = c.zip;
    // The default kit contains a single-file skill, which ZIP mode would refuse for a reason that
    // has nothing to do with links.
    if (c.zip) req.Kit = MakeKit("demo", {{"skills", Entries({{"", "skills/review/"}})}});
    Result<framework::EmitReport> r = Export(req);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(fs::is_empty(outside.path())) << c.name;
  }
}

TEST(PortableExport, SidecarEdgeCases) {
  TempDir out;
  // A source without directory walks skips folder entries silently; the
  // notice still counts them.
  framework::EmitRequest req =
      Request(out.path(), std::make_shared<MemSource>(KitFiles()),
              {{"hooks", Entries({{"", "hooks/"}, {"", "hooks/pre.sh"}})}});
  Result<framework::EmitReport> r = Export(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->FilesWritten, 3);  // pre.sh, NOTES.md, PORTABLE.md
  // Two entries are counted though just pre.sh was written, so the notice cannot be used as a file
  // count.
  EXPECT_EQ(r->Notices.at(0).rfind("portable: 2 hooks(s)", 0), 0u);
  // A single file lands directly in the folder for its kind, whereas the folder entry "hooks/"
  // would have added another hooks level.
  EXPECT_TRUE(fs::exists(out.Join("zolvane-portable/.zolvane/hooks/pre.sh")));

  TempDir out2;
  // The destination name ".." would place the agents outside their own folder. The error quotes
  // that folder as the base that was escaped.
  framework::EmitRequest bad =
      Request(out2.path(), nullptr, {{"agents", Entries({{"..", "agents/"}})}});
  // A source that can walk folders is needed here. With MemSource the entry would be skipped
  // silently and the name might never be checked.
  bad.Source = std::make_shared<FullSource>(testing::Files{{"demo", {{"agents/a.md", "a"}}}});
  Result<framework::EmitReport> refused = Export(bad);
  ASSERT_FALSE(refused.ok());
  const std::string kind_dir = out2.Join("zolvane-portable/.zolvane/agents");
  EXPECT_EQ(refused.error().Message(),
            "portable sidecar: path escapes base " + strutil::Quote(kind_dir) + ": \"..\"");
}

// A rule that cannot be read is not fatal. With no rule text left there is no AGENTS.md, and the
// one file written is the marker.
TEST(PortableExport, UnreadableRulesOnlyWarn) {
  TempDir out;
  framework::EmitRequest req =
      Request(out.path(), nullptr, {{"rules", Entries({{"", "rules/missing.md"}})}});
  Result<framework::EmitReport> r = Export(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(fs::exists(out.Join("zolvane-portable/AGENTS.md")));
  EXPECT_EQ(r->Warnings, (std::vector<std::string>{
                             "portable emitter: could not read rule \"rules/missing.md\": no such "
                             "file rules/missing.md in demo"}));
  EXPECT_EQ(r->FilesWritten, 1);
}

TEST(PortableExport, RequestRefusals) {
  Emitter e;
  auto ctx = ctx::Context::Background();
  framework::EmitRequest no_kit;
  Result<framework::EmitReport> r = e.Emit(ctx, no_kit);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "portable emitter: req.Kit is required");

  TempDir out;
  framework::EmitRequest bad_name = Request(out.path());
  // The capitals and the space both break the ^[a-z0-9-]+$ pattern. The message carries the
  // emitter's prefix followed by the cause from the name check.
  bad_name.Kit = MakeKit("Bad Name", {});
  r = e.Emit(ctx, bad_name);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "portable emitter: invalid kit name \"Bad Name\": invalid kit id: must match "
            "^[a-z0-9-]+$: \"Bad Name\"");

  // An output path made of nothing but spaces and tabs counts as missing, so no folder with such a
  // name is created.
  framework::EmitRequest blank = Request("  \t");
  r = e.Emit(ctx, blank);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "portable emitter: req.OutDir is required (export-only target: pass --out DIR)");
  EXPECT_TRUE(fs::is_empty(out.path()));
}

// Prepare must take its own copy of the request. The caller changes OutDir and Kit before Apply,
// and the export still goes to the first folder.
TEST(PortableExport, PreparedEmissionKeepsItsOwnRequest) {
  TempDir out, other;
  Emitter e;
  auto ctx = ctx::Context::Background();
  framework::EmitRequest req = Request(out.path());
  auto prepared = e.Prepare(ctx, req);
  ASSERT_TRUE(prepared.ok());
  req.OutDir = other.path();
  req.Kit = MakeKit("changed", {});
  ASSERT_TRUE((*prepared)->Apply(ctx, {}).ok());
  EXPECT_TRUE(fs::exists(out.Join("zolvane-portable/PORTABLE.md")));
  EXPECT_TRUE(fs::is_empty(other.path()));
  // Applying again without Force meets the first export; the options'
  // Force replaces it.
  EXPECT_FALSE((*prepared)->Apply(ctx, {}).ok());
  framework::ApplyOptions force;
  // The prepared request has Force unset, so the options given to Apply can switch it on for a
  // single run.
  force.Force = true;
  EXPECT_TRUE((*prepared)->Apply(ctx, force).ok());
}

TEST(PortableExport, RegisteredAsAnExportOnlyTarget) {
  // The emitter must already be in the shared registry under this name, because the test does not
  // register it there first.
  std::shared_ptr<framework::Emitter> e = framework::GetEmitter("portable");
  ASSERT_NE(e, nullptr);
  // The cast is a borrowed pointer that stays valid while `e` holds the object.
  auto* export_only = dynamic_cast<framework::ExportOnlyEmitter*>(e.get());
  ASSERT_NE(export_only, nullptr);
  EXPECT_TRUE(export_only->ExportOnly());
  // A separate registry keeps the double registration out of the shared one.
  framework::Registry registry;
  Register(registry);
  Register(registry);  // a second registration is ignored
  EXPECT_EQ(registry.ListEmitters(), std::vector<std::string>{"portable"});
}

}  // namespace
}  // namespace zv::portable

namespace zv::portable {
namespace {

// The same export over the kits directory source the install command uses.
TEST(PortableExport, ExportsFromAKitsDirectory) {
  TempDir kits, out;
  WriteFile(kits.Join("demo/skills/review/SKILL.md"), kSkill);
  WriteFile(kits.Join("demo/skills/review/scripts/run.sh"), "echo\n");
  // A subfolder named notes is copied into the skill folder but has no entry in the archive, as
  // the two lists at the end show.
  WriteFile(kits.Join("demo/skills/review/notes/todo.md"), "later");
  WriteFile(kits.Join("demo/hooks/deep/.zolvane-runtime.json"), "{}");
  // Unlike KitFiles, this deep folder holds a second file, so the folder is kept and only the
  // runtime file is dropped.
  WriteFile(kits.Join("demo/hooks/deep/check.sh"), "check");
  WriteFile(kits.Join("base/rules/style.md"), "Prefer `Grep`.");
  auto source = kitsource::NewLocalFS(kits.path());
  ASSERT_TRUE(source.ok());
  framework::EmitRequest req;
  // The hooks entry has the name "guard", which replaces the folder name from the source path:
  // hooks/deep/check.sh goes to .zolvane/hooks/guard/deep/check.sh.
  req.Kit = MakeKit("demo",
                    {{"skills", Entries({{"", "skills/review/"}})},
                     {"hooks", Entries({{"guard", "hooks/"}})},
                     {"rules", Entries({{"", "rules/style.md"}})}},
                    "base");
  req.Source = *source;
  req.OutDir = out.path();
  req.ZipSkills = true;
  Result<framework::EmitReport> r = Export(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto tree = Tree(out.Join("zolvane-portable"));
  std::vector<std::string> paths;
  for (const auto& [p, data] : tree) paths.push_back(p);
  // The paths come from a map and are in byte order: '.' (0x2E) sorts before '/' (0x2F), so
  // "skills/review.zip" stands before "skills/review/".
  EXPECT_EQ(paths,
            (std::vector<std::string>{
                ".zolvane/", ".zolvane/NOTES.md", ".zolvane/hooks/", ".zolvane/hooks/guard/",
                ".zolvane/hooks/guard/deep/", ".zolvane/hooks/guard/deep/check.sh", "AGENTS.md",
                "PORTABLE.md", "skills/", "skills/review.zip", "skills/review/",
                "skills/review/SKILL.md", "skills/review/notes/", "skills/review/notes/todo.md",
                "skills/review/scripts/", "skills/review/scripts/run.sh"}));
  // The rule is found in the parent kit on disk, and its `Grep` is replaced by a neutral phrase.
  EXPECT_NE(tree["AGENTS.md"].find("Prefer `search file contents`."), std::string::npos);
  std::vector<std::string> names;
  for (const auto& e : testing::ReadZip(tree["skills/review.zip"])) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"SKILL.md", "scripts/run.sh"}));
}

}  // namespace
}  // namespace zv::portable

namespace zv::portable {
namespace {

// MemSource cannot list a folder. Folder mode then leaves the skill out and carries on with the
// single file, while ZIP mode treats the same gap as an error, since it needs the full skill for
// the archive.
TEST(PortableExport, FolderModeSkipsDirectorySkillsASourceCannotWalk) {
  TempDir out;
  framework::EmitRequest req =
      Request(out.path(), std::make_shared<MemSource>(KitFiles()),
              {{"skills", Entries({{"", "skills/review/"}, {"", "skills/notes.md"}})}});
  Result<framework::EmitReport> r = Export(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->FilesWritten, 2);  // notes.md and PORTABLE.md
  EXPECT_FALSE(fs::exists(out.Join("zolvane-portable/skills/review")));
  EXPECT_EQ(ReadFile(out.Join("zolvane-portable/skills/notes/notes.md")), "`Read` stays in notes");

  // ZIP mode refuses the same source before writing anything.
  TempDir zip_out;
  req.OutDir = zip_out.path();
  req.ZipSkills = true;
  // notes.md is dropped from the kit because ZIP mode refuses single-file skills, and that would
  // hide the refusal meant here.
  req.Kit = MakeKit("demo", {{"skills", Entries({{"", "skills/review/"}})}});
  Result<framework::EmitReport> refused = Export(req);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "portable emitter: source cannot walk skill \"review\" for --zip");
  EXPECT_TRUE(fs::is_empty(zip_out.path()));
}

}  // namespace
}  // namespace zv::portable
