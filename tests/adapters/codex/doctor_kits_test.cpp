/*
 * Checks that the kit integrity check notices when installed files no longer match the hashes
 * recorded for them. Kits in the skills folder carry a text list of hashes, while native kits keep
 * a JSON index in a lifecycle folder under the product home or the project. Each test lays out
 * files through Fixture, runs the check and compares status, evidence and fix command, often
 * adding more damage and running it again. The last test formats a drift record directly, without
 * touching the disk.
 */
#include "adapters/codex/doctor_kits.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/digest/sha256.h"
#include "support/testenv.h"

namespace zv::codex {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;
namespace fs = std::filesystem;

// Members are initialized in the order they are declared, so `tmp` must stay first: the three
// paths are derived from it.
struct Fixture {
  TempDir tmp;
  std::string skills = tmp.Join("skills"), product = tmp.Join("product"), project = tmp.Join("project");

  doctor::CheckResult Run() {
    CodexKitIntegrityCheck c;
    c.CodexEnabled = true;
    c.SkillsRoot = skills;
    c.ZolvaneHome = product;
    c.ProjectDir = project;
    doctor::CheckResult r;
    EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
    return r;
  }
  // A native kit's lifecycle folder recording files with their contents.
  std::string NativeKit(const std::string& base, const std::string& kit,
                        const std::map<std::string, std::string>& files) {
    // Only the records are written, not the recorded files. A test creates those itself, and drift
    // arises when it writes other content than it passes here, or nothing.
    const std::string dir = base + "/" + kit;
    WriteFile(dir + "/.zolvane/install-manifest.json", R"({"version":1,"kit":")" + kit + R"("})");
    json::Object index;
    for (const auto& [path, content] : files) index.Set(path, json::Value(digest::Sha256Hex(content)));
    WriteFile(dir + "/.zolvane/native-skill-hashes.json", json::Encode(json::Value(std::move(index))));
    return dir;
  }
};

TEST(CodexKitIntegrityCheck, LegacyMismatchFailsWithTheRefresh) {
  Fixture f;
  EXPECT_EQ(f.Run().Evidence, "no codex kits installed");
  const std::string kit = f.skills + "/group/zv-demo";
  WriteFile(kit + "/.claude-plugin/plugin.json", R"({"name":"zv-demo","author":{"name":"Zolvane"}})");
  WriteFile(kit + "/a.md", "changed");
  // Each line of the list holds a hash, two spaces and a path relative to the kit. The hash
  // belongs to "original" while a.md holds "changed", hence the mismatch.
  WriteFile(kit + "/.kit-integrity", digest::Sha256Hex("original") + "  a.md\n");
  // This kit lies directly in the skills root and has no list. It is named in the evidence, but
  // the fix command is for the kit with the mismatch.
  WriteFile(f.skills + "/zv-bare/.zolvane/install-manifest.json", R"({"version":1,"kit":"bare"})");
  doctor::CheckResult r = f.Run();
  EXPECT_EQ(r.Status, "fail");
  EXPECT_EQ(r.Evidence,
            "codex kit hash mismatch detected in: zv-demo/a.md: hash mismatch, zv-bare: no integrity manifest");
  EXPECT_EQ(r.FixCmd, "zv kit refresh demo --target codex --global --yes");
}

TEST(CodexKitIntegrityCheck, NativeDriftUnreadableIndexAndSharedPaths) {
  Fixture f;
  const std::string out = f.tmp.Join("codex-out");
  WriteFile(out + "/shared.md", "second");
  WriteFile(out + "/mine.md", "mine");
  const std::string base = f.product + "/adapters/codex";
  // Both kits claim shared.md with different hashes. The disk holds beta's "second", and a match
  // with one claimant is enough, so alpha's outdated "first" is not drift.
  f.NativeKit(base, "alpha", {{out + "/shared.md", "first"}, {out + "/mine.md", "mine"}});
  f.NativeKit(base, "beta", {{out + "/shared.md", "second"}});
  doctor::CheckResult r = f.Run();
  EXPECT_EQ(r.Status, "ok") << r.Evidence;
  EXPECT_EQ(r.Evidence, "2 codex kit(s) verified");

  // A project kit whose file became a link: refreshable drift, no --global.
  fs::create_symlink(out + "/mine.md", out + "/linked.md");
  WriteFile(out + "/p.md", "p");
  // linked.md leads to content that equals the recorded hash, so only the link itself can give it
  // away. gone.md was never written and counts as missing.
  f.NativeKit(f.project + "/.zolvane/adapters/codex", "proj", {{out + "/linked.md", "mine"}, {out + "/gone.md", "x"}});
  r = f.Run();
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.FixCmd, "zv kit refresh proj --target codex --yes");
  EXPECT_EQ(r.Evidence,
            "codex kit files differ from what the kit installed (edited, deleted, or overwritten by "
            "another kit): proj (project): 1 missing (" + out + "/gone.md), 1 replaced by a link or "
            "non-file that a refresh will not write through; remove it first (" + out +
            "/linked.md); restore with `zv kit refresh proj --target codex --yes`. A refresh "
            "rewrites the kit's files and keeps files you edited yourself");

