// The read-only views of a project: detection and enrichment.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/projects/detect.h"
#include "core/projects/enrich.h"
#include "core/projects/ownership.h"
#include "platform/digest/sha256.h"
#include "support/testenv.h"

namespace zv::projects {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// Flattens each install to one string, so a whole list compares with a plain vector and a mismatch
// prints readably. The order is kept as returned, which makes it part of what the tests check.
std::vector<std::string> installs(const Detection& d) {
  std::vector<std::string> out;
  for (const KitInstall& k : d.Installs) out.push_back(k.KitID + "|" + k.Runtime + "|" + k.Path);
  return out;
}

// An empty field leaves two bars side by side: "claude-code||.claude/plugins" is a surface without
// a settings path.
std::vector<std::string> surfaces(const Detection& d) {
  std::vector<std::string> out;
  for (const RuntimeSurface& s : d.Surfaces)
    out.push_back(s.Runtime + "|" + s.SettingsPath + "|" + s.InstallPath);
  return out;
}

TEST(Detect, KitsAndSurfacesFromFixtureProjects) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // "path" or "path/" for a folder
    std::vector<std::string> kits, surfaces, installs;
  };
  // A kit's ID comes from a folder name: zv-torvik gives torvik, while stray.txt and a bare
  // .claude-plugin folder give none. A kit present both as plugin and natively is one ID with two
  // installs, the plugin first. For codex, a skill directly under skills belongs to no kit, and
  // the skills folder is preferred over the marketplace file as install path.
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}, {}},
      {"plugin only",
       {".claude/plugins/zv-torvik/.claude-plugin/plugin.json", ".claude/plugins/stray.txt",
        ".claude/plugins/.claude-plugin/plugin.json"},
       {"torvik"},
       {"claude-code||.claude/plugins"},
       {"torvik|claude-code|.claude/plugins/zv-torvik"}},
      {"native only",
       {".zolvane/adapters/claude-code/torvik/.zolvane/install-manifest.json"},
       {"torvik"},
       {"claude-code|.claude/settings.json|.claude"},
       {"torvik|claude-code|.zolvane/adapters/claude-code/torvik"}},
      {"plugin and native",
       {".claude/settings.json", ".claude/plugins/zv-torvik/.claude-plugin/plugin.json",
        ".zolvane/adapters/claude-code/torvik/.zolvane/install-manifest.json"},
       {"torvik"},
       {"claude-code|.claude/settings.json|.claude/plugins"},
       {"torvik|claude-code|.claude/plugins/zv-torvik",
        "torvik|claude-code|.zolvane/adapters/claude-code/torvik"}},
      {"codex",
       {".codex/config.toml", ".agents/plugins/marketplace.json",
        ".agents/skills/flat/SKILL.md", ".agents/skills/kit-a/one/SKILL.md"},
       {"kit-a"},
       {"codex|.codex/config.toml|.agents/skills"},
       {"kit-a|codex|.agents/skills/kit-a"}},
      {"codex marketplace",
       {".codex/config.toml", ".agents/plugins/marketplace.json"},
       {},
       {"codex|.codex/config.toml|.agents/plugins/marketplace.json"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The files all hold an empty JSON object, so what Detect reports here can't come from names
    // or IDs inside them.
    for (const std::string& f : c.files) WriteFile(dir.Join(f), "{}");
    Detection d = Detect(dir.path());
    EXPECT_EQ(d.KitIDs, c.kits);
    EXPECT_EQ(surfaces(d), c.surfaces);
    EXPECT_EQ(installs(d), c.installs);
  }
  // A folder that doesn't exist gives an empty result, with no error to handle.
  Detection none = Detect("/no/such/project");
  EXPECT_TRUE(none.KitIDs.empty() && none.Surfaces.empty() && none.Installs.empty());
}

