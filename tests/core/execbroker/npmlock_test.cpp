/*
 * Checks how an npm lockfile text becomes a tree of packages, how a dependency name is looked up
 * in that tree, and how install documents are rendered from it. Entry builds one package member
 * and Lock wraps such members into a whole lockfile, so a test spells out only the part it varies.
 * The text goes through ParseNodeLock first; a tree that parsed is then given a package.json text
 * through InstallFiles, which compares it with the lock's root entry and returns two JSON texts as
 * a pair. Refusals are compared by their full wording, so a changed message in the parser has to
 * be changed here too.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <string>
#include <vector>

#include "core/execbroker/deps.h"
#include "core/execbroker/execbroker.h"

namespace zv::execbroker {
namespace {

const std::string kIndex = "https://registry.npmjs.org/";
// Has the shape of a real digest: 64 bytes in base64 are 84 characters for the first 63 bytes, two
// more for the last byte and two padding signs, 88 in total. No tarball is hashed in these tests,
// so only the shape counts.
const std::string kSHA512 = "sha512-" + std::string(86, 'A') + "==";

// Asks the code under test for the URL, so that members built by Entry agree with the parser. The
// URL layout itself is pinned elsewhere by literals, in the refusal table and in the
// ExpectedTarball checks.
std::string URL(const std::string& name, const std::string& version) { return ExpectedTarball(kIndex, name, version); }

// One lock member for the package at the end of key, pinned correctly;
// extra is spliced into the object.
std::string Entry(const std::string& key, const std::string& name, const std::string& version,
                  const std::string& extra = "") {
  // Doubled braces are how fmt writes a literal brace. The comma before extra is added only when
  // there is an extra, because JSON allows no trailing comma. The version also goes into the URL,
  // so an odd version such as "1.0" still matches its own tarball address and the refusal is about
  // the version alone.
  return fmt::format(R"("{}": {{"version": "{}", "resolved": "{}", "integrity": "{}"{}}})", key, version,
                     URL(name, version), kSHA512, extra.empty() ? "" : ", " + extra);
}

// root is the inside of the root object without its braces, so "" gives an empty root entry. It is
// stored under the empty key, which is where the parser looks for the root package.
std::string Lock(const std::string& root, const std::vector<std::string>& entries, int version = 3) {
  std::string members = fmt::format(R"("": {{{}}})", root);
  // The vector's order is kept in the text, which the stability test uses to feed the same
  // packages in another order.
  for (const std::string& e : entries) members += ", " + e;
  return fmt::format(R"({{"name": "x", "lockfileVersion": {}, "packages": {{{}}}}})", version, members);
}

// ErrorOf gives null for an error that does not come from the broker. Returning a text for that
// case makes the comparison fail with a readable message instead of dereferencing null.
std::string Detail(const zv::Error& err) {
  const Error* e = ErrorOf(err);
  return e ? e->Code + " | " + e->Detail : "not a broker error: " + err.Message();
}

// Each lock here must already be refused by ParseNodeLock, before any package.json is involved.
// The error code is the same for the whole table, so the rows hold only the detail.
TEST(NodeLockTest, RefusesWhatIsNotAClosedTreeOfRegistryTarballs) {
  const std::string a = Entry("node_modules/a", "a", "1.0.0");
  struct Case {
    std::string lock;
    std::string detail;
  };
  // Some rows depend on small differences. A missing lockfileVersion is reported as 0, while the
  // string "3" has the wrong type and makes the lock invalid. The digest of 84 characters decodes
  // to 63 bytes, one short of SHA-512. Foo and foo are two different keys, yet the text is refused
  // as a JSON object, because member names are compared without case.
  const std::vector<Case> cases = {
      {"[1]", "the node lockfile is not a valid JSON object"},
      {"null", "the node lockfile is not a valid JSON object"},
      {Lock("", {a}, 1), "the node lockfile has lockfileVersion 1; npm 7 or newer writes 2 or 3"},
      {R"({"packages": {"": {}, )" + a + "}}", "the node lockfile has lockfileVersion 0; npm 7 or newer writes 2 or 3"},
      {R"({"lockfileVersion": "3", "packages": {}})", "the node lockfile is not valid"},
      {R"({"lockfileVersion": 3, "packages": []})", "the node lockfile is not valid"},
      {R"({"lockfileVersion": 3, "packages": {"node_modules/a": {}}})", "the node lockfile has no root package entry"},
      {Lock("", {}), "the node lockfile pins no package"},
      {Lock("", {Entry("packages/app", "app", "1.0.0")}),
       R"(node lockfile package "packages/app": is not node_modules/<name> or a nested node_modules/<name>; workspaces, linked folders and other paths are refused)"},
      {Lock("", {R"("node_modules/": {})"}),
       R"(node lockfile package "node_modules/": is not node_modules/<name> or a nested node_modules/<name>; workspaces, linked folders and other paths are refused)"},
      {Lock("", {Entry("node_modules/a", "a", "1.0.0", R"("link": true)")}),
       R"(node lockfile package "node_modules/a": declares link; only registry tarballs hashed in the lock are installed)"},
      {Lock(R"("workspaces": ["x"], "overrides": {})", {a}),
       R"(node lockfile package "": declares workspaces; only registry tarballs hashed in the lock are installed)"},
      {Lock(R"("resolved": "x")", {a}),
       R"(node lockfile package "": declares resolved; only registry tarballs hashed in the lock are installed)"},
      {Lock("", {Entry("node_modules/a", "a", "1.0.0", R"("dev": "yes")")}),
       R"(node lockfile package "node_modules/a": member "dev" has the wrong type)"},
      {Lock("", {Entry("node_modules/a", "a", "1.0.0", R"("name": "b")")}),
       R"(node lockfile package "node_modules/a": is an alias of "b"; aliases are refused)"},
      {Lock("", {Entry("node_modules/a", "a", "1.0")}),
       R"(node lockfile package "node_modules/a": version "1.0" is not an exact semver version)"},
      {Lock("", {Entry("node_modules/a", "a", "01.0.0")}),
       R"(node lockfile package "node_modules/a": version "01.0.0" is not an exact semver version)"},
      {Lock("", {R"("node_modules/a": {"version": "1.0.0", "resolved": "git+ssh://git@example.com/a.git", "integrity": ")" +
                 kSHA512 + "\"}"}),
       R"(node lockfile package "node_modules/a": resolved "git+ssh://git@example.com/a.git" is not https://registry.npmjs.org/a/-/a-1.0.0.tgz; git, file, other registries and aliases are refused)"},
      {Lock("", {R"("node_modules/a": {"version": "1.0.0", "resolved": "https://registry.npmjs.org/a/-/a-1.0.1.tgz", "integrity": ")" +
                 kSHA512 + "\"}"}),
       R"(node lockfile package "node_modules/a": resolved "https://registry.npmjs.org/a/-/a-1.0.1.tgz" is not https://registry.npmjs.org/a/-/a-1.0.0.tgz; git, file, other registries and aliases are refused)"},
      {Lock("", {R"("node_modules/a": {"version": "1.0.0", "resolved": "https://registry.npmjs.org/a/-/a-1.0.0.tgz"})"}),
       R"(node lockfile package "node_modules/a": has no integrity hash)"},
      {Lock("", {R"("node_modules/a": {"version": "1.0.0", "resolved": "https://registry.npmjs.org/a/-/a-1.0.0.tgz", "integrity": "sha1-AAAAAAAAAAAAAAAAAAAAAAAAAAA="})"}),
       R"(node lockfile package "node_modules/a": integrity "sha1-AAAAAAAAAAAAAAAAAAAAAAAAAAA=" is not sha512)"},
      {Lock("", {R"("node_modules/a": {"version": "1.0.0", "resolved": "https://registry.npmjs.org/a/-/a-1.0.0.tgz", "integrity": "sha512-)" +
                 std::string(84, 'A') + "\"}"}),
       R"(node lockfile package "node_modules/a": integrity "sha512-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA..." is not a sha512 digest)"},
      {Lock("", {Entry("node_modules/a/node_modules/b", "b", "1.0.0")}),
       R"(node lockfile package "node_modules/a/node_modules/b": its parent node_modules/a has no entry)"},
      {Lock("", {Entry("node_modules/Foo", "Foo", "1.0.0"), Entry("node_modules/foo", "foo", "1.0.0")}),
       "the node lockfile is not a valid JSON object"},
  };
  for (const Case& c : cases) {
    auto tree = ParseNodeLock(c.lock, kIndex);
    // This has to stop the test, since the next statement reads the error and an accepted lock has
    // none. The lock text is printed because the rows have no names.
    ASSERT_FALSE(tree.ok()) << c.lock;
    EXPECT_EQ(Detail(tree.error()), "exec.dependencies_invalid | " + c.detail) << c.lock;
  }
}

// The key and the alias name have different cut lengths. The key is 13 + 130 = 143 characters and
// is cut to 120; the alias has 90 and is cut to 80. The 130 character package name is not refused
// for its length, so the alias check is reached.
TEST(NodeLockTest, LongValuesAreCutInMessages) {
  const std::string longName(130, 'n');
  auto tree = ParseNodeLock(Lock("", {Entry("node_modules/" + longName, longName, "1.0.0", R"("name": ")" +
                                                                                               std::string(90, 'm') + "\"")}),
                            kIndex);
  ASSERT_FALSE(tree.ok());
  // Keeps "node_modules/" and 107 of the 130 letters, then adds the three dots, which come on top
  // of the 120 characters.
  const std::string key = ("node_modules/" + longName).substr(0, 120) + "...";
  EXPECT_EQ(ErrorOf(tree.error())->Detail,
            fmt::format(R"(node lockfile package "{}": is an alias of "{}..."; aliases are refused)", key,
                        std::string(80, 'm')));
}

// Tests both sides of the limit: 4096 packages parse, and one more is refused.
TEST(NodeLockTest, PackageCountLimitIsInclusive) {
  std::vector<std::string> entries;
  for (int i = 0; i < 4096; ++i) entries.push_back(Entry(fmt::format("node_modules/p{}", i), fmt::format("p{}", i), "1.0.0"));
  auto full = ParseNodeLock(Lock("", entries), kIndex);
  ASSERT_TRUE(full.ok()) << full.error().Message();
  // The root entry is stored beside the packages but does not count towards the limit, hence 4096
  // + 1.
  EXPECT_EQ(full->entries.size(), 4097u);
  entries.push_back(Entry("node_modules/q", "q", "1.0.0"));
  auto over = ParseNodeLock(Lock("", entries), kIndex);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(ErrorOf(over.error())->Detail, "the node lockfile pins more than 4096 packages");
}

// SplitNodeKey returns one name for each node_modules level and keeps a scope joined to its name,
// so "@s/a" is one element. A key that does not fit the pattern from end to end gives no value at
// all, not the part that did fit.
TEST(NodeLockTest, KeysSplitIntoScopedAndNestedNames) {
  EXPECT_EQ(SplitNodeKey("node_modules/@s/a/node_modules/b"), (std::vector<std::string>{"@s/a", "b"}));
  EXPECT_EQ(SplitNodeKey("node_modules/a"), (std::vector<std::string>{"a"}));
  // The refused shapes are an empty name, a package called node_modules, a path outside
  // node_modules, a name starting with a dot, a scope without a name, a subfolder of a package,
  // and a doubled slash.
  for (const char* bad : {"node_modules/", "node_modules/a/node_modules/node_modules", "lib/a", "node_modules/.bin",
                          "node_modules/@s", "node_modules/a/b", "node_modules/a//node_modules/b"})
    EXPECT_FALSE(SplitNodeKey(bad).has_value()) << bad;
  // A scoped package has its full name in the path but only the part after the slash in the file
  // name. The index URL may end with a slash or not; the result has exactly one in either case.
  EXPECT_EQ(ExpectedTarball("https://r.example/", "@s/a", "1.2.3"), "https://r.example/@s/a/-/a-1.2.3.tgz");
  EXPECT_EQ(ExpectedTarball("https://r.example", "a", "1.2.3"), "https://r.example/a/-/a-1.2.3.tgz");
}

TEST(NodeLockTest, SeveralSha512TokensAndQueryTailsAreAccepted) {
  // CheckSri returns an error value that is false when there is nothing to report. Tokens are
  // separated by white space, and the tail after "?" does not count as part of the digest.
  EXPECT_FALSE(CheckSri(kSHA512 + " " + kSHA512 + "?opt"));
  // One token of another kind refuses the whole value, even next to a valid sha512 token.
  EXPECT_EQ(CheckSri(kSHA512 + " sha256-x").Message(), R"(integrity "sha256-x" is not sha512)");
  // The digest has its 86 characters but one padding sign instead of two, so a nearly complete
  // value is refused as well.
  EXPECT_EQ(CheckSri("sha512-" + std::string(86, 'A') + "=").Message(),
            R"(integrity "sha512-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA..." is not a sha512 digest)");
  // White space holds no token, so this is reported like a missing hash and not like a malformed
  // one.
  EXPECT_EQ(CheckSri(" \t").Message(), "has no integrity hash");
}

// A lock of a root that depends on a (^1.0.0, resolved 1.4.2) and on an
// optional package for another platform; a depends on b, nested under it.
struct Fixture {
  // Several members are there to be left out later. fsevents has no package entry, which is
  // allowed because it is optional. zz is a development dependency of a nested package and is not
  // in the lock, so following it would make InstallFiles fail. The license and the false optional
  // flag must not reach the output.
  std::string lock = Lock(R"("dependencies": {"a": "^1.0.0"}, "optionalDependencies": {"fsevents": "^2"}, "devDependencies": {"t": "~3.1.0"})",
                          {Entry("node_modules/a", "a", "1.4.2", R"("dependencies": {"b": ">=2 <3"}, "devDependencies": {"zz": "1"}, "hasInstallScript": true, "license": "MIT")"),
                           Entry("node_modules/a/node_modules/b", "b", "2.0.1", R"("os": ["linux"], "cpu": ["x64"], "optional": false)"),
                           Entry("node_modules/t", "t", "3.1.4", R"("dev": true)")});
  // The three dependency maps must repeat the root entry of the lock, or InstallFiles refuses the
  // pair. The name and the scripts are not compared.
  std::string pkg = R"({"name": "s", "dependencies": {"a": "^1.0.0"}, "optionalDependencies": {"fsevents": "^2"}, "devDependencies": {"t": "~3.1.0"}, "scripts": {"x": "y"}})";
};

// Ranges become the versions found in the lock: "^1.0.0" turns into "1.4.2" and ">=2 <3" into
// "2.0.1". The expected texts are compact and have sorted member names, which is what makes the
// bytes repeatable.
TEST(NodeLockTest, InstallDocumentsPinExactVersionsAndAreStable) {
  Fixture f;
  auto tree = ParseNodeLock(f.lock, kIndex);
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  auto docs = tree->InstallFiles(f.pkg);
  ASSERT_TRUE(docs.ok()) << docs.error().Message();
  // The name and version are fixed values and do not come from the package.json, which calls
  // itself "s". fsevents is gone because the lock has no entry for it.
  EXPECT_EQ(docs->first,
            R"({"dependencies":{"a":"1.4.2"},"devDependencies":{"t":"3.1.4"},"name":"zolvane-skill-deps","version":"0.0.0"})");
  const std::string sri = kSHA512;
  // The root entry under the empty key is the first document inserted as it is, so the two
  // documents cannot disagree about the direct dependencies. The install script flag of a is kept;
  // the lifecycle setting lives elsewhere.
  EXPECT_EQ(docs->second,
            fmt::format(R"({{"lockfileVersion":3,"name":"zolvane-skill-deps","packages":{{"":{},)"
                        R"("node_modules/a":{{"dependencies":{{"b":"2.0.1"}},"hasInstallScript":true,"integrity":"{}","resolved":"{}","version":"1.4.2"}},)"
                        R"("node_modules/a/node_modules/b":{{"cpu":["x64"],"integrity":"{}","os":["linux"],"resolved":"{}","version":"2.0.1"}},)"
                        R"("node_modules/t":{{"dev":true,"integrity":"{}","resolved":"{}","version":"3.1.4"}}}},"requires":true,"version":"0.0.0"}})",
                        docs->first, sri, URL("a", "1.4.2"), sri, URL("b", "2.0.1"), sri, URL("t", "3.1.4")));
  // Reordered input, the same bytes.
  Fixture g;
  // The root maps, the packages and their optional members come in another order. The license and
  // the false optional flag are missing too, which must make no difference to the result.
  g.lock = Lock(R"("devDependencies": {"t": "~3.1.0"}, "optionalDependencies": {"fsevents": "^2"}, "dependencies": {"a": "^1.0.0"})",
                {Entry("node_modules/t", "t", "3.1.4", R"("dev": true)"),
                 Entry("node_modules/a/node_modules/b", "b", "2.0.1", R"("cpu": ["x64"], "os": ["linux"])"),
                 Entry("node_modules/a", "a", "1.4.2", R"("hasInstallScript": true, "devDependencies": {"zz": "1"}, "dependencies": {"b": ">=2 <3"})")});
  auto again = ParseNodeLock(g.lock, kIndex);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  auto docs2 = again->InstallFiles(f.pkg);
  ASSERT_TRUE(docs2.ok());
  // Compares the pair, so both documents have to be identical byte for byte.
  EXPECT_EQ(*docs2, *docs);
}

// The locks in this table are accepted by the parser. What is refused is the combination with the
// package.json, or a dependency that cannot be pinned when the documents are written.
TEST(NodeLockTest, InstallDocumentRefusals) {
  const std::string a = Entry("node_modules/a", "a", "1.0.0");
  const std::string rootA = R"("dependencies": {"a": "1"})";
  struct Case {
    std::string lock;
    std::string pkg;
    std::string detail;
  };
  // Specs are compared as text: "1" in the lock and "2" in package.json is a difference, and so is
  // a map present on one side only. In the file: and npm: rows both sides agree on purpose, so
  // that the comparison passes and the check of the spec itself is reached. A missing dependency
  // or peer is an error here because nothing marks it as optional.
  const std::vector<Case> cases = {
      {Lock(rootA, {a}), "[]", "package.json is not a valid JSON object"},
      {Lock(rootA, {a}), R"({"dependencies": {"a": "1"}, "workspaces": []})",
       "package.json declares workspaces, which installs packages the lock does not hash"},
      {Lock(rootA, {a}), R"({"dependencies": {"a": "1"}, "overrides": {}})",
       "package.json declares overrides, which installs packages the lock does not hash"},
      {Lock(rootA, {a}), R"({"dependencies": ["a"]})", "package.json is not valid"},
      {Lock(rootA, {a}), R"({"dependencies": {"a": "2"}})",
       "package.json dependencies differ from the lockfile root entry; regenerate the lock"},
      {Lock(rootA, {a}), R"({})", "package.json dependencies differ from the lockfile root entry; regenerate the lock"},
      {Lock(rootA, {a}), R"({"dependencies": {"a": "1"}, "devDependencies": {"b": "1"}})",
       "package.json devDependencies differ from the lockfile root entry; regenerate the lock"},
      {Lock(R"("dependencies": {"a": "file:../a"})", {a}), R"({"dependencies": {"a": "file:../a"}})",
       R"(node lockfile package "": dependencies a: "file:../a" is not a registry version or range; file, link, git, URL and alias specs are refused)"},
      {Lock(R"("dependencies": {"a": "npm:b@1"})", {a}), R"({"dependencies": {"a": "npm:b@1"}})",
       R"(node lockfile package "": dependencies a: "npm:b@1" is not a registry version or range; file, link, git, URL and alias specs are refused)"},
      {Lock(R"("devDependencies": {"gone": "1"})", {a}), R"({"devDependencies": {"gone": "1"}})",
       R"(node lockfile package "": devDependencies gone is not pinned in the lock)"},
      {Lock("", {Entry("node_modules/a", "a", "1.0.0", R"("dependencies": {"b": "1"})")}), "{}",
       R"(node lockfile package "node_modules/a": dependencies b is not pinned in the lock)"},
      {Lock("", {Entry("node_modules/a", "a", "1.0.0", R"("peerDependencies": {"b": "1"})")}), "{}",
       R"(node lockfile package "node_modules/a": peerDependencies b is not pinned in the lock)"},
      // The peer's nearest match is a's own child, though a copy is higher up
      // and a also depends on it.
      {Lock("", {Entry("node_modules/a", "a", "1.0.0", R"("peerDependencies": {"b": "1"}, "dependencies": {"b": "1"})"),
                 Entry("node_modules/a/node_modules/b", "b", "1.0.0"), Entry("node_modules/b", "b", "1.0.0")}),
       "{}",
       R"(node lockfile package "node_modules/a": peer dependency b resolves to the package's own child; refused even when it is also a dependency (stricter than npm))"},
  };
  for (const Case& c : cases) {
    auto tree = ParseNodeLock(c.lock, kIndex);
    // Makes sure that the refusal below comes from InstallFiles and not from the parser.
    ASSERT_TRUE(tree.ok()) << c.lock << ": " << tree.error().Message();
    auto docs = tree->InstallFiles(c.pkg);
    ASSERT_FALSE(docs.ok()) << c.lock << " / " << c.pkg;
    EXPECT_EQ(Detail(docs.error()), "exec.dependencies_invalid | " + c.detail) << c.lock << " / " << c.pkg;
  }
}

// Three kinds of missing packages are tolerated: an optional dependency of the root, a peer marked
// optional in peerDependenciesMeta, and a development dependency of a nested package. The peer q
// is marked false there, so it stays required and is pinned to 1.0.0.
TEST(NodeLockTest, OptionalMissingDependenciesAreDroppedAndNestedDevDependenciesIgnored) {
  auto tree = ParseNodeLock(
      Lock(R"("optionalDependencies": {"fsevents": "2"})",
           {Entry("node_modules/a", "a", "1.0.0",
                  R"("peerDependencies": {"p": "1", "q": "1"}, "peerDependenciesMeta": {"p": {"optional": true}, "q": {"optional": false}}, "devDependencies": {"never": "1"})"),
            Entry("node_modules/q", "q", "1.0.0")}),
      kIndex);
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  EXPECT_TRUE(tree->entries.at("node_modules/a").PeerOptional.at("p"));
  auto docs = tree->InstallFiles(R"({"optionalDependencies": {"fsevents": "2"}})");
  ASSERT_TRUE(docs.ok()) << docs.error().Message();
  // With its one member dropped, optionalDependencies disappears altogether; no empty object is
  // written.
  EXPECT_EQ(docs->first, R"({"name":"zolvane-skill-deps","version":"0.0.0"})");
  // The closing brace right after q shows that p was dropped from the same map.
  EXPECT_NE(docs->second.find(R"("peerDependencies":{"q":"1.0.0"})"), std::string::npos) << docs->second;
  EXPECT_EQ(docs->second.find("never"), std::string::npos);
  EXPECT_EQ(docs->second.find("fsevents"), std::string::npos);
}

// The search starts in the node_modules folder of the innermost package and goes outwards to the
// top. depth reports how many packages of the given path were still in use at the match: 2 for the
// copy under a and c, 0 for the one at the top.
TEST(NodeLockTest, ResolvePrefersTheNearestAncestor) {
  auto tree = ParseNodeLock(Lock("", {Entry("node_modules/a", "a", "1.0.0"), Entry("node_modules/b", "b", "1.0.0"),
                                      Entry("node_modules/a/node_modules/c", "c", "1.0.0"),
                                      Entry("node_modules/a/node_modules/c/node_modules/b", "b", "2.0.0")}),
                            kIndex);
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  // Starts at a value that no lookup here can produce, so the check of 2 proves that resolve wrote
  // it.
  size_t depth = 99;
  const NodeLockEntry* e = tree->resolve({"a", "c"}, "b", &depth);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Version, "2.0.0");
  EXPECT_EQ(depth, 2u);
  // a has no b of its own, so the search falls through to the top level and finds 1.0.0.
  e = tree->resolve({"a"}, "b", &depth);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Version, "1.0.0");
  EXPECT_EQ(depth, 0u);
  // c exists only below a. A search from the root does not go down into packages, so it finds
  // nothing.
  EXPECT_EQ(tree->resolve({}, "c", &depth), nullptr);
}

TEST(NodeLockTest, HtmlCharactersAreEscapedInDocuments) {
  auto tree = ParseNodeLock(Lock("", {Entry("node_modules/a", "a", "1.0.0", R"("os": ["<a&b>"])")}), kIndex);
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  auto docs = tree->InstallFiles("{}");
  ASSERT_TRUE(docs.ok()) << docs.error().Message();
  EXPECT_NE(docs->second.find(R"("os":["\u003ca\u0026b\u003e"])"), std::string::npos) << docs->second;
  // The second spelling is the one reported. The same rule refuses a lock that has both Foo and
  // foo.
  EXPECT_EQ(JsonObject(R"({"a": {"b": 1}, "A": 2})").error().Message(),
            R"(member "A" is repeated (member names are compared without case))");
}

}  // namespace
}  // namespace zv::execbroker
