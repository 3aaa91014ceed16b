/*
 * Checks how a resolver decides where kits are read from: a local folder that holds kits comes
 * first, then the verified download cache, then nothing. The answer is stored and reused until
 * Invalidate is called. In the fixture a map replaces the verifying lookup and logs each question,
 * so tests can check the order of the lookups and which ones were never made. Two tests join the
 * resolver to a loader through a bound source, which reads from whatever the resolver currently
 * answers.
 */
#include "gui/api/kitsresolver.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "gui/api/localkits.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

// A download cache with kit folders, and a stand-in for the verifying
// lookup: (kit, runtime, channel) -> root.
struct CacheFixture {
  testing::ScopedHome home;
  testing::TempDir dir;
  std::string base = dir.Join("cache");
  // Passed as the local folder when a test wants the cache to be used: it exists but holds no kit.
  std::string nokits = dir.Join("nokits");
  std::map<std::string, std::string> verified;  // "kit/runtime/channel" -> root
  // Shared, so that the lookup lambda writes to the same log the test reads. The map of roots is
  // copied instead.
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  std::string preference;

  CacheFixture() { testing::WriteFile(nokits + "/.keep", ""); }
  // A verified copy of kit at <base>/<kit>/<runtime>/1.0.0.
  std::string Cache(const std::string& kit, const std::string& runtime,
                    const std::string& channel) {
    std::string root = base + "/" + kit + "/" + runtime + "/1.0.0";
    // The kit lies one level below the root, so each cached root looks like a kits folder with a
    // single kit in it.
    testing::WriteFile(root + "/" + kit + "/kit.yaml", "name: " + kit + "\nversion: 1.0.0\n");
    verified[kit + "/" + runtime + "/" + channel] = root;
    return root;
  }
  // Copies base, verified and preference as they are now, so a test has to fill the cache and set
  // the preference before calling this.
  ResolverDeps Deps() {
    ResolverDeps d;
    d.CacheBase = [b = base]() -> Result<std::string> { return b; };
    // With no installs, the channel order depends on the preference alone.
    d.Installs = [] { return std::vector<installtxn::GlobalKitInstall>{}; };
    d.PreferredChannel = [p = preference] { return p; };
    d.VerifiedRoot = [v = verified, a = asked](const std::string& kit, const std::string& runtime,
                                               const std::string& channel) -> Result<std::string> {
      // Logged before the lookup, so misses are recorded as well as hits.
      a->push_back(kit + "/" + runtime + "/" + channel);
      auto it = v.find(kit + "/" + runtime + "/" + channel);
      // A kit that isn't cached is an ok result with an empty root, not an error.
      return it == v.end() ? std::string() : it->second;
    };
    return d;
  }
};

// alpha is in the cache too, but the lookup log stays empty: once a local tree is found, the cache
// isn't consulted at all.
TEST(KitsSourceResolver, LocalTreeWinsOverTheCache) {
  CacheFixture f;
  f.Cache("alpha", "claude-code", "stable");
  std::string repo = f.dir.Join("repo");
  testing::WriteFile(repo + "/core/kit.yaml", "name: core\nversion: 1\n");
  KitsSourceResolver r(repo, f.Deps());
  KitsSourceResolution res = r.Resolve();
  EXPECT_EQ(res.Mode, KitsSourceMode::kRepo);
  EXPECT_EQ(res.RepoDir, repo);
  EXPECT_TRUE(f.asked->empty());
  EXPECT_EQ(res.ScriptAuditRoots(), std::vector<std::string>{repo});
  // In this mode any kit name gives the tree's folder, with no check that such a kit exists.
  EXPECT_EQ(res.KitsDirForKit("anything"), std::make_pair(repo, true));
}

