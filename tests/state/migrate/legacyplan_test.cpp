/*
 * Drives the legacy kit planner with hand-built or freshly discovered findings, then checks the
 * operations, reasons, digests and paths that come out, together with the path, identity and
 * summary helpers behind them. Fixtures write real files under a temporary directory, because
 * classification, preimage hashing and filesystem identity read the disk. The findings go into a
 * LegacyDiscovery, PlanLegacyKitTransition turns that into a plan, and tests compare the plan
 * field by field or through the reduced OpView. A ScopedHome supplies the base of the archive
 * root. Reasons and digests are compared as exact text in many places, so rewording a planner
 * message also means changing expectations here.
 */
#include "state/migrate/legacyplan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <functional>

#include "base/errors/error.h"
#include "platform/digest/sha256.h"
#include "state/migrate/legacyfiles.h"
#include "state/migrate/legacyscan.h"
#include "state/migrate/paths.h"
#include "support/testenv.h"

namespace zv::migrate {
namespace {

namespace fs = std::filesystem;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// The context is a function-local static, so the returned reference stays valid for calls that
// keep it beyond the current expression.
const ctx::Context& Bg() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

// The name in the front matter is chosen apart from the folder name, which lets a test pair the
// folder qm-plan-mode with the parsed name "qm:Plan Mode". Replacement paths are derived from the
// parsed name.
std::string Skill(const std::string& name) { return "---\nname: " + name + "\n---\nbody\n"; }

// Starts from a finding the planner may act on: global scope, high confidence, no Zolvane kit
// present. Tests then spoil one field at a time. The ID is built once from the arguments, as in
// "claude-code:global:torvik", and does not follow a later change to Runtime or Family.
LegacyFinding Finding(const std::string& runtime, const std::string& family,
                      const std::string& root) {
  LegacyFinding f;
  f.Runtime = runtime;
  f.Scope = "global";
  f.Family = family;
  f.ID = runtime + ":global:" + family;
  f.Root = root;
  f.Confidence = "high";
  f.ZolvaneStatus = "absent";
  return f;
}

// With no Entries the artifact is planned as one unit, as for a settings or hook file. Callers
// that want per-file treatment add Entries afterwards.
LegacyArtifact Whole(const std::string& kind, const std::string& path) {
  LegacyArtifact a;
  a.Kind = kind;
  a.Path = path;
  a.Mutable = true;
  return a;
}

// A Claude Code root with the legacy torvik plugin: the install recorded
// the checksums of a.md and b.md; b.md was edited since and c.md is the
// user's own. Entries are classified from the files as they are now.
struct ClaudeFixture {
  // Absolute paths below the test's temporary directory, so the files last no longer than the
  // TempDir given to the constructor.
  std::string root, plugin, settings;
  // Maps a full file path to the SHA-256 of the bytes as installed. Plugin() lends this map to the
  // classifier by address, so it has to outlive those calls.
  std::map<std::string, std::string> recorded;

  explicit ClaudeFixture(const TempDir& t) {
    root = t.Join(".claude");
    plugin = root + "/plugins/quillmere-torvik";
    settings = root + "/settings.json";
    WriteFile(plugin + "/a.md", "legacy a\n");
    WriteFile(plugin + "/b.md", "legacy b\n");
    recorded[plugin + "/a.md"] = digest::Sha256Hex("legacy a\n");
    recorded[plugin + "/b.md"] = digest::Sha256Hex("legacy b\n");
    // This second write makes b.md modified: the recorded digest is that of "legacy b\n", while
    // the file now holds other bytes. Recording the digest after this line would turn b.md
    // pristine and change the expected plans.
    WriteFile(plugin + "/b.md", "legacy b, edited\n");
    // No digest is recorded for c.md, which is what classifies it as untracked.
    WriteFile(plugin + "/c.md", "mine\n");
    WriteFile(settings, R"({"hooks":{"Stop":[{"command":"quillmere-torvik stop"}]}})");
  }

  // Classifies at the time of the call, so calling it again after a file has changed gives entries
  // for the new content. The plan id test depends on that.
  LegacyArtifact Plugin() const {
    LegacyArtifact a = Whole("plugin", plugin);
    LegacyClassifyInputs in;
    in.checksums = &recorded;
    // The order c, a, b is not sorted, so expected operations in path order show that the planner
    // sorts. One table row also cuts this list to its first two entries and counts on them being
    // c.md and a.md.
    for (const char* name : {"c.md", "a.md", "b.md"})
      a.Entries.push_back(ClassifyLegacyArtifactEntry(Bg(), plugin + "/" + name, in));
    return a;
  }

  // Takes in both artifact shapes: a folder with classified entries and a settings file handled as
  // a whole.
  LegacyFinding Torvik() const {
    LegacyFinding f = Finding("claude-code", "torvik", root);
    f.Artifacts = {Plugin(), Whole("settings", settings)};
    return f;
  }
};

// A Codex skills root discovered the way the scan does it.
std::vector<LegacyFinding> DiscoverCodex(const std::string& host, const std::string& skills) {
  // Runs the scan's own discovery step, so the finding carries the parsed names, skills root and
  // transition action that a hand-built one would have to imitate. The returned error is false on
  // success. It is checked with EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  LegacyFindingBuilder b;
  LegacyCodexDiscoveryBudget budget;
  EXPECT_FALSE(DiscoverCodexFlatLegacySkills(skills, b, budget, {"codex", "global", host, skills}));
  std::vector<LegacyFinding> out = b.List();
  // An empty status counts as ambiguous, which would lead to a lifecycle conflict in place of an
  // install. Tests that need an active kit overwrite this value.
  for (auto& f : out) f.ZolvaneStatus = "absent";
  return out;
}

// The part of an operation that most plan tests compare. Ids, digests, archive paths and
// identities are left out and need checks of their own.
struct OpView {
  std::string op, path, state, reason;
  bool operator==(const OpView&) const = default;
};
// Lets GoogleTest print a readable operation when two views differ. It sits in the same namespace
// as OpView so that argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& os, const OpView& v) {
  return os << "{" << v.op << " " << v.path << " " << v.state << " " << v.reason << "}";
}
// Keeps the order of the plan, so comparing two views also checks the sequence of operations.
std::vector<OpView> View(const LegacyPlan& p) {
  std::vector<OpView> out;
  for (const auto& op : p.Operations)
    out.push_back({op.Op, op.ArtifactPath, op.MutationState, op.Reason});
  return out;
}

// Compares plan ids across repeated discoveries of the same tree. The stamp is the same
// throughout, because it is part of the archive paths and would change the id by itself.
TEST(LegacyPlanID, SameDiscoveryOfUnchangedFilesGivesTheSameIdAndOneByteChangesIt) {
  ScopedHome home;
  TempDir t;
  ClaudeFixture claude(t);
  const std::string skills = t.Join("codex/.agents/skills");
  WriteFile(skills + "/plan-mode/SKILL.md", Skill("qm:plan-mode"));
  // Reads everything from disk again at each call. Reusing one discovery would hide changes to the
  // plugin files, whose states are settled during classification.
  auto discover = [&] {
    LegacyDiscovery d;
    d.Findings = DiscoverCodex(t.Join("codex"), skills);
    d.Findings.push_back(claude.Torvik());
    return d;
  };
  // Reports a failed plan through EXPECT and returns an empty one, since a lambda with a return
  // value cannot use ASSERT.
  auto plan = [&](const LegacyDiscovery& d) {
    auto p = PlanLegacyKitTransition(Bg(), d, home.zolvane_home(), "20261216T101500Z");
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? *p : LegacyPlan{};
  };
  const LegacyPlan first = plan(discover());
  // A SHA-256 digest is 32 bytes, hence 64 hex digits.
  ASSERT_EQ(first.PlanID.size(), 64u);
  // The quarantine comes from the Codex skill. Its presence shows that the plan takes in both
  // findings and not just the Claude Code one.
  EXPECT_EQ(first.Summary.Quarantine, 1);
  EXPECT_EQ(plan(discover()).PlanID, first.PlanID);

  // Times alone are no change.
  for (const std::string& p : {claude.settings, claude.plugin + "/a.md", skills + "/plan-mode/SKILL.md"})
    ASSERT_EQ(::utime(p.c_str(), nullptr), 0);
  // Passing null to utime set the access and modification times of the three files to the present,
  // so an id that took in timestamps would differ here.
  EXPECT_EQ(plan(discover()).PlanID, first.PlanID);

  // One byte of each pristine file the plan acts on.
  struct Case {
    std::string path;
  };
  const Case cases[] = {{claude.plugin + "/a.md"}, {claude.settings}, {skills + "/plan-mode/SKILL.md"}};
  for (const Case& c : cases) {
    const std::string before = zv::testing::ReadFile(c.path);
    std::string changed = before;
    // Flips the lowest bit of the last byte but one, so the length stays the same and only content
    // can give the change away. In a.md the final "a" (0x61) becomes 0x60 and the newline stays.
    // In SKILL.md the change falls in the body, so the parsed name is intact.
    changed[changed.size() - 2] ^= 1;
    WriteFile(c.path, changed);
    EXPECT_NE(plan(discover()).PlanID, first.PlanID) << c.path;
    // Putting the bytes back has to bring back the first id. It also gives the next case an
    // unchanged starting point.
    WriteFile(c.path, before);
    EXPECT_EQ(plan(discover()).PlanID, first.PlanID) << c.path;
  }
}

// Pins the exact bytes that are hashed into the id. A change in key order, spacing, escaping or
// omitted fields would give existing plans a new id.
TEST(LegacyPlanID, IsTheDigestOfTheCompactOperationsAndIgnoresArchiveRootOrder) {
  ScopedHome home;
  auto empty = PlanLegacyKitTransition(Bg(), {}, home.zolvane_home(), "s");
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  // With no findings the operation list is the two characters "[]". The archive root is not part
  // of the hashed text, or this digest would not match.
  EXPECT_EQ(empty->PlanID, digest::Sha256Hex("[]"));
  EXPECT_EQ(empty->Summary, LegacyPlanSummary{});
  // The archive root is the Zolvane home, a fixed folder and the stamp passed as the last
  // argument.
  EXPECT_EQ(empty->ArchiveRoot, home.zolvane_home() + "/archives/legacy-kit-migration/s");
  const std::string text = json::Compact(LegacyPlanToJSON(*empty));
  // An empty warning list is dropped from the JSON, while an empty operation list is still written
  // as "[]".
  EXPECT_EQ(text.find("warnings"), std::string::npos);
  EXPECT_NE(text.find("\"operations\":[]"), std::string::npos);

  // Sets just the fields expected in the JSON below. Those left unset, such as the artifact path
  // and the archive path, must be absent from the hashed text.
  LegacyOperation op;
  op.Op = "preserve";
  op.FindingID = "f";
  op.Runtime = "codex";
  op.Scope = "global";
  op.Family = "unknown";
  op.Reason = "a<b & c>d";
  auto id = ComputeLegacyPlanID({op});
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, digest::Sha256Hex(
                     R"([{"op":"preserve","findingId":"f","runtime":"codex","scope":"global",)"
                     R"("family":"unknown","reason":"a\u003cb \u0026 c\u003ed"}])"));
}