// Times outside the clock's nanosecond range (1678-2262) are still read and
// written back in whole seconds, not wrapped.
TEST(Enrich, TimesOfAnyYearKeepTheirSeconds) {
  const ctx::Context bg = ctx::Context::Background();
  TempDir dir;
  struct Case {
    std::string in, want;
  };
  // The last two cases also cross into UTC: 22:00 at -01:00 becomes 23:00Z, still inside year
  // 9999, and 08:30 at +08:30 becomes midnight.
  for (const Case& c : std::vector<Case>{{"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
                                         {"1600-02-29T23:59:59Z", "1600-02-29T23:59:59Z"},
                                         {"9999-12-31T22:00:00-01:00", "9999-12-31T23:00:00Z"},
                                         {"2300-06-01T08:30:00+08:30", "2300-06-01T00:00:00Z"}}) {
    // The same time goes into both fields, so the registered and the updated time are each put
    // through the conversion.
    projectregistry::Entry e{"p", dir.path(), c.in, c.in};
    EnrichedProject p = Enrich(bg, e);
    EXPECT_EQ(p.RegisteredAt, c.want) << c.in;
    EXPECT_EQ(p.UpdatedAt, c.want) << c.in;
  }
}

TEST(Enrich, StatusesCountsAndFingerprint) {
  const ctx::Context bg = ctx::Context::Background();
  TempDir dir;
  // The half second is dropped and 12:00 at +02:00 becomes 10:00Z. The empty update time comes out
  // as the first second of year 1 instead of an empty string.
  projectregistry::Entry e{"p", dir.path(), "2026-03-01T12:00:00.5+02:00", ""};
  EnrichedProject none = Enrich(bg, e);
  EXPECT_TRUE(none.Exists);
  EXPECT_EQ(none.ManifestStatus, "missing");
  EXPECT_EQ(none.RegisteredAt, "2026-03-01T10:00:00Z");
  EXPECT_EQ(none.UpdatedAt, "0001-01-01T00:00:00Z");
  EXPECT_TRUE(LoadManifestFiles(bg, dir.path()).empty());

  auto t = New(bg, dir.path(), "id", "test");
  ASSERT_TRUE(t.ok());
  for (const char* f : {"a.md", "b.md", "c.md"}) {
    WriteFile(dir.Join(f), f);
    ASSERT_TRUE(t.value()->Track(bg, f, 0644).ok());
  }
  EnrichedProject clean = Enrich(bg, e);
  EXPECT_EQ(clean.ManifestStatus, "ok");
  EXPECT_EQ(clean.TrackedFiles, 3);
  EXPECT_EQ(clean.UserModified, 0);
  EXPECT_TRUE(clean.DriftFingerprint.empty());
  EXPECT_EQ(LoadManifestFiles(bg, dir.path()).size(), 3u);

  // One file is edited and one deleted while b.md stays as it was. Both changes count towards
  // UserModified, hence 2.
  WriteFile(dir.Join("c.md"), "edited");
  std::filesystem::remove(dir.Join("a.md"));
  EnrichedProject drift = Enrich(bg, e);
  EXPECT_EQ(drift.ManifestStatus, "drift");
  EXPECT_EQ(drift.UserModified, 2);
  digest::Sha256 h;
  // The fingerprint hashes the drifted paths, sorted and joined by a NUL, and keeps the first 12
  // hex digits. The length 9 is 4 + 1 + 4; without it the string would stop at the NUL. It covers
  // paths and not contents, so a further edit to c.md would leave it the same.
  h.Update(std::string("a.md\0c.md", 9));
  EXPECT_EQ(drift.DriftFingerprint, h.HexDigest().substr(0, 12));
  // The paths are passed in reverse order and must give the same value, so the function sorts them
  // itself.
  EXPECT_EQ(DriftFingerprintOf({"c.md", "a.md"}), drift.DriftFingerprint);

  // A project folder that is gone and one without a manifest both have status "missing"; Exists is
  // what tells them apart.
  projectregistry::Entry gone{"g", dir.Join("gone"), "", ""};
  EnrichedProject missing = Enrich(bg, gone);
  EXPECT_FALSE(missing.Exists);
  EXPECT_EQ(missing.ManifestStatus, "missing");
  EXPECT_EQ(missing.TrackedFiles, 0);
}

}  // namespace
}  // namespace zv::projects
