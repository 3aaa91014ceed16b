/*
 * Covers the steps that find legacy Quillmere kits in Claude Code and Codex folders.
 * ResolveLegacyScanRoots turns the options into a list of roots, a scan of a root adds artifacts
 * to a LegacyFindingBuilder, and the builder merges them into findings that can be written as JSON
 * and read back. The scans take their helpers from a shared service table, so a test that runs a
 * scan first installs its own table through ScopedServices. The settings cleaner defined here
 * decides which hooks count as known.
 */
#include "state/migrate/legacy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "state/migrate/legacyscan.h"
#include "support/testenv.h"

namespace zv::migrate {
namespace {

namespace fs = std::filesystem;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// The discovery's table with stand-ins, restored afterwards.
class ScopedServices {
 public:
  // SetLegacyServices returns the table it replaces, which is kept here and put back by the
  // destructor. Nested objects unwind in reverse order, so the outer table comes back correctly.
  explicit ScopedServices(LegacyDiscoveryServices s) : old_(SetLegacyServices(std::move(s))) {}
  ~ScopedServices() { SetLegacyServices(std::move(old_)); }

 private:
  LegacyDiscoveryServices old_;
};

// A settings cleaner that removes every hook whose command names
// ".claude/hooks/qm-" and reports "hooks" when it did.
Result<LegacySettingsCleanup> StandinSettingsCleaner(std::string_view text) {
  // Text that does not decode, or decodes to something other than an object, is an error. The scan
  // reports such settings as unparsed and leaves them unchanged.
  auto doc = json::Decode(text);
  if (!doc.ok() || !doc->is_object()) return Error::New("not a settings object");
  LegacySettingsCleanup out;
  // Get returns null for a missing member, so the pointer is tested before it is read and an empty
  // value takes its place.
  json::Value hooks = doc->Get("hooks") ? *doc->Get("hooks") : json::Value();
  if (hooks.is_object()) {
    bool changed = false;
    json::Object kept;
    // Hooks are filtered event by event. For a Stop list holding just a qm-stop.cjs command, rest
    // stays empty, so the Stop event is dropped as well and kept ends up empty.
    for (const auto& [event, list] : hooks.as_object()) {
      json::Array rest;
      for (const auto& h : list.as_array()) {
        if (h.GetString("command").find(".claude/hooks/qm-") != std::string::npos) {
          changed = true;
          continue;
        }
        rest.push_back(h);
      }
      if (!rest.empty()) kept.Set(event, json::Value(std::move(rest)));
    }
    if (changed) out.changed.push_back("hooks");
    // When no hook survives, out.hooks stays unset. A caller has to read changed to tell a removal
    // from settings that had no hooks.
    if (!kept.empty()) out.hooks = json::Value(std::move(kept));
  }
  return out;
}

// Both scans are the real ones, registered under their runtime names; the cleaner is the one part
// replaced for the tests.
LegacyDiscoveryServices ScanServices() {
  LegacyDiscoveryServices s;
  s.scans.emplace(std::string(kLegacyClaudeCode), DiscoverClaudeCodeLegacy);
  s.scans.emplace(std::string(kLegacyCodex), DiscoverCodexLegacy);
  s.cleanClaudeSettings = StandinSettingsCleaner;
  return s;
}

LegacyScanRoot ClaudeRoot(const std::string& root, const std::string& scope = "global") {
  LegacyScanRoot r;
  r.runtime = std::string(kLegacyClaudeCode);
  r.scope = scope;
  r.root = root;
  return r;
}

// Each row gives options, the expected roots in order, the expected warnings and, for a refusal,
// the full error text. A refused row expects no roots.
TEST(LegacyScanRoots, Table) {
  TempDir home, project;
  fs::create_directories(home.Join(".agents/skills"));
  // The project's skills root is a link to the global one.
  fs::create_directories(project.Join(".agents"));
  fs::create_directory_symlink(home.Join(".agents/skills"), project.Join(".agents/skills"));

  struct Case {
    const char* name;
    LegacyDiscoverOptions opts;
    std::vector<std::string> want;  // runtime:scope:skip flags per root
    std::vector<std::string> warnings;
    std::string error;
  };
  // Leaves both include flags false, which stands for both scopes and not for none. The other
  // option sets below are copies of this one with a few members changed.
  LegacyDiscoverOptions neither;
  neither.HomeDir = home.path();
  neither.ProjectDir = home.Join("elsewhere");
  // IncludeGlobal alone keeps the Claude Code project root out, yet the listed project skills root
  // still brings in the Codex project scope. Its skills scan is skipped because the link resolves
  // to the global root, while its host files are still scanned.
  LegacyDiscoverOptions linked = neither;
  linked.IncludeGlobal = true;
  linked.CodexSkillsRoots = {{"global", home.Join(".agents/skills")},
                             {"project", project.Join(".agents/skills")}};
  linked.ProjectDir = project.path();
  // Scope names are matched exactly, so Global is refused and not lowered to global.
  LegacyDiscoverOptions capital = neither;
  capital.CodexSkillsRoots = {{"Global", home.Join(".agents/skills")}};
  // Two spaces count as empty, so blanks do not make a valid root.
  LegacyDiscoverOptions blank = neither;
  blank.CodexSkillsRoots = {{"project", "  "}};
  // The second root differs by a trailing slash alone. The repeat lies within one scope, so it
  // collapses to one root with no warning, unlike a clash between the two scopes.
  LegacyDiscoverOptions twice = neither;
  twice.IncludeGlobal = true;
  twice.CodexSkillsRoots = {{"global", home.Join(".agents/skills")},
                            {"global", home.Join(".agents/skills/")}};
  // The skills roots differ but the folder is shared, so the host files are the part that would be
  // read twice. The project root therefore keeps its skills scan and drops its host scan.
  LegacyDiscoverOptions project_is_home = neither;
  project_is_home.ProjectDir = home.path();
  project_is_home.IncludeProject = true;
  project_is_home.CodexSkillsRoots = {{"global", home.Join("g")}, {"project", home.Join("p")}};

  // The message names the resolved path, so the expected text is built with canonical in case the
  // temporary folder itself is reached through a link.
  const std::string same_skills = "Codex global and project scopes resolve to the same physical "
                                  "skills root " +
                                  fs::canonical(home.Join(".agents/skills")).string() +
                                  "; scanning it once as global.";
  const Case cases[] = {
      {"neither scope set scans four roots",
       neither,
       {"claude-code:global::", "claude-code:project::", "codex:global::", "codex:project::"},
       {},
       ""},
      {"one physical skills root through a link is scanned once",
       linked,
       {"claude-code:global::", "codex:global::", "codex:project:skills:"},
       {same_skills},
       ""},
      {"a capitalised scope is refused", capital, {}, {},
       "migrate: invalid Codex skills scope \"Global\""},
      {"a blank root is refused", blank, {}, {},
       "migrate: Codex skills root is empty for project scope"},
      {"the same root twice is silent", twice, {"claude-code:global::", "codex:global::"}, {}, ""},
      {"a project that is the home scans its host once",
       project_is_home,
       {"claude-code:project::", "codex:global::", "codex:project::host"},
       {"Codex global and project scopes resolve to the same physical directory " +
        fs::canonical(home.path()).string() +
        " for .codex/config.toml and .codex/hooks.json; scanning it once as global."},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto roots = ResolveLegacyScanRoots(c.opts);
    // A refusal yields no partial list, so there are no roots or warnings to compare for such a
    // row.
    if (!c.error.empty()) {
      ASSERT_FALSE(roots.ok());
      EXPECT_EQ(roots.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(roots.ok()) << roots.error().Message();
    // The last two parts of the text are filled just when that scan is skipped:
    // codex:project:skills: has its skills scan skipped, codex:project::host its host scan.
    std::vector<std::string> got;
    for (const auto& r : roots->roots)
      got.push_back(r.runtime + ":" + r.scope + ":" + (r.skipSkillsScan ? "skills" : "") + ":" +
                    (r.skipHostScan ? "host" : ""));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(roots->warnings, c.warnings);
  }
}

TEST(LegacyScanRoots, BothFlagsFalseScanWhatBothTrueScan) {
  TempDir home;
  LegacyDiscoverOptions none;
  none.HomeDir = home.path();
  none.ProjectDir = home.Join("p");
  LegacyDiscoverOptions both = none;
  both.IncludeGlobal = both.IncludeProject = true;
  // The two lists are compared pair by pair, so the order has to match as well as the set of
  // roots.
  auto a = ResolveLegacyScanRoots(none), b = ResolveLegacyScanRoots(both);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->roots.size(), b->roots.size());
  for (size_t i = 0; i < a->roots.size(); ++i) {
    EXPECT_EQ(a->roots[i].root, b->roots[i].root);
    EXPECT_EQ(a->roots[i].skillsRoot, b->roots[i].skillsRoot);
  }
  // The Claude roots point at .claude in the home and in the project.
  EXPECT_EQ(a->roots[0].root, home.Join(".claude"));
  // The global root comes before the project root, which the fixed indexes 0 and 1 depend on.
  EXPECT_EQ(a->roots[1].root, home.Join("p/.claude"));
}

// The four calls share runtime, scope and family, so they build one finding. Confidence and hook
// risk both keep the strongest value seen: high stays over medium and low, while manual-review
// replaces known-legacy and is not undone by none.
TEST(LegacyFindingBuilder, MergesByRankAndKeepsCaseDistinctPaths) {
  LegacyFindingBuilder b;
  const LegacyScanRoot first = ClaudeRoot("/h/.claude");
  const LegacyScanRoot second = ClaudeRoot("/other/.claude");
  b.Add("torvik", "high", "known-legacy", first, {"settings", "/h/.claude/settings.json"});
  // The ./ part disappears when the path is cleaned, so this repeats the first artifact. Four
  // calls therefore leave three artifacts.
  b.Add("torvik", "medium", "manual-review", second, {"settings", "/h/.claude/./settings.json"});
  b.Add("torvik", "low", "none", second, {"plugin", "/h/.claude/Settings.json"});
  b.Add("torvik", "low", "none", second, {"settings", "/h/.claude/Settings.json"});
  auto list = b.List();
  ASSERT_EQ(list.size(), 1u);
  const LegacyFinding& f = list[0];
  EXPECT_EQ(f.ID, "claude-code:global:torvik");
  EXPECT_EQ(f.Root, "/h/.claude");  // the first root wins
  EXPECT_EQ(f.Confidence, "high");
  EXPECT_EQ(f.HookRisk, "manual-review");
  // Same kind and cleaned path once; case makes another path; sorted by path then kind.
  ASSERT_EQ(f.Artifacts.size(), 3u);
  // Upper case sorts before lower case in byte order, so Settings.json precedes settings.json.
  // Where the paths are equal, plugin precedes settings.
  EXPECT_EQ(f.Artifacts[0].Path, "/h/.claude/Settings.json");
  EXPECT_EQ(f.Artifacts[0].Kind, "plugin");
  EXPECT_EQ(f.Artifacts[1].Kind, "settings");
  EXPECT_EQ(f.Artifacts[2].Path, "/h/.claude/settings.json");
}

// A second root with the same runtime and scope adds its artifact but does not replace the root or
// the skills root set by the first.
TEST(LegacyFindingBuilder, CodexFindingsKeepTheFirstSkillsRoot) {
  LegacyFindingBuilder b;
  LegacyScanRoot one{"codex", "global", "/h", "/h/.agents/skills"};
  LegacyScanRoot two{"codex", "global", "/x", "/x/skills"};
  b.Add("torvik", "high", "none", one, {"native-skill", "/h/.agents/skills/a"});
  b.Add("torvik", "high", "none", two, {"native-skill", "/x/skills/b"});
  auto list = b.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Root, "/h");
  EXPECT_EQ(list[0].CodexSkillsRoot, "/h/.agents/skills");
  EXPECT_EQ(list[0].Artifacts.size(), 2u);
}

TEST(LegacyDiscoveryJSON, LeavesOutInMemoryMembers) {
  LegacyDiscovery empty;
  // An empty discovery still writes findings as an empty list, while the warnings member is left
  // out.
  EXPECT_EQ(json::Compact(LegacyDiscoveryToJSON(empty)), R"({"schemaVersion":1,"findings":[]})");

  LegacyDiscovery d;
  LegacyFinding f;
  f.ID = "codex:global:velcana";
  f.Runtime = "codex";
  f.Scope = "global";
  f.Family = "velcana";
  f.Confidence = "high";
  f.HookRisk = "none";
  f.ZolvaneStatus = "active";
  f.ZolvaneActive = true;
  // Claimed paths, claims, the indeterminate flag and uncertain paths are kept in memory and not
  // written, whereas ownership drift is. Filling them here makes a leak into the text visible.
  f.ZolvaneClaimedPaths = {"/h/a"};
  f.ZolvaneClaims = {{"/h/a", std::string(64, 'a'), 3, nullptr}};
  f.ZolvaneClaimsIndeterminate = true;
  f.ZolvaneUncertainPaths = {"/h/b"};
  f.ZolvaneOwnershipDrift = {{"velcana", "/h/b", std::string(64, 'b'), "", "missing",
                              "recorded file no longer exists"}};
  LegacyArtifact a{"native-skill", "/h/.agents/skills/x", "owner_policy"};
  a.Mutable = true;
  a.RequiredParsedNames = {"qmv:x"};
  a.Entries = {{"/h/.agents/skills/x/SKILL.md", "indeterminate", "", 0, "why"}};
  f.Artifacts = {a};
  d.Findings = {f};
  d.Warnings = {"w"};
  const json::Value j = LegacyDiscoveryToJSON(d);
  const std::string text = json::Compact(j);
  // The search respects case: the entry status indeterminate in lower case is allowed, while a
  // member name ending in Indeterminate is not.
  for (const char* absent : {"ZolvaneClaimedPaths", "claimedPaths", "zolvaneClaims",
                             "uncertain", "Indeterminate\""})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  // Reading back leaves the in-memory members at their defaults, so claims do not survive a trip
  // through JSON and have to be resolved again.
  auto back = LegacyDiscoveryFromJSON(*json::Decode(text));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_EQ(back->Findings.size(), 1u);
  const LegacyFinding& g = back->Findings[0];
  EXPECT_TRUE(g.ZolvaneClaimedPaths.empty());
  EXPECT_TRUE(g.ZolvaneClaims.empty());
  EXPECT_FALSE(g.ZolvaneClaimsIndeterminate);
  EXPECT_TRUE(g.ZolvaneUncertainPaths.empty());
  EXPECT_EQ(g.ZolvaneOwnershipDrift, f.ZolvaneOwnershipDrift);
  EXPECT_EQ(g.Artifacts[0].Entries, a.Entries);
  EXPECT_EQ(g.Artifacts[0].MutationAuthorization, "owner_policy");
  EXPECT_EQ(back->Warnings, d.Warnings);
  // Written again, nothing else changed.
  EXPECT_EQ(json::Compact(LegacyDiscoveryToJSON(*back)), text);
}

TEST(LegacyText, FamiliesAndSettingsTells) {
  // Matching ignores case, and the families come back sorted and not in text order: velcana
  // appears first in the text but second in the result.
  EXPECT_EQ(LegacyFamiliesInText("x QUILLMERE-VELCANA y quillmere-torvik"),
            (std::vector<std::string>{"torvik", "velcana"}));
  EXPECT_TRUE(LegacyFamiliesInText("quillmere-other").empty());
  struct Case {
    const char* text;
    bool want;
  };
  // A path into .claude/hooks counts with either kind of slash. The name statusline.cjs must stand
  // on its own, after a slash, blank or quote, so mystatusline.cjs does not match.
  const Case cases[] = {
      {R"(node C:\u\.claude\hooks\x.cjs)", true},
      {R"({"command":"node ~/.claude/statusline.cjs"})", true},
      {R"({"command":"node statusline.cjs"})", true},
      {R"({"statusLine":"statusline.cjs"})", true},
      {R"({"command":"node mystatusline.cjs"})", false},
      {R"({"command":"node ~/.claude/agents/x"})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LooksLikeLegacyClaudeSettings(c.text), c.want) << c.text;
}

TEST(LegacyClaudeScan, SettingsNamingBothKitsGiveTwoFindings) {
  ScopedServices svc(ScanServices());
  TempDir home;
  const std::string root = home.Join(".claude");
  fs::create_directories(root + "/plugins/quillmere-torvik");
  // The hook command names no kit; the two families come from enabledPlugins. The cleaner can
  // remove the hook, which makes the settings artifact mutable.
  WriteFile(root + "/settings.json",
            R"({"hooks":{"Stop":[{"command":"node ~/.claude/hooks/qm-stop.cjs"}]},)"
            R"("enabledPlugins":{"quillmere-torvik":true,"quillmere-velcana":true}})");
  // Legacy by its hook paths alone, naming no kit: "unknown" and no warning.
  WriteFile(root + "/settings.local.json",
            R"({"hooks":{"Stop":[{"command":"node ~/.claude/hooks/qm-local.cjs"}]}})");
  LegacyFindingBuilder b;
  LegacyCodexDiscoveryBudget budget;
  ASSERT_FALSE(DiscoverClaudeCodeLegacy(ctx::Context::Background(), b, budget, ClaudeRoot(root)));
  auto list = b.List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, "claude-code:global:torvik");
  EXPECT_EQ(list[1].ID, "claude-code:global:unknown");
  EXPECT_EQ(list[2].ID, "claude-code:global:velcana");
  // Searches by kind, because a finding can hold other artifacts besides the settings. The
  // returned pointer reaches into list, so list must outlive it.
  auto settings_of = [&](const LegacyFinding& f) -> const LegacyArtifact* {
    for (const auto& a : f.Artifacts)
      if (a.Kind == "settings") return &a;
    return nullptr;
  };
  ASSERT_NE(settings_of(list[0]), nullptr);
  ASSERT_NE(settings_of(list[2]), nullptr);
  // The same settings file appears in both findings, so code that works through findings has to
  // expect a path more than once.
  EXPECT_EQ(settings_of(list[0])->Path, settings_of(list[2])->Path);
  EXPECT_TRUE(settings_of(list[0])->Mutable);
  EXPECT_EQ(settings_of(list[0])->Reason, "legacy Claude Code settings residue");
  EXPECT_EQ(list[2].Confidence, "high");
  EXPECT_EQ(list[2].HookRisk, "known-legacy");
  // The owned "unknown" settings stay low and for manual review.
  EXPECT_EQ(list[1].Confidence, "low");
  EXPECT_EQ(list[1].HookRisk, "manual-review");
  EXPECT_TRUE(list[1].Artifacts[0].Mutable);
  // The cleaner took the known hook out of both files, so no marker remains among the hooks to
  // warn about.
  EXPECT_TRUE(b.Warnings().empty());
}

TEST(LegacyClaudeScan, MarkerLeftInHooksIsAWarningAndUnparsedSettingsAreKept) {
  ScopedServices svc(ScanServices());
  TempDir home;
  const std::string root = home.Join(".claude");
  // The command mentions a kit but lacks the .claude/hooks/qm- path, so the cleaner keeps it and
  // the marker is still there afterwards.
  WriteFile(root + "/settings.json",
            R"({"hooks":{"Stop":[{"command":"run quillmere-torvik/own.sh"}]}})");
  // Not valid JSON, yet the kit name is found in the raw text, so a finding is still made for this
  // file.
  WriteFile(root + "/settings.local.json", "{ quillmere-velcana");
  LegacyFindingBuilder b;
  LegacyCodexDiscoveryBudget budget;
  ASSERT_FALSE(DiscoverClaudeCodeLegacy(ctx::Context::Background(), b, budget, ClaudeRoot(root)));
  auto list = b.List();
  ASSERT_EQ(list.size(), 2u);
  // With nothing the cleaner can remove, the artifact is not mutable, and confidence is medium
  // where removable hooks gave high.
  EXPECT_FALSE(list[0].Artifacts[0].Mutable);
  EXPECT_EQ(list[0].Confidence, "medium");
  EXPECT_EQ(list[0].Artifacts[0].Reason,
            "no known Quillmere hook entry; configuration is preserved for manual review");
  // Comparing the whole list also fixes the order, settings.json before settings.local.json.
  EXPECT_EQ(b.Warnings(),
            (std::vector<std::string>{
                root + "/settings.json: Quillmere marker found in hooks/statusLine entries that "
                       "are not known Quillmere hooks; left unchanged for manual review",
                root + "/settings.local.json: settings could not be parsed; left unchanged for "
                       "manual review"}));
}

}  // namespace
}  // namespace zv::migrate