// Gives the planner the same evidence in two orders, turned round at the level of findings,
// artifacts and entries.
TEST(LegacyPlanID, DiscoveryOrderDoesNotMatter) {
  ScopedHome home;
  TempDir t;
  ClaudeFixture claude(t);
  LegacyDiscovery a;
  a.Findings.push_back(claude.Torvik());
  LegacyFinding v = Finding("claude-code", "velcana", claude.root);
  a.Findings.push_back(v);
  LegacyDiscovery b = a;
  // The later indexes depend on this reversal. Torvik moves to position 1, and once its artifacts
  // are reversed the plugin is at position 1 there, so the third call reaches the plugin's
  // entries.
  std::reverse(b.Findings.begin(), b.Findings.end());
  std::reverse(b.Findings[1].Artifacts.begin(), b.Findings[1].Artifacts.end());
  std::reverse(b.Findings[1].Artifacts[1].Entries.begin(), b.Findings[1].Artifacts[1].Entries.end());
  auto pa = PlanLegacyKitTransition(Bg(), a, home.zolvane_home(), "s");
  auto pb = PlanLegacyKitTransition(Bg(), b, home.zolvane_home(), "s");
  ASSERT_TRUE(pa.ok() && pb.ok());
  // The views give a readable difference on failure; the id then covers the fields a view leaves
  // out.
  EXPECT_EQ(View(*pa), View(*pb));
  EXPECT_EQ(pa->PlanID, pb->PlanID);
  // The caller's discovery keeps its own order.
  EXPECT_EQ(b.Findings[0].Family, "velcana");
}