// A folder of kits without a core kit (the examples, ZOLVANE_KITS_DIR) is
// the local tree too: the window lists its kits whole, as the dashboard
// does, instead of bare names taken from the installs.
TEST(KitsSourceResolver, AFolderOfKitsIsALocalTree) {
  CacheFixture f;
  f.Cache("alpha", "claude-code", "stable");
  std::string kits = f.dir.Join("examples");
  testing::WriteFile(kits + "/guide/kit.yaml",
                     "name: guide\nversion: 0.1.0\ndescription: A guide kit\n");
  testing::WriteFile(kits + "/guide/skills/one/SKILL.md", "---\nname: one\ndescription: d\n---\n");
  auto resolver = std::make_shared<KitsSourceResolver>(kits, f.Deps());
  EXPECT_EQ(resolver->Resolve().Mode, KitsSourceMode::kRepo);
  EXPECT_EQ(resolver->Resolve().RepoDir, kits);
  // The loader gets no folder of its own and reads only through the resolver. The deps are given
  // by position: installs, preferred channel, and an empty service.
  LocalKitLoader loader("", NewResolverBoundSource(resolver),
                        LoaderDeps{[] {
                                     installtxn::GlobalKitInstall g;
                                     g.KitID = "guide";
                                     g.Version = "0.1.0";
                                     return std::vector<installtxn::GlobalKitInstall>{g};
                                   },
                                   [] { return std::string(); }, {}});
  auto listed = loader.ListKits(ctx::Context::Background());
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, "guide");
  EXPECT_EQ((*listed)[0].Version, "0.1.0");
  EXPECT_EQ((*listed)[0].Description, "A guide kit");
  EXPECT_TRUE((*listed)[0].Installed);
  // A folder with no kit in it is not a tree: the cache serves.
  EXPECT_EQ(KitsSourceResolver(f.nokits, f.Deps()).Resolve().Mode, KitsSourceMode::kVerifiedCache);
}

TEST(KitsSourceResolver, CacheLookupOrderAndIgnoredFolders) {
  CacheFixture f;
  f.preference = "beta";
  std::string cursor_root = f.Cache("alpha", "cursor", "stable");
  std::string beta_root = f.Cache("beta-kit", "codex", "beta");
  f.Cache("core", "claude-code", "stable");  // never a kit of its own
  // Capitals and underscores are not allowed in a kit id, so this folder must be passed over
  // without a lookup.
  testing::WriteFile(f.base + "/Not_A_Kit/x", "");
  KitsSourceResolver r(f.nokits, f.Deps());
  KitsSourceResolution res = r.Resolve();
  ASSERT_EQ(res.Mode, KitsSourceMode::kVerifiedCache);
  // beta-kit is found under codex in the preferred beta channel. alpha has only a stable copy for
  // cursor, so it is found at the last of its six lookups.
  EXPECT_EQ(res.RootsByKit,
            (std::map<std::string, std::string>{{"alpha", cursor_root}, {"beta-kit", beta_root}}));
  std::vector<std::string> alpha_asked;
  for (const std::string& a : *f.asked) {
    if (a.starts_with("alpha/")) alpha_asked.push_back(a);
    EXPECT_FALSE(a.starts_with("core/") || a.starts_with("Not_A_Kit/")) << a;
  }
  // The preferred channel first, every runtime of it, then stable.
  EXPECT_EQ(alpha_asked, (std::vector<std::string>{"alpha/claude-code/beta", "alpha/codex/beta",
                                                   "alpha/cursor/beta", "alpha/claude-code/stable",
                                                   "alpha/codex/stable", "alpha/cursor/stable"}));
  // For the cache the audit roots go down to the kit folders, while a local tree is given as one
  // root.
  EXPECT_EQ(res.ScriptAuditRoots(),
            (std::vector<std::string>{cursor_root + "/alpha", beta_root + "/beta-kit"}));
  EXPECT_FALSE(res.KitsDirForKit("").second);  // "core" is never cached
  EXPECT_EQ(res.KitsDirForKit("alpha"), std::make_pair(cursor_root, true));

  auto src = r.Source();
  auto ids = src->List(ctx::Context::Background());
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->size(), 2u);
  EXPECT_TRUE(src->Read(ctx::Context::Background(), "alpha", "kit.yaml").ok());
  // For a kit that isn't cached, Read fails with an error naming it, while Exists succeeds and
  // answers false.
  auto missing = src->Read(ctx::Context::Background(), "gamma", "kit.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "kitsource: kit \"gamma\" is not present in the verified cache");
  EXPECT_FALSE(*src->Exists(ctx::Context::Background(), "gamma", "kit.yaml"));
}

