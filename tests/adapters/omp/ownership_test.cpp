/*
 * Checks how a kit's ownership index is validated, loaded, saved and consulted by neighbouring
 * kits. Each test places omp-ownership.json in a lifecycle folder, as raw text or through
 * SaveOwnership, then loads it and compares error words, claims or exact bytes. Raw documents are
 * put together from Claim, whose defaults form a valid claim, so a row spells out just the part it
 * breaks.
 */
#include "adapters/omp/ownership.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "support/testenv.h"

namespace zv::omp {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// Both are well-formed digests, 64 lower-case hex digits, and they differ, so one can serve as the
// mismatch of the other.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// The text in extra lands after the class member and must bring its own leading comma. Nothing is
// escaped, so a quote in an argument would end the JSON string early.
std::string Claim(const std::string& path, const std::string& extra = "",
                  const std::string& sha = kA, const std::string& kind = "skill") {
  return "{\"path\":\"" + path + "\",\"sha256\":\"" + sha + "\",\"kind\":\"" + kind +
         "\",\"kit\":\"demo\",\"class\":\"native\"" + extra + "}";
}

TEST(OMPOwnership, LoadRefusals) {
  TempDir dir;
  const std::string life = dir.Join("life");
  // This stops right after the claims key, so a row supplies the value and the closing brace, as
  // in "[1]}".
  const std::string head = R"({"version":1,"kit":"demo","claims":)";
  struct Case {
    const char* label;
    std::string doc;
    std::string message;
  };
  // Some messages show how a document was read. In the conflict row "/p/./x" is cleaned to "/p/x",
  // so two digests meet on one path. In the last row "Path" is not taken for "path", the path
  // stays empty, and cleaning an empty path gives the "." in the error. Previous digests are
  // accepted on pending claims alone: with no pending member, a claim carrying one is refused as
  // finished but still holding recovery state.
  const std::vector<Case> cases = {
      {"not json", "{", "omp: parse ownership index: "},
      {"null", "null", "omp: invalid ownership index for kit \"demo\""},
      {"version", R"({"version":2,"kit":"demo","claims":null})",
       "omp: invalid ownership index for kit \"demo\""},
      {"other kit", R"({"version":1,"kit":"other","claims":null})",
       "omp: invalid ownership index for kit \"demo\""},
      {"relative path", R"({"version":1,"kit":"demo","claims":[)" + Claim("rel/x") + "]}",
       "omp: invalid ownership claim for \"rel/x\""},
      {"short digest",
       R"({"version":1,"kit":"demo","claims":[)" + Claim("/p/x", "", "abc") + "]}",
       "omp: invalid ownership claim for \"/p/x\""},
      {"finished with recovery state",
       R"({"version":1,"kit":"demo","claims":[)" + Claim("/p/x", ",\"previous_sha256\":\"" + kB + "\"") +
           "]}",
       "omp: finalized ownership claim retains recovery state for \"/p/x\""},
      {"bad previous digest",
       R"({"version":1,"kit":"demo","claims":[)" +
           Claim("/p/x", ",\"pending\":true,\"previous_sha256\":\"B\"") + "]}",
       "omp: invalid previous ownership hash for \"/p/x\""},
      {"section digest on a skill",
       R"({"version":1,"kit":"demo","claims":[)" + Claim("/p/x", ",\"section_sha256\":\"" + kB + "\"") +
           "]}",
       "omp: invalid AGENTS.md section hash for \"/p/x\""},
      {"previously owned without digest",
       R"({"version":1,"kit":"demo","claims":[)" +
           Claim("/p/x", ",\"pending\":true,\"previous_owned\":true") + "]}",
       "omp: previous ownership for \"/p/x\" has no hash"},
      {"conflicting claims",
       R"({"version":1,"kit":"demo","claims":[)" + Claim("/p/x") + "," +
           Claim("/p/./x", "", kB) + "]}",
       "omp: conflicting ownership claims for \"/p/x\""},
      // Each shape of a document that is not an index has its own words;
      // members are matched by their exact names, digests in lower case
      // only.
      {"array document", "[]",
       "omp: parse ownership index: json: cannot read array as an ownership index"},
      {"claims object", head + "{}}", "omp: parse ownership index: json: claims must be an array"},
      {"claim number", head + "[1]}", "omp: parse ownership index: json: a claim must be an object"},
      {"claim null", head + "[null]}",
       "omp: parse ownership index: json: a claim must be an object"},
      {"member type", head + "[" + Claim("/p/x", ",\"pending\":\"yes\"") + "]}",
       "omp: parse ownership index: json: a claim member has the wrong type"},
      {"version text", R"({"version":"1","kit":"demo"})",
       "omp: invalid ownership index for kit \"demo\""},
      {"no version", R"({"kit":"demo"})", "omp: invalid ownership index for kit \"demo\""},
      {"upper-case digest", head + "[" + Claim("/p/x", "", std::string(64, 'A')) + "]}",
       "omp: invalid ownership claim for \"/p/x\""},
      {"rules block class",
       head + R"([{"path":"/p/x","sha256":")" + kA +
           R"(","kind":"rule","kit":"demo","class":"rules_block"}]})",
       "omp: invalid ownership claim for \"/p/x\""},
      {"member names are exact",
       head + R"([{"Path":"/p/x","sha256":")" + kA +
           R"(","kind":"skill","kit":"demo","class":"native"}]})",
       "omp: invalid ownership claim for \".\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(life + "/omp-ownership.json", c.doc);
    auto got = LoadOwnership(life, "demo");
    ASSERT_FALSE(got.ok());
    // Comparing just the length the row gives lets the "not json" row leave the parser's own
    // wording open.
    EXPECT_EQ(got.error().Message().substr(0, c.message.size()), c.message);
  }
}