  // An index that cannot be read fails, with no fix, over any drift.
  WriteFile(base + "/beta/.zolvane/native-skill-hashes.json", "{not json");
  // The drift in proj still exists, but the unreadable index outranks it: the status rises from
  // warn to fail and the fix command disappears.
  r = f.Run();
  EXPECT_EQ(r.Status, "fail");
  EXPECT_EQ(r.FixCmd, "");
  EXPECT_EQ(r.Evidence.rfind("codex kit integrity could not be verified: beta (global): parse "
                             ".zolvane/native-skill-hashes.json: ",
                             0),
            0u)
      << r.Evidence;
  EXPECT_NE(r.Evidence.find("(" + base + "/beta/.zolvane/native-skill-hashes.json)"), std::string::npos);
}

// Having nothing to compare is not a failure: the native kit without an index counts as verified,
// and the legacy kit without a list only makes the result advisory.
TEST(CodexKitIntegrityCheck, UnindexedKitsCountAndUnlistedLegacyKitsAreAdvisory) {
  Fixture f;
  // A native kit without an index is found but has nothing to verify.
  WriteFile(f.product + "/adapters/codex/plain/.zolvane/install-manifest.json",
            R"({"version":1,"kit":"plain"})");
  doctor::CheckResult r = f.Run();
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "1 codex kit(s) verified");

  // A legacy kit without an integrity list, one level down in a group.
  WriteFile(f.skills + "/group/zv-old/.claude-plugin/plugin.json",
            R"({"name":"zv-old","author":{"name":"Zolvane"}})");
  r = f.Run();
  EXPECT_EQ(r.Status, "ok");
  EXPECT_TRUE(r.Advisory);
  EXPECT_EQ(r.Evidence,
            "1 of 2 codex kit(s) verified; 1 have no integrity manifest (informational; signed "
            "manifests pending): zv-old: no integrity manifest");
  // The same finding is also kept as a JSON array in the details, apart from the evidence
  // sentence.
  EXPECT_EQ(json::Encode(r.Details["unlisted"]), R"(["zv-old: no integrity manifest"])");
  EXPECT_EQ(r.FixCmd, "");
}

TEST(CodexNativeDrift, DescribeAndBoundedLists) {
  CodexNativeDrift d;
  d.Kit = {"demo", true, "/l"};
  // Seven paths exceed the limit of five, so /f0 to /f4 are printed and the other two become "2
  // more".
  for (int i = 0; i < 7; ++i) d.Modified.push_back("/f" + std::to_string(i));
  EXPECT_EQ(d.Describe(),
            "demo (global): 7 changed (/f0, /f1, /f2, /f3, /f4 and 2 more); restore with `zv kit "
            "refresh demo --target codex --global --yes`");
  CodexNativeDrift u;
  u.Kit = {"demo", false, "/l"};
  // Unreadable files alone make the drift not refreshable, so the text asks for a permission
  // change and a new doctor run instead of offering the refresh command.
  u.Unreadable = {"/x"};
  EXPECT_FALSE(u.Refreshable());
  EXPECT_EQ(u.Describe(),
            "demo (project): 1 unreadable, check their permissions and make them readable (/x), then "
            "rerun `zv doctor --check codex_kit_integrity`");
}

}  // namespace
}  // namespace zv::codex
