/*
 * Checks how a skill reference becomes the base an evolution starts from: which kit serves it,
 * which tree it has, and whether a change must land as a fork. Tests write kits, personal kits,
 * cached builds and receipts under a temporary home, then resolve a reference and compare the
 * base's fields or the error's detail text. What is on disk and in the installed-version map has
 * to be in place before the resolving call, because that call reads it. Further tests cover the
 * choice of kits folders, bases re-resolved from a recorded candidate, the evaluation catalog, a
 * missing draft folder, and an overlay applied through a real kit transition.
 */
#include "kits/skillevolution/skillevolution.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "kits/personalkitengine/personalkitengine.h"
#include "core/skillevolve/candidate_fixture.h"
#include "core/skillevolve/errors.h"
#include "install/skillstate/state.h"
#include "kits/personalkitengine/kit_fixture.h"
#include "kits/skilltransition/projection.h"
#include "platform/fsutil/file.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::skillevolution {
namespace {

using personalkitengine::KitTest;

namespace se = skillevolve;
namespace fs = std::filesystem;
using zv::testing::WriteFile;

const ctx::Context kCtx = ctx::Context::Background();

// One kit of a kits folder exporting the given "{name, path}" lines, with a
// SKILL.md per skill.
void Kit(const std::string& dir, const std::string& id, const std::vector<std::string>& aliases,
         const std::string& version = "1.0.0", const std::string& extends = "") {
  std::string yaml = "name: " + id + "\nversion: \"" + version + "\"\ndescription: d\n";
  // A kit that extends another lists its skills under appends instead of exports, so the inherited
  // skills remain and these are added to them.
  yaml +=
      extends.empty() ? "exports:\n  skills:\n" : "extends: " + extends + "\nappends:\n  skills:\n";
  for (const std::string& a : aliases) {
    yaml += "    - {name: " + a + ", path: skills/" + a + "/}\n";
    // The body names both the kit and the skill, so two kits shipping the same alias still have
    // different trees.
    WriteFile(dir + "/" + id + "/skills/" + a + "/SKILL.md",
              "---\nname: " + a + "\n---\n" + id + " " + a + "\n");
  }
  WriteFile(dir + "/" + id + "/kit.yaml", yaml);
}

// Works in dir (made when missing) for the life of the object.
class ScopedCwd {
 public:
  // The working directory belongs to the whole process, and the default ./kits is looked up
  // against it. The old one is noted before the move so that the destructor can go back.
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) back_ = buf;
    fs::create_directories(dir);
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ScopedCwd() { (void)::chdir(back_.c_str()); }

 private:
  std::string back_;
};

// An error of another kind yields its message in a marked text instead of a null dereference, so a
// failed comparison prints what really came back.
std::string Detail(const Error& e) {
  const se::EvolveError* ee = se::ErrorOf(e);
  return ee ? ee->Detail : "<not an evolution error: " + e.Message() + ">";
}

// Gives each test an empty home and its own answer to which kit versions are installed. The kits
// folder is not created here: a test that needs one writes it with Kit.
class EvolveBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zhome_ = scoped_.zolvane_home();
    fs::create_directories(zhome_);
    kits_ = scoped_.home() + "/kits";
    saved_ = personalkitengine::InstalledKitVersionSlot();
    // The slot is shared by the process. The lambda looks into installed_ when it is called, so a
    // test may fill the map after SetUp; a kit not in the map gives an empty version, meaning not
    // installed.
    personalkitengine::InstalledKitVersionSlot() = [this](const std::string& kit) {
      auto it = installed_.find(kit);
      return it == installed_.end() ? std::string() : it->second;
    };
  }
  // The lambda in the slot holds a pointer to this fixture, so the former function must be put
  // back before the fixture is destroyed.
  void TearDown() override { personalkitengine::InstalledKitVersionSlot() = saved_; }

  // Builds a fresh resolver per call from the current kits_, which lets a test add kits or point
  // kits_ elsewhere between calls. The false marks the folder as named rather than defaulted, so
  // cached builds play no part.
  Result<se::Base> Resolve(const std::string& ref, bool shared = false) {
    return EvolveBase(EvolveKits{kits_, false}, zhome_, shared)(kCtx, ref);
  }

  zv::testing::ScopedHome scoped_;
  std::string zhome_, kits_;
  std::map<std::string, std::string> installed_;
  personalkitengine::InstalledKitVersionFn saved_;
};

