/*
 * Checks how a skill pinned by package, version and digest is obtained as a base, from an
 * installed kit or from the registry, and that no other tree is accepted in its place. A fake
 * provider serves one release from memory and counts its calls, and a fixed kit source stands for
 * the local side. Control runs from resolving to fetching into a staging folder to rebuilding the
 * tree there, with the digest compared at each stage. The last tests present pinned releases as
 * kits of their own and run the full resolver over them.
 */
#include "core/personalkit/vendra.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "core/personalkit/errors.h"
#include "core/personalkit/foundation.h"
#include "core/personalkit/resolve.h"
#include "core/skilloverlay/tree.h"
#include "support/testenv.h"

namespace zv::personalkit {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

ctx::Context Ctx() { return ctx::Context::Background(); }

const std::map<std::string, std::string> kRelease = {
    {"SKILL.md", "---\nname: tidy\n---\ntidy up\n"}, {"notes/a.md", "a\n"}};

// Every file gets mode 100644, the same mode the fake provider lists, so staged files that are
// unchanged rebuild to exactly this digest.
std::string DigestOf(const std::map<std::string, std::string>& files) {
  std::vector<skilloverlay::File> list;
  for (const auto& [p, d] : files) list.push_back({p, "100644", d});
  Result<skilloverlay::Tree> t = skilloverlay::NewTree(list);
  EXPECT_TRUE(t) << t.error().Message();
  return t->Digest();
}

// A registry skill source serving one release of @pub/tidy from memory.
class FakeProvider final : public skillsource::Provider {
 public:
  // Both written by Fetch and listed by Inspect. Changing it leaves the two digests below alone,
  // which is how a test makes the content disagree with what is claimed.
  std::map<std::string, std::string> files = kRelease;
  std::map<std::string, std::string> extra;  // written by Fetch, not listed
  // What Resolve claims, held apart from what Fetch claims, so that a case can falsify one and
  // leave the other right.
  std::string resolved_digest = DigestOf(kRelease);
  std::string fetched_digest = DigestOf(kRelease);
  // The counters show whether the registry was asked at all and how far a call got before it
  // failed.
  int resolves = 0, fetches = 0;
  std::string dest;
  skillsource::Reference asked;

