/*
 * Exercises the handling of an old Codex kit folder that sits directly under a project: finding
 * it, carrying over its native skill records and deleting the files that still match their
 * recorded hashes. Tests that touch the disk share a fixture with a scoped home and build real
 * files and links below it, while the retirement tests fill the layout struct by hand, so that one
 * condition can be varied at a time. The remaining tests turn runtime and migration data into
 * warning text, report lines and JSON, where announcing a migration changes what a later text
 * report says.
 */
#include "adapters/codex/projectlayout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/term/theme.h"
#include "commands/kitcmd/report.h"
#include "platform/digest/sha256.h"
#include "support/testenv.h"

namespace zv::kitcmd {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using codex::BuildCodexProjectRuntimeReport;
using codex::DetectLegacyCodexProjectLayout;
using codex::FindLegacyCodexProjectLayout;
using codex::IsSafeKitPathSegment;
using codex::LegacyRetireStopHook;
using codex::LegacyCodexProjectLayout;
using codex::LegacyLayoutServices;
using codex::LegacySkillRecordLabel;
using codex::PrepareLegacyCodexProjectLayout;
using codex::RebaseLegacyCodexSkillRecord;
using codex::SetLegacyRetireStopHook;
using codex::WriteNativeIndexPair;

// Retirement compares a file with a hex SHA-256 digest, so expected digests are computed from the
// bytes rather than written out.
std::string Sha(const std::string& data) {
  digest::Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

// A kit name has to stay a single path component. Separators of both kinds, the two dot entries,
// the empty name and outer spaces are refused, while a dot inside a name such as my-kit.v2 passes.
TEST(CodexLayout, KitPathSegments) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {{"demo", true}, {"my-kit.v2", true}, {"", false},      {".", false},
               {"..", false},  {"a/b", false},      {"a\\b", false}, {" demo", false},
               {"demo ", false}, {"/abs", false}};
  for (const Case& c : cases) EXPECT_EQ(IsSafeKitPathSegment(c.name), c.safe) << c.name;
}

// Inside zv the plain name testing finds zv::testing, so the gtest base class needs its leading
// colons.
class LegacyLayoutTest : public ::testing::Test {
 protected:
  // Creating a folder that already exists is no error, so this can be called more than once and
  // gives the same path.
  std::string Project() {
    const std::string p = home_.home() + "/proj";
    fs::create_directories(p);
    return p;
  }
  testing::ScopedHome home_;
};

TEST_F(LegacyLayoutTest, DetectionNeedsARealFolderWithARegularOwnershipIndex) {
  const std::string proj = Project();
  // A detection error is reported as a test failure and then counts as not found, so the checks
  // below can expect a plain no without hiding a failed call.
  auto found = [&](const std::string& kit) {
    auto r = DetectLegacyCodexProjectLayout(proj, kit);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() && r->has_value();
  };
  EXPECT_FALSE(found("demo")) << "nothing there";
  // The ownership index is enough by itself. The .codex folder may be absent, but when something
  // has that name it must be a real folder.
  testing::WriteFile(proj + "/demo/codex-ownership.json", "{}");
  EXPECT_TRUE(found("demo"));
  fs::create_directories(proj + "/demo/.codex");
  EXPECT_TRUE(found("demo")) << "a real .codex folder";
  fs::remove_all(proj + "/demo/.codex");
  testing::WriteFile(proj + "/demo/.codex", "not a folder");
  EXPECT_FALSE(found("demo")) << ".codex is a file";
  fs::remove(proj + "/demo/.codex");
  // Moving the index away and linking back to it keeps the same content readable at the old path,
  // so the refusal can come only from the link.
  fs::rename(proj + "/demo/codex-ownership.json", proj + "/own.json");
  fs::create_symlink(proj + "/own.json", proj + "/demo/codex-ownership.json");
  EXPECT_FALSE(found("demo")) << "the ownership index is a link";
  // The kit folder itself behind a link.
  testing::WriteFile(proj + "/real/codex-ownership.json", "{}");
  fs::create_symlink(proj + "/real", proj + "/linked");
  EXPECT_FALSE(found("linked"));
  // Unusable names give an empty result and not an error, because found also expects the call to
  // succeed. The last check shows that the folder behind the refused link is a valid layout under
  // its own name.
  for (const char* kit : {".", "..", "real/..", ""}) EXPECT_FALSE(found(kit)) << kit;
  EXPECT_TRUE(found("real"));
}

// The label is what follows the last .agents/skills pair, matched without regard to case, so the
// path with two pairs gives c and not b/.agents/skills/c. With no pair, or nothing after it, the
// last path component is used.
TEST(CodexLayout, SkillRecordLabels) {
  struct Case {
    std::string path, label;
  } cases[] = {{"/p/.agents/skills/hello/SKILL.md", "hello/SKILL.md"},
               {"/p/.AGENTS/Skills/x", "x"},
               {"/p/.agents/skills", "skills"},
               {"/p/other/thing", "thing"},
               {"/a/.agents/skills/b/.agents/skills/c", "c"}};
  for (const Case& c : cases) EXPECT_EQ(LegacySkillRecordLabel(c.path), c.label) << c.path;
}

TEST_F(LegacyLayoutTest, RecordsAreRebasedIntoTheSkillsRootThroughAMovedProject) {
  const std::string proj = Project();
  const std::string root = proj + "/.agents/skills";
  // The project's old path still resolves to it through a link.
  fs::create_symlink(proj, home_.home() + "/old");
  // A record is accepted when it resolves to a place strictly below the skills root, and it comes
  // back spelled under the current root: old/.agents/skills/x becomes x below root. The root
  // itself, relative records and paths that resolve elsewhere give nullopt.
  struct Case {
    std::string record;
    std::optional<std::string> want;
  } cases[] = {
      {root + "/x/SKILL.md", root + "/x/SKILL.md"},
      {home_.home() + "/old/.agents/skills/x", root + "/x"},
      {home_.home() + "/elsewhere/.agents/skills/x", std::nullopt},
      {root, std::nullopt},
      {"relative/.agents/skills/x", std::nullopt},
      {proj + "/.agents/other/x", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RebaseLegacyCodexSkillRecord(proj, root, c.record), c.want) << c.record;
}

// A legacy folder with files as the old install wrote them.
struct Fixture {
  LegacyCodexProjectLayout layout;
  std::string dir;
};
// Files and manifest hashes are separate arguments so that a test can record a digest the file no
// longer has, or a path that is a link. The ownership index is written in addition to the given
// files, which is why a complete retirement counts one more removal than the files listed.
Fixture MakeLayout(const std::string& proj, const std::map<std::string, std::string>& files,
                   const std::map<std::string, std::string>& manifest_hashes) {
  Fixture f;
  f.dir = proj + "/demo";
  for (const auto& [rel, data] : files) testing::WriteFile(f.dir + "/" + rel, data);
  testing::WriteFile(f.dir + "/codex-ownership.json", "{}");
  f.layout.dir = f.dir;
  f.layout.kit = "demo";
  f.layout.manifestKit = "demo";
  // Keys are paths relative to the layout folder and values are hex digests of the bytes as
  // installed.
  f.layout.manifest = manifest_hashes;
  f.layout.snapshotID = "snap-1";
  // States that no native record stays behind, which retirement requires before it removes the
  // index files.
  f.layout.nativeIndexCarried = true;
  return f;
}

TEST_F(LegacyLayoutTest, RetirementRemovesOnlyUnchangedFilesAndNeverThroughALink) {
  const std::string proj = Project();
  testing::WriteFile(home_.home() + "/outside/target.md", "kit bytes\n");
  // This has to come before the links below, because it creates the .codex folder that one of them
  // is placed in.
  Fixture f = MakeLayout(proj,
                         {{".codex/a.md", "kit bytes\n"}, {".codex/edited.md", "mine now\n"}},
                         {{".codex/a.md", Sha("kit bytes\n")},
                          {".codex/edited.md", Sha("kit bytes\n")},
                          {".codex/link.md", Sha("kit bytes\n")},
                          {"sub/deep.md", Sha("kit bytes\n")}});
  // A file reached through a linked folder and a linked file whose target
  // holds the recorded bytes: neither is removed.
  fs::create_symlink(home_.home() + "/outside/target.md", f.dir + "/.codex/link.md");
  fs::create_symlink(home_.home() + "/outside", f.dir + "/sub");
  auto [warnings, rep] = f.layout.RetireLegacyFiles();
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(rep.Removed, 2) << "a.md and the ownership index";
  // The edited file fails the digest comparison. The linked folder is reported as sub and not as
  // sub/deep.md, since the link is the thing that stays in the layout.
  EXPECT_EQ(rep.Preserved, (Strings{".codex/edited.md", ".codex/link.md", "sub"}));
  EXPECT_FALSE(fs::exists(f.dir + "/.codex/a.md"));
  EXPECT_EQ(testing::ReadFile(home_.home() + "/outside/target.md"), "kit bytes\n");
  EXPECT_TRUE(fs::is_symlink(f.dir + "/.codex/link.md"));
  EXPECT_FALSE(fs::exists(f.dir + "/codex-ownership.json"));
}

TEST_F(LegacyLayoutTest, RetirementKeepsTheIndexFilesWhenARecordStayedBehind) {
  const std::string proj = Project();
  Fixture f = MakeLayout(proj, {{".codex/a.md", "x"}, {".zolvane/install-manifest.json", "{}"}},
                         {{".codex/a.md", Sha("x")}});
  // The digest of a.md matches, so it is still removed, but the manifest and the ownership index
  // stay. Detection depends on that index, and without it the folder holding the remaining records
  // would no longer be found.
  f.layout.nativeIndexCarried = false;
  auto [warnings, rep] = f.layout.RetireLegacyFiles();
  EXPECT_EQ(rep.Removed, 1);
  EXPECT_EQ(rep.Preserved, (Strings{".zolvane/install-manifest.json", "codex-ownership.json"}));
}

TEST_F(LegacyLayoutTest, RetirementWithoutAManifestOfTheKitKeepsEverything) {
  const std::string proj = Project();
  Fixture f = MakeLayout(proj, {{".codex/a.md", "x"}}, {{".codex/a.md", Sha("x")}});
  // The manifest now belongs to another kit, so even the matching digest of a.md is no reason to
  // remove it. The warning tells the user why nothing went.
  f.layout.manifestKit = "other";
  auto [warnings, rep] = f.layout.RetireLegacyFiles();
  EXPECT_EQ(rep.Removed, 0);
  EXPECT_EQ(rep.Preserved, (Strings{".codex/a.md", "codex-ownership.json"}));
  EXPECT_EQ(warnings, (Strings{"legacy Codex layout " + f.dir +
                               " has no install manifest for kit \"demo\"; its files were kept"}));
  EXPECT_TRUE(fs::exists(f.dir + "/.codex/a.md"));
}

TEST_F(LegacyLayoutTest, TheStopHookEndsRemovalsAndKeepsTheRest) {
  const std::string proj = Project();
  Fixture f = MakeLayout(proj, {{"a.md", "x"}, {"b.md", "x"}, {"c/d.md", "x"}},
                         {{"a.md", Sha("x")}, {"b.md", Sha("x")}, {"c/d.md", Sha("x")}});
  Strings asked;
  // The hook is asked with the relative path before a file is removed, and a true answer keeps
  // that file and ends all further removal. Setting it returns the previous hook.
  LegacyRetireStopHook old = SetLegacyRetireStopHook([&](const std::string& rel) {
    asked.push_back(rel);
    return rel == "b.md";
  });
  auto [warnings, rep] = f.layout.RetireLegacyFiles();
  // The hook holds a reference to the local asked, so it must be replaced before this test
  // returns.
  SetLegacyRetireStopHook(old);
  // c/d.md is kept without being asked about, because the answer for b.md already ended the run.
  // The single removal is a.md.
  EXPECT_EQ(asked, (Strings{"a.md", "b.md"}));
  EXPECT_EQ(rep.Removed, 1);
  EXPECT_EQ(rep.Preserved, (Strings{"b.md", "c/d.md", "codex-ownership.json"}));
  // Empty folders are not pruned once removal stopped.
  EXPECT_TRUE(fs::exists(f.dir + "/c/d.md"));
}

TEST_F(LegacyLayoutTest, AFullyRetiredLayoutDisappears) {
  const std::string proj = Project();
  Fixture f = MakeLayout(proj, {{".codex/deep/a.md", "x"}}, {{".codex/deep/a.md", Sha("x")}});
  auto [warnings, rep] = f.layout.RetireLegacyFiles();
  // The two removals are a.md and the ownership index. The emptied folders deep, .codex and demo
  // are deleted as well but are not counted.
  EXPECT_EQ(rep.Removed, 2);
  EXPECT_TRUE(rep.Preserved.empty());
  EXPECT_FALSE(fs::exists(f.dir));
}

TEST_F(LegacyLayoutTest, NativeRecordsAreCarriedOrNamedByWhyTheyStay) {
  const std::string proj = Project();
  const std::string root = proj + "/.agents/skills";
  testing::WriteFile(root + "/kept/SKILL.md", "k");
  testing::WriteFile(root + "/nohash/SKILL.md", "n");
  const std::string dir = proj + "/demo";
  // The four records take different ways: kept has a file and a hash and is carried, nohash has a
  // file but no hash, gone has a hash but no file, and far lies outside the skills root. The
  // second and the fourth each cause a warning, while gone is dropped without one.
  testing::WriteFile(dir + "/.zolvane/native-skill-paths.json",
                     "[\"" + root + "/kept/SKILL.md\", \"" + root + "/nohash/SKILL.md\", \"" +
                         root + "/gone/SKILL.md\", \"/elsewhere/.agents/skills/far\"]");
  testing::WriteFile(dir + "/.zolvane/native-skill-hashes.json",
                     "{\"" + root + "/kept/SKILL.md\": \"abc\", \"" + root +
                         "/gone/SKILL.md\": \"def\"}");
  LegacyCodexProjectLayout l;
  l.dir = dir;
  l.kit = "demo";
  l.CollectNativeRecords(proj, root);
  EXPECT_EQ(l.nativePaths, (Strings{root + "/kept/SKILL.md"}));
  EXPECT_EQ(l.nativeHashes.at(root + "/kept/SKILL.md"), "abc");
  // A single record that stays behind is enough to leave this false, and retirement then keeps the
  // index files.
  EXPECT_FALSE(l.nativeIndexCarried);
  ASSERT_EQ(l.warnings.size(), 2u);
  EXPECT_EQ(l.warnings[0],
            "legacy Codex layout " + dir + " was kept because native skill records have no hash: "
            "nohash/SKILL.md; restore the original project path and run `zv kit refresh demo "
            "--local` to migrate them, or remove those skills by hand and then delete " + dir);
  EXPECT_NE(l.warnings[1].find("native skill records name paths outside project skills root " +
                               root + ": far;"),
            std::string::npos)
      << l.warnings[1];

  // Adopted into a lifecycle folder that records a skill already: both
  // listed, sorted, and the existing hash wins.
  const std::string life = proj + "/.zolvane/adapters/codex/demo";
  // The lifecycle folder already holds 222 for kept/SKILL.md while the legacy layout carries abc,
  // so the file read back below shows which hash was used.
  ASSERT_FALSE(WriteNativeIndexPair(life, {root + "/a/SKILL.md", root + "/kept/SKILL.md"},
                                    {{root + "/a/SKILL.md", "111"}, {root + "/kept/SKILL.md", "222"}}));
  ASSERT_FALSE(l.AdoptNativeIndex(life));
  EXPECT_EQ(testing::ReadFile(life + "/.zolvane/native-skill-paths.json"),
            "[\n  \"" + root + "/a/SKILL.md\",\n  \"" + root + "/kept/SKILL.md\"\n]\n");
  EXPECT_EQ(testing::ReadFile(life + "/.zolvane/native-skill-hashes.json"),
            "{\n  \"" + root + "/a/SKILL.md\": \"111\",\n  \"" + root + "/kept/SKILL.md\": \"222\"\n}\n");
}

TEST_F(LegacyLayoutTest, AnUnreadableIndexCarriesNothing) {
  const std::string proj = Project();
  const std::string dir = proj + "/demo";
  // null is valid JSON but no list of paths, and the hash file does not parse at all. The two
  // different failures are joined into one warning.
  testing::WriteFile(dir + "/.zolvane/native-skill-paths.json", "null");
  testing::WriteFile(dir + "/.zolvane/native-skill-hashes.json", "{not json");
  LegacyCodexProjectLayout l;
  l.dir = dir;
  l.kit = "demo";
  l.CollectNativeRecords(proj, proj + "/.agents/skills");
  EXPECT_TRUE(l.nativePaths.empty());
  EXPECT_FALSE(l.nativeIndexCarried);
  ASSERT_EQ(l.warnings.size(), 1u);
  EXPECT_EQ(l.warnings[0].rfind("legacy Codex layout " + dir + ": native skill index unreadable (", 0), 0u)
      << l.warnings[0];
  EXPECT_NE(l.warnings[0].find("\n"), std::string::npos) << "both failures, one per line";
}

TEST(CodexLayout, MigrationWarningNamesTheFirstFiveKeptFiles) {
  // The empty data folder and the empty preserved list leave their clauses out of the text,
  // whereas the removed count is always shown in these cases.
  kitengine::CodexLegacyMigrationReport m{"/p/demo", "snap", "", 3, {}};
  EXPECT_EQ(LegacyCodexMigrationWarning("/p/.codex", m),
            "migrated legacy Codex layout /p/demo to /p/.codex; removed 3 Zolvane file(s); "
            "pre-migration backup snap");
  m.SnapshotDataDir = "/h/backups/snap/data";
  m.Preserved = {"a", "b", "c", "d", "e", "f", "g"};
  EXPECT_EQ(LegacyCodexMigrationWarning("/p/.codex", m),
            "migrated legacy Codex layout /p/demo to /p/.codex; removed 3 Zolvane file(s); "
            "pre-migration backup snap (files: /h/backups/snap/data); kept 7 unrecognized or "
            "edited file(s) in /p/demo: a, b, c, d, e, ...");
  // Five names fit exactly, so no dots follow. With the seven above, the count still said 7 while
  // five names and the dots were printed.
  m.Preserved = {"a", "b", "c", "d", "e"};
  EXPECT_EQ(LegacyCodexMigrationWarning("/p/.codex", m).substr(
                LegacyCodexMigrationWarning("/p/.codex", m).find("; kept")),
            "; kept 5 unrecognized or edited file(s) in /p/demo: a, b, c, d, e");
}

// Tests change single fields of the returned route, since an empty project folder or a build
// destination is each enough to give no project runtime.
std::vector<installtxn::InstallTargetRoute> ProjectRoutes(const std::string& proj) {
  installtxn::InstallTargetRoute r;
  r.Target = "codex";
  r.Destination = runtimeinfo::Destination::kNone;
  r.ProjectDir = proj;
  r.LifecycleDir = proj + "/.zolvane/adapters/codex/demo";
  return {r};
}

TEST(CodexLayout, RuntimeReportTrustLinesAndJSON) {
  struct Case {
    // An error here does not fail the report. The level is left empty, hence the two spaces before
    // the dash in the last case, and the error text becomes part of the guidance.
    Result<std::string> level;
    std::string trust_line;
    bool guidance;
  };
  const Case cases[] = {
      {std::string("trusted"), "[i] Codex project trust: trusted\n", false},
      {std::string("untrusted"), "[!] Codex project trust: untrusted - ", true},
      {std::string("not-recorded"), "[!] Codex project trust: not-recorded - ", true},
      {Error::New("codex: parse /h/config.toml: bad"),
       "[!] Codex project trust:  - could not read the Codex trust state (codex: parse "
       "/h/config.toml: bad); ",
       true},
  };
  for (const Case& c : cases) {
    auto rep = BuildCodexProjectRuntimeReport(ProjectRoutes("/p"),
                                              [&](const std::string&) { return c.level; });
    ASSERT_TRUE(rep.has_value());
    std::string out;
    WriteCodexRuntimeReport(out, rep, nullptr);
    // rfind with position 0 can match only at the start, so this is a prefix check. The guidance
    // text after the dash is left open.
    EXPECT_EQ(out.rfind("[i] Codex runtime: /p/.codex\n[i] Codex hooks: /p/.codex/hooks.json\n" +
                            c.trust_line,
                        0),
              0u)
        << out;
    const json::Value j = rep->ToJSON();
    EXPECT_EQ(j.Get("trustGuidance") != nullptr, c.guidance) << out;
    EXPECT_EQ(j.Get("legacyMigration"), nullptr);
  }
  // A global or build install has no project runtime.
  auto routes = ProjectRoutes("");
  EXPECT_FALSE(BuildCodexProjectRuntimeReport(routes, [](const std::string&) {
                 return Result<std::string>(std::string("trusted"));
               }).has_value());
  routes = ProjectRoutes("/p");
  routes[0].Destination = runtimeinfo::Destination::kBuild;
  EXPECT_FALSE(BuildCodexProjectRuntimeReport(routes, [](const std::string&) {
                 return Result<std::string>(std::string("trusted"));
               }).has_value());
}

TEST(CodexLayout, PrettyLinesUseTheThemeMarkersWithTheSameWords) {
  term::Capabilities caps;
  caps.IsTTY = true;
  caps.Unicode = true;
  caps.Profile = term::ColorProfile::TrueColor;
  const term::Theme theme = term::NewTheme(caps);
  kitengine::CodexRuntimeReport rep{"/p/.codex", "/p/.codex/hooks.json", "untrusted",
                                    "accept it", std::nullopt,           false};
  std::string plain, pretty;
  WriteCodexRuntimeReport(plain, rep, nullptr);
  WriteCodexRuntimeReport(pretty, rep, &theme);
  EXPECT_EQ(plain,
            "[i] Codex runtime: /p/.codex\n[i] Codex hooks: /p/.codex/hooks.json\n"
            "[!] Codex project trust: untrusted - accept it\n");
  EXPECT_EQ(pretty, theme.Marker("info") + " Codex runtime: /p/.codex\n" + theme.Marker("info") +
                        " Codex hooks: /p/.codex/hooks.json\n" + theme.Marker("warn") +
                        " Codex project trust: untrusted - accept it\n");
  // If the theme used the plain marker, the pretty comparison above would prove nothing about the
  // theme.
  EXPECT_NE(theme.Marker("warn"), "[!]");
}

TEST_F(LegacyLayoutTest, TheLifecycleFolderItselfIsNoLegacyLayout) {
  const std::string proj = Project();
  testing::WriteFile(proj + "/demo/codex-ownership.json", "{}");
  auto routes = ProjectRoutes(proj);
  auto found = FindLegacyCodexProjectLayout(routes, "demo");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, std::optional<std::string>(proj + "/demo"));
  // This names the folder just found, but with a dot component and a trailing slash. Comparing the
  // raw strings would miss that, and the kit's current lifecycle folder would be taken for a
  // legacy one.
  routes[0].LifecycleDir = proj + "/./demo/";
  found = FindLegacyCodexProjectLayout(routes, "demo");
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->has_value());
  routes[0].ProjectDir.clear();
  found = FindLegacyCodexProjectLayout(routes, "demo");
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->has_value()) << "a user-wide install has no project layout";
}