// Case, outer spaces, outer slashes and the zv- or zv: prefix do not matter when a reference is
// matched. "  /kit-a/zv-tidy/ " is thus kit kit-a with skill tidy, the same base as plain "TIDY".
// None of the references names zv-plan, the one skill two kits ship here.
TEST_F(EvolveBaseTest, ReferenceFormsMatchOneSkill) {
  Kit(kits_, "kit-a", {"zv-tidy", "zv-plan"});
  Kit(kits_, "kit-b", {"zv-plan"}, "2.0.0");
  Kit(kits_, "kit-c", {"zv-lint"});
  struct Case {
    std::string ref, identity, kit;
  } cases[] = {
      {"zv-tidy", "@zolvane/tidy", "kit-a"},
      {"zv:tidy", "@zolvane/tidy", "kit-a"},
      {"TIDY", "@zolvane/tidy", "kit-a"},
      {"@zolvane/tidy", "@zolvane/tidy", "kit-a"},
      {"  /kit-a/zv-tidy/ ", "@zolvane/tidy", "kit-a"},
      {"kit-a/tidy", "@zolvane/tidy", "kit-a"},
      {"kit-c/lint", "@zolvane/lint", "kit-c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto b = Resolve(c.ref);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    EXPECT_EQ(b->Identity, c.identity);
    EXPECT_EQ(b->Kit, c.kit);
    EXPECT_EQ(b->Version, "1.0.0");
    EXPECT_FALSE(b->Shared);
    EXPECT_FALSE(b->Fork);
    // With no overlay running, the tree to evolve is the foundation's own tree, hence equal
    // digests and an empty prior overlay digest.
    EXPECT_EQ(b->FoundationTreeDigest, b->Tree.Digest());
    EXPECT_TRUE(b->PriorOverlayDigest.empty());
  }
  // The kit part narrows the search: kit-c does not ship tidy.
  auto wrongKit = Resolve("kit-c/tidy");
  ASSERT_FALSE(wrongKit.ok());
  EXPECT_EQ(Detail(wrongKit.error()), "no installable kit in the kits directory ships kit-c/tidy");
}

TEST_F(EvolveBaseTest, SharedSkills) {
  // zv-plan ships from two kits: one identity counted twice; the lower
  // kit id serves it and the change lands as a fork.
  Kit(kits_, "kit-a", {"zv-plan"});
  Kit(kits_, "kit-b", {"zv-plan", "zv-solo"}, "2.0.0");
  Kit(kits_, "core", {"zv-base"});
  // torvik extends core and so offers zv-base as well as its own zv-review; the base lookup below
  // finds zv-base under torvik, not under core.
  Kit(kits_, "torvik", {"zv-review"}, "1.4.0", "core");
  auto plan = Resolve("zv-plan");
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_EQ(plan->Kit, "kit-a");
  EXPECT_TRUE(plan->Shared);
  ASSERT_TRUE(plan->Fork);
  EXPECT_EQ(plan->Fork->Identity, "@local/plan");
  EXPECT_EQ(plan->Fork->Alias, "plan");
  EXPECT_TRUE(plan->PriorOverlayDigest.empty());
  // A skill of "core" is shared even though only torvik offers it.
  auto base = Resolve("zv-base");
  ASSERT_TRUE(base.ok()) << base.error().Message();
  EXPECT_EQ(base->Kit, "torvik");
  EXPECT_TRUE(base->Shared);
  ASSERT_TRUE(base->Fork);
  EXPECT_EQ(base->Fork->Identity, "@local/base");
  // One kit only, not shared; the shared hint forces it.
  auto solo = Resolve("zv-solo");
  ASSERT_TRUE(solo.ok());
  EXPECT_FALSE(solo->Shared);
  // The same reference as above, now with the caller's shared hint: it can turn an unshared skill
  // into a shared one and so bring in the fork.
  auto hinted = Resolve("zv-solo", true);
  ASSERT_TRUE(hinted.ok());
  EXPECT_TRUE(hinted->Shared);
  ASSERT_TRUE(hinted->Fork);
  EXPECT_EQ(hinted->Fork->Identity, "@local/solo");
}

// Another kit's projection of the same identity in the global Claude Code
// skills root makes the skill shared.
TEST_F(EvolveBaseTest, AnotherKitsProjectionMakesItShared) {
  Kit(kits_, "kit-a", {"zv-tidy"});
  auto sc = skilltransition::LoadVendraScope(zhome_, "", "global");
  ASSERT_TRUE(sc.ok()) << sc.error().Message();
  auto t0 = sc->ResolveTarget("claude-code");
  ASSERT_TRUE(t0.ok());
  // The skills root is created first and the scope then loaded again, because the receipt below
  // records the root's resolved path and identity, and the identity is asserted to be non-empty on
  // this second load.
  fs::create_directories((*t0)->root);
  auto reloaded = skilltransition::LoadVendraScope(zhome_, "", "global");
  ASSERT_TRUE(reloaded.ok());
  auto t = reloaded->ResolveTarget("claude-code");
  ASSERT_TRUE(t.ok());
  ASSERT_FALSE((*t)->identity.empty());
  // Writes a receipt with a single projection of zv-tidy held by the given owner. Both calls write
  // the same path, so the second replaces the first and the owner is the one thing that changes
  // between the two checks.
  auto receiptFor = [&](const std::string& owner) {
    skillstate::Object p =
        skillstate::NewProjection("zv-tidy", "sha256:" + std::string(64, 'a'), "1", "copy", {},
                                  {{owner, "@zolvane/tidy", ""}});
    WriteFile(zhome_ + "/" + (*t)->receiptRel,
              skillstate::EncodeReceipt(nullptr, {p}, "claude-code", "global", "native", (*t)->root,
                                        (*t)->resolved, (*t)->identity));
  };
  receiptFor("kit:kit-a");  // the kit's own projection is not another owner
  auto own = Resolve("zv-tidy");
  ASSERT_TRUE(own.ok()) << own.error().Message();
  EXPECT_FALSE(own->Shared);
  // An empty answer means that no other kit holds the skill; otherwise the answer is the owner as
  // the receipt has it, with its kit: prefix.
  EXPECT_EQ(InstalledByOtherKit(zhome_, "kit-a", "@zolvane/tidy", "zv-tidy"), "");
  receiptFor("kit:other");
  // The alias is compared without regard to case, but the identity has to match too: the next line
  // keeps the alias, changes the identity and finds no owner.
  EXPECT_EQ(InstalledByOtherKit(zhome_, "kit-a", "@zolvane/tidy", "ZV-Tidy"), "kit:other");
  EXPECT_EQ(InstalledByOtherKit(zhome_, "kit-a", "@zolvane/else", "zv-tidy"), "");
  auto shared = Resolve("zv-tidy");
  ASSERT_TRUE(shared.ok()) << shared.error().Message();
  EXPECT_TRUE(shared->Shared);
  ASSERT_TRUE(shared->Fork);
  EXPECT_EQ(shared->Fork->Identity, "@local/tidy");
}

// Each refusal carries the same code, so the detail text is what tells the reasons apart. It
// repeats the reference as typed, including the leading space and capitals of " Local/Mine/". An
// unknown @acme identity gets an extra clause on Vendra packages that @zolvane and @local ones do
// not.
TEST_F(EvolveBaseTest, Refusals) {
  Kit(kits_, "kit-a", {"zv-tidy"});
  // "zv-tidy" is kit-a's alias and, through the "zv-" rule, names kit-b's
  // zv-zv-tidy too: two identities.
  Kit(kits_, "kit-b", {"zv-zv-tidy"});
  struct Case {
    std::string ref, detail;
  } cases[] = {
      {"local/mine",
       "local/mine is a personal kit skill; improve the foundation skill it overlays instead"},
      {" Local/Mine/",
       " Local/Mine/ is a personal kit skill; improve the foundation skill it overlays instead"},
      {"zv-tidy", "zv-tidy names more than one skill; use kit/alias"},
      {"zv-nothing", "no installable kit in the kits directory ships zv-nothing"},
      {"@zolvane/nothing", "no installable kit in the kits directory ships @zolvane/nothing"},
      {"@local/nothing", "no installable kit in the kits directory ships @local/nothing"},
      {"@acme/nothing",
       "no installable kit in the kits directory ships @acme/nothing; evolution does not support "
       "Vendra packages yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto b = Resolve(c.ref);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(se::CodeOf(b.error()), se::kCodeBaseUnresolved);
    EXPECT_EQ(Detail(b.error()), c.detail);
  }
  // The kit part picks one of the two.
  auto b = Resolve("kit-a/zv-tidy");
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->Kit, "kit-a");
  EXPECT_EQ(b->Identity, "@zolvane/tidy");
  // A personal kit reference is refused before any kit is read.
  kits_ = scoped_.home() + "/no-kits";
  auto local = Resolve("local/mine");
  ASSERT_FALSE(local.ok());
  EXPECT_NE(Detail(local.error()).find("is a personal kit skill"), std::string::npos);
  // A kits directory that cannot be opened loses its cause's words.
  auto missing = Resolve("zv-tidy");
  ASSERT_FALSE(missing.ok());
  // The cause is reduced to its code in brackets, dependency.unresolved, so the user sees neither
  // the system's message nor the folder's path.
  EXPECT_EQ(se::CodeOf(missing.error()), se::kCodeBaseUnresolved);
  EXPECT_EQ(Detail(missing.error()),
            "the base of zv-tidy could not be read (dependency.unresolved)");
}

TEST_F(EvolveBaseTest, NewLocalSkillsOfPersonalKits) {
  Kit(kits_, "kit-a", {"zv-tidy"});
  // Writes a personal kit that extends kit-a 1.0.0 and adds one skill of its own under an @local
  // identity. The skill's text holds the kit's name, so the same alias in two kits differs in
  // content.
  auto personal = [&](const std::string& name, const std::string& alias) {
    const std::string dir = zhome_ + "/kits/personal/" + name;
    WriteFile(dir + "/personal-kit.yaml",
              "schema: zolvane.personal-kit/v1\nname: " + name +
                  "\nextends:\n  - kit: kit-a\n    version: 1.0.0\nskills:\n"
                  "  - identity: \"@local/" +
                  alias + "\"\n    alias: " + alias + "\n    dir: skills/" + alias + "\n");
    WriteFile(dir + "/skills/" + alias + "/SKILL.md",
              "---\nname: " + alias + "\n---\n" + name + "\n");
  };
  personal("mine", "notes");
  // Ignored: a folder that is no personal kit name, and an unreadable kit.
  WriteFile(zhome_ + "/kits/personal/Bad_Name/personal-kit.yaml", "schema: x\n");
  // This folder has a valid kit name but a manifest that does not load, while Bad_Name fails on
  // the name already. Neither may stop the lookup of notes in mine.
  WriteFile(zhome_ + "/kits/personal/broken/personal-kit.yaml", "schema: x\n");
  for (const std::string ref : {"notes", "@local/notes", " NOTES "}) {
    SCOPED_TRACE(ref);
    auto b = Resolve(ref);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    EXPECT_EQ(b->Identity, "@local/notes");
    EXPECT_EQ(b->Alias, "notes");
    EXPECT_EQ(b->Kit, "mine");
    // The personal kit is both the source and the prior kit of such a skill. No foundation kit
    // stands behind it, so the version is empty and the foundation digest is that of its own tree.
    EXPECT_EQ(b->PriorPersonalKit, "mine");
    EXPECT_EQ(b->Version, "");
    EXPECT_FALSE(b->Shared);
    EXPECT_EQ(b->FoundationTreeDigest, b->Tree.Digest());
  }
  // The foundation skill is still found past the personal kits.
  auto tidy = Resolve("zv-tidy");
  ASSERT_TRUE(tidy.ok());
  EXPECT_EQ(tidy->Kit, "kit-a");
  // A second personal kit with the same new skill makes the reference ambiguous: it is refused
  // rather than settled by kit order, unlike a foundation skill shipped by two kits.
  personal("other", "notes");
  auto two = Resolve("notes");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(Detail(two.error()), "notes is a new skill of more than one personal kit");
}

// The folder comes from the flag, then from ZOLVANE_KITS_DIR, then from the default ./kits.
// Defaulted is true in the last case alone, and that is what lets cached builds of installed kits
// join in, as the wording of Where shows.
TEST_F(EvolveBaseTest, KitsChoice) {
  zv::testing::ScopedEnv env;
  env.Unset("ZOLVANE_KITS_DIR");
  EXPECT_EQ(NewEvolveKits("").Dir, "./kits");
  EXPECT_TRUE(NewEvolveKits("").Defaulted);
  EXPECT_EQ(NewEvolveKits("").Where(), "the kits directory or the cached installed kit builds");
  {
    // The inner scope keeps the variable out of the default cases that follow the block.
    zv::testing::ScopedEnv set;
    set.Set("ZOLVANE_KITS_DIR", "/env/kits");
    EXPECT_EQ(NewEvolveKits("").Dir, "/env/kits");
    EXPECT_FALSE(NewEvolveKits("").Defaulted);
    EXPECT_EQ(NewEvolveKits("/flag").Dir, "/flag");  // the flag wins
    EXPECT_EQ(NewEvolveKits("/flag").Where(), "the kits directory");
    // Named and missing: that directory alone.
    EXPECT_EQ(NewEvolveKits("").Dirs(), (std::vector<std::string>{"/env/kits"}));
  }
  // Defaulted with neither ./kits nor a cached build.
  ScopedCwd cwd(scoped_.home() + "/empty");
  EvolveKits def = NewEvolveKits("");
  // The working directory is a new empty folder and the cache has not been written yet, so neither
  // place offers anything and Source has to fail instead of returning an empty source.
  EXPECT_TRUE(def.Dirs().empty());
  auto none = def.Source(kCtx);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(se::CodeOf(none.error()), se::kCodeBaseUnresolved);
  // Searching backwards from position 0 can match only at the start, so this pins the opening of
  // the message and leaves its ending free.
  EXPECT_EQ(Detail(none.error())
                .rfind("no kits directory was found and no globally installed kit has a cached", 0),
            0u);
  // The cache: a build of an installed kit is offered; a kit not installed,
  // a folder that is no kit id and a plain file are not; ./kits wins for a
  // kit it holds.
  const std::string cache = zhome_ + "/cache/kits";
  Kit(cache + "/kit-c/claude-code/1.2.0", "kit-c", {"zv-cached"}, "1.2.0");
  Kit(cache + "/kit-d/claude-code/1.0.0", "kit-d", {"zv-stray"});
  Kit(cache + "/kit-a/claude-code/3.0.0", "kit-a", {"zv-old"}, "3.0.0");
  fs::create_directories(cache + "/Not_A_Kit");
  WriteFile(cache + "/plain", "x");
  // Being installed is not enough: Not_A_Kit is listed but its folder name is no kit id, and kit-a
  // 3.0.0 gives way to the kit-a in ./kits. kit-d has a cached build but no entry here, so it is
  // left out.
  installed_ = {{"kit-c", "1.2.0"}, {"kit-a", "3.0.0"}, {"Not_A_Kit", "1.0.0"}};
  // This is ./kits as seen from the working directory set above. It is created only now, after the
  // checks that need it absent.
  Kit(scoped_.home() + "/empty/kits", "kit-a", {"zv-tidy"});
  std::vector<std::string> dirs = NewEvolveKits("").Dirs();
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], "./kits");
  EXPECT_EQ(dirs[1], cache + "/kit-c/claude-code/1.2.0");
  auto src = NewEvolveKits("").Source(kCtx);
  ASSERT_TRUE(src.ok()) << src.error().Message();
  // The source merges both folders: kit-a comes from ./kits and kit-c from the cache.
  EXPECT_EQ(*(*src)->InstallableKits(kCtx), (std::vector<std::string>{"kit-a", "kit-c"}));
  auto missingKit = (*src)->Kit(kCtx, "kit-z");
  ASSERT_FALSE(missingKit.ok());
  EXPECT_EQ(Detail(missingKit.error()), "kit kit-z is not available");
  auto missingTree = (*src)->SkillTree(kCtx, "kit-z", "@zolvane/x");
  ASSERT_FALSE(missingTree.ok());
  EXPECT_EQ(se::CodeOf(missingTree.error()), se::kCodeBaseUnresolved);
  // Resolves through the merged source to show that a cached build can serve a base with its own
  // version, and that the uninstalled kit-d's skill is reported as not found, with both places
  // named.
  auto cached = EvolveBase(NewEvolveKits(""), zhome_, false)(kCtx, "zv-cached");
  ASSERT_TRUE(cached.ok()) << cached.error().Message();
  EXPECT_EQ(cached->Kit, "kit-c");
  EXPECT_EQ(cached->Version, "1.2.0");
  auto notFound = EvolveBase(NewEvolveKits(""), zhome_, false)(kCtx, "zv-stray");
  ASSERT_FALSE(notFound.ok());
  EXPECT_EQ(
      Detail(notFound.error()),
      "no installable kit in the kits directory or the cached installed kit builds ships zv-stray");
}

