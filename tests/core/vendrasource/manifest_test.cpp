/*
 * Checks which release manifests DecodeManifest accepts and, for those it refuses, the reason,
 * field path and detail it reports. The tests start from the shared valid manifest and change it:
 * the accepting table holds finished variants, while the refusing table pairs a base with a
 * mutation that is run on a copy. The decoder reports one error per manifest, so a row either
 * breaks a single rule or shows which of several broken rules is reported. The last test covers
 * the text and contract code of a VerifyError, and the cause kept for a refused path.
 */
#include "core/vendrasource/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/vendrasource/manifest_fixture.h"

namespace zv::vendrasource {
namespace {

using fixture::ValidV1;

// A v2 manifest is the v1 fixture with a new schemaVersion and a provenance member, which is
// separate from sourceProvenance. The provenance isn't checked here, so the refusing table can
// pass a wrong one and get a manifest that is bad in that member.
json::Object ValidV2(json::Object provenance) {
  json::Object m = ValidV1();
  m.Set("schemaVersion", "vendra.release/v2");
  m.Set("provenance", std::move(provenance));
  return m;
}

using Mutation = std::function<void(json::Object&)>;

// These helpers return references into m, so an assignment through them changes the manifest
// itself. The named member has to exist and have the requested type.
json::Object& Obj(json::Object& m, std::string_view name) { return m.Find(name)->as_object(); }
json::Array& Arr(json::Object& m, std::string_view name) { return m.Find(name)->as_array(); }
// The fixture lists two files, so i is 0 for SKILL.md or 1 for scripts/run.sh.
json::Object& FileAt(json::Object& m, size_t i) { return Arr(m, "files")[i].as_object(); }

// Captures by value, because the mutation is stored in a table and runs after the arguments of
// this call are gone. It replaces a member that exists and adds one that doesn't, as the "v1 with
// provenance" row needs.
Mutation Set(std::string name, json::Value v) {
  return [=](json::Object& m) { m.Set(name, v); };
}

TEST(DecodeManifestTest, AcceptsValidManifests) {
  struct Case {
    std::string name;
    json::Object manifest;
    // The expected origin stays empty for the vendra provider, since a kit manifest is what
    // carries one.
    std::string provider, origin;
  };
  json::Object withProvenance = ValidV1();
  withProvenance.Set("sourceProvenance", json::Object{{"commit", std::string(40, 'e')},
                                                       {"path", "skills/tool"},
                                                       {"repo", "https://github.com/acme/tool"}});
  // A kit manifest has to name the zolvane publisher, and publisher.handle has to match the
  // identity, so both change together. Changing identity alone would be refused as a handle
  // mismatch.
  json::Object kit = ValidV2(json::Object{{"origin", "remote-signed"}, {"provider", "kit"}});
  kit.Set("identity", "@zolvane/tool");
  Obj(kit, "publisher").Set("handle", "zolvane");
  // 2024 is a leap year, so February 29 exists; the refusing table uses the same day and time in
  // 2025.
  json::Object leap = ValidV1();
  leap.Set("createdAt", "2024-02-29T23:59:59Z");
  json::Object rc = ValidV1();
  rc.Set("version", "1.2.3-rc.1");
  // SemVer forbids a leading zero in a numeric pre-release identifier, but "0a" contains a letter
  // and so isn't numeric. Its counterpart "1.2.3-01" is refused below.
  json::Object alnum = ValidV1();
  alnum.Set("version", "1.2.3-0a");
  const std::vector<Case> cases = {
      {"v1", ValidV1(), "vendra", ""},
      {"v1 with source provenance", withProvenance, "vendra", ""},
      {"v2 vendra", ValidV2(json::Object{{"provider", "vendra"}}), "vendra", ""},
      {"v2 kit", kit, "kit", "remote-signed"},
      {"leap day", leap, "vendra", ""},
      {"pre-release", rc, "vendra", ""},
      {"alphanumeric pre-release", alnum, "vendra", ""},
  };
  for (const Case& c : cases) {
    Result<Release> r = DecodeManifest(c.manifest);
    // Stops at the first refused manifest, because the lines after it read the release out of r.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    // A v1 manifest has no provenance member and still yields the provider "vendra", the same as a
    // v2 manifest that names it.
    EXPECT_EQ(r->Provider, c.provider) << c.name;
    EXPECT_EQ(r->KitOrigin, c.origin) << c.name;
  }
  // One manifest is decoded again to check single fields; it is the variant whose sourceProvenance
  // isn't null.
  Result<Release> r = DecodeManifest(withProvenance);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Files.size(), 2u);
  // Guarded by the size check above. Index 1 also shows that the files keep the order of the
  // manifest.
  EXPECT_EQ(r->Files[1].Path, "scripts/run.sh");
  EXPECT_EQ(r->Files[1].Mode, "100755");
  EXPECT_EQ(r->TreeSize, 15);
  EXPECT_EQ(r->DeclaredScripts, std::vector<std::string>{"scripts/run.sh"});
  // This optional is filled from sourceProvenance, not from the v2 provenance member, which this
  // v1 manifest lacks.
  ASSERT_TRUE(r->Provenance.has_value());
  EXPECT_EQ(r->Provenance->Path, "skills/tool");
  EXPECT_EQ(r->KeyID, "vendra-reg-0123456789abcdef");
  EXPECT_EQ(r->TreeDigest.substr(0, 7), "sha256:");
  // The prefix "sha256:" has 7 characters and the hex digest 64, together 71.
  EXPECT_EQ(r->TreeDigest.size(), 71u);
}

TEST(DecodeManifestTest, RefusesEachMutationAtItsField) {
  struct Case {
    std::string name;
    json::Object base;
    // Runs on a copy of base. Rows whose base is already wrong, such as those with a bad v2
    // provenance, pass an empty mutation.
    Mutation mutate;
    std::string reason, field, detail;  // detail empty: not compared
  };
  const json::Object v1 = ValidV1();
  // Several rows sit just past a limit. "1.2.3-" plus 123 letters is 129 characters, one over 128;
  // 9007199254740992 is 2^53, one above the largest safe integer. NumberLiteral gives the number
  // as text, so that value and 1.5 reach the decoder as written. In the signature row, the last
  // character before "==" carries four unused bits: "A" leaves them zero and "B" sets one, so the
  // text is no longer canonical Base64 although its length is right.
  const std::vector<Case> cases = {
      {"v1 with provenance", v1, Set("provenance", json::Object{{"provider", "vendra"}}), "unknown_field",
       "provenance", "unknown member"},
      {"v2 without provenance", v1, Set("schemaVersion", "vendra.release/v2"), "required", "provenance",
       "missing member"},
      {"v2 missing kind and provenance", v1,
       [](json::Object& m) {
         // Two required members are now absent, kind and provenance. The row expects kind, which
         // fixes which of the two is reported.
         m.Set("schemaVersion", "vendra.release/v2");
         m.Erase("kind");
       },
       "required", "kind", "missing member"},
      {"another schema", v1, Set("schemaVersion", "vendra.release/v3"), "unsupported_value", "schemaVersion",
       "\"vendra.release/v3\" is not \"vendra.release/v1\" or \"vendra.release/v2\""},
      {"schema a number", v1, Set("schemaVersion", 1), "type", "schemaVersion", "not a string"},
      {"two unknown members", v1,
       [](json::Object& m) {
         // The names are added in reverse order, and the row expects "b0". The reported member is
         // therefore the one that sorts first, not the one added first.
         m.Set("zz", 1);
         m.Set("b0", 1);
       },
       "unknown_field", "b0", "unknown member"},
      {"provider git", ValidV2(json::Object{{"provider", "git"}}), [](json::Object&) {}, "unsupported_value",
       "provenance.provider", "\"git\" is not one of [vendra kit]"},
      {"provider git with another member", ValidV2(json::Object{{"provider", "git"}, {"x", 1}}),
       [](json::Object&) {}, "unknown_field", "provenance.x", "unknown member"},
      {"kit without origin", ValidV2(json::Object{{"provider", "kit"}}), [](json::Object&) {}, "required",
       "provenance.origin", "missing member"},
      {"kit with another origin", ValidV2(json::Object{{"origin", "elsewhere"}, {"provider", "kit"}}),
       [](json::Object&) {}, "unsupported_value", "provenance.origin",
       "\"elsewhere\" is not one of [remote-signed local-dev]"},
      {"kit provider for another publisher", ValidV2(json::Object{{"origin", "local-dev"}, {"provider", "kit"}}),
       [](json::Object&) {}, "identity.invalid", "identity",
       "identity.invalid: kit content must use the \"zolvane\" publisher, not \"@acme/tool\""},
      {"reserved publisher on the registry", v1, Set("identity", "@zolvane/tool"), "identity.reserved_publisher",
       "identity", ""},
      {"identity malformed", v1, Set("identity", "acme/tool"), "identity.invalid", "identity", ""},
      {"build metadata", v1, Set("version", "1.2.3+build.5"), "pattern", "version",
       "\"1.2.3+build.5\" is not a SemVer version without build metadata of at most 128 characters"},
      {"leading zero", v1, Set("version", "01.2.3"), "pattern", "version", ""},
      {"leading zero pre-release", v1, Set("version", "1.2.3-01"), "pattern", "version", ""},
      {"version too long", v1, Set("version", "1.2.3-" + std::string(123, 'a')), "pattern", "version", ""},
      {"channel upper case", v1, Set("channel", "Stable"), "pattern", "channel",
       "\"Stable\" does not match ^[a-z][a-z0-9-]{0,31}$"},
      {"kind too long", v1, Set("kind", std::string(33, 'k')), "pattern", "kind", ""},
      {"not a leap year", v1, Set("createdAt", "2025-02-29T23:59:59Z"), "format", "createdAt",
       "\"2025-02-29T23:59:59Z\" is not a valid time"},
      {"second 60", v1, Set("createdAt", "2026-03-01T12:00:60Z"), "format", "createdAt", ""},
      {"fraction", v1, Set("createdAt", "2026-03-01T12:00:00.5Z"), "format", "createdAt",
       "\"2026-03-01T12:00:00.5Z\" is not YYYY-MM-DDTHH:MM:SSZ"},
      {"offset", v1, Set("createdAt", "2026-03-01T12:00:00+00:00"), "format", "createdAt", ""},
      {"release digest upper case", v1, Set("releaseDigest", "sha256:" + std::string(64, 'A')), "pattern",
       "releaseDigest", ""},
      {"negative size", v1, Set("artifactSize", -1), "type", "artifactSize", "not a non-negative integer"},
      {"unsafe size", v1, Set("artifactSize", json::Value::NumberLiteral("9007199254740992")), "type",
       "artifactSize", "not a safe integer"},
      {"fractional size", v1, Set("artifactSize", json::Value::NumberLiteral("1.5")), "type", "artifactSize",
       "not a non-negative integer"},
      {"size a string", v1, Set("artifactSize", "100"), "type", "artifactSize", "not a non-negative integer"},
      {"files not an array", v1, Set("files", json::Object{}), "type", "files", "not an array"},
      {"file not an object", v1, [](json::Object& m) { Arr(m, "files")[0] = "SKILL.md"; }, "type", "files[0]",
       "not an object"},
      {"file with another member", v1, [](json::Object& m) { FileAt(m, 1).Set("owner", "x"); }, "unknown_field",
       "files[1].owner", ""},
      {"file without size", v1, [](json::Object& m) { FileAt(m, 1).Erase("size"); }, "required", "files[1].size",
       ""},
      {"file digest upper case", v1, [](json::Object& m) { FileAt(m, 0).Set("sha256", std::string(64, 'C')); },
       "pattern", "files[0].sha256", ""},
      {"file mode", v1, [](json::Object& m) { FileAt(m, 0).Set("mode", "100600"); }, "unsupported_value",
       "files[0].mode", "\"100600\" is not 100644 or 100755"},
      {"noise directory", v1, [](json::Object& m) { FileAt(m, 1).Set("path", "x/.git/config"); },
       "tree.unsafe_path", "files[1].path", "\"x/.git/config\" is excluded noise"},
      {"noise file", v1, [](json::Object& m) { FileAt(m, 1).Set("path", "docs/Thumbs.db"); }, "tree.unsafe_path",
       "files[1].path", "\"docs/Thumbs.db\" is excluded noise"},
      {"path leaves the tree", v1, [](json::Object& m) { FileAt(m, 0).Set("path", "../x"); }, "tree.unsafe_path",
       "files[0].path", ""},
      {"out of order", v1,
       [](json::Object& m) {
         // Renaming both files also leaves the declared script pointing at an unlisted path. The
         // row still expects "order", so the file list has to be checked before declaredScripts.
         // The error names the second file of the pair, the one that comes too late.
         FileAt(m, 0).Set("path", "b");
         FileAt(m, 1).Set("path", "a");
       },
       "order", "files[1].path", "\"a\" sorts before \"b\""},
      {"listed twice", v1,
       [](json::Object& m) {
         // Equal neighbours are a case of their own: the reason is "duplicate", not "order". Here
         // too the declared script is no longer listed, and the file error has to win.
         FileAt(m, 0).Set("path", "a");
         FileAt(m, 1).Set("path", "a");
       },
       "duplicate", "files[1].path", "\"a\" is listed twice"},
      {"file count", v1, Set("fileCount", 3), "mismatch", "fileCount", "fileCount 3, files lists 2"},
      {"tree size", v1, Set("treeSize", 16), "mismatch", "treeSize", "treeSize 16, files total 15 bytes"},
      {"handle", v1, [](json::Object& m) { Obj(m, "publisher").Set("handle", "other"); }, "mismatch",
       "publisher.handle", "handle \"other\" is not the identity publisher \"acme\""},
      {"verified by", v1, [](json::Object& m) { Obj(m, "publisher").Set("verifiedBy", "email"); },
       "unsupported_value", "publisher.verifiedBy", "\"email\" is not one of [admin github none]"},
      {"publisher extra", v1, [](json::Object& m) { Obj(m, "publisher").Set("name", "Acme"); }, "unknown_field",
       "publisher.name", ""},
      {"http repo", v1,
       Set("sourceProvenance", json::Object{{"commit", std::string(40, 'e')}, {"path", ""},
                                           {"repo", "http://github.com/acme/tool"}}),
       "format", "sourceProvenance.repo", "\"http://github.com/acme/tool\" is not an https URL"},
      {"repo with user information", v1,
       Set("sourceProvenance", json::Object{{"commit", std::string(40, 'e')}, {"path", ""},
                                           {"repo", "https://me@github.com/acme/tool"}}),
       "format", "sourceProvenance.repo", ""},
      {"short commit", v1,
       Set("sourceProvenance", json::Object{{"commit", std::string(12, 'e')}, {"path", ""},
                                           {"repo", "https://github.com/acme/tool"}}),
       "pattern", "sourceProvenance.commit", ""},
      {"source provenance a string", v1, Set("sourceProvenance", "github"), "type", "sourceProvenance",
       "not an object"},
      {"undeclared script", v1, Set("declaredScripts", json::Array{"run.sh"}), "not_found", "declaredScripts[0]",
       "\"run.sh\" is not a listed file"},
      {"script twice", v1, Set("declaredScripts", json::Array{"scripts/run.sh", "scripts/run.sh"}), "duplicate",
       "declaredScripts[1]", "\"scripts/run.sh\" is declared twice"},
      {"script not a string", v1, Set("declaredScripts", json::Array{1}), "type", "declaredScripts[0]",
       "not a string"},
      {"key id", v1, Set("keyId", "Vendra"), "pattern", "keyId", ""},
      {"algorithm capitalised", v1, Set("signatureAlgorithm", "Ed25519"), "unsupported_value",
       "signatureAlgorithm", "\"Ed25519\" is not ed25519"},
      {"signature trailing bits", v1, Set("signature", std::string(85, 'A') + "B=="), "pattern", "signature", ""},
  };
  for (const Case& c : cases) {
    // The table is const and the mutation writes to its argument, so it gets a copy of the base.
    json::Object m = c.base;
    c.mutate(m);
    Result<Release> r = DecodeManifest(m);
    ASSERT_FALSE(r.ok()) << c.name;
    const VerifyError* ve = VerifyErrorOf(r.error());
    // A refusal that carries no VerifyError gives null here; stopping prints its message and
    // avoids reading through the null pointer below.
    ASSERT_NE(ve, nullptr) << c.name << ": " << r.error().Message();
    EXPECT_EQ(ve->Reason, c.reason) << c.name << ": " << r.error().Message();
    EXPECT_EQ(ve->Field, c.field) << c.name << ": " << r.error().Message();
    // Rows leave detail empty where reason and field are enough, so the exact wording isn't pinned
    // for them.
    if (!c.detail.empty()) {
      EXPECT_EQ(ve->Detail, c.detail) << c.name;
    }
  }
}

TEST(VerifyErrorTest, TextAndContractCode) {
  struct Case {
    VerifyError e;
    std::string text, code;
  };
  // The text is built from up to three parts: the reason, " at " with the field, and ": " with the
  // detail. An empty field or detail drops out together with its separator, as in
  // "identity.invalid at identity". The contract code repeats the reason for the tree and identity
  // rows, while "mismatch" and "release.non_canonical" both become "source.untrusted".
  const std::vector<Case> cases = {
      {{"mismatch", "fileCount", "fileCount 2, files lists 3"}, "mismatch at fileCount: fileCount 2, files lists 3",
       "source.untrusted"},
      {{"tree.unsafe_path", "files[0].path", "\"a\" is excluded noise"},
       "tree.unsafe_path at files[0].path: \"a\" is excluded noise", "tree.unsafe_path"},
      {{"identity.invalid", "identity", ""}, "identity.invalid at identity", "identity.invalid"},
      {{"release.non_canonical", "", "document is not a JSON object"},
       "release.non_canonical: document is not a JSON object", "source.untrusted"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.Message(), c.text);
    EXPECT_EQ(c.e.ContractCode(), c.code);
  }
  // A tree refusal keeps its skill tree error as the cause.
  json::Object m = ValidV1();
  // A path that climbs out of the tree is refused by the skill tree rules, which supply the
  // underlying error.
  FileAt(m, 0).Set("path", "../x");
  Result<Release> r = DecodeManifest(m);
  ASSERT_FALSE(r.ok());
  // The count is asserted first because the next line reads element 0.
  ASSERT_EQ(r.error().Causes().size(), 1u);
  // The detail is the cause's message unchanged, so the two have to stay equal if either wording
  // changes.
  EXPECT_EQ(VerifyErrorOf(r.error())->Detail, r.error().Causes()[0].Message());
}

}  // namespace
}  // namespace zv::vendrasource