TEST(CodexLayout, TheMigrationLineIsAnnouncedOnceAndTheJSONKeepsIt) {
  kitengine::CodexRuntimeReport rep{"/p/.codex", "/p/.codex/hooks.json", "trusted",
                                    "",          std::nullopt,           false};
  rep.LegacyMigration = kitengine::CodexLegacyMigrationReport{"/p/demo", "snap", "", 0, {}};
  InstallVM vm;
  vm.Result.Kit = "demo";
  vm.Result.CodexRuntime = rep;
  const std::string line =
      "[!] migrated legacy Codex layout /p/demo to /p/.codex; removed 0 Zolvane file(s); "
      "pre-migration backup snap\n";
  EXPECT_NE(vm.Text(nullptr).find(line), std::string::npos);

  // Quiet: nothing on standard error, the report keeps the line.
  io::StringWriter err;
  // The quiet call must come first: it leaves the report unmarked, so the next text still has the
  // line. After the printing call below the text would lack it in either case.
  AnnounceCodexLegacyMigration(&err, true, vm.Result.CodexRuntime);
  EXPECT_EQ(err.str(), "");
  EXPECT_NE(vm.Text(nullptr).find(line), std::string::npos);

  // Printing the line also changes the runtime report it was given, which is how the later text
  // knows to leave the line out.
  AnnounceCodexLegacyMigration(&err, false, vm.Result.CodexRuntime);
  EXPECT_EQ(err.str(), line);
  EXPECT_EQ(vm.Text(nullptr).find("migrated legacy"), std::string::npos);
  auto j = vm.ToJSON();
  ASSERT_TRUE(j.ok());
  const json::Value* m = j->Get("data")->Get("codexRuntime")->Get("legacyMigration");
  ASSERT_NE(m, nullptr);
  // Starting at -1 keeps a read that stores nothing from passing as the expected 0.
  int64_t removed = -1;
  EXPECT_TRUE(m->Get("removed")->GetInt64(&removed));
  EXPECT_EQ(removed, 0);
  // An empty list and an empty folder are left out of the JSON, while a removed count of zero is
  // written.
  EXPECT_EQ(m->Get("preserved"), nullptr);
  EXPECT_EQ(m->Get("snapshotDataDir"), nullptr);
}

}  // namespace
}  // namespace zv::kitcmd
