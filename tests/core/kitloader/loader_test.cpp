/*
 * Exercises kit loading end to end: the extends chain is walked up to its root, then exports are
 * folded from the root down through the directives of each child. Tests write small kits into a
 * temporary folder, load one with user overrides switched off, and compare either the exports as
 * compact JSON or the exact error text. A few go lower and call the fold functions, the option
 * resolver or the containment check directly, and one replaces the folder with an in-memory
 * source. The option tests change process environment variables through scoped helpers, so those
 * helpers must stay alive for the whole test body.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/errors/error.h"
#include "core/kitloader/internal.h"
#include "core/kitloader/kitloader.h"
#include "kits_fixture.h"
#include "platform/fsutil/errors.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::kitloader {
namespace {

using testing::Bg;
using testing::KitsDir;

// User overrides off, as every install-path caller loads.
const std::vector<Option> kNoOverrides = {WithUserOverridesDir("")};

// Renders a value as compact JSON so that a whole nested export can be compared as one string. The
// expected strings list map keys in alphabetical order, whatever order the YAML used.
std::string J(const Value& v) {
  json::Value j;
  EXPECT_TRUE(ToJSON(v, &j));
  return json::Compact(j);
}

std::string J(const ExportMap& m) { return J(Value::MakeMap(m)); }

// The shared pointer from Source() is a temporary that lives until the end of the full expression,
// so the source stays valid for the whole Load call. The returned kit has to stand on its own
// after that.
Result<Kit> LoadKit(const KitsDir& kits, const std::string& id) {
  return Load(Bg(), *kits.Source(), id, kNoOverrides);
}

// Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
// that returns a string. The conditional return keeps error() from being called on a successful
// load.
std::string LoadErr(const KitsDir& kits, const std::string& id) {
  auto k = LoadKit(kits, id);
  EXPECT_FALSE(k.ok()) << id;
  return k.ok() ? "" : k.error().Message();
}

// Folds a three-level chain. From base to team, hooks [H] is overridden to [H2], skills [A, B]
// grows to [A, B, C], and the merge replaces tags [p] with [q] while depth 1 survives and y is
// added. From team to mine, skills is first overridden to [Z] and then extended to [Z, D], so A, B
// and C are gone while hooks and schemas pass through unchanged.
TEST(LoadTest, WorkedExampleFoldsRootFirst) {
  KitsDir kits;
  kits.Add("base",
           "exports:\n"
           "  skills: [A, B]\n"
           "  hooks: [H]\n"
           "  schemas:\n    x: {depth: 1, tags: [p]}\n");
  kits.Add("team",
           "extends: base\n"
           "overrides:\n  hooks: [H2]\n"
           "appends:\n  skills: [C]\n"
           "merges:\n  schemas:\n    x: {tags: [q]}\n    y: 1\n");
  kits.Add("mine",
           "extends: team\n"
           "overrides:\n  skills: [Z]\n"
           "appends:\n  skills: [D]\n");
  auto team = LoadKit(kits, "team");
  ASSERT_TRUE(team.ok()) << team.error().Message();
  EXPECT_EQ(
      J(team->Exports),
      R"({"hooks":["H2"],"schemas":{"x":{"depth":1,"tags":["q"]},"y":1},"skills":["A","B","C"]})");

  auto mine = LoadKit(kits, "mine");
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  // The head fields come from the requested kit alone; only exports are inherited. Extends holds
  // the direct parent, not the root.
  EXPECT_EQ(mine->Name, "mine");
  EXPECT_EQ(mine->Version, "mine-1");
  EXPECT_EQ(mine->Description, "kit mine");
  EXPECT_EQ(mine->Extends, "team");
  EXPECT_EQ(
      J(mine->Exports),
      R"({"hooks":["H2"],"schemas":{"x":{"depth":1,"tags":["q"]},"y":1},"skills":["Z","D"]})");

  // The walk starts at mine and goes upwards, but the chain is returned root first, which is the
  // order the folds are applied in. A kit without a parent gives a chain of just itself.
  auto chain = DependencyChain(Bg(), *kits.Source(), "mine");
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ(*chain, (std::vector<std::string>{"base", "team", "mine"}));
  EXPECT_EQ(*DependencyChain(Bg(), *kits.Source(), "base"), (std::vector<std::string>{"base"}));
}

TEST(LoadTest, RootKitAlone) {
  KitsDir kits;
  kits.Add("bare", "");
  kits.Add("busy",
           "exports:\n  rules: [r]\n"
           "overrides:\n  rules: [gone]\n"
           "appends:\n  rules: [also-gone]\n"
           "merges:\n  schemas: {a: 1}\n");
  kits.Add("child", "extends: busy\n");
  auto bare = LoadKit(kits, "bare");
  ASSERT_TRUE(bare.ok());
  // A root reports its missing parent as an empty string, and a missing exports section as an
  // empty map rather than an error.
  EXPECT_EQ(bare->Extends, "");
  EXPECT_TRUE(bare->Exports.empty());
  // A root's own directives have no effect, alone or as the root of a chain.
  EXPECT_EQ(J(LoadKit(kits, "busy")->Exports), R"({"rules":["r"]})");
  EXPECT_EQ(J(LoadKit(kits, "child")->Exports), R"({"rules":["r"]})");
}

// Each row is one parent and one child. The parent text is indented because it is placed under an
// exports line, while the child text starts at the top level and follows its extends line.
TEST(LoadTest, DirectiveFolds) {
  struct Row {
    std::string parent;  // exports of the root
    std::string child;   // directives of the child
    std::string want;    // exports, or the error message
  };
  // Directive errors name the child that holds the directive, even when the parent value has the
  // wrong shape.
  const std::string fail = "kitloader: kit \"child\": ";
  std::vector<Row> rows = {
      // Override and append of one kind in one document: the append extends
      // the overriding list.
      {"  skills: [a, b]\n", "overrides:\n  skills: [z]\nappends:\n  skills: [y]\n",
       R"({"skills":["z","y"]})"},
      // Override replaces whatever shape, adds a kind, keeps null.
      {"  statusline: {path: s.sh}\n", "overrides:\n  statusline: [x]\n  rules: ~\n  agents: [g]\n",
       R"({"agents":["g"],"rules":null,"statusline":["x"]})"},
      // Appends and merges onto absent or null kinds create them.
      {"  hooks: ~\n", "appends:\n  hooks: [h]\n  rules: [r]\nmerges:\n  schemas: {a: 1}\n",
       R"({"hooks":["h"],"rules":["r"],"schemas":{"a":1}})"},
      {"  schemas: ~\n", "merges:\n  schemas: {a: {b: 1}}\n", R"({"schemas":{"a":{"b":1}}})"},
      // Deep merge: maps merge, lists and scalars are replaced, null replaces.
      {"  schemas:\n    a: {tags: [p], keep: 1, deep: {x: 1}}\n    b: 2\n",
       "merges:\n  schemas:\n    a: {tags: [q], deep: {y: 2}}\n    b: ~\n    c: [1]\n",
       R"({"schemas":{"a":{"deep":{"x":1,"y":2},"keep":1,"tags":["q"]},"b":null,"c":[1]}})"},
      {"  schemas: {a: [1]}\n", "merges:\n  schemas: {a: {b: 1}}\n",
       R"({"schemas":{"a":{"b":1}}})"},
      {"  skills: {a: 1}\n", "appends:\n  skills: [x]\n",
       fail + "appends: field \"skills\" parent value is not a list"},
      {"  skills: [a]\n", "appends:\n  skills: {x: 1}\n",
       fail + "appends: field \"skills\" value must be a list"},
      {"  skills: [a]\n", "appends:\n  skills: ~\n",
       fail + "appends: field \"skills\" value must be a list"},
      {"  schemas: [a]\n", "merges:\n  schemas: {x: 1}\n",
       fail + "merges: field \"schemas\" parent value is not a map"},
      {"  schemas: {a: 1}\n", "merges:\n  schemas: [x]\n",
       fail + "merges: field \"schemas\" value must be a map"},
      {"  schemas: {a: 1}\n", "merges:\n  schemas: ~\n",
       fail + "merges: field \"schemas\" value must be a map"},
      {"  mcp_servers: [{name: a, path: a.json}]\n",
       "merges:\n  mcp_servers: [{name: b, path: b.json}]\n",
       fail + "merges: field \"mcp_servers\" value must be a map"},
  };
  // A fresh folder for each row keeps the kit files of one row from reaching the next.
  for (const Row& r : rows) {
    KitsDir kits;
    kits.Add("parent", "exports:\n" + r.parent);
    kits.Add("child", "extends: parent\n" + r.child);
    auto k = LoadKit(kits, "child");
    // A wanted string that starts with "kitloader:" marks a row that must fail; the JSON rows
    // start with a brace, so the two cannot be confused. The rfind call with position 0 is a plain
    // prefix test.
    if (r.want.rfind("kitloader:", 0) == 0) {
      ASSERT_FALSE(k.ok()) << r.child;
      EXPECT_EQ(k.error().Message(), r.want);
    } else {
      ASSERT_TRUE(k.ok()) << r.child << k.error().Message();
      EXPECT_EQ(J(k->Exports), r.want) << r.child;
    }
  }
}

// All three folds start from the same base, so a fold that wrote into a list or nested map of its
// input would alter the rendering taken beforehand. The nested x map matters most here, since a
// merge has to descend into it to add e next to d.
TEST(LoadTest, FoldsNeverChangeTheirInputs) {
  ExportMap base = {{"skills", Value::MakeList({Value::String("a")})},
                    {"schemas", Value::MakeMap({{"x", Value::MakeMap({{"d", Value::Int(1)}})}})}};
  const std::string before = J(base);
  // Overriding with an empty list leaves the kind present with no entries; it does not remove the
  // kind. An override accepts any shape, so its result needs no success check, unlike appends and
  // merges.
  ExportMap over = ApplyOverrides(base, {{"skills", Value::MakeList({})}});
  auto app = ApplyAppends(base, {{"skills", Value::MakeList({Value::String("b")})}});
  auto mer = ApplyMerges(
      base, {{"schemas", Value::MakeMap({{"x", Value::MakeMap({{"e", Value::Int(2)}})}})}});
  ASSERT_TRUE(app.ok() && mer.ok());
  EXPECT_EQ(J(base), before);
  EXPECT_EQ(J(*app), R"({"schemas":{"x":{"d":1}},"skills":["a","b"]})");
  EXPECT_EQ(J(*mer), R"({"schemas":{"x":{"d":1,"e":2}},"skills":["a"]})");
  EXPECT_EQ(J(over), R"({"schemas":{"x":{"d":1}},"skills":[]})");
}

// Covers chains that must be refused: cycles, a missing parent, malformed ids, a name that differs
// from its folder, and a parent that does not parse.
TEST(LoadTest, ChainRefusals) {
  KitsDir kits;
  kits.Add("selfish", "extends: selfish\n");
  kits.Add("a", "extends: b\n");
  kits.Add("b", "extends: a\n");
  kits.Add("orphan", "extends: missing\n");
  kits.Add("shouty", "extends: Base\n");
  // The third argument sets the name line, so the folder liar holds a kit that calls itself other.
  kits.Add("liar", "", "other");
  kits.Add("via-liar", "extends: liar\n");
  kits.Add("broken-parent", "extends: broken\n");
  // Written raw because Add would supply the description line that has to be missing here.
  kits.Raw("broken", "name: broken\nversion: \"1\"\n");
  // The cycle message lists the walk from the requested kit and repeats the kit that closes the
  // loop, so a kit extending itself appears twice.
  EXPECT_EQ(LoadErr(kits, "selfish"), "kitloader: circular extends detected: selfish -> selfish");
  EXPECT_EQ(LoadErr(kits, "a"), "kitloader: circular extends detected: a -> b -> a");
  // A malformed extends value is reported against the kit that declares it, whereas a malformed
  // requested id, as with Mine below, has no kit to blame and is reported bare.
  EXPECT_EQ(LoadErr(kits, "shouty"),
            "kitloader: kit \"shouty\": invalid extends value: invalid kit id: must match "
            "^[a-z0-9-]+$: \"Base\"");
  // The error names the ancestor at fault, not the kit that was asked for. The broken parent below
  // behaves the same way.
  EXPECT_EQ(LoadErr(kits, "via-liar"),
            "kitloader: kit \"liar\": name field \"other\" does not match directory name \"liar\"");
  EXPECT_EQ(LoadErr(kits, "broken-parent"),
            "kitloader: broken/kit.yaml: required field \"description\" is missing");
  EXPECT_EQ(LoadErr(kits, "Mine"), "kitloader: invalid kit id: must match ^[a-z0-9-]+$: \"Mine\"");
  // Callers can recognise the cause through the added message text, because wrapping keeps the
  // original error findable. The empty id is refused with the same error, since the pattern needs
  // at least one character.
  EXPECT_TRUE(errors::Is(LoadKit(kits, "Mine").error(), kitsource::ErrInvalidKitID()));
  EXPECT_TRUE(
      errors::Is(DependencyChain(Bg(), *kits.Source(), "").error(), kitsource::ErrInvalidKitID()));

  auto orphan = LoadKit(kits, "orphan");
  ASSERT_FALSE(orphan.ok());
  // Only the start of the message is compared, as its tail is the text of the underlying file
  // error. The check after it confirms that the not-found cause survives both layers of wrapping.
  EXPECT_EQ(orphan.error().Message().rfind("kitloader: read kit \"missing\": kitsource: opening "
                                           "\"kit.yaml\" in kit \"missing\": ",
                                           0),
            0u)
      << orphan.error().Message();
  EXPECT_TRUE(fsutil::IsNotExist(orphan.error()));
}

TEST(LoadTest, ChainDepthLimit) {
  KitsDir kits;
  // k1 is the root; k<n> extends k<n-1>.
  kits.Add("k1", "exports:\n  skills: [s1]\n");
  // Each kit appends one skill, so the length of the final list counts the kits that were folded.
  // The limit includes the requested kit and the root: k16 gives a chain of 16 and loads, k17
  // gives 17 and fails.
  for (int i = 2; i <= 17; ++i)
    kits.Add("k" + std::to_string(i), "extends: k" + std::to_string(i - 1) +
                                          "\nappends:\n  skills: [s" + std::to_string(i) + "]\n");
  auto sixteen = LoadKit(kits, "k16");
  ASSERT_TRUE(sixteen.ok()) << sixteen.error().Message();
  EXPECT_EQ(sixteen->Exports.at("skills").as_list().size(), 16u);
  auto seventeen = LoadKit(kits, "k17");
  ASSERT_FALSE(seventeen.ok());
  EXPECT_EQ(seventeen.error().Message(),
            "kitloader: extends chain depth exceeds limit of 16 starting from \"k17\": kitloader: "
            "extends chain depth exceeded");
  EXPECT_TRUE(errors::Is(seventeen.error(), ErrExtendsChainDepth()));
  // The depth test comes before the cycle test.
  KitsDir loop;
  // The modulo closes the ring: c15 extends c16, and c16 extends c1. After 16 distinct kits the
  // next step is both the seventeenth kit and a repeat of c1, so this is the length at which the
  // order of the two tests shows.
  for (int i = 1; i <= 16; ++i)
    loop.Add("c" + std::to_string(i), "extends: c" + std::to_string(i % 16 + 1) + "\n");
  EXPECT_TRUE(errors::Is(LoadKit(loop, "c1").error(), ErrExtendsChainDepth()));
}

TEST(LoadTest, OversizedOrIrregularKitYAMLIsRefusedWithoutReadingIt) {
  KitsDir kits;
  // The 3 MiB of padding sits in a YAML comment, so the content would parse and size is the only
  // ground for refusal.
  kits.Add("big", "# " + std::string(3 << 20, 'x') + "\n");
  kits.Add("child", "extends: big\n");
  EXPECT_EQ(LoadErr(kits, "child"), "kitloader: big/kit.yaml exceeds 1 MiB limit");
  std::string exact = "name: edge\nversion: \"1\"\ndescription: d\n# ";
  // Pads the file to exactly one byte over the limit: the existing text, then the filler, then one
  // line feed add up to kMaxKitYAMLBytes + 1.
  exact += std::string(kMaxKitYAMLBytes + 1 - exact.size() - 1, 'x') + "\n";
  kits.Raw("edge", exact);
  EXPECT_EQ(LoadErr(kits, "edge"), "kitloader: edge/kit.yaml exceeds 1 MiB limit");

  ASSERT_EQ(::mkdir((kits.root() + "/pipe").c_str(), 0755), 0);
  // A plain blocking open of a FIFO for reading waits until a writer appears, and none ever does
  // here. The loader must refuse it by file type, or this test would hang instead of failing.
  ASSERT_EQ(::mkfifo((kits.root() + "/pipe/kit.yaml").c_str(), 0600), 0);
  EXPECT_EQ(LoadErr(kits, "pipe"),
            "kitloader: read kit \"pipe\": kitsource: \"kit.yaml\" in kit \"pipe\" is not a "
            "regular file");
}

// A source with only the required operations: the loader reads kit.yaml
// whole and the 1 MiB rule of the parser applies.
class PlainSource : public kitsource::Source {
 public:
  // Keyed by "<id>/<path>", the same layout the folder kits have on disk.
  std::map<std::string, std::string> files;
  Result<bool> Exists(const ctx::Context&, const kitsource::KitID& k,
                      std::string_view p) const override {
    return files.count(k.str() + "/" + std::string(p)) > 0;
  }
  Result<std::vector<kitsource::KitID>> List(const ctx::Context&) const override {
    // Loading p succeeds although nothing is listed, so a load by id does not depend on List.
    return std::vector<kitsource::KitID>{};
  }
  Result<std::string> Read(const ctx::Context& ctx, const kitsource::KitID& k,
                           std::string_view p) const override {
    // Checked before the lookup, so a cancelled context wins even when the file is present.
    if (Error e = ctx.Err()) return e;
    auto it = files.find(k.str() + "/" + std::string(p));
    if (it == files.end()) return Error::New("no such file");
    return it->second;
  }
};

TEST(LoadTest, SourceWithoutBoundedReads) {
  PlainSource src;
  src.files["p/kit.yaml"] = "name: p\nversion: \"1\"\ndescription: d\nexports:\n  rules: [r]\n";
  // The filler alone is 1 MiB, so the head lines push the text over the limit. This source hands
  // over the whole string, and the size rule still gives the same message as the bounded read.
  src.files["q/kit.yaml"] =
      "name: q\nversion: \"1\"\ndescription: d\n#" + std::string(1 << 20, 'x');
  auto p = Load(Bg(), src, "p", kNoOverrides);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(J(p->Exports), R"({"rules":["r"]})");
  EXPECT_EQ(Load(Bg(), src, "q", kNoOverrides).error().Message(),
            "kitloader: q/kit.yaml exceeds 1 MiB limit");
  auto c = ctx::WithCancel(Bg());
  // Cancelled before Load starts, which makes the outcome independent of timing. The error carries
  // the usual read prefix and can still be identified as a cancellation.
  c.cancel();
  auto cancelled = Load(c.ctx, src, "p", kNoOverrides);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().Message(),
            "kitloader: read kit \"p\": " + errors::ErrCanceled().Message());
  EXPECT_TRUE(errors::Is(cancelled.error(), errors::ErrCanceled()));
}

// Walks through where the overrides directory comes from: the default under the home, then the
// environment variable, then an explicit option. Each step depends on the variables left by the
// one before it.
TEST(OptionsTest, DefaultDirectoryAndContainment) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  env.Unset("ZOLVANE_OVERRIDES_DIR");
  auto o = ResolveOptions({});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->userOverridesDir, home.home() + "/.zolvane/overrides");

  // The path is returned as written, with its "./" kept; the containment check does not rewrite
  // the result.
  env.Set("ZOLVANE_OVERRIDES_DIR", home.home() + "/mine/./ov");
  EXPECT_EQ(ResolveOptions({})->userOverridesDir, home.home() + "/mine/./ov");

  zv::testing::TempDir elsewhere;
  env.Set("ZOLVANE_OVERRIDES_DIR", elsewhere.path() + "/ov/");
  // The message quotes the path without the trailing slash that was set, so the cleaned form is
  // what gets reported.
  std::string want = "kitloader: overrides path outside user home: \"" + elsewhere.path() +
                     "/ov\" is not under \"" + home.home() +
                     "\"; pass --allow-external-overrides to override this restriction";
  EXPECT_EQ(ResolveOptions({}).error().Message(), want);
  // Every load fails so, before any kit is read.
  KitsDir kits;
  kits.Add("k", "");
  EXPECT_EQ(Load(Bg(), *kits.Source(), "k").error().Message(), want);
  // Allowed outside the home when asked; never consulted with an explicit
  // empty directory.
  EXPECT_TRUE(ResolveOptions({WithAllowExternalOverrides()}).ok());
  // The variable still points outside the home at this point, so success shows that the explicit
  // empty directory takes precedence over it.
  auto off = ResolveOptions({WithUserOverridesDir("")});
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->userOverridesDir, "");
  EXPECT_TRUE(Load(Bg(), *kits.Source(), "k", {WithUserOverridesDir("")}).ok());

  env.Unset("ZOLVANE_OVERRIDES_DIR");
  // An empty HOME counts as undefined. The default directory needs the home to build its path, and
  // an explicit one needs it for the containment check, hence two different messages.
  env.Set("HOME", "");
  EXPECT_EQ(ResolveOptions({}).error().Message(),
            "kitloader: resolve home dir: $HOME is not defined");
  EXPECT_EQ(ResolveOptions({WithUserOverridesDir("/x")}).error().Message(),
            "kitloader: overrides: cannot determine user home directory: $HOME is not defined");
}

// The separator is a parameter, so Windows-style paths can be checked on any platform, and none of
// these directories has to exist. Matching goes by whole path components: /home/user2/x begins
// with the characters of /home/u but is outside it. Parent steps are resolved in the text first,
// so /home/u/../v becomes /home/v. Letter case counts, the home itself is inside, and a relative
// path is outside.
TEST(OptionsTest, ContainmentIsLexicalAndExact) {
  struct Row {
    const char* dir;
    const char* home;
    char sep;
    bool inside;
  };
  std::vector<Row> rows = {
      {"/home/u", "/home/u", '/', true},
      {"/home/u/.zolvane/overrides", "/home/u", '/', true},
      {"/home/u/a/../b", "/home/u/", '/', true},
      {"/home/user2/x", "/home/u", '/', false},
      {"/home/u/../v", "/home/u", '/', false},
      {"/HOME/u/x", "/home/u", '/', false},
      {"rel/x", "/home/u", '/', false},
      {"C:\\Users\\u\\.zolvane\\overrides", "C:\\Users\\u", '\\', true},
      {"C:\\Users\\u2\\x", "C:\\Users\\u", '\\', false},
      {"C:\\Users\\U\\x", "C:\\Users\\u", '\\', false},
      {"C:\\Users\\u\\..\\v", "C:\\Users\\u", '\\', false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(OverridesDirInsideHome(r.dir, r.home, r.sep), r.inside) << r.dir;
}

}  // namespace
}  // namespace zv::kitloader