TEST_F(EvolveBaseTest, SourceForAPersonalKit) {
  ScopedCwd cwd(scoped_.home() + "/work");
  const std::string local = scoped_.home() + "/work/kits";
  const std::string cache = zhome_ + "/cache/kits";
  Kit(local, "kit-a", {"zv-tidy"}, "2.0.0");
  Kit(cache + "/kit-b/claude-code/1.2.0", "kit-b", {"zv-plan"}, "1.2.0");
  Kit(cache + "/kit-b/claude-code/1.3.0", "kit-b", {"zv-plan", "zv-new"}, "1.3.0");
  // Builds a manifest in memory with just a name and the pinned kits, in the order given; that
  // order matters because a kit may be pinned twice.
  auto manifest = [](std::vector<std::pair<std::string, std::string>> pins) {
    personalkit::Manifest m;
    m.Name = "mine";
    for (auto& [kit, version] : pins) {
      personalkit::Extend e;
      e.Kit = kit;
      e.Version = version;
      m.Extends.push_back(e);
    }
    return m;
  };
  // kit-a pinned at 1.2.0 with no such cached build: ./kits serves it at
  // its own version. kit-b twice: the first pin (1.2.0) decides.
  auto src = NewEvolveKits("").ForManifest(
      kCtx, manifest({{"kit-a", "1.2.0"}, {"kit-b", "1.2.0"}, {"kit-b", "1.3.0"}}));
  ASSERT_TRUE(src.ok()) << src.error().Message();
  EXPECT_EQ(*(*src)->InstallableKits(kCtx), (std::vector<std::string>{"kit-a", "kit-b"}));
  // The version tells which copy was taken: 2.0.0 exists only in ./kits, and 1.2.0 is the cached
  // kit-b build of the first pin, although 1.3.0 is cached and pinned as well.
  EXPECT_EQ((*src)->Kit(kCtx, "kit-a")->Version, "2.0.0");
  EXPECT_EQ((*src)->Kit(kCtx, "kit-b")->Version, "1.2.0");
  // kit-x is in neither place, and the failure comes from ForManifest itself, before any skill is
  // looked up. Its text names the pin and both ways to go on.
  auto gone = NewEvolveKits("").ForManifest(kCtx, manifest({{"kit-x", "1.0.0"}}));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(Detail(gone.error()),
            "kit kit-x@1.0.0, which local/mine extends, has no cached installed build and no "
            "./kits holds it; restore "
            "its build with `zv kit refresh kit-x --global`, or pass --kits-dir <dir> pointing at "
            "a kits directory "
            "that holds kit-x@1.0.0");
  // A named directory is the plain source over it.
  auto named = NewEvolveKits(local).ForManifest(kCtx, manifest({{"kit-b", "1.2.0"}}));
  ASSERT_TRUE(named.ok());
  // The pin on kit-b is not enforced and its cached build is not consulted, so the list holds just
  // what the named folder has.
  EXPECT_EQ(*(*named)->InstallableKits(kCtx), (std::vector<std::string>{"kit-a"}));
}

