/*
 * Checks how a manifest is read: Parse turns bytes into a record plus an error, and Load does the
 * same for the file in a folder. Parse first applies limits on size, nodes and depth and the shape
 * of the schema, then the rules on names, versions, paths and duplicates; a failure in the second
 * stage still leaves the decoded record. The refusal table pairs a small broken manifest with the
 * error code and part of the message. Further tests stand on both sides of the limits, and the
 * last ones cover foundation names and the list of shared skill aliases.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/personalkit/errors.h"
#include "core/personalkit/foundation.h"
#include "core/personalkit/manifest.h"
#include "install/skilltree/errors.h"
#include "support/testenv.h"

namespace zv::personalkit {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// A small manifest that passes. It ends inside the extends list, so a test can append either
// another "  - kit:" entry or a new top-level key.
const std::string kHead =
    "schema: zolvane.personal-kit/v1\n"
    "name: my-kit\n"
    "extends:\n"
    "  - kit: torvik\n"
    "    version: 1.2.3\n";

// The accepted form of a digest: the prefix and 64 lowercase hex digits. The VendraUpperDigest row
// shows that uppercase is refused.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// One broken manifest and the error it must give.
struct Refusal {
  std::string name;
  std::string yaml;
  std::string code;
  std::string message;  // a part of the message
};

// Holds no state; TEST_P needs a fixture class that carries the parameter type.
class ManifestRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ManifestRefusal, RefusesWithCodeAndMessage) {
  const Refusal& c = GetParam();
  Parsed p = Parse(c.yaml);
  ASSERT_TRUE(p.error) << c.yaml;
  // The code is compared whole but the message only in part, so the wording around the tested part
  // can change freely.
  EXPECT_EQ(CodeOf(p.error), c.code) << p.error.Message();
  EXPECT_NE(p.error.Message().find(c.message), std::string::npos) << p.error.Message();
}

std::string Nest(int depth) {
  // The root mapping lies at depth 1; each nested "a:" one level of key and
  // value deeper.
  std::string out = kHead + "description:\n";
  std::string indent = "  ";
  // For depth 33 the loop adds 30 nested keys, for d from 3 to 32, and the last line puts the
  // scalars a and b at depth 33. A depth below 3 gives the same text as 3.
  for (int d = 3; d < depth; ++d) {
    out += indent + "a:\n";
    indent += "  ";
  }
  return out + indent + "a: b\n";
}

// Some rows break two rules and so fix the order of checks. NameBad also lacks extends but expects
// the name message, VendraNotIdentity also lacks a digest but expects the identity message, and
// ForkReservedPublisher expects the reserved-publisher code although its publisher is not local
// either. A newer version of the known schema has its own code, while a foreign schema is simply
// invalid. kHead, kDigest and Nest must stay above the table, because globals in one source file
// are initialized in the order of their definition.
const Refusal kRefusals[] = {
    {"NotYAML", "a: [\n", "personal_kit.invalid", "manifest is not YAML"},
    {"Anchor", kHead + "description: &d text\n", "personal_kit.invalid", "anchor or alias"},
    {"Alias", kHead + "include: &l [\"@a/b\"]\nexclude: *l\n", "personal_kit.invalid",
     "anchor or alias"},
    {"ExplicitTag", kHead + "description: !!str text\n", "personal_kit.invalid",
     "explicit YAML tag"},
    {"MergeKey", kHead + "exposure:\n  <<: {}\n", "personal_kit.invalid", "merge key"},
    {"UnknownKey", kHead + "extend: []\n", "personal_kit.invalid", "does not match the schema"},
    {"Empty", "", "personal_kit.invalid", "does not match the schema"},
    {"WrongKind", kHead + "include: text\n", "personal_kit.invalid", "does not match the schema"},
    {"TwoDocuments", kHead + "---\nname: x\n", "personal_kit.invalid",
     "manifest must hold one YAML document"},
    {"TooDeep", Nest(33), "personal_kit.invalid", "manifest nests deeper than 32"},
    {"SchemaV2", "schema: zolvane.personal-kit/v2\nname: a\n", "schema.unsupported_version",
     "is not supported"},
    {"OtherSchema", "schema: other/v1\nname: a\n", "personal_kit.invalid",
     "schema must be zolvane.personal-kit/v1"},
    {"NameBad", "schema: zolvane.personal-kit/v1\nname: my--kit\n", "personal_kit.invalid",
     "must be 1-64 lowercase"},
    {"Name65", "schema: zolvane.personal-kit/v1\nname: " + std::string(65, 'a') + "\n",
     "personal_kit.invalid", "must be 1-64"},
    {"NoExtends", "schema: zolvane.personal-kit/v1\nname: a\n", "personal_kit.invalid",
     "extends must list 1 to 16"},
    {"KitTwice", kHead + "  - kit: torvik\n    version: 2.0.0\n", "personal_kit.invalid",
     "extends lists kit:torvik twice"},
    {"BothKitAndVendra",
     "schema: zolvane.personal-kit/v1\nname: a\nextends:\n  - kit: k\n    vendra: \"@p/n\"\n    "
     "version: 1.0.0\n",
     "personal_kit.invalid", "either kit or vendra"},
    {"NeitherKitNorVendra",
     "schema: zolvane.personal-kit/v1\nname: a\nextends:\n  - version: 1.0.0\n",
     "personal_kit.invalid", "must name a kit or a vendra release"},
    {"KitDigest",
     "schema: zolvane.personal-kit/v1\nname: a\nextends:\n  - kit: k\n    version: 1.0.0\n    "
     "releaseDigest: " +
         kDigest + "\n",
     "personal_kit.invalid", "cannot carry a releaseDigest"},
    {"BadKitID",
     "schema: zolvane.personal-kit/v1\nname: a\nextends:\n  - kit: My_Kit\n    version: 1.0.0\n",
     "personal_kit.invalid", "is not a kit id"},
    {"VendraNoDigest",
     "schema: zolvane.personal-kit/v1\nname: a\nextends:\n  - vendra: \"@p/n\"\n    version: "
     "1.0.0\n",
     "dependency.unresolved", "needs an exact releaseDigest"},
    {"VendraUpperDigest",
     "schema: zolvane.personal-kit/v1\nname: a\nextends:\n  - vendra: \"@p/n\"\n    version: "
     "1.0.0\n    releaseDigest: sha256:" +
         std::string(64, 'A') + "\n",
     "dependency.unresolved", "needs an exact releaseDigest"},
    {"VendraNotIdentity",
     "schema: zolvane.personal-kit/v1\nname: a\nextends:\n  - vendra: p/n\n    version: 1.0.0\n",
     "personal_kit.invalid", "is not a skill identity"},
    {"IncludeAlias", kHead + "include: [notes]\n", "personal_kit.invalid",
     "never aliases or paths"},
    {"IncludeTwice", kHead + "include: [\"@a/b\", \"@a/b\"]\n", "personal_kit.invalid",
     "@a/b is listed twice"},
    {"ExcludeTwice", kHead + "exclude: [\"@a/b\", \"@a/b\"]\n", "personal_kit.invalid",
     "is listed twice"},
    {"ExposureKey", kHead + "exposure:\n  notes: AUTO\n", "personal_kit.invalid",
     "exposure key \"notes\" is not a skill identity"},
    {"ExposureValue", kHead + "exposure:\n  \"@a/b\": auto\n", "personal_kit.invalid",
     "not AUTO, EXPLICIT or INTERNAL"},
    {"OverlayIdentity", kHead + "overlays:\n  - identity: notes\n    dir: overlays/notes\n",
     "personal_kit.invalid", "overlay identity \"notes\""},
    {"OverlayTwice",
     kHead + "overlays:\n  - identity: \"@a/b\"\n    dir: overlays/x\n  - identity: \"@a/b\"\n    "
             "dir: overlays/y\n",
     "personal_kit.invalid", "two overlays name @a/b"},
    {"ForkFrom", kHead + "forks:\n  - from: x\n    identity: \"@local/x\"\n    alias: x\n",
     "personal_kit.invalid", "fork from \"x\""},
    {"ForkSame",
     kHead + "forks:\n  - from: \"@local/x\"\n    identity: \"@local/x\"\n    alias: x\n",
     "personal_kit.invalid", "needs a new identity"},
    {"ForkPublisher",
     kHead + "forks:\n  - from: \"@a/x\"\n    identity: \"@other/x\"\n    alias: x\n",
     "personal_kit.invalid", "must use the local publisher"},
    {"ForkReservedPublisher",
     kHead + "forks:\n  - from: \"@a/x\"\n    identity: \"@zolvane/x\"\n    alias: x\n",
     "identity.reserved_publisher", "reserved publisher"},
    {"ForkOverOverlay",
     kHead + "overlays:\n  - identity: \"@local/x\"\n    dir: overlays/x\nforks:\n  - from: "
             "\"@a/x\"\n    identity: \"@local/x\"\n    alias: x\n",
     "personal_kit.invalid", "fork identity @local/x is declared twice"},
    {"SkillDirOther",
     kHead + "skills:\n  - identity: \"@local/notes\"\n    alias: notes\n    dir: skills/other\n",
     "personal_kit.invalid", "must live in skills/notes"},
    {"SkillDirCase",
     kHead + "skills:\n  - identity: \"@local/notes\"\n    alias: notes\n    dir: skills/Notes\n",
     "personal_kit.invalid", "must live in skills/notes"},
    {"SkillAliasDoubleHyphen",
     kHead + "skills:\n  - identity: \"@local/a--b\"\n    alias: a--b\n    dir: skills/a--b\n",
     "personal_kit.invalid", "skill alias \"a--b\""},
    {"SkillAlias65",
     kHead + "skills:\n  - identity: \"@local/x\"\n    alias: " + std::string(65, 'a') +
         "\n    dir: skills/x\n",
     "personal_kit.invalid", "must be 1-64"},
    {"SkillIdentityMismatch",
     kHead + "skills:\n  - identity: \"@local/other\"\n    alias: notes\n    dir: skills/notes\n",
     "personal_kit.invalid", "must be @local/notes"},
    {"SkillAliasOfFork",
     kHead + "forks:\n  - from: \"@a/x\"\n    identity: \"@local/x\"\n    alias: notes\nskills:\n  "
             "- identity: \"@local/notes\"\n    alias: notes\n    dir: skills/notes\n",
     "skill.alias_collision", "alias notes is declared twice"},
    {"SkillIdentityOfFork",
     kHead +
         "forks:\n  - from: \"@a/x\"\n    identity: \"@local/notes\"\n    alias: other\nskills:\n  "
         "- identity: \"@local/notes\"\n    alias: notes\n    dir: skills/notes\n",
     "personal_kit.invalid", "skill identity @local/notes is declared twice"},
    {"Runtime", kHead + "runtimes: [Claude_Code]\n", "personal_kit.invalid",
     "runtime \"Claude_Code\" is not a runtime id"},
};

// The row's name becomes the end of the test's name, so names must be unique and hold only
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Manifest, ManifestRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return info.param.name; });

// Sets the optional members together, so that a member the decoder forgets shows up as an empty
// field.
TEST(Manifest, DecodesEveryMember) {
  // The vendra entry comes straight after kHead because it continues the extends list; after
  // "description:" it would no longer belong there.
  const std::string yaml =
      kHead +
      "  - vendra: \"@acme/tools\"\n    version: 2.0.0-rc.1\n    releaseDigest: " + kDigest +
      "\n"
      "description: mine\n"
      "include: [\"@zolvane/a\"]\n"
      "exclude: [\"@zolvane/b\"]\n"
      "exposure:\n  \"@zolvane/a\": EXPLICIT\n"
      "overlays:\n  - identity: \"@zolvane/a\"\n    dir: overlays/a\n"
      "forks:\n  - from: \"@zolvane/c\"\n    identity: \"@local/c2\"\n    alias: c2\n    overlay: "
      "overlays/c2\n"
      "skills:\n  - identity: \"@local/notes\"\n    alias: notes\n    dir: skills/notes\n"
      "runtimes: [claude-code]\n";
  Parsed p = Parse(yaml);
  ASSERT_FALSE(p.error) << p.error.Message();
  const Manifest& m = p.manifest;
  // Both strings are derived from the name my-kit and are not stored in the YAML.
  EXPECT_EQ(m.Identity(), "local/my-kit");
  EXPECT_EQ(m.Owner(), "personal:my-kit");
  ASSERT_EQ(m.Extends.size(), 2u);
  EXPECT_EQ(m.Extends[0].Foundation(), "torvik");
  // A kit's foundation name is its bare id. A vendra release gets a prefix and loses the @, so the
  // two kinds cannot be confused.
  EXPECT_EQ(m.Extends[1].Foundation(), "vendra:acme/tools");
  EXPECT_EQ(m.Extends[1].ReleaseDigest, kDigest);
  EXPECT_EQ(m.Exposure.at("@zolvane/a"), "EXPLICIT");
  EXPECT_EQ(m.Overlays, (std::vector<OverlayRef>{{"@zolvane/a", "overlays/a"}}));
  EXPECT_EQ(m.Forks, (std::vector<Fork>{{"@zolvane/c", "@local/c2", "c2", "overlays/c2"}}));
  EXPECT_EQ(m.Skills, (std::vector<LocalSkill>{{"@local/notes", "notes", "skills/notes"}}));
  EXPECT_EQ(m.Runtimes, (std::vector<std::string>{"claude-code"}));
}

// The input lists forks before exposure and @zolvane/b before @zolvane/a. The JSON has a fixed
// member order and sorted exposure keys, so the same content gives the same text however the YAML
// was arranged.
TEST(Manifest, JSONFormLeavesEmptyMembersOut) {
  Parsed p = Parse(kHead +
                   "forks:\n  - from: \"@zolvane/c\"\n    identity: \"@local/c2\"\n    alias: c2\n"
                   "exposure:\n  \"@zolvane/b\": AUTO\n  \"@zolvane/a\": INTERNAL\n");
  ASSERT_FALSE(p.error) << p.error.Message();
  // The whole text is compared, which also proves what is left out: description, include and the
  // other unset members, and the overlay of a fork that has none.
  EXPECT_EQ(
      json::Compact(p.manifest.ToJSON()),
      R"({"schema":"zolvane.personal-kit/v1","name":"my-kit","extends":[{"kit":"torvik","version":"1.2.3"}],)"
      R"("exposure":{"@zolvane/a":"INTERNAL","@zolvane/b":"AUTO"},)"
      R"("forks":[{"from":"@zolvane/c","identity":"@local/c2","alias":"c2"}]})");
}

// Bad is a valid string in the right place, so decoding succeeds and a later rule refuses it. The
// unknown key extend fails the schema check, and then no field is filled in.
TEST(Manifest, ValidationFailureKeepsTheDecodedRecord) {
  Parsed p = Parse(kHead + "runtimes: [Bad]\n");
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.manifest.Name, "my-kit");
  Parsed syntax = Parse(kHead + "extend: []\n");
  ASSERT_TRUE(syntax.error);
  EXPECT_TRUE(syntax.manifest.Name.empty());
}

TEST(Manifest, SizeBoundary) {
  // The padding goes into a YAML comment, so it adds bytes without adding nodes or depth.
  std::string fill = kHead + "# ";
  // The 1 taken off is for the closing newline, which brings the total to exactly
  // kMaxManifestBytes.
  std::string exact = fill + std::string(kMaxManifestBytes - fill.size() - 1, 'x') + "\n";
  ASSERT_EQ(exact.size(), kMaxManifestBytes);
  EXPECT_FALSE(Parse(exact).error) << Parse(exact).error.Message();
  // One byte above the limit. The extra newline means nothing in YAML, so the size alone can cause
  // the refusal.
  Parsed over = Parse(exact + "\n");
  ASSERT_TRUE(over.error);
  // The full form of a message: package name, error code, then the text.
  EXPECT_EQ(over.error.Message(),
            "personalkit: personal_kit.invalid: manifest exceeds 1048576 bytes");
}

// kHead with an include list counts 15 nodes before its items (document,
// root mapping, keys and values, the extends entry).
std::string WithIncludes(size_t items) {
  // The 15 are the document, the root mapping, four scalars for schema and name, the extends key
  // and its list, the entry's mapping with its four scalars, and the include key with its list.
  std::string out = kHead + "include:\n";
  // The number makes the identities distinct; a repeated one would be refused as listed twice.
  for (size_t i = 0; i < items; ++i) out += fmt::format("  - \"@a/s{}\"\n", i);
  return out;
}

TEST(Manifest, NodeBoundary) {
  // With a limit of 10000 this writes 9985 items, which makes 10000 nodes and passes. One item
  // more makes 10001.
  Parsed at = Parse(WithIncludes(kMaxManifestNodes - 15));
  EXPECT_FALSE(at.error) << at.error.Message();
  Parsed over = Parse(WithIncludes(kMaxManifestNodes - 14));
  ASSERT_TRUE(over.error);
  EXPECT_NE(over.error.Message().find("manifest has more than 10000 YAML nodes"), std::string::npos)
      << over.error.Message();
}

// The other side of this limit is the TooDeep row, which uses Nest(33).
TEST(Manifest, DepthBoundary) {
  // The deepest scalar at depth 32 passes (it is the description's content,
  // the wrong kind, so the schema check is what refuses it).
  Parsed at = Parse(Nest(32));
  ASSERT_TRUE(at.error);
  EXPECT_EQ(at.error.Message().find("nests deeper"), std::string::npos) << at.error.Message();
  EXPECT_NE(at.error.Message().find("does not match the schema"), std::string::npos);
}

TEST(Manifest, Versions) {
  // Exact semantic versions, with or without a prerelease part. A hyphen inside that part is
  // allowed.
  for (std::string v : {"1.2.3", "1.2.3-rc.1", "0.0.0", "10.20.30-alpha-1.x"})
    EXPECT_TRUE(ValidVersion(v)) << v;
  // Missing parts, a leading v, leading zeros, empty prerelease parts, tags and ranges all fail.
  // So does build metadata, which semantic versioning itself would permit.
  for (std::string v : {"1.2", "v1.2.3", "1.2.3+build", "01.2.3", "1.2.3-rc..1", "1.2.3-01",
                        "latest", "^1.2.3", "1.2.3-", ""}) {
    EXPECT_FALSE(ValidVersion(v)) << v;
    // The quotes keep each value a string. Without them YAML would read 1.2 as a number and the
    // empty one as null, and the schema check could answer instead of the version rule.
    Parsed p =
        Parse("schema: zolvane.personal-kit/v1\nname: a\nextends:\n  - kit: k\n    version: \"" +
              v + "\"\n");
    EXPECT_EQ(CodeOf(p.error), "dependency.unresolved") << v;
  }
}

TEST(Manifest, OverlayDirs) {
  // Spellings that would mean the same folder after cleaning, such as overlays//x, are refused and
  // not normalized, as are the overlays folder itself and paths outside it.
  for (std::string d : {"overlays", "overlays/", "./overlays/x", "overlays/a/../b", "overlays//x",
                        "/overlays/x", "other/x", ""}) {
    Status s = ValidateOverlayDir(d);
    // A Status is true when it holds an error, so this asserts the refusal.
    ASSERT_TRUE(s) << d;
    EXPECT_NE(s.Message().find("must be a clean relative path under overlays/"), std::string::npos);
  }
  EXPECT_FALSE(ValidateOverlayDir("overlays/my-skill"));
  // The tree path rules still apply below overlays/.
  Status con = ValidateOverlayDir("overlays/CON");
  // overlays/CON is clean as a path, so its refusal comes from another rule. CON is a device name
  // that Windows reserves.
  ASSERT_TRUE(con);
  EXPECT_EQ(CodeOf(con), "personal_kit.invalid");
}

// 64 characters is the last length that passes. Hyphens may only stand singly between other
// characters.
TEST(Manifest, Names) {
  EXPECT_FALSE(ValidateName("my-kit"));
  EXPECT_FALSE(ValidateName(std::string(64, 'a')));
  for (const std::string& n : std::vector<std::string>{"-kit", "kit-", "my--kit", "My-kit",
                                                       "my_kit", "", std::string(65, 'a')})
    EXPECT_TRUE(ValidateName(n)) << n;
}

TEST(Manifest, SixteenFoundationsPassSeventeenDoNot) {
  // Builds n different kits, k0 upwards. Repeating one would fail as a duplicate and hide the
  // limit on the count.
  auto with = [](int n) {
    std::string out = "schema: zolvane.personal-kit/v1\nname: a\nextends:\n";
    for (int i = 0; i < n; ++i) out += fmt::format("  - kit: k{}\n    version: 1.0.0\n", i);
    return out;
  };
  EXPECT_FALSE(Parse(with(16)).error);
  EXPECT_TRUE(Parse(with(17)).error);
}

TEST(Manifest, CodeOfReadsThroughWrapping) {
  Status inner = Parse(kHead + "runtimes: [Bad]\n").error;
  // Errorf has to keep the inner error as its cause and not just its text, or the code would be
  // lost here.
  zv::Error wrapped = zv::Errorf("loading my kit: {}", inner);
  EXPECT_EQ(CodeOf(wrapped), "personal_kit.invalid");
  // Skill tree errors pass through with their own codes.
  Status fork = CheckForkTarget("@zolvane/x", "x");
  EXPECT_EQ(CodeOf(zv::Errorf("outer: {}", fork)), "identity.reserved_publisher");
  // An error without a code gives an empty string, so callers can ask for the code of whatever
  // error they hold.
  EXPECT_EQ(CodeOf(zv::Error::New("plain")), "");
}

struct LoadCase {
  std::string name;
  // Puts the manifest file of this case into a fresh folder, or leaves it out.
  std::function<void(const std::string& dir)> setup;
  std::string message;  // "" for success
};

TEST(Manifest, Load) {
  const std::vector<LoadCase> cases = {
      {"Regular", [](const std::string& d) { WriteFile(d + "/personal-kit.yaml", kHead); }, ""},
      {"Missing", [](const std::string&) {}, "personal-kit.yaml is missing"},
      {"Directory",
       [](const std::string& d) { ASSERT_EQ(mkdir((d + "/personal-kit.yaml").c_str(), 0755), 0); },
       "personal-kit.yaml is not a regular file"},
      {"Link",
       [](const std::string& d) {
         // The target is a valid manifest, so the link itself must be the reason for the refusal.
         // Its content is never at fault.
         WriteFile(d + "/real.yaml", kHead);
         ASSERT_EQ(symlink("real.yaml", (d + "/personal-kit.yaml").c_str()), 0);
       },
       "personal-kit.yaml is not a regular file"},
      {"Oversized",
       [](const std::string& d) {
         // The padding alone is already as long as the limit, so kHead and the comment mark push
         // the file over it.
         WriteFile(d + "/personal-kit.yaml",
                   kHead + "# " + std::string(kMaxManifestBytes, 'x') + "\n");
       },
       "manifest exceeds 1048576 bytes"},
  };
  for (const LoadCase& c : cases) {
    // A new folder for each case, so no file is left over from the one before.
    TempDir dir;
    c.setup(dir.path());
    Result<std::unique_ptr<DirView>> view = skilloverlay::OpenDirView(dir.path());
    ASSERT_TRUE(view) << view.error().Message();
    Loaded l = Load(**view);
    if (c.message.empty()) {
      EXPECT_FALSE(l.error) << c.name << ": " << l.error.Message();
      // On success Load hands back the bytes exactly as read, next to the decoded record.
      EXPECT_EQ(l.bytes, kHead) << c.name;
      EXPECT_EQ(l.manifest.Name, "my-kit") << c.name;
      continue;
    }
    ASSERT_TRUE(l.error) << c.name;
    EXPECT_EQ(CodeOf(l.error), "personal_kit.invalid") << c.name;
    EXPECT_NE(l.error.Message().find(c.message), std::string::npos)
        << c.name << ": " << l.error.Message();
    if (c.name == "Oversized") {
      // The file is longer than this. Reading stops one byte past the limit, which is enough to
      // know that the file is too large without holding all of it.
      EXPECT_EQ(l.bytes.size(), kMaxManifestBytes + 1);
    }
  }
}

TEST(Foundation, Names) {
  // An identity with and without the leading @ leads to the same form, and further slashes in the
  // name are kept.
  EXPECT_EQ(VendraFoundationName("@acme/tools"), "vendra:acme/tools");
  EXPECT_EQ(VendraFoundationName("acme/a/b"), "vendra:acme/a/b");
  EXPECT_EQ(NameOf("@acme/tools"), "tools");
  // Without a slash there is no publisher to split off, so the answer is empty and not the input.
  EXPECT_EQ(NameOf("tools"), "");
  for (std::string id : {"torvik", "my-kit", "vendra:acme/tools"})
    EXPECT_TRUE(ValidFoundationId(id)) << id;
  for (std::string id :
       {"", "Torvik", "a--b", "vendra:", "vendra:acme", "vendra:@acme/tools", "kit:torvik"})
    EXPECT_FALSE(ValidFoundationId(id)) << id;
}

TEST(Foundation, SharedSkills) {
  // Compared with the third check, this one adds zv- to the identity and the next adds ZV: to the
  // alias. Either mark alone is enough.
  EXPECT_TRUE(VendraShared("@acme/zv-notes", "notes"));
  EXPECT_TRUE(VendraShared("@acme/notes", "ZV:notes"));
  EXPECT_FALSE(VendraShared("@acme/notes", "notes"));
  // The built-in document must pass its own decoder, since MustSharedAliasSet ends the process
  // over one that does not.
  EXPECT_TRUE(DecodeSharedAliasSet(SharedAliasDocument()).ok());
}

TEST(Foundation, SharedAliasDocumentDecoding) {
  struct Case {
    std::string doc;
    bool ok;
  };
  // Decoding is strict: another schema version, an unknown member, an identity that is not a
  // string, a repeated key and a document that is not an object are all refused.
  const Case cases[] = {
      {R"({"schemaVersion":1,"identities":["@zolvane/a","@zolvane/b"]})", true},
      {R"({"schemaVersion":2,"identities":[]})", false},
      {R"({"schemaVersion":1,"identities":[],"extra":1})", false},
      {R"({"schemaVersion":1,"identities":[1]})", false},
      {R"({"schemaVersion":1,"schemaVersion":1})", false},
      {R"([1])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeSharedAliasSet(c.doc).ok(), c.ok) << c.doc;
  // Uses the first case again, so that one must stay a valid document with two identities.
  Result<std::set<std::string>> set = DecodeSharedAliasSet(cases[0].doc);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 2u);
}

TEST(FoundationDeathTest, BrokenEmbeddedDocumentStops) {
  // EXPECT_DEATH runs the call in a child process and matches its error output against a regular
  // expression, which is why the parentheses are escaped.
  EXPECT_DEATH(MustSharedAliasSet(R"({"schemaVersion":3,"identities":[]})"),
               "personalkit: embedded shared-skill-aliases.json is invalid \\(schema 3\\)");
}

}  // namespace
}  // namespace zv::personalkit
