/*
 * Checks how a legacy finding is matched with a Zolvane installation. ResolveLegacyZolvaneActivity
 * works out the lifecycle root for a finding, asks the service table about manifest, marker and
 * plugin, and reads two index files that record Zolvane's files and their hashes. Files that still
 * match become claims, missing or changed ones become drift, and the evidence sets the status to
 * active, ambiguous or absent. The tests lay out such folders on disk and swap the services
 * through ScopedServices, which must live until the call has returned.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/digest/sha256.h"
#include "state/migrate/legacy.h"
#include "state/migrate/legacyfiles.h"
#include "support/testenv.h"

namespace zv::migrate {
namespace {

namespace fs = std::filesystem;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Installs a service table for the life of the object and puts the previous one back at the end of
// the test, even when an ASSERT returns early.
class ScopedServices {
 public:
  explicit ScopedServices(LegacyDiscoveryServices s) : old_(SetLegacyServices(std::move(s))) {}
  ~ScopedServices() { SetLegacyServices(std::move(old_)); }

 private:
  LegacyDiscoveryServices old_;
};

// A manifest is valid where the lifecycle root holds a file named "valid",
// invalid where it holds "invalid".
LegacyDiscoveryServices Standins() {
  // Just the manifest and marker services are set. A test that needs plugin or model services adds
  // them to the returned table before installing it.
  LegacyDiscoveryServices s;
  // The kit name passed in is ignored, so the files in the root alone decide the answer. With both
  // present valid wins, because it is tested first.
  s.inspectInstallManifest = [](const std::string& root, const std::string&) {
    const std::string path = root + "/.zolvane/install-manifest.json";
    if (fs::exists(root + "/valid")) return LegacyInstallManifest{"valid", path, ""};
    if (fs::exists(root + "/invalid"))
      return LegacyInstallManifest{"invalid", path, "manifest kit \"x\" does not match \"torvik\""};
    return LegacyInstallManifest{"absent", path, ""};
  };
  // The marker is looked up in the runtime's own folder, such as .claude, and not in the lifecycle
  // root.
  s.readOwnershipMarker = [](const std::string& root) -> Result<bool> {
    return fs::exists(root + "/.zolvane-managed");
  };
  return s;
}

// Writes the two native ownership indexes of a lifecycle root.
void WriteIndexes(const std::string& lifecycle,
                  const std::vector<std::pair<std::string, std::string>>& files) {
  // Builds an array of paths and an object from path to hash in one pass. Both files get the same
  // entries, since one index without the other is an error.
  std::string paths = "[", hashes = "{";
  for (size_t i = 0; i < files.size(); ++i) {
    paths += (i ? "," : "") + json::Quote(files[i].first);
    hashes += (i ? "," : "") + json::Quote(files[i].first) + ":" + json::Quote(files[i].second);
  }
  WriteFile(lifecycle + "/.zolvane/native-skill-paths.json", paths + "]");
  WriteFile(lifecycle + "/.zolvane/native-skill-hashes.json", hashes + "}");
}

// Root is the .claude folder inside the project, while the lifecycle root lies beside it under
// .zolvane/adapters, by runtime and then family.
LegacyFinding ProjectFinding(const std::string& project, const std::string& family = "torvik") {
  LegacyFinding f;
  f.Runtime = "claude-code";
  f.Scope = "project";
  f.Family = family;
  f.Root = project + "/.claude";
  f.ID = "claude-code:project:" + family;
  return f;
}

// ProjectDir is left unset. Project findings still resolve, even two projects in one call, because
// their place comes from Root.
LegacyDiscoverOptions Options(const TempDir& home) {
  LegacyDiscoverOptions o;
  o.HomeDir = home.path();
  o.ZolvaneHome = home.Join(".zolvane");
  return o;
}

TEST(LegacyActivity, ValidNativeInstallIsActiveWithClaimsAndDrift) {
  ScopedServices svc(Standins());
  TempDir home, project;
  const std::string skills = project.Join(".claude/skills");
  // Three indexed files give three outcomes: zv-plan matches its hash, zv-ship has other content
  // than recorded, and zv-gone is in the index but not on disk.
  WriteFile(skills + "/zv-plan/SKILL.md", "ours\n");
  WriteFile(skills + "/zv-ship/SKILL.md", "edited by the user\n");
  const std::string lifecycle = project.Join(".zolvane/adapters/claude-code/torvik");
  WriteFile(lifecycle + "/valid", "");
  WriteIndexes(lifecycle, {{skills + "/zv-plan/SKILL.md", digest::Sha256Hex("ours\n")},
                           {skills + "/zv-ship/SKILL.md", digest::Sha256Hex("as written\n")},
                           {skills + "/zv-gone/SKILL.md", digest::Sha256Hex("x")}});
  auto r = ResolveLegacyZolvaneActivity(ctx::Context::Background(), {ProjectFinding(project.path())},
                                        Options(home));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const LegacyFinding& f = r->findings[0];
  EXPECT_EQ(f.ZolvaneStatus, "active");
  EXPECT_TRUE(f.ZolvaneActive);
  // The manifest is enough evidence for a project; a global Claude Code root also needs the
  // ownership marker, as a later test shows.
  EXPECT_EQ(f.ZolvaneEvidence, (std::vector<std::string>{"matching Zolvane native manifest " +
                                                         lifecycle +
                                                         "/.zolvane/install-manifest.json"}));
  // The edited file is in the index but is not claimed, which keeps the user's text from being
  // taken for Zolvane's own.
  EXPECT_EQ(f.ZolvaneClaimedPaths, (std::vector<std::string>{skills + "/zv-plan/SKILL.md"}));
  ASSERT_EQ(f.ZolvaneClaims.size(), 1u);
  ASSERT_NE(f.ZolvaneClaims[0].FilesystemIdentity, nullptr);
  EXPECT_EQ(f.ZolvaneClaims[0].FilesystemIdentity->Status, "verified");
  // The expected platform name ties this check to Linux.
  EXPECT_EQ(f.ZolvaneClaims[0].FilesystemIdentity->Platform, "linux");
  ASSERT_EQ(f.ZolvaneOwnershipDrift.size(), 2u);
  // Drift is ordered by path and not by index order: zv-gone precedes zv-ship although it was
  // written last.
  EXPECT_EQ(f.ZolvaneOwnershipDrift[0].Reason, "missing");
  EXPECT_EQ(f.ZolvaneOwnershipDrift[1].Reason, "modified");
  EXPECT_EQ(f.ZolvaneOwnershipDrift[1].CurrentSHA256, digest::Sha256Hex("edited by the user\n"));
  EXPECT_EQ(f.ZolvaneOwnershipDrift[1].Detail,
            "current SHA-256 differs from the recorded ownership SHA-256");
  // Drifted paths are listed here as well, so a caller can leave them alone without reading the
  // reasons.
  EXPECT_EQ(f.ZolvaneUncertainPaths,
            (std::vector<std::string>{skills + "/zv-gone/SKILL.md", skills + "/zv-ship/SKILL.md"}));
  // Drift by itself neither raises a warning nor takes away the active status.
  EXPECT_TRUE(r->warnings.empty());
}

// A lifecycle folder shows that something was installed, but without a manifest it proves nothing,
// so the result is ambiguous and not absent.
TEST(LegacyActivity, LifecycleRootWithoutValidManifestIsAmbiguous) {
  ScopedServices svc(Standins());
  TempDir home, project, other;
  // The lifecycle root exists but holds no manifest.
  fs::create_directories(project.Join(".zolvane/adapters/claude-code/torvik"));
  // A missing lifecycle root is no doubt at all.
  auto r = ResolveLegacyZolvaneActivity(
      ctx::Context::Background(),
      {ProjectFinding(project.path()), ProjectFinding(other.path())}, Options(home));
  ASSERT_TRUE(r.ok());
  const LegacyFinding& f = r->findings[0];
  EXPECT_EQ(f.ZolvaneStatus, "ambiguous");
  EXPECT_FALSE(f.ZolvaneActive);
  // The finding carries the plain warning, while the overall list puts the finding's ID in front
  // so that its origin is known.
  const std::string w = "Zolvane lifecycle directory exists without a valid install manifest: " +
                        project.Join(".zolvane/adapters/claude-code/torvik");
  EXPECT_EQ(f.Warnings, (std::vector<std::string>{w}));
  EXPECT_EQ(r->warnings, (std::vector<std::string>{"claude-code:project:torvik: " + w}));
  // Doubt is kept per finding: the ambiguous first project does not affect the second one in the
  // same call.
  EXPECT_EQ(r->findings[1].ZolvaneStatus, "absent");
  EXPECT_TRUE(r->findings[1].Warnings.empty());
}

TEST(LegacyActivity, GlobalRootNeedsTheMarkerAndSiblingsShareClaims) {
  ScopedServices svc(Standins());
  TempDir home;
  const std::string claude = home.Join(".claude");
  WriteFile(claude + "/skills/zv-a/SKILL.md", "a");
  // For the global scope the lifecycle root lies in the home's .zolvane folder, which Options also
  // passes as ZolvaneHome.
  const std::string velcana = home.Join(".zolvane/adapters/claude-code/velcana");
  WriteFile(velcana + "/valid", "");
  WriteIndexes(velcana, {{claude + "/skills/zv-a/SKILL.md", digest::Sha256Hex("a")}});
  // No lifecycle root exists for this family, so the finding depends on velcana, its sibling with
  // the same runtime, scope and root.
  LegacyFinding f;
  f.Runtime = "claude-code";
  f.Scope = "global";
  f.Family = "unknown";
  f.Root = claude;
  f.ID = "claude-code:global:unknown";
  LegacyFinding v = f;
  v.Family = "velcana";
  v.ID = "claude-code:global:velcana";

  // Without the marker: claims are read, the status turns ambiguous, and a
  // sibling with warnings lends no claims.
  auto r = ResolveLegacyZolvaneActivity(ctx::Context::Background(), {f, v}, Options(home));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->findings[1].ZolvaneStatus, "ambiguous");
  // The claim is listed although the status is ambiguous, so a claimed path alone does not prove
  // an active install.
  EXPECT_EQ(r->findings[1].ZolvaneClaimedPaths.size(), 1u);
  EXPECT_EQ(r->findings[0].ZolvaneStatus, "absent");
  EXPECT_TRUE(r->findings[0].ZolvaneClaimedPaths.empty());
  // The flag tells an empty claim list caused by doubt from one where nothing is claimed.
  EXPECT_TRUE(r->findings[0].ZolvaneClaimsIndeterminate);
  EXPECT_EQ(r->findings[0].Warnings,
            (std::vector<std::string>{"sibling velcana ownership evidence is indeterminate: Zolvane "
                                      "native manifest exists without the required Claude Code "
                                      "ownership marker"}));

  // The marker is the one thing that changes between the two calls, so it alone turns ambiguous
  // into active.
  WriteFile(claude + "/.zolvane-managed", "{}");
  r = ResolveLegacyZolvaneActivity(ctx::Context::Background(), {f, v}, Options(home));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->findings[1].ZolvaneStatus, "active");
  EXPECT_EQ(r->findings[1].ZolvaneEvidence.size(), 2u);
  // An "unknown" finding stays absent but carries the sibling's claims.
  EXPECT_EQ(r->findings[0].ZolvaneStatus, "absent");
  EXPECT_EQ(r->findings[0].ZolvaneClaimedPaths, r->findings[1].ZolvaneClaimedPaths);
  // Both calls receive f and v as first built, so the flag is worked out anew and not carried over
  // from the first result.
  EXPECT_FALSE(r->findings[0].ZolvaneClaimsIndeterminate);
}

TEST(LegacyActivity, ModelOnlyEditOfAnAgentStaysAClaim) {
  LegacyDiscoveryServices s = Standins();
  TempDir home, project;
  const std::string agent = project.Join(".claude/agents/zv-reviewer.md");
  // The two texts differ in the model value alone, opus against sonnet, so undoing that edit must
  // give the recorded hash.
  const std::string recorded = "---\nmodel: opus\n---\nbody\n";
  const std::string current = "---\nmodel: sonnet\n---\nbody\n";
  WriteFile(agent, current);
  // Captures by reference, so home, project and agent must outlive the installed table. svc is
  // declared after them and is therefore destroyed first.
  s.loadAgentModelState = [&](const std::string& h, const std::string& p) {
    EXPECT_EQ(h, home.Join(".zolvane"));
    EXPECT_EQ(p, project.path());
    LegacyAgentModelState st;
    st.usable = true;
    // Ties the agent file to opus, the model in the text whose hash is indexed.
    st.records = {{agent, "opus", ""}};
    return st;
  };
  s.ownedUnderFields = [](std::string_view bytes, const std::string& model, const std::string&,
                          const std::string& sha) {
    std::string b(bytes);
    // Puts the recorded model back before hashing. In the current text the key starts at offset 4
    // and its value at 11, since the key with its blank takes 7 characters. The line ends at 17,
    // so the 6 characters of sonnet give way to opus.
    const size_t at = b.find("model: ");
    const size_t end = b.find('\n', at);
    b.replace(at + 7, end - at - 7, model);
    return digest::Sha256Hex(b) == sha;
  };
  ScopedServices svc(std::move(s));
  const std::string lifecycle = project.Join(".zolvane/adapters/claude-code/torvik");
  WriteFile(lifecycle + "/valid", "");
  WriteIndexes(lifecycle, {{agent, digest::Sha256Hex(recorded)}});
  auto r = ResolveLegacyZolvaneActivity(ctx::Context::Background(), {ProjectFinding(project.path())},
                                        Options(home));
  ASSERT_TRUE(r.ok());
  const LegacyFinding& f = r->findings[0];
  EXPECT_TRUE(f.ZolvaneOwnershipDrift.empty());
  ASSERT_EQ(f.ZolvaneClaims.size(), 1u);
  // The claim holds the hash of the file as it is now and not the indexed one, so comparing it
  // with the file on disk still succeeds.
  EXPECT_EQ(f.ZolvaneClaims[0].SHA256, digest::Sha256Hex(current));

  // The same change in a Codex root is drift.
  LegacyFinding codex;
  codex.Runtime = "codex";
  codex.Scope = "project";
  codex.Family = "torvik";
  codex.Root = project.path();
  // The skills root is set to the project's .claude folder, which holds the indexed agent file. A
  // path outside the native skills root would be an error instead of drift, as IndexFaults shows.
  codex.CodexSkillsRoot = project.Join(".claude");
  auto claims = InspectLegacyZolvaneNativeClaims(ctx::Context::Background(), lifecycle, nullptr,
                                                 codex);
  ASSERT_TRUE(claims.ok()) << claims.error().Message();
  ASSERT_EQ(claims->drift.size(), 1u);
  EXPECT_EQ(claims->drift[0].Reason, "modified");
}

TEST(LegacyActivity, ValidPluginWithAnInvalidManifestIsAmbiguous) {
  LegacyDiscoveryServices s = Standins();
  // Filled by the lambda below through a reference, and declared before svc so that it outlives
  // the installed table.
  std::vector<std::string> asked;
  s.inspectPluginActivity = [&](const ctx::Context& c, const std::string& dir,
                                const std::string& kit, bool project,
                                const PluginListRunner& runner) {
    // The runner handed over is the options' own.
    auto listed = runner(c, dir, "/work");
    // Kit, scope and runner output go into one string, such as "torvik project listed". The last
    // word can come just from the PluginList set further down, which proves that this runner was
    // passed on.
    asked.push_back(kit + (project ? " project " : " user ") + (listed.ok() ? *listed : ""));
    if (kit != "torvik") return LegacyPluginActivity{"absent"};
    return LegacyPluginActivity{"valid", "zv-torvik@zolvane-local", dir + "/settings.json",
                                dir + "/plugins/installed_plugins.json", "/cache/zv-torvik",
                                "/m/plugin.json", ""};
  };
  ScopedServices svc(std::move(s));
  TempDir home, project;
  // The manifest is invalid while the plugin is valid, so the two sources disagree and the status
  // cannot be active.
  WriteFile(project.Join(".zolvane/adapters/claude-code/torvik/invalid"), "");
  LegacyDiscoverOptions o = Options(home);
  o.PluginList = [](const ctx::Context&, const std::string&, const std::string&) {
    return Result<std::string>(std::string("listed"));
  };
  auto r = ResolveLegacyZolvaneActivity(ctx::Context::Background(),
                                        {ProjectFinding(project.path())}, o);
  ASSERT_TRUE(r.ok());
  const LegacyFinding& f = r->findings[0];
  EXPECT_EQ(f.ZolvaneStatus, "ambiguous");
  EXPECT_FALSE(f.ZolvaneActive);
  ASSERT_EQ(f.ZolvaneEvidence.size(), 4u);
  EXPECT_EQ(f.ZolvaneEvidence[0], "enabled Zolvane plugin zv-torvik@zolvane-local in " +
                                      project.Join(".claude") + "/settings.json");
  EXPECT_EQ(f.Warnings, (std::vector<std::string>{
                            "Zolvane install manifest is invalid at " +
                            project.Join(".zolvane/adapters/claude-code/torvik") +
                            "/.zolvane/install-manifest.json: manifest kit \"x\" does not match "
                            "\"torvik\""}));
  // An invalid manifest alone does not make the claims indeterminate.
  EXPECT_FALSE(f.ZolvaneClaimsIndeterminate);
  // The order of the queries is fixed, and velcana is asked about as well although the finding
  // names torvik.
  EXPECT_EQ(asked, (std::vector<std::string>{"torvik project listed", "velcana project listed"}));
}

// Calls InspectLegacyZolvaneNativeClaims directly. A fault in the index files fails the whole call
// with an exact message, unlike a changed or missing indexed file, which is reported as drift.
TEST(LegacyNativeClaims, IndexFaults) {
  TempDir t;
  const std::string root = t.Join(".claude");
  const std::string file = root + "/skills/a/SKILL.md";
  WriteFile(file, "a");
  const std::string sum = digest::Sha256Hex("a");
  LegacyFinding f = ProjectFinding(t.path());
  struct Case {
    const char* name;
    std::string paths, hashes;  // "<none>": no file
    std::string want;
  };
  // Two empty indexes are refused even though both hold zero entries, so an index has to list
  // something. A trailing slash is enough to make a path noncanonical, and the short hash loses
  // its first digit, leaving 63 of 64.
  const std::vector<Case> cases = {
      {"both missing", "<none>", "<none>", "native ownership path/hash indexes are absent"},
      {"one missing", "[]", "<none>", "native ownership path/hash indexes are incomplete"},
      {"empty lists", "[]", "{}", "native ownership indexes have incompatible entry counts"},
      {"noncanonical", "[\"" + root + "/skills/a/\"]", "{\"" + root + "/skills/a/\":\"" + sum + "\"}",
       "native ownership path \"" + root + "/skills/a/\" is unsafe or noncanonical"},
      {"outside", "[\"/elsewhere/x\"]", "{\"/elsewhere/x\":\"" + sum + "\"}",
       "native ownership path \"/elsewhere/x\" is outside the native skills root"},
      {"short hash", "[\"" + file + "\"]", "{\"" + file + "\":\"" + sum.substr(1) + "\"}",
       "native ownership path \"" + file + "\" has an invalid SHA-256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh lifecycle folder per row keeps the index files of one case from reaching the next,
    // which matters where a file has to be missing.
    TempDir l;
    if (c.paths != "<none>") WriteFile(l.Join(".zolvane/native-skill-paths.json"), c.paths);
    if (c.hashes != "<none>") WriteFile(l.Join(".zolvane/native-skill-hashes.json"), c.hashes);
    auto r = InspectLegacyZolvaneNativeClaims(ctx::Context::Background(), l.path(), nullptr, f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Upper-case hashes with blanks are accepted.
  TempDir l;
  std::string upper = sum;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // Case and surrounding blanks must not count in the comparison, so this entry still matches the
  // file and becomes a claim instead of drift.
  WriteIndexes(l.path(), {{file, " " + upper + " "}});
  auto ok = InspectLegacyZolvaneNativeClaims(ctx::Context::Background(), l.path(), nullptr, f);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->claims.size(), 1u);
}

}  // namespace
}  // namespace zv::migrate