// A candidate recorded as shared is re-resolved as shared although only
// one kit ships the skill now; an unreadable record gives no hint.
TEST(EvolveRecordedBaseTest, RecordedSharedStaysShared) {
  for (bool recordedShared : {true, false}) {
    SCOPED_TRACE(recordedShared);
    se::testing::StoreFixture fx;
    const std::string kits = fx.Home.home() + "/kits";
    Kit(kits, "kit-a", {"zv-solo"});
    se::Base base = fx.Base;
    // The flag goes from the base into the built candidate and from there into the record, the one
    // place where RecordedBase can learn it: the call below passes no hint and a single kit ships
    // the skill.
    base.Shared = recordedShared;
    se::testing::Built built =
        se::testing::BuildFrom(se::testing::DefaultDraft(), base, fx.Evidence);
    ASSERT_EQ(built.Cand.Skill.Shared, recordedShared);
    ASSERT_TRUE(fx.Record(built, fx.Evidence).ok());
    auto b =
        RecordedBase(EvolveKits{kits, false}, fx.ZHome, built.Cand.CandidateID)(kCtx, "zv-solo");
    ASSERT_TRUE(b.ok()) << b.error().Message();
    EXPECT_EQ(b->Shared, recordedShared);
    EXPECT_EQ(b->Fork.has_value(), recordedShared);
    // No candidate was recorded under this id. The lookup goes on without a hint, so the skill
    // counts as unshared even in the round that recorded a shared one.
    auto unknown = RecordedBase(EvolveKits{kits, false}, fx.ZHome,
                                "sha256:" + std::string(64, 'e'))(kCtx, "zv-solo");
    ASSERT_TRUE(unknown.ok()) << unknown.error().Message();
    EXPECT_FALSE(unknown->Shared);
  }
}