TEST(OMPOwnership, RoundTripAndFormat) {
  TempDir dir;
  const std::string life = dir.Join("life");
  // A missing index is the normal state of a kit that has written nothing, so it loads as empty
  // and not as an error.
  auto missing = LoadOwnership(life, "demo");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->Claims.empty());

  OwnershipIndex idx;
  idx.Kit = "demo";
  idx.Claims.push_back({"/p/z<&>", kA, "skill", "demo", "native"});
  // After the class come pending, the previous digest, whether those previous bytes were owned,
  // and the section digest. The section digest is allowed here because the kind is agents_md; on a
  // skill the load refuses it.
  idx.Claims.push_back({"/p/a", kB, "agents_md", "demo", "native", true, kA, true, kB});
  ASSERT_FALSE(SaveOwnership(ctx::Context::Background(), life, idx));
  EXPECT_EQ(zv::testing::ReadFile(life + "/omp-ownership.json"),
            "{\n  \"version\": 1,\n  \"kit\": \"demo\",\n  \"claims\": [\n    {\n"
            "      \"path\": \"/p/a\",\n      \"sha256\": \"" + kB + "\",\n"
            "      \"kind\": \"agents_md\",\n      \"kit\": \"demo\",\n      \"class\": \"native\",\n"
            "      \"pending\": true,\n      \"previous_sha256\": \"" + kA + "\",\n"
            "      \"previous_owned\": true,\n      \"section_sha256\": \"" + kB + "\"\n    },\n"
            "    {\n      \"path\": \"/p/z\\u003c\\u0026\\u003e\",\n      \"sha256\": \"" + kA +
                "\",\n      \"kind\": \"skill\",\n      \"kit\": \"demo\",\n"
            "      \"class\": \"native\"\n    }\n  ]\n}\n");
  auto back = LoadOwnership(life, "demo");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Equality of vectors includes order. The file lists /p/a first, so this holds when the save
  // also leaves idx itself in path order.
  EXPECT_EQ(back->Claims, idx.Claims);
}