// Each row builds a discovery from files in a temporary directory and checks the plan while those
// files still exist, so a check can hash or rename them.
TEST(LegacyPlanner, OperationsPerArtifact) {
  ScopedHome home;
  struct Case {
    const char* name;
    std::function<LegacyDiscovery(const TempDir&)> build;
    // Receives the whole Result and not a plan, because a row may expect planning to fail.
    std::function<void(const TempDir&, const Result<LegacyPlan>&)> check;
  };
  const Case cases[] = {
      {"pristine plugin file is archived then neutralized; modified and untracked are preserved",
       [](const TempDir& t) {
         ClaudeFixture c(t);
         LegacyFinding f = Finding("claude-code", "torvik", c.root);
         f.Artifacts = {c.Plugin()};
         return LegacyDiscovery{1, {f}, {}};
       },
       [](const TempDir& t, const Result<LegacyPlan>& p) {
         ASSERT_TRUE(p.ok()) << p.error().Message();
         const std::string plugin = t.Join(".claude/plugins/quillmere-torvik");
         // All mutations come first, with the archive directly before the neutralize of the same
         // file. The install follows and the preserves close the list. The input began with c.md,
         // so this order is the planner's own.
         EXPECT_EQ(View(*p),
                   (std::vector<OpView>{
                       {"archive", plugin + "/a.md", "pristine",
                        "snapshot pristine Quillmere file before neutralization"},
                       {"neutralize", plugin + "/a.md", "pristine",
                        "preserve the verified pristine inode and place a non-loadable tombstone "
                        "after archival"},
                       {"install-zv-kit", "", "", "install matching Zolvane kit after legacy archive"},
                       {"preserve", plugin + "/b.md", "modified",
                        "current SHA-256 differs from Quillmere install metadata"},
                       {"preserve", plugin + "/c.md", "untracked",
                        "file is absent from Quillmere metadata"}}));
         const LegacyOperation& archive = p->Operations[0];
         ASSERT_TRUE(archive.FilesystemIdentity.has_value());
         EXPECT_EQ(archive.FilesystemIdentity->Status, "verified");
         // Both steps carry the same captured identity, so archive and neutralize are tied to one
         // and the same file.
         EXPECT_EQ(archive.FilesystemIdentity, p->Operations[1].FilesystemIdentity);
         EXPECT_EQ(archive.ArtifactRoot, plugin);
         EXPECT_EQ(archive.PreimageSHA256, digest::Sha256Hex("legacy a\n"));
         EXPECT_TRUE(archive.ArchivePath.starts_with(p->ArchiveRoot + "/claude-code/global/torvik/"));
         EXPECT_TRUE(archive.ArchivePath.ends_with("-a.md"));
         // The verifier returns an error value, so false means that the file on disk still
         // matches.
         EXPECT_FALSE(VerifyLegacyOperationIdentity(archive));
         // The same name on another file is not the file that was planned.
         const std::string moved = plugin + "/a.md.old";
         fs::rename(plugin + "/a.md", moved);
         // The new file has the same path and bytes, so a content digest could not tell them
         // apart. The planned inode still exists as a.md.old, which means this file must have a
         // different one.
         WriteFile(plugin + "/a.md", "legacy a\n");
         EXPECT_TRUE(VerifyLegacyOperationIdentity(archive));
         fs::remove(plugin + "/a.md");
         // Renaming keeps the inode, so moving the original back makes the operation valid again.
         fs::rename(moved, plugin + "/a.md");
         EXPECT_FALSE(VerifyLegacyOperationIdentity(archive));
         // An operation without an identity must be refused with a message of its own; missing
         // evidence does not count as a match.
         LegacyOperation bare = archive;
         bare.FilesystemIdentity.reset();
         EXPECT_EQ(VerifyLegacyOperationIdentity(bare).Message(),
                   "filesystem identity schema is missing or unsupported");
         EXPECT_EQ(p->Summary.Archive, 1);
         EXPECT_EQ(p->Summary.Neutralize, 1);
         EXPECT_EQ(p->Summary.Preserve, 2);
         // The counts stand for pristine, modified, untracked, shared and indeterminate. The file
         // a.md counts once although its archive and its neutralize both carry "pristine", since
         // neutralize operations add nothing to the states.
         EXPECT_EQ(p->Summary.MutationStates,
                   (LegacyMutationStateCounts{1, 1, 1, 0, 0}));
       }},
      {"a pristine file of a Codex plugin keeps its content: no trustworthy provenance",
       [](const TempDir& t) {
         ClaudeFixture c(t);
         // The entries are classified as in the row above, so a.md arrives as pristine. The codex
         // runtime alone makes the planner treat it as indeterminate and leave it in place.
         LegacyFinding f = Finding("codex", "torvik", t.path());
         f.Artifacts = {c.Plugin()};
         f.Artifacts[0].Entries.resize(2);  // c.md, a.md
         return LegacyDiscovery{1, {f}, {}};
       },
       [](const TempDir& t, const Result<LegacyPlan>& p) {
         ASSERT_TRUE(p.ok()) << p.error().Message();
         const std::string plugin = t.Join(".claude/plugins/quillmere-torvik");
         // The install is still planned although nothing is archived or neutralized.
         EXPECT_EQ(View(*p),
                   (std::vector<OpView>{
                       {"install-zv-kit", "", "", "install matching Zolvane kit after legacy archive"},
                       {"preserve", plugin + "/a.md", "indeterminate",
                        "trustworthy Quillmere checksum provenance is unavailable for this runtime"},
                       {"preserve", plugin + "/c.md", "untracked",
                        "file is absent from Quillmere metadata"}}));
       }},
      {"a settings file reported by two findings is archived and neutralized once",
       [](const TempDir& t) {
         ClaudeFixture c(t);
         LegacyFinding torvik = Finding("claude-code", "torvik", c.root);
         torvik.Artifacts = {Whole("settings", c.settings)};
         LegacyFinding velcana = Finding("claude-code", "velcana", c.root);
         // Another spelling of the same file.
         velcana.Artifacts = {Whole("settings", c.root + "/./settings.json")};
         // Velcana is listed first, yet torvik must end up owning the operations, because findings
         // are sorted before duplicates are dropped.
         return LegacyDiscovery{1, {velcana, torvik}, {}};
       },
       [](const TempDir& t, const Result<LegacyPlan>& p) {
         ASSERT_TRUE(p.ok()) << p.error().Message();
         const std::string settings = t.Join(".claude/settings.json");
         // One archive and one neutralize for the shared file, then one install for each finding.
         // Merging the file operations does not merge the installs.
         ASSERT_EQ(p->Operations.size(), 4u);
         EXPECT_EQ(p->Operations[0].Op, "archive");
         EXPECT_EQ(p->Operations[0].FindingID, "claude-code:global:torvik");
         // The path is the one from the torvik finding, without the "/./" spelling that velcana
         // used.
         EXPECT_EQ(p->Operations[0].ArtifactPath, settings);
         EXPECT_EQ(p->Operations[0].PreimageSHA256,
                   digest::Sha256Hex(zv::testing::ReadFile(settings)));
         EXPECT_EQ(p->Operations[1].Op, "neutralize");
         EXPECT_EQ(p->Operations[1].FindingID, "claude-code:global:torvik");
         EXPECT_EQ(p->Operations[2].Op, "install-zv-kit");
         EXPECT_EQ(p->Operations[3].Op, "install-zv-kit");
         EXPECT_EQ(p->Operations[3].TargetKit, "velcana");
       }},
      {"two different mutations of one file end planning with plan-stale",
       [](const TempDir& t) {
         ClaudeFixture c(t);
         LegacyFinding torvik = Finding("claude-code", "torvik", c.root);
         torvik.Artifacts = {Whole("settings", c.settings)};
         LegacyFinding velcana = Finding("claude-code", "velcana", c.root);
         // Same file under another spelling, but reported as a hook and not as settings. The
         // planner recognises the file by its identity, so the differing mutation is a
         // contradiction and not a duplicate to drop.
         velcana.Artifacts = {Whole("hook", c.root + "/./settings.json")};
         return LegacyDiscovery{1, {torvik, velcana}, {}};
       },
       [](const TempDir& t, const Result<LegacyPlan>& p) {
         ASSERT_FALSE(p.ok());
         EXPECT_TRUE(errors::Is(p.error(), ErrPlanStale())) << p.error().Message();
         // The message names the path as the second finding spelled it, "/./" included, and not a
         // cleaned form.
         EXPECT_EQ(p.error().Message(),
                   "migrate: plan stale — host filesystem changed since reconcile: conflicting "
                   "configuration mutation evidence for " +
                       t.Join(".claude/./settings.json"));
       }},
      {"a settings file that cannot be hashed is preserved without an identity",
       [](const TempDir& t) {
         ClaudeFixture c(t);
         LegacyFinding f = Finding("claude-code", "torvik", c.root);
         // The file does not exist, so no preimage digest can be computed. Planning goes on and
         // downgrades this artifact to a preserve in place of failing as a whole.
         f.Artifacts = {Whole("settings", c.root + "/missing.json")};
         return LegacyDiscovery{1, {f}, {}};
       },
       [](const TempDir&, const Result<LegacyPlan>& p) {
         ASSERT_TRUE(p.ok()) << p.error().Message();
         ASSERT_EQ(p->Operations.size(), 2u);
         const LegacyOperation& op = p->Operations[1];
         EXPECT_EQ(op.Op, "preserve");
         EXPECT_EQ(op.MutationState, "indeterminate");
         // Just the beginning is fixed; what follows describes the hashing failure.
         EXPECT_TRUE(op.Reason.starts_with("content preimage is indeterminate: ")) << op.Reason;
         EXPECT_FALSE(op.FilesystemIdentity.has_value());
         EXPECT_EQ(p->Summary.MutationStates.Indeterminate, 1);
       }},
      {"an owner-classified Codex skill is archived then quarantined",
       [](const TempDir& t) {
         // The folder is qm-plan-mode while the parsed name has a space and capitals. The expected
         // replacement zv-plan-mode comes from the parsed name.
         WriteFile(t.Join("h/.agents/skills/qm-plan-mode/SKILL.md"), Skill("qm:Plan Mode"));
         return LegacyDiscovery{1, DiscoverCodex(t.Join("h"), t.Join("h/.agents/skills")), {}};
       },
       [](const TempDir& t, const Result<LegacyPlan>& p) {
         ASSERT_TRUE(p.ok()) << p.error().Message();
         const std::string folder = t.Join("h/.agents/skills/qm-plan-mode");
         ASSERT_EQ(p->Operations.size(), 3u);
         const LegacyOperation& archive = p->Operations[0];
         const LegacyOperation& quarantine = p->Operations[1];
         EXPECT_EQ(archive.Op, "archive");
         // The operation's root is the skills folder itself, not the host directory above it.
         EXPECT_EQ(archive.Root, t.Join("h/.agents/skills"));
         EXPECT_EQ(quarantine.Op, "quarantine");
         EXPECT_EQ(p->Operations[2].Op, "install-zv-kit");
         // Hashes the folder again, independently of the plan, to show that both operations carry
         // the digest of the whole tree and not that of SKILL.md.
         auto tree = HashLegacyArtifactPreimage(Bg(), folder);
         ASSERT_TRUE(tree.ok());
         EXPECT_EQ(archive.PreimageSHA256, tree->SHA256);
         EXPECT_EQ(quarantine.PreimageSHA256, tree->SHA256);
         EXPECT_EQ(quarantine.FilesystemIdentity, archive.FilesystemIdentity);
         // Quarantined folders go beside the skills folder and not inside it. The last path
         // component is the plan's stamp.
         const std::string qdir = TrustedLegacyFindingRoot(t.Join("h/.agents")) +
                                  "/.zolvane-quarantine/20261216T101500Z/";
         EXPECT_TRUE(quarantine.QuarantinePath.starts_with(qdir)) << quarantine.QuarantinePath;
         EXPECT_TRUE(quarantine.QuarantinePath.ends_with("-qm-plan-mode"));
         // The trusted form of the skills root is used because the planner reports prepared roots
         // in that form, which can differ from the path the test wrote.
         const std::vector<std::string> want = {TrustedLegacyFindingRoot(t.Join("h/.agents/skills")) +
                                                "/zv-plan-mode"};
         EXPECT_EQ(archive.PreparedOutputRoots, want);
         EXPECT_EQ(quarantine.PreparedOutputRoots, want);
       }},
      {"an owner-classified Codex skill whose replacement folder holds unowned content is a "
       "conflict",
       [](const TempDir& t) {
         WriteFile(t.Join("h/.agents/skills/qm-plan-mode/SKILL.md"), Skill("qm:plan-mode"));
         // The replacement folder exists, but no ownership claim covers it. With the kit marked
         // active, that is enough to block the transition.
         WriteFile(t.Join("h/.agents/skills/zv-plan-mode/SKILL.md"), Skill("someone else's"));
         auto found = DiscoverCodex(t.Join("h"), t.Join("h/.agents/skills"));
         for (auto& f : found) {
           f.ZolvaneStatus = "active";
           f.ZolvaneActive = true;
         }
         return LegacyDiscovery{1, found, {}};
       },
       [](const TempDir& t, const Result<LegacyPlan>& p) {
         ASSERT_TRUE(p.ok()) << p.error().Message();
         // The conflict stands alone: no archive, no quarantine and no skip for this finding, so
         // the legacy skill stays where it is.
         ASSERT_EQ(p->Operations.size(), 1u);
         const LegacyOperation& op = p->Operations[0];
         EXPECT_EQ(op.Op, "conflict");
         EXPECT_EQ(op.ArtifactPath, t.Join("h/.agents/skills/qm-plan-mode"));
         EXPECT_EQ(op.Root, t.Join("h/.agents/skills"));
         EXPECT_EQ(op.Reason, "active Zolvane lifecycle does not own unchanged exact replacement " +
                                  TrustedLegacyFindingRoot(t.Join("h/.agents/skills")) +
                                  "/zv-plan-mode");
         EXPECT_EQ(p->Summary.Conflict, 1);
       }},
      {"a low-confidence finding is preserved for review with no install",
       [](const TempDir& t) {
         ClaudeFixture c(t);
         LegacyFinding f = c.Torvik();
         f.Confidence = "medium";
         return LegacyDiscovery{1, {f}, {}};
       },
       [](const TempDir&, const Result<LegacyPlan>& p) {
         ASSERT_TRUE(p.ok()) << p.error().Message();
         // One operation per artifact. Below high confidence the plugin folder is not split into
         // its three entries.
         ASSERT_EQ(p->Operations.size(), 2u);
         for (const auto& op : p->Operations) {
           EXPECT_EQ(op.Op, "preserve");
           EXPECT_EQ(op.Reason, "low-confidence or unknown legacy artifact requires manual review");
         }
       }},
      {"lifecycle evidence that disagrees with its flag is a conflict after the artifacts",
       [](const TempDir& t) {
         ClaudeFixture c(t);
         LegacyFinding f = Finding("claude-code", "torvik", c.root);
         f.ZolvaneActive = true;  // status "absent"
         f.Artifacts = {Whole("settings", c.settings)};
         f.Warnings = {"w"};
         // The discovery repeats "w" and adds an empty warning, and the finding has a "w" too. The
         // duplicate and the empty one are dropped, while the finding's warning is prefixed with
         // its ID and so remains separate from the plain one.
         return LegacyDiscovery{1, {f}, {"w", "w", ""}};
       },
       [](const TempDir&, const Result<LegacyPlan>& p) {
         ASSERT_TRUE(p.ok()) << p.error().Message();
         ASSERT_EQ(p->Operations.size(), 3u);
         // The conflict takes the place where the install or skip would stand; the settings file
         // before it still gets its two operations.
         EXPECT_EQ(p->Operations[2].Op, "conflict");
         EXPECT_EQ(p->Operations[2].TargetKit, "torvik");
         EXPECT_EQ(p->Operations[2].Reason,
                   "matching Zolvane lifecycle evidence is ambiguous; manual review required");
         EXPECT_EQ(p->Warnings, (std::vector<std::string>{"w", "claude-code:global:torvik: w"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new directory that lives until its check has run. The home is shared by all
    // rows.
    TempDir t;
    const LegacyDiscovery d = c.build(t);
    c.check(t, PlanLegacyKitTransition(Bg(), d, home.zolvane_home(), "20261216T101500Z"));
  }
}

// An empty discovery normally gives a valid empty plan, so the failure here can come from the
// cancelled context alone. The context's own error message must come through unchanged.
TEST(LegacyPlanner, CancelledContextPlansNothing) {
  ScopedHome home;
  ctx::Cancellable cc = ctx::WithCancel(ctx::Context::Background());
  cc.cancel();
  // A reference into cc, which therefore has to stay alive for the rest of the test.
  const ctx::Context& c = cc.ctx;
  auto p = PlanLegacyKitTransition(c, {}, home.zolvane_home(), "s");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), c.Err().Message());
}

// Checks which per-file entries may be acted on under the artifact /r/p, then what the planner
// does with one that may not.
TEST(LegacyOperations, EntrySafety) {
  LegacyArtifact a = Whole("plugin", "/r/p");
  // Upper-case digits, so the first row also shows that the digest check accepts either case of
  // hex.
  const std::string good(64, 'A');
  struct Case {
    const char* path;
    const char* state;
    std::string digest;
    bool safe;
  };
  // A pristine entry needs a digest of exactly 64 hex digits: 63 digits or the letter "g" fail. A
  // modified entry passes without one, and an empty or unknown state fails. The path must be
  // absolute, already in clean form and strictly below the artifact, so a trailing slash, a "/./",
  // the folder itself and a sibling folder are refused.
  const Case cases[] = {
      {"/r/p/a", "pristine", good, true},
      {"/r/p/a", "pristine", std::string(63, 'a'), false},
      {"/r/p/a", "pristine", std::string(64, 'g'), false},
      {"/r/p/a", "modified", "", true},
      {"/r/p/a", "", "", false},
      {"/r/p/a", "other", "", false},
      {"/r/p/a/", "modified", "", false},
      {"/r/p/./a", "modified", "", false},
      {"/r/p", "modified", "", false},
      {"/r/q/a", "modified", "", false},
      {"r/p/a", "modified", "", false},
  };
  for (const Case& c : cases) {
    LegacyArtifactEntry e;
    e.Path = c.path;
    e.MutationState = c.state;
    e.PreimageSHA256 = c.digest;
    EXPECT_EQ(LegacyEntryIsSafeForArtifact(e, a), c.safe) << c.path << " " << c.state;
  }

  // An unsafe entry is preserved under the folder's path, not its own.
  ScopedHome home;
  LegacyFinding f = Finding("claude-code", "torvik", "/r");
  // The trailing slash makes the path unsafe. The entry's "own reason" must not reach the plan,
  // which gives the planner's wording instead.
  a.Entries = {{"/r/p/x/", "modified", "", 0, "own reason"}};
  f.Artifacts = {a};
  auto p = PlanLegacyKitTransition(Bg(), {1, {f}, {}}, home.zolvane_home(), "s");
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->Operations.size(), 2u);
  EXPECT_EQ(p->Operations[1].ArtifactPath, "/r/p");
  EXPECT_EQ(p->Operations[1].Reason, "per-file ownership evidence is unsafe or incomplete");
}

// Fixes the sort keys: runtime between findings, cleaned path and then kind between artifacts,
// path and then state between entries.
TEST(LegacyOperations, PlanOrderSortsEntriesArtifactsAndFindings) {
  LegacyFinding f = Finding("codex", "torvik", "/r");
  LegacyArtifact a = Whole("settings", "/r/s");
  // Names the same file as the artifact above. By raw text "/r/./s" would sort before "/r/p";
  // since the plugin is expected first, the comparison must use cleaned paths. Kind then settles
  // the tie, with hook before settings.
  LegacyArtifact b = Whole("hook", "/r/./s");
  LegacyArtifact p = Whole("plugin", "/r/p");
  for (const char* state : {"untracked", "shared-zv", "pristine", "modified", "indeterminate"})
    p.Entries.push_back({"/r/p/a", state, "d", 0, ""});
  // Its digest "z" is greater than "d" and it is added last, yet it must come first, because the
  // path "/r/p/0" is compared before state or digest.
  p.Entries.push_back({"/r/p/0", "pristine", "z", 0, ""});
  f.Artifacts = {a, b, p};
  LegacyFinding g = Finding("claude-code", "torvik", "/r");
  auto sorted = SortedLegacyPlanFindings({f, g});
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(sorted[0].Runtime, "claude-code");
  ASSERT_EQ(sorted[1].Artifacts.size(), 3u);
  EXPECT_EQ(sorted[1].Artifacts[0].Kind, "plugin");
  EXPECT_EQ(sorted[1].Artifacts[1].Kind, "hook");
  EXPECT_EQ(sorted[1].Artifacts[2].Kind, "settings");
  std::vector<std::string> states;
  for (const auto& e : sorted[1].Artifacts[0].Entries) states.push_back(e.MutationState);
  // The first state belongs to /r/p/0; the other five are those of /r/p/a in alphabetical order.
  EXPECT_EQ(states, (std::vector<std::string>{"pristine", "indeterminate", "modified", "pristine",
                                              "shared-zv", "untracked"}));
  EXPECT_EQ(sorted[1].Artifacts[0].Entries[0].Path, "/r/p/0");
  EXPECT_EQ(f.Artifacts[0].Kind, "settings");  // the input is untouched
}

// The key tells whether two configuration operations touch the same file, so it may be built only
// from complete evidence. Each row removes or adds one part of a valid identity and expects a
// plan-stale error.
TEST(LegacyOperations, ConfigMutationKeyNeedsACompleteIdentity) {
  LegacyOperation op;
  op.Runtime = "claude-code";
  op.Scope = "global";
  op.ArtifactPath = "/r/s";
  op.TrustedRoot = "/r";
  LegacyFilesystemIdentity id;
  id.Status = "verified";
  id.Platform = "linux";
  id.RelativePath = "s";
  id.Unix = LegacyUnixIdentity{"1", "2", "1", "3"};
  struct Case {
    const char* name;
    std::function<void(LegacyOperation&)> change;
    const char* want;  // "" for a key
  };
  const Case cases[] = {
      {"complete", [](LegacyOperation&) {}, ""},
      {"no identity", [](LegacyOperation& o) { o.FilesystemIdentity.reset(); }, "identity is incomplete"},
      {"indeterminate", [](LegacyOperation& o) { o.FilesystemIdentity->Status = "indeterminate"; },
       "identity is incomplete"},
      {"no relative path", [](LegacyOperation& o) { o.FilesystemIdentity->RelativePath = ""; },
       "identity is incomplete"},
      {"no trusted root", [](LegacyOperation& o) { o.TrustedRoot = ""; }, "identity is incomplete"},
      {"both parts",
       [](LegacyOperation& o) { o.FilesystemIdentity->Windows = LegacyWindowsIdentity{"a", "b", "c", "d"}; },
       "platform identity is incomplete"},
      {"neither part", [](LegacyOperation& o) { o.FilesystemIdentity->Unix.reset(); },
       "platform identity is incomplete"},
  };
  for (const Case& c : cases) {
    LegacyOperation o = op;
    // Each row starts from a fresh copy, so a change made for one row does not carry over.
    o.FilesystemIdentity = id;
    c.change(o);
    auto key = LegacyConfigMutationKey(o);
    if (std::string(c.want).empty()) {
      ASSERT_TRUE(key.ok()) << c.name;
      // The length 32 is needed because the key contains NUL bytes, at which construction from a
      // plain literal would stop. It adds up as 12 + 7 + 6 + 2 + 2 + 3. The literals are split
      // because "\0" directly followed by a digit would be read as one octal escape.
      EXPECT_EQ(*key, std::string("claude-code\0global\0linux\0" "1\0" "2\0" "1:3", 32)) << c.name;
    } else {
      ASSERT_FALSE(key.ok()) << c.name;
      EXPECT_TRUE(errors::Is(key.error(), ErrPlanStale())) << c.name;
      EXPECT_NE(key.error().Message().find(std::string(c.want) + " for /r/s"), std::string::npos)
          << key.error().Message();
    }
  }
}

TEST(LegacyPaths, SkillLeafArchiveAndQuarantinePaths) {
  struct Leaf {
    const char* name;
    const char* want;
  };
  // The part before the colon must be qm or qmv. The rest is lowered, runs of other characters
  // become one dash, and dashes at either end are dropped: " qm: a__b " gives "a-b" and then
  // "zv-a-b". A name without a prefix, or with nothing left as in "qm:!!", yields an empty string,
  // meaning that it has no replacement.
  const Leaf leaves[] = {{"qm:Plan Mode", "zv-plan-mode"}, {" qm: a__b ", "zv-a-b"},
                         {"qm:-x-", "zv-x"},               {"plan", ""},
                         {"qm:!!", ""},                    {"qmv:Ship It_2", "zv-ship-it-2"}};
  for (const Leaf& l : leaves) EXPECT_EQ(LegacyZolvaneSkillLeaf(l.name), l.want) << l.name;

  // The separators ":" and "\" become underscores. A leaf that is empty or "." could not name a
  // file, so a fixed word takes its place.
  EXPECT_EQ(SafeLegacyArchiveLeaf("a:b\\c"), "a_b_c");
  EXPECT_EQ(SafeLegacyArchiveLeaf(""), "artifact");
  EXPECT_EQ(SafeLegacyArchiveLeaf("."), "artifact");

  LegacyFinding f = Finding("claude-code", "torvik", "/h/.claude");
  const std::string path = LegacyArchivePath("/a/s", "/h/.claude/settings.json", f);
  // Runtime, scope and family form the folders. The leaf begins with 12 hex digits of the path's
  // digest, which keeps two settings.json files from different folders apart.
  EXPECT_EQ(path, "/a/s/claude-code/global/torvik/" +
                      digest::Sha256Hex("/h/.claude/settings.json").substr(0, 12) + "-settings.json");
  // The digest is taken over the path as given, so a doubled slash leads to a different archive
  // name.
  EXPECT_NE(LegacyArchivePath("/a/s", "/h/.claude//settings.json", f), path);
  EXPECT_TRUE(LegacyArchivePath("/a/s", "/h/x:y", f).ends_with("-x_y"));

  // Here the path is cleaned before hashing, unlike in the archive path: the doubled slash in the
  // argument is gone from the expected digest. The stamp is the last component of the archive
  // root.
  EXPECT_EQ(LegacyQuarantinePath("/h/.agents/skills", "/z/archives/legacy-kit-migration/20261216T101500Z",
                                 "/h/.agents/skills//qm-plan-mode"),
            "/h/.agents/.zolvane-quarantine/20261216T101500Z/" +
                digest::Sha256Hex("/h/.agents/skills/qm-plan-mode").substr(0, 12) + "-qm-plan-mode");
}

TEST(LegacyPaths, InstallProjectDirAndReplacementRoots) {
  struct Case {
    const char* runtime;
    const char* scope;
    const char* root;
    const char* want;
  };
  // The project directory is the parent of a Claude Code root named .claude, matched without
  // regard to case or a trailing slash. A codex root is kept as it stands, a root with another
  // name is just cleaned, and global scope has no project directory.
  const Case cases[] = {{"claude-code", "project", "/p/.claude", "/p"},
                        {"claude-code", "project", "/p/.CLAUDE/", "/p"},
                        {"codex", "project", "/p/.claude", "/p/.claude"},
                        {"claude-code", "project", "/p/x/../y", "/p/y"},
                        {"claude-code", "global", "/h/.claude", ""}};
  for (const Case& c : cases) {
    LegacyOperation op;
    op.Runtime = c.runtime;
    op.Scope = c.scope;
    op.Root = c.root;
    EXPECT_EQ(LegacyInstallProjectDir(op), c.want) << c.root;
  }

  TempDir t;
  const std::string root = TrustedLegacyFindingRoot(t.path());
  LegacyOperation op;
  op.Runtime = "codex";
  op.Root = t.path();
  op.TransitionAction = "transition_torvik";
  op.ParsedName = "qm:b";
  // The first name repeats ParsedName, and "qm:A" lowers to the same leaf as "qm:a". Four names
  // therefore give two roots, sorted and without duplicates.
  op.RequiredParsedNames = {"qm:b", "qm:a", "qm:A"};
  auto roots = LegacyOperationRequiredReplacementRoots(op);
  ASSERT_TRUE(roots.ok()) << roots.error().Message();
  EXPECT_EQ(*roots, (std::vector<std::string>{root + "/zv-a", root + "/zv-b"}));
  // A cleanup has no replacement to wait for, so the result is empty even though names are still
  // set.
  op.TransitionAction = "cleanup_only";
  EXPECT_TRUE(LegacyOperationRequiredReplacementRoots(op)->empty());
  op.TransitionAction = "transition_other";
  EXPECT_EQ(LegacyOperationRequiredReplacementRoots(op).error().Message(),
            "legacy transition: unsupported replacement action \"transition_other\"");
  op.TransitionAction = "transition_velcana";
  // The name has no recognised prefix and so maps to no replacement. One such name fails the whole
  // call, although ParsedName still maps to zv-b.
  op.RequiredParsedNames = {"plain"};
  auto unmapped = LegacyOperationRequiredReplacementRoots(op);
  ASSERT_FALSE(unmapped.ok());
  EXPECT_TRUE(errors::Is(unmapped.error(), ErrUnresolvedConflict()));
}

// Binding must give each quarantine exactly the replacement roots it needs, and it must refuse a
// prepared root that lies within the folder being moved away.
TEST(LegacyPaths, BindingPreparedRootsRefusesOverlapAndMissingRoots) {
  TempDir t;
  const std::string skills = TrustedLegacyFindingRoot(t.path());
  LegacyOperation q;
  q.Op = "quarantine";
  q.Runtime = "codex";
  q.Root = skills;
  q.ArtifactPath = skills + "/qm-a";
  q.ParsedName = "qm:a";
  q.TransitionAction = "transition_torvik";
  q.Family = "torvik";
  LegacyPlan plan;
  plan.Operations = {q};

  LegacyPlan ok = plan;
  // Both arguments are the same folder, one with a trailing slash, and are bound as a single root.
  // A copy of the plan is used because binding writes into its argument.
  ASSERT_FALSE(BindLegacyPreparedOutputRoots(ok, {skills + "/zv-a", skills + "/zv-a/"}));
  EXPECT_EQ(ok.Operations[0].PreparedOutputRoots, (std::vector<std::string>{skills + "/zv-a"}));

  LegacyPlan missing = plan;
  Error err = BindLegacyPreparedOutputRoots(missing, {skills + "/zv-b"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrUnresolvedConflict()));
  EXPECT_NE(err.Message().find("requires exact prepared replacement root " + skills + "/zv-a"),
            std::string::npos)
      << err.Message();
  // A refused binding leaves the operation as it was.
  EXPECT_TRUE(missing.Operations[0].PreparedOutputRoots.empty());

  LegacyPlan overlap = plan;
  // The required zv-a is present, so the refusal is due to the second root. It lies inside qm-a,
  // and quarantining that folder would carry the prepared output away with it.
  err = BindLegacyPreparedOutputRoots(overlap, {skills + "/zv-a", skills + "/qm-a/inner"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("has non-equal overlap with prepared output root"), std::string::npos)
      << err.Message();
}

// Two trees are the same preimage when relative names, file bytes, modes and link targets agree.
// Location and timestamps do not count.
TEST(LegacyPaths, TreeDigestFollowsContentModesAndLinksButNotTimes) {
  TempDir t;
  WriteFile(t.Join("d/a"), "a");
  WriteFile(t.Join("d/sub/b"), "b");
  fs::create_symlink("a", t.Join("d/l"));
  auto digest = [&] {
    auto d = HashLegacyArtifactPreimage(Bg(), t.Join("d"));
    EXPECT_TRUE(d.ok()) << d.error().Message();
    return d.ok() ? d->SHA256 : "";
  };
  const std::string first = digest();
  struct stat st {};
  ASSERT_EQ(::stat(t.Join("d/a").c_str(), &st), 0);
  // Keeps the permission bits and drops the file type, so the value can be handed back to chmod
  // when the mode change is undone.
  const mode_t mode = st.st_mode & 07777;
  ASSERT_EQ(::utime(t.Join("d/a").c_str(), nullptr), 0);
  EXPECT_EQ(digest(), first);
  // Builds the same tree under another folder name. An equal digest shows that the root's own path
  // is not hashed.
  WriteFile(t.Join("e/a"), "a");
  WriteFile(t.Join("e/sub/b"), "b");
  fs::create_symlink("a", t.Join("e/l"));
  auto other = HashLegacyArtifactPreimage(Bg(), t.Join("e"));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->SHA256, first);  // equal trees, equal digests

  struct Change {
    const char* name;
    std::function<void()> apply, undo;
  };
  // Each change touches one property. "B" replaces "b" at equal length, the mode change flips the
  // owner's execute bit and leaves the file readable, and the link is pointed at another existing
  // name.
  const Change changes[] = {
      {"content", [&] { WriteFile(t.Join("d/sub/b"), "B"); }, [&] { WriteFile(t.Join("d/sub/b"), "b"); }},
      {"mode", [&] { ::chmod(t.Join("d/a").c_str(), mode ^ 0100); }, [&] { ::chmod(t.Join("d/a").c_str(), mode); }},
      {"link", [&] { fs::remove(t.Join("d/l")); fs::create_symlink("sub", t.Join("d/l")); },
       [&] { fs::remove(t.Join("d/l")); fs::create_symlink("a", t.Join("d/l")); }},
  };
  for (const Change& c : changes) {
    c.apply();
    EXPECT_NE(digest(), first) << c.name;
    // Undoing and hashing again confirms that the next row starts from the first tree, so its
    // difference is due to its own change alone.
    c.undo();
    EXPECT_EQ(digest(), first) << c.name;
  }
  auto missing = HashLegacyArtifactPreimage(Bg(), t.Join("none"));
  EXPECT_FALSE(missing.ok());
}


// Starts from a skill that discovery accepts, breaks one condition, and expects a conflict in
// place of the archive and quarantine pair.
TEST(LegacyOwnerClassifiedSkills, EveryUnprovableFolderIsAConflictWithItsReason) {
  struct Case {
    const char* name;
    // Runs after discovery and may edit the finding, the artifact or the files, like a host that
    // changes between scan and plan.
    std::function<void(LegacyFinding&, LegacyArtifact&, const TempDir&)> change;
    std::string want;  // the reason, or its beginning when it ends in ": "
  };
  const Case cases[] = {
      {"a Claude Code finding",
       [](LegacyFinding& f, LegacyArtifact&, const TempDir&) { f.Runtime = "claude-code"; },
       "owner-authorized Codex skill is not bound to an exact native skills root"},
      {"no skills root",
       [](LegacyFinding& f, LegacyArtifact&, const TempDir&) { f.CodexSkillsRoot = ""; },
       "owner-authorized Codex skill is not bound to an exact native skills root"},
      {"read-only", [](LegacyFinding&, LegacyArtifact& a, const TempDir&) {
         // For a read-only artifact the conflict repeats the artifact's own reason, so discovery's
         // explanation reaches the user.
         a.Mutable = false;
         a.Reason = "nested custom skill";
       },
       "nested custom skill"},
      {"a relative path inside the root",
       [](LegacyFinding& f, LegacyArtifact& a, const TempDir&) {
         // The relative path does lie inside ".", but containment has to be shown with absolute
         // paths, so it is refused like one outside the root.
         f.CodexSkillsRoot = ".";
         a.Path = "qm-plan";
       },
       "owner-authorized Codex skill escapes the selected native skills root"},
      {"outside the root",
       [](LegacyFinding&, LegacyArtifact& a, const TempDir& t) { a.Path = t.Join("elsewhere"); },
       "owner-authorized Codex skill escapes the selected native skills root"},
      {"a shared file",
       [](LegacyFinding&, LegacyArtifact& a, const TempDir&) {
         a.Entries = {{a.Path + "/SKILL.md", "shared-zv", "", 0, ""}};
       },
       "legacy directory overlaps active Zolvane-owned content"},
      {"an uncertain path inside",
       [](LegacyFinding& f, LegacyArtifact& a, const TempDir&) {
         // Cleans to SKILL.md inside the folder, so the overlap check must work on cleaned paths
         // and not on raw text.
         f.ZolvaneUncertainPaths = {a.Path + "/x/../SKILL.md"};
       },
       "legacy directory overlaps Zolvane-recorded content that no longer verifies"},
      {"a missing folder",
       [](LegacyFinding&, LegacyArtifact& a, const TempDir&) { fs::remove_all(a.Path); },
       "owner-authorized Codex skill cannot be inventoried safely: "},
      {"ownership changed since discovery",
       [](LegacyFinding&, LegacyArtifact& a, const TempDir&) {
         // The new name lacks the qm prefix, so the evidence that made the skill owner-classified
         // is gone when the planner reads the manifest again.
         WriteFile(a.Path + "/SKILL.md", Skill("my own"));
       },
       "owner-authorized Codex skill ownership evidence changed after discovery: "},
      {"a file changed between the two digests",
       [](LegacyFinding&, LegacyArtifact& a, const TempDir&) {
         const std::string manifest = a.Path + "/SKILL.md", extra = a.Path + "/notes";
         // The counter is shared because the probe captures by copy and runs after this lambda has
         // returned.
         auto opens = std::make_shared<int>(0);
         SetLegacyHashProbeForTesting([=](const std::string& path, std::string_view stage) {
           // On the second open of the manifest the probe rewrites notes. The manifest keeps its
           // name, so the ownership evidence still holds and only the tree digest can show the
           // change.
           if (path == manifest && stage == "open" && ++*opens == 2) WriteFile(extra, "changed");
         });
       },
       "owner-authorized Codex skill changed while ownership evidence was revalidated"},
  };
  for (const Case& c : cases) {
    TempDir t;
    const std::string skills = t.Join("skills");
    WriteFile(skills + "/qm-plan/SKILL.md", Skill("qm:plan"));
    WriteFile(skills + "/qm-plan/notes", "notes");
    auto found = DiscoverCodex(t.path(), skills);
    ASSERT_EQ(found.size(), 1u);
    LegacyFinding f = found[0];
    ASSERT_EQ(f.Artifacts.size(), 1u);
    LegacyArtifact a = f.Artifacts[0];
    // Confirms that the unbroken skill qualifies, so a conflict below is due to the row's change
    // and not to the fixture.
    ASSERT_TRUE(IsLegacyOwnerClassifiedCodexSkill(a));
    c.change(f, a, t);
    LegacyOwnerDirectoryPlan p = PlanLegacyOwnerAuthorizedDirectory(Bg(), "/z/s", f, a);
    // The probe is global. It is removed before the assertions, because a failing ASSERT leaves
    // the test and would keep the probe active for later ones.
    SetLegacyHashProbeForTesting(nullptr);
    ASSERT_TRUE(p.Conflict.has_value()) << c.name;
    const LegacyOperation& op = *p.Conflict;
    if (c.want.ends_with(": "))
      EXPECT_TRUE(op.Reason.starts_with(c.want)) << c.name << ": " << op.Reason;
    else
      EXPECT_EQ(op.Reason, c.want) << c.name;
    EXPECT_EQ(op.Op, "conflict");
    // Compared with the finding after the change, so the rows with an empty root and with "."
    // expect those values back.
    EXPECT_EQ(op.Root, f.CodexSkillsRoot) << c.name;
    EXPECT_EQ(op.ParsedName, "qm:plan") << c.name;
    EXPECT_EQ(op.TransitionAction, "transition_torvik") << c.name;
    // A conflict excludes both mutations; a caller that finds one has nothing to archive or
    // quarantine.
    EXPECT_TRUE(p.Archive.Op.empty() && p.Quarantine.Op.empty()) << c.name;
  }
}

TEST(LegacyPlanner, FindingRules) {
  ScopedHome home;
  TempDir t;
  WriteFile(t.Join("h/.codex/hooks.json"), R"({"hooks":{}})");
  LegacyArtifact hook = Whole("hook", t.Join("h/.codex/hooks.json"));

  // An unknown-family Codex finding with a mutable hook is planned as a
  // whole artifact, with no finding-level operation.
  LegacyFinding codex = Finding("codex", "unknown", t.Join("h"));
  codex.Artifacts = {hook};
  // An unknown family normally blocks automatic treatment. A mutable hook from Codex is accepted
  // here, while the same finding under claude-code is refused further down.
  EXPECT_TRUE(LegacyFindingCanAutoTransition(codex));
  auto p = PlanLegacyKitTransition(Bg(), {1, {codex}, {}}, home.zolvane_home(), "s1");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_EQ(p->Operations.size(), 2u);
  EXPECT_EQ(p->Operations[0].Op, "archive");
  EXPECT_EQ(p->Operations[1].Op, "neutralize");
  EXPECT_EQ(p->Operations[1].Reason, "disable high-confidence legacy Quillmere artifact after archive");
  // Another stamp moves every archive path, so the id changes with it.
  auto later = PlanLegacyKitTransition(Bg(), {1, {codex}, {}}, home.zolvane_home(), "s2");
  ASSERT_TRUE(later.ok());
  EXPECT_NE(later->PlanID, p->PlanID);

  // The same finding from Claude Code is not for the planner to act on.
  LegacyFinding claude = codex;
  claude.Runtime = "claude-code";
  EXPECT_FALSE(LegacyFindingCanAutoTransition(claude));
  auto kept = PlanLegacyKitTransition(Bg(), {1, {claude}, {}}, home.zolvane_home(), "s1");
  ASSERT_TRUE(kept.ok());
  // The state is empty because the preserve follows from the finding alone, without a look at the
  // file's content.
  EXPECT_EQ(View(*kept), (std::vector<OpView>{{"preserve", hook.Path, "",
                                               "low-confidence or unknown legacy artifact requires "
                                               "manual review"}}));

  // A velcana finding without artifacts gets exactly its install; an active
  // one is skipped.
  LegacyFinding velcana = Finding("codex", "velcana", t.Join("h"));
  auto install = PlanLegacyKitTransition(Bg(), {1, {velcana}, {}}, home.zolvane_home(), "s1");
  ASSERT_TRUE(install.ok());
  ASSERT_EQ(install->Operations.size(), 1u);
  EXPECT_EQ(install->Operations[0].Op, "install-zv-kit");
  EXPECT_EQ(install->Operations[0].TargetKit, "velcana");
  velcana.ZolvaneStatus = "active";
  velcana.ZolvaneActive = true;
  auto skip = PlanLegacyKitTransition(Bg(), {1, {velcana}, {}}, home.zolvane_home(), "s1");
  ASSERT_TRUE(skip.ok());
  EXPECT_EQ(View(*skip), (std::vector<OpView>{{"skip", "", "", "matching Zolvane kit is already active"}}));

  struct Status {
    const char* status;
    bool active;
    const char* want;
  };
  // A clear answer needs status and flag to agree; otherwise the result is "ambiguous", also for
  // an empty status. The remaining mismatch, "absent" with the flag set, is covered by the
  // lifecycle row of the operations table.
  const Status statuses[] = {{"absent", false, "absent"}, {"active", true, "active"},
                             {"active", false, "ambiguous"}, {"", false, "ambiguous"},
                             {"ambiguous", false, "ambiguous"}};
  for (const Status& s : statuses) {
    LegacyFinding f;
    f.ZolvaneStatus = s.status;
    f.ZolvaneActive = s.active;
    EXPECT_EQ(LegacyEffectiveZolvaneStatus(f), s.want) << s.status << s.active;
  }
}

TEST(LegacyPlanSummary, CountsEachKindAndTheStatesOfArchivesAndPreserves) {
  std::vector<LegacyOperation> ops;
  auto add = [&](const char* op, const char* state) {
    LegacyOperation o;
    o.Op = op;
    o.MutationState = state;
    ops.push_back(o);
  };
  // Three files give six pristine operations, but the expected state count is 3, since only the
  // archives among them are counted.
  for (int i = 0; i < 3; ++i) {
    add("archive", "pristine");
    add("neutralize", "pristine");
  }
  add("preserve", "modified");
  add("preserve", "shared-zv");
  add("preserve", "pristine");  // counts as a preserve, not a state
  add("quarantine", "");
  add("install-zv-kit", "");
  // Counts as a conflict, while its state is left out: the expected indeterminate count is 0.
  add("conflict", "indeterminate");
  add("skip", "");
  // An unknown kind raises no counter, and its untracked state is ignored as well.
  add("mystery", "untracked");
  LegacyPlanSummary s = SummarizeLegacyOperations(ops);
  // The values are positional: archive, neutralize, quarantine, install, preserve, conflict and
  // skip, then the five state counts. The JSON below lists them in the same order.
  EXPECT_EQ(s, (LegacyPlanSummary{3, 3, 1, 1, 3, 1, 1, {3, 1, 0, 1, 0}}));
  EXPECT_EQ(json::Compact(LegacyPlanSummaryToJSON(s)),
            R"({"archive":3,"neutralize":3,"quarantine":1,"installZolvane":1,"preserve":3,"conflict":1,"skip":1,)"
            R"("mutationStateCounts":{"pristine":3,"modified":1,"untracked":0,"sharedZv":1,"indeterminate":0}})");
}


// Follows one replacement folder from owned and intact to edited, unprovable and missing. The
// claim has to agree with the file on disk at the moment of checking.
TEST(LegacyOwnerClassifiedSkills, AnActiveFindingCarriesTheClaimsOfItsOwnedReplacement) {
  ScopedHome home;
  TempDir t;
  const std::string skills = t.Join("h/.agents/skills");
  WriteFile(skills + "/qm-plan-mode/SKILL.md", Skill("qm:plan-mode"));
  const std::string owned = skills + "/zv-plan-mode/SKILL.md";
  WriteFile(owned, Skill("plan-mode"));
  auto found = DiscoverCodex(t.Join("h"), skills);
  ASSERT_EQ(found.size(), 1u);
  LegacyFinding f = found[0];
  f.ZolvaneStatus = "active";
  f.ZolvaneActive = true;
  LegacyZolvaneClaim claim;
  claim.Path = owned;
  claim.SHA256 = digest::Sha256Hex(Skill("plan-mode"));
  claim.SizeBytes = static_cast<int64_t>(Skill("plan-mode").size());
  // The claim records the file's identity as well as its digest and size, captured against the
  // trusted form of the skills root.
  claim.FilesystemIdentity = std::make_shared<LegacyFilesystemIdentity>(CaptureLegacyFilesystemIdentity(
      "codex", "global", skills, owned, TrustedLegacyFindingRoot(skills)));
  ASSERT_EQ(claim.FilesystemIdentity->Status, "verified") << claim.FilesystemIdentity->Reason;
  LegacyZolvaneClaim elsewhere = claim;
  // A claim for a path outside the exact replacement folder. It is listed first and must be left
  // out of the operations, each of which ends up with one claim.
  elsewhere.Path = skills + "/other/SKILL.md";
  f.ZolvaneClaims = {elsewhere, claim};
  EXPECT_FALSE(VerifyLegacyZolvaneClaim(claim, f));
  // No value means that the owned replacement is intact, so the legacy skill may be archived and
  // quarantined.
  EXPECT_FALSE(ActiveCodexReplacementConflict(f).has_value());

  auto p = PlanLegacyKitTransition(Bg(), {1, {f}, {}}, home.zolvane_home(), "s");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_EQ(p->Operations.size(), 3u);
  // The kit is already active, so the plan ends with a skip where an absent kit would get an
  // install.
  EXPECT_EQ(p->Operations[2].Op, "skip");
  for (int i : {0, 1}) {
    ASSERT_EQ(p->Operations[i].ReplacementClaims.size(), 1u) << i;
    EXPECT_EQ(p->Operations[i].ReplacementClaims[0].Path, owned);
    // Each operation holds its own copy of the claim's identity.
    EXPECT_NE(p->Operations[i].ReplacementClaims[0].FilesystemIdentity, claim.FilesystemIdentity);
  }
  EXPECT_NE(json::Compact(LegacyPlanToJSON(*p)).find("\"replacementClaims\":[{\"path\":"),
            std::string::npos);

  // An edit since the claim was made disowns the replacement.
  WriteFile(owned, Skill("plan-mode, edited"));
  EXPECT_EQ(VerifyLegacyZolvaneClaim(claim, f).Message(), "Zolvane ownership claim changed for " + owned);
  auto conflict = ActiveCodexReplacementConflict(f);
  ASSERT_TRUE(conflict.has_value());
  EXPECT_EQ(conflict->Reason, "active Zolvane lifecycle does not own unchanged exact replacement " +
                                  TrustedLegacyFindingRoot(skills) + "/zv-plan-mode");
  // Indeterminate claims can prove nothing.
  WriteFile(owned, Skill("plan-mode"));
  // The content was put back just before, so the flag is what now causes the conflict. Its reason
  // differs from the one for a changed file.
  f.ZolvaneClaimsIndeterminate = true;
  EXPECT_EQ(ActiveCodexReplacementConflict(f)->Reason,
            "active Zolvane ownership evidence cannot verify exact replacements");
  // A missing replacement.
  f.ZolvaneClaimsIndeterminate = false;
  fs::remove_all(skills + "/zv-plan-mode");
  EXPECT_EQ(ActiveCodexReplacementConflict(f)->Reason,
            "active Zolvane lifecycle is missing exact replacement " + TrustedLegacyFindingRoot(skills) +
                "/zv-plan-mode");
}

}  // namespace
}  // namespace zv::migrate