// The other skills of every kits directory are the negative controls; a
// folder that cannot be read gives none, not a failure.
TEST(EvolveCatalogTest, EntriesOfTheKitsDirectories) {
  zv::testing::ScopedHome home;
  const std::string kits = home.home() + "/kits";
  Kit(kits, "kit-a", {"zv-tidy", "zv-plan"});
  std::vector<skillroute::Entry> entries = EvaluationCatalog(kCtx, EvolveKits{kits, false});
  std::vector<std::string> aliases;
  for (const skillroute::Entry& e : entries) {
    aliases.push_back(e.Alias);
    EXPECT_EQ(e.Location, "available");
    EXPECT_EQ(e.Kit, "kit-a");
  }
  // Sorted before comparing, so the test does not depend on the order in which the catalog lists
  // skills.
  std::sort(aliases.begin(), aliases.end());
  EXPECT_EQ(aliases, (std::vector<std::string>{"zv-plan", "zv-tidy"}));
  EXPECT_TRUE(EvaluationCatalog(kCtx, EvolveKits{home.home() + "/nowhere", false}).empty());
}

// A draft folder that is not there is refused before any kit or session
// is read.
TEST(EvolveProposeTest, MissingDraftFolder) {
  zv::testing::ScopedHome home;
  se::CollectRequest req;
  req.Skill = "zv-tidy";
  req.Home = home.zolvane_home();
  // The kits folder is missing as well. Had it been read first, the error would be about the base;
  // the candidate code and the draft's own message show that the draft is checked earlier.
  auto r = ProposeCandidate(kCtx, home.home() + "/no-draft",
                            EvolveKits{home.home() + "/no-kits", false}, true, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(se::CodeOf(r.error()), se::kCodeCandidateInvalid);
  EXPECT_EQ(Detail(r.error()), "the draft directory cannot be opened");
}

// The overlay a personal kit of the global scope runs on the skill is the
// base a new draft compiles against.
class EvolvePriorOverlayTest : public KitTest {};

TEST_F(EvolvePriorOverlayTest, RunningOverlayStacksOnTheBase) {
  // Resolved before the personal kit exists, this gives the plain foundation to compare the
  // stacked base with.
  auto foundation = EvolveBase(EvolveKits{kits_, false}, home_, false)(kCtx, "zv-review");
  ASSERT_TRUE(foundation.ok()) << foundation.error().Message();
  EXPECT_TRUE(foundation->PriorOverlayDigest.empty());
  WriteManifest("1.0.0", true);
  // A dry run with an empty token returns a plan token, and the real run must hand that token
  // back, so the preview has to come first.
  auto run = [&](const std::string& token, bool dry) {
    personalkitengine::KitTransition t = Composed(Resolved(), {"claude-code"});
    t.planToken = token;
    return t.Run(kCtx, warner(), "global", dry, "");
  };
  auto preview = run("", true);
  ASSERT_TRUE(preview.ok()) << preview.error().Message();
  auto applied = run(preview->planToken, false);
  ASSERT_TRUE(applied.ok()) << applied.error().Message();
  auto stacked = EvolveBase(EvolveKits{kits_, false}, home_, false)(kCtx, "zv-review");
  ASSERT_TRUE(stacked.ok()) << stacked.error().Message();
  EXPECT_EQ(stacked->PriorPersonalKit, "mine");
  EXPECT_FALSE(stacked->PriorOverlayDigest.empty());
  EXPECT_FALSE(stacked->Shared);
  // The two digests part here: the foundation digest still names the kit's unmodified tree, while
  // the tree itself has the overlay's changes, such as the new text of scripts/run.sh.
  EXPECT_EQ(stacked->FoundationTreeDigest, foundation->Tree.Digest());
  EXPECT_NE(stacked->Tree.Digest(), foundation->Tree.Digest());
  auto script = stacked->Tree.FindFile("scripts/run.sh");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->Data, "echo changed\n");
  // The composition gone from the store: the refusal names it.
  fs::remove_all(home_ + "/store");
  // The personal kit is still applied but its stored composition is gone. Resolving fails rather
  // than falling back to the plain foundation, which would leave the running overlay out of the
  // new draft's base.
  auto lost = EvolveBase(EvolveKits{kits_, false}, home_, false)(kCtx, "zv-review");
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(Detail(lost.error()),
            "the running composition of @zolvane/review in mine is not in the skill store");
}

}  // namespace
}  // namespace zv::skillevolution