TEST(OMPOwnership, SiblingClaims) {
  TempDir dir;
  const std::string parent = dir.Join("adapters/omp");
  OwnershipIndex other;
  other.Kit = "other";
  other.Claims.push_back({"/p/done", kA, "skill", "other", "native"});
  // The trailing true marks this claim pending.
  other.Claims.push_back({"/p/pending", kA, "skill", "other", "native", true});
  ASSERT_FALSE(SaveOwnership(ctx::Context::Background(), parent + "/other", other));
  // An unreadable index and a plain file among the kit folders are passed over; neither may make
  // the whole lookup fail.
  WriteFile(parent + "/broken/omp-ownership.json", "{");
  WriteFile(parent + "/stray-file", "x");
  OwnershipIndex own;
  own.Kit = "demo";
  own.Claims.push_back({"/p/own", kA, "skill", "demo", "native"});
  ASSERT_FALSE(SaveOwnership(ctx::Context::Background(), parent + "/demo", own));

  // The argument is the kit's own folder. Its parent is searched for the others, and the kit
  // itself is left out, so its own claims cannot pass for a sibling's.
  auto sib = LoadSiblingClaims(parent + "/demo");
  ASSERT_TRUE(sib.ok()) << sib.error().Message();
  EXPECT_EQ(sib->byKit.count("broken"), 0u);
  EXPECT_EQ(sib->byKit.count("demo"), 0u);
  EXPECT_TRUE(sib->Has("/p/done", kA));
  // The path is cleaned before the lookup, and the digest has to match as well, as the next check
  // shows.
  EXPECT_TRUE(sib->Has("/p/./done", kA));
  EXPECT_FALSE(sib->Has("/p/done", kB));
  // A pending claim records a write that may not have landed, so it gives the sibling no
  // ownership.
  EXPECT_FALSE(sib->Has("/p/pending", kA));
  EXPECT_FALSE(sib->Has("/p/own", kA));

  // A parent folder that does not exist means no siblings, not a failure.
  auto none = LoadSiblingClaims(dir.Join("nowhere/demo"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->byKit.empty());
}

// What a load and save leave of a document: an empty list is saved as
// null, members OMP does not know are dropped, line separators escaped.
TEST(OMPOwnership, RewriteBytes) {
  TempDir dir;
  const std::string life = dir.Join("life");
  const std::string file = life + "/omp-ownership.json";
  // The empty array and the null it is saved as both stand for no claims: the load accepts either.
  WriteFile(file, R"({"version":1,"kit":"demo","claims":[]})");
  auto empty = LoadOwnership(life, "demo");
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  ASSERT_FALSE(SaveOwnership(ctx::Context::Background(), life, *empty));
  EXPECT_EQ(zv::testing::ReadFile(file),
            "{\n  \"version\": 1,\n  \"kit\": \"demo\",\n  \"claims\": null\n}\n");

  WriteFile(file, R"({"version":1,"kit":"demo","extra":true,"claims":[)" +
                      Claim("/p/a\u2028", ",\"separator\":\"\\n\",\"note\":1") + "]}");
  auto loaded = LoadOwnership(life, "demo");
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  ASSERT_FALSE(SaveOwnership(ctx::Context::Background(), life, *loaded));
  EXPECT_EQ(zv::testing::ReadFile(file),
            "{\n  \"version\": 1,\n  \"kit\": \"demo\",\n  \"claims\": [\n    {\n"
            "      \"path\": \"/p/a\\u2028\",\n      \"sha256\": \"" + kA + "\",\n"
            "      \"kind\": \"skill\",\n      \"kit\": \"demo\",\n"
            "      \"class\": \"native\"\n    }\n  ]\n}\n");
}

// A sibling folder reached through a link is refused before any index in
// it is read.
TEST(OMPOwnership, LinkedSiblingParentIsRefused) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("real/demo"));
  std::filesystem::create_directories(dir.Join("adapters"));
  // The demo folder does exist behind the link, so the refusal comes from the link and not from
  // absence, which would give an empty result.
  std::filesystem::create_directory_symlink(dir.Join("real"), dir.Join("adapters/omp"));
  auto got = LoadSiblingClaims(dir.Join("adapters/omp/demo"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message().rfind("omp: unsafe sibling lifecycle root: ", 0), 0u)
      << got.error().Message();
}

}  // namespace
}  // namespace zv::omp