// Both channels are in the order whatever the preference is; it only decides which comes first. An
// unknown name such as nightly is not added and leaves stable in front.
TEST(KitsSourceResolver, ChannelOrderWithoutInstalls) {
  struct Case {
    std::string preference;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"stable", "beta"}},
      {"beta", {"beta", "stable"}},
      {"stable", {"stable", "beta"}},
      {"nightly", {"stable", "beta"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CatalogChannelOrder("alpha", {}, c.preference), c.want) << c.preference;
  }
}

// No kit was cached, so the cache folder doesn't exist either, and that must not count as an
// error. Reading a kit then fails, but listing succeeds with no kits.
TEST(KitsSourceResolver, NothingFoundIsTheEmptySource) {
  CacheFixture f;
  KitsSourceResolver r(f.nokits, f.Deps());
  EXPECT_EQ(r.Resolve().Mode, KitsSourceMode::kNone);
  EXPECT_TRUE(r.Resolve().ScriptAuditRoots().empty());
  auto read = r.Source()->Read(ctx::Context::Background(), "alpha", "kit.yaml");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Message(), "kitsource: no kits source is available (kit \"alpha\")");
  EXPECT_TRUE(r.Source()->List(ctx::Context::Background())->empty());
}

TEST(KitsSourceResolver, InvalidateOvertakingAResolutionDiscardsIt) {
  CacheFixture f;
  std::string repo = f.dir.Join("repo");
  testing::WriteFile(repo + "/core/kit.yaml", "name: core\nversion: 1\n");
  KitsSourceResolver r(repo, f.Deps());
  // Stores the first answer, which the overtaken resolution below has to fall back on.
  ASSERT_EQ(r.Resolve().Mode, KitsSourceMode::kRepo);
  int resolutions = 0;
  // The next resolution finds no tree, and is overtaken by an Invalidate.
  std::filesystem::remove_all(repo);
  r.Invalidate();
  // Runs after a resolution is worked out and before it is stored, which imitates a second thread
  // without needing one. The hook calls back into the resolver, so Resolve must not hold a lock
  // that Invalidate needs while it runs.
  r.SetAfterResolveHook([&] {
    if (++resolutions == 1) r.Invalidate();
  });
  // The folder is already gone and this resolution found nothing, but the Invalidate in the hook
  // made that result stale, so it was thrown away.
  EXPECT_EQ(r.Resolve().Mode, KitsSourceMode::kRepo);  // the earlier answer stays
  EXPECT_EQ(resolutions, 1);
  EXPECT_EQ(r.Resolve().Mode, KitsSourceMode::kNone);  // and the next call decides again
  EXPECT_EQ(resolutions, 2);
  EXPECT_EQ(r.Resolve().Mode, KitsSourceMode::kNone);
  EXPECT_EQ(resolutions, 2);  // then it is kept
}

TEST(KitsSourceResolver, BoundSourceFollowsInvalidation) {
  CacheFixture f;
  std::string repo = f.dir.Join("repo");
  // The repo folder doesn't exist yet, so the first answer is that there is no source.
  auto resolver = std::make_shared<KitsSourceResolver>(repo, f.Deps());
  auto bound = NewResolverBoundSource(resolver);
  LocalKitLoader loader("", bound, LoaderDeps{[] { return std::vector<installtxn::GlobalKitInstall>{}; },
                                               [] { return std::string(); }, {}});
  // Links the two caches: dropping the loader's install state also makes the resolver decide
  // again. The hook holds its own pointer, so the resolver lives as long as the hook does.
  loader.SetInstallStateInvalidatedHook([resolver] { resolver->Invalidate(); });
  EXPECT_TRUE(bound->List(ctx::Context::Background())->empty());
  testing::WriteFile(repo + "/core/kit.yaml", "name: core\nversion: 1\n");
  testing::WriteFile(repo + "/alpha/kit.yaml", "name: alpha\nversion: 1\n");
  EXPECT_TRUE(bound->List(ctx::Context::Background())->empty());  // still the stored answer
  loader.InvalidateListKitsInstallState();
  // Both kits count here, because the source lists core as well. Leaving core out is the loader's
  // part.
  EXPECT_EQ(bound->List(ctx::Context::Background())->size(), 2u);
}

}  // namespace
}  // namespace zv::api