  skillsource::Capabilities Capabilities() const override { return {"vendra", true, true}; }
  Result<skillsource::FetchResult> Fetch(const ctx::Context&, const skillsource::Resolution&,
                                         const std::string& d) override {
    ++fetches;
    dest = d;
    // Extra files are written after the listed ones, straight into the folder the caller chose.
    // The digest returned is the preset one and is not worked out from what was written.
    for (const auto& m : {files, extra})
      for (const auto& [p, data] : m) WriteFile(d + "/" + p, data);
    return skillsource::FetchResult{fetched_digest, "verified", {}};
  }
  Result<skillsource::Metadata> Inspect(const ctx::Context&,
                                        const skillsource::Resolution&) override {
    skillsource::Metadata m;
    // Lists only the regular files, so anything in extra lands on disk without being part of the
    // release.
    for (const auto& [p, d] : files)
      m.Files.push_back({p, "100644", static_cast<int64_t>(d.size()), ""});
    return m;
  }
  // Always an error, so code that needed this call to succeed would be noticed.
  Result<std::string> ReadFile(const ctx::Context&, const skillsource::Resolution&,
                               std::string_view) override {
    return zv::Error::New("not used");
  }
  Result<skillsource::Resolution> Resolve(const ctx::Context&,
                                          const skillsource::Reference& r) override {
    ++resolves;
    // Kept so a test can check which lock fields the caller filled in.
    asked = r;
    skillsource::Resolution res;
    res.Provider = "vendra";
    res.Identity = r.Identity;
    res.Version = r.Version;
    res.TreeDigest = resolved_digest;
    return res;
  }
};

// A foundation source over fixed kits, for the kit side of VendraBases.
class FixedKits final : public FoundationSource {
 public:
  // The order here is the order in which InstallableKits returns the ids.
  std::vector<KitInfo> kits;
  std::map<std::string, skilloverlay::Tree> trees;  // kit id -> the tree it ships
  Result<std::vector<std::string>> InstallableKits(const ctx::Context&) const override {
    std::vector<std::string> ids;
    for (const KitInfo& k : kits) ids.push_back(k.ID);
    return ids;
  }
  Result<KitInfo> Kit(const ctx::Context&, std::string_view id) const override {
    for (const KitInfo& k : kits)
      if (k.ID == id) return k;
    return MakeError(kCodeUnresolved, "no kit");
  }
  Result<skilloverlay::Tree> SkillTree(const ctx::Context&, std::string_view kit,
                                       std::string_view) const override {
    // Ignores the skill asked for, and at() throws for a kit without a tree, so a test must fill
    // trees for every kit whose tree will be read.
    return trees.at(std::string(kit));
  }
};

// Same paths, contents and modes as in DigestOf, so TreeOf(kRelease) carries the digest the tests
// pin.
skilloverlay::Tree TreeOf(const std::map<std::string, std::string>& files) {
  std::vector<skilloverlay::File> list;
  for (const auto& [p, d] : files) list.push_back({p, "100644", d});
  return *skilloverlay::NewTree(list);
}

// This overload throws if the folder is gone, so the staging root itself must survive the cleanup.
bool Empty(const std::string& dir) { return std::filesystem::is_empty(dir); }

// The foundation name swaps the leading "@" for "vendra:", and the reverse accepts only a
// well-formed lower-case package behind that prefix. A foundation id may be either such a name or
// a plain kit id.
TEST(VendraNames, PackageAndFoundationIds) {
  EXPECT_EQ(VendraFoundationName("@pub/skill"), "vendra:pub/skill");
  EXPECT_EQ(VendraPackageOf("vendra:pub/skill"), std::optional<std::string>("@pub/skill"));
  for (const char* bad : {"vendra:", "pub/skill", "vendra:Pub/Skill"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(VendraPackageOf(bad));
  }
  EXPECT_TRUE(ValidFoundationId("my-kit"));
  EXPECT_TRUE(ValidFoundationId("vendra:pub/skill"));
  for (const char* bad : {"my--kit", "-kit", "Kit"}) EXPECT_FALSE(ValidFoundationId(bad)) << bad;
}

TEST(VendraFoundation, FetchesStagesAndProvesThePinnedRelease) {
  TempDir staging;
  FakeProvider p;
  // Fetched into staging but not listed by Inspect. The tree must be built from the listing, since
  // taking in this file would change the digest.
  p.extra = {{"stray.txt", "not listed\n"}};
  VendraFoundation f(&p, "registry.example", staging.path());
  std::string digest = DigestOf(kRelease);
  Result<VendraBase> base = f.Base(Ctx(), "@pub/tidy", "1.2.0", digest);
  ASSERT_TRUE(base) << base.error().Message();
  EXPECT_EQ(base->Tree.Digest(), digest);
  EXPECT_FALSE(base->Tree.FindFile("stray.txt"));
  EXPECT_EQ(base->Foundation, (FoundationRef{"vendra:pub/tidy", "1.2.0", "", "", "local-unverified"}));
  EXPECT_EQ(base->OwnerKit, "vendra:pub/tidy");
  // The request must be marked as locked and as a kit base, and must carry the registry host and
  // the pinned digest along with it.
  EXPECT_TRUE(p.asked.Locked && p.asked.KitBase);
  EXPECT_EQ(p.asked.LockHost, "registry.example");
  EXPECT_EQ(p.asked.Digest, digest);
  EXPECT_TRUE(Empty(staging.path()));
}

// Three separate checks guard the digest. A wrong resolve stops before anything is fetched, hence
// 0 fetches; the other two need the download first. In the last case both claimed digests are
// right and only rebuilding from the staged files shows the change.
TEST(VendraFoundation, RefusesAnyOtherTreeAndLeavesNothingStaged) {
  std::string digest = DigestOf(kRelease);
  std::string other = DigestOf({{"SKILL.md", "other\n"}});
  struct Case {
    const char* name;
    std::function<void(FakeProvider&)> edit;
    const char* message;
    int fetches;
  };
  std::vector<Case> cases = {
      {"resolved elsewhere", [&](FakeProvider& p) { p.resolved_digest = other; },
       "Vendra serves @pub/tidy@1.2.0 as", 0},
      {"fetch reports another", [&](FakeProvider& p) { p.fetched_digest = other; },
       "the fetched @pub/tidy@1.2.0 is", 1},
      {"staged files differ", [&](FakeProvider& p) { p.files["SKILL.md"] = "changed\n"; },
       "the staged @pub/tidy@1.2.0 rebuilds as", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir staging;
    FakeProvider p;
    c.edit(p);
    VendraFoundation f(&p, "registry.example", staging.path());
    Result<VendraBase> base = f.Base(Ctx(), "@pub/tidy", "1.2.0", digest);
    ASSERT_FALSE(base);
    EXPECT_EQ(CodeOf(base.error()), "store.digest_mismatch");
    EXPECT_NE(base.error().Message().find(c.message), std::string::npos) << base.error().Message();
    EXPECT_EQ(p.fetches, c.fetches);
    // The staging folder must be emptied on failure as well as on success.
    EXPECT_TRUE(Empty(staging.path()));
  }
  // Without a provider the object can still be made; the refusal comes when a base is asked for.
  VendraFoundation none(nullptr, "registry.example");
  Result<VendraBase> unsupported = none.Base(Ctx(), "@pub/tidy", "1.2.0", digest);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(CodeOf(unsupported.error()), "source.unsupported");
}

KitInfo KitWith(const std::string& id, const std::string& version, bool revoked) {
  KitInfo k{id, version, "local-dev", "local-unverified", "", revoked, {}};
  // The owner differs from the kit id on purpose, so the test can tell that OwnerKit is taken from
  // the skill entry.
  k.Skills.push_back({"@pub/tidy", "tidy", "owner-kit"});
  return k;
}

TEST(VendraBases, KitsFirstThenTheRegistry) {
  std::string digest = DigestOf(kRelease);
  FakeProvider p;
  TempDir staging;
  VendraFoundation registry(&p, "h", staging.path());

  FixedKits kits;
  // Both kits ship the right tree, but older comes first with version 1.0.0. Choosing exact shows
  // that the version has to match as well as the content.
  kits.kits = {KitWith("older", "1.0.0", false), KitWith("exact", "1.2.0", false)};
  kits.trees = {{"older", TreeOf(kRelease)}, {"exact", TreeOf(kRelease)}};
  Result<VendraBase> fromKit = VendraBases(&kits, &registry).Base(Ctx(), "@pub/tidy", "1.2.0", digest);
  ASSERT_TRUE(fromKit) << fromKit.error().Message();
  EXPECT_EQ(fromKit->Foundation.Kit, "exact");
  EXPECT_EQ(fromKit->OwnerKit, "owner-kit");
  // A kit that fits settles it, and the registry is never contacted.
  EXPECT_EQ(p.resolves, 0);

  // The registry could still serve this release, but a revoked kit at the pinned version ends the
  // search with an error.
  kits.kits[1].Revoked = true;
  Result<VendraBase> revoked = VendraBases(&kits, &registry).Base(Ctx(), "@pub/tidy", "1.2.0", digest);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(CodeOf(revoked.error()), "source.revoked");

  // A kit with another tree at that version: the registry's base when it
  // has one, else the kit's mismatch rather than the registry's error.
  kits.kits[1].Revoked = false;
  kits.trees["exact"] = TreeOf({{"SKILL.md", "other\n"}});
  Result<VendraBase> fromRegistry =
      VendraBases(&kits, &registry).Base(Ctx(), "@pub/tidy", "1.2.0", digest);
  ASSERT_TRUE(fromRegistry) << fromRegistry.error().Message();
  EXPECT_EQ(fromRegistry->Foundation.Kit, "vendra:pub/tidy");
  // Now both sides fail: the kit has another tree and the registry resolves to another digest. The
  // kit's mismatch is the one reported.
  p.resolved_digest = "sha256:" + std::string(64, '0');
  Result<VendraBase> mismatch =
      VendraBases(&kits, &registry).Base(Ctx(), "@pub/tidy", "1.2.0", digest);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().Message().find("kit exact 1.2.0 ships @pub/tidy with a different tree"),
            std::string::npos);
  // With neither source there is nowhere to look, which counts as unresolved and not as
  // unsupported.
  Result<VendraBase> nothing = VendraBases(nullptr, nullptr).Base(Ctx(), "@pub/tidy", "1.2.0", digest);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(CodeOf(nothing.error()), "dependency.unresolved");
}

TEST(VendraFoundations, PseudoKitsOfPinnedReleases) {
  std::string digest = DigestOf(kRelease);
  FakeProvider p;
  TempDir staging;
  VendraFoundation registry(&p, "h", staging.path());
  VendraFoundations src(nullptr, &registry, {{"", "@pub/tidy", "1.2.0", digest}});

  // A pinned release can be looked up by its foundation name but is not offered as an installable
  // kit.
  Result<std::vector<std::string>> ids = src.InstallableKits(Ctx());
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  Result<KitInfo> kit = src.Kit(Ctx(), "vendra:pub/tidy");
  ASSERT_TRUE(kit) << kit.error().Message();
  EXPECT_EQ(kit->Version, "1.2.0");
  ASSERT_EQ(kit->Skills.size(), 1u);
  EXPECT_EQ(kit->Skills[0], (SkillRef{"@pub/tidy", "tidy", "vendra:pub/tidy"}));
  ASSERT_TRUE(src.SkillTree(Ctx(), "vendra:pub/tidy", "@pub/tidy"));
  EXPECT_EQ(p.fetches, 1);  // served from the cache after the first fetch

  // Pinning again, even with the same version and digest, drops the cached base, so the next
  // lookup fetches a second time.
  src.Pin("@pub/tidy", "1.2.0", digest);
  ASSERT_TRUE(src.Kit(Ctx(), "vendra:pub/tidy"));
  EXPECT_EQ(p.fetches, 2);

  Result<skilloverlay::Tree> other = src.SkillTree(Ctx(), "vendra:pub/tidy", "@pub/other");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Message().find("vendra:pub/tidy ships only @pub/tidy, not @pub/other"),
            std::string::npos);
  Result<KitInfo> unpinned = src.Kit(Ctx(), "vendra:pub/none");
  ASSERT_FALSE(unpinned);
  EXPECT_NE(unpinned.error().Message().find("no extends entry pins the vendra foundation vendra:pub/none"),
            std::string::npos);
  // A plain kit id goes to the kit source, and here that is null.
  Result<KitInfo> nokits = src.Kit(Ctx(), "alpha");
  ASSERT_FALSE(nokits);
  EXPECT_NE(nokits.error().Message().find("kit alpha is not available"), std::string::npos);
}

TEST(VendraFoundations, ResolveNeedsTheRegistrySource) {
  std::string digest = DigestOf(kRelease);
  Manifest m;
  m.Schema = kManifestSchema;
  m.Name = "mine";
  m.Extends = {{"", "@pub/tidy", "1.2.0", digest}};
  FakeProvider p;
  TempDir staging;
  VendraFoundation registry(&p, "h", staging.path());
  // The source gets its pins from the manifest's own extends list, so what it can serve is exactly
  // what the resolver will ask for.
  VendraFoundations src(nullptr, &registry, m.Extends);
  Result<Plan> plan = Resolve(Ctx(), nullptr, src, m);
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_EQ(plan->Packages.size(), 1u);
  EXPECT_EQ(plan->Packages[0].Foundation, "vendra:pub/tidy");
  EXPECT_EQ(plan->Packages[0].BaseTreeDigest, digest);

  // An ordinary kit source cannot serve registry releases. The same manifest that resolved above
  // is refused as unsupported, not reported as a missing kit.
  FixedKits kits;
  Result<Plan> refused = Resolve(Ctx(), nullptr, kits, m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), "source.unsupported");
  EXPECT_NE(refused.error().Message().find("vendra foundation @pub/tidy needs the Vendra source"),
            std::string::npos);
}

}  // namespace
}  // namespace zv::personalkit
