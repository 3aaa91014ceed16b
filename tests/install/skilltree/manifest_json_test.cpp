/*
 * Checks how a manifest turns into JSON and back. One test pins the compact text of EntryJSON and
 * ManifestJSON byte for byte, one sends a built manifest through indented text, json::Decode and
 * ManifestFromJSON and compares digests, and one feeds ManifestFromJSON documents it must refuse
 * with an exact message.
 */
#include "install/skilltree/manifest_json.h"

#include <gtest/gtest.h>

namespace zv::skilltree {
namespace {

// The two values differ so that a digest written in the other's place shows up as a mismatch.
const std::string kSha1(64, 'a'), kSha2(64, 'b');

TEST(ManifestJSONTest, WritesEveryMemberInOrder) {
  Entry e{.Path = "SKILL.md",
          .Mode = "100644",
          .Size = 7,
          .SHA256 = kSha1,
          .Kind = KindFile,
          .PAXRecords = {{"comment", "x"}},
          .reason = "never written"};
  // Kind, PAXRecords and reason are set on purpose: the expected text holds only the four members
  // that are written.
  EXPECT_EQ(json::Compact(EntryJSON(e)),
            R"({"path":"SKILL.md","mode":"100644","size":7,"sha256":")" + kSha1 + R"("})");
  Manifest m{.Schema = "zolvane.skill-tree/v1",
             .Digest = "sha256:" + kSha2,
             .ModeSource = "assumed",
             .Files = {e}};
  EXPECT_EQ(
      json::Compact(ManifestJSON(m)),
      R"({"schema":"zolvane.skill-tree/v1","digest":"sha256:)" + kSha2 +
          R"(","modeSource":"assumed","files":[{"path":"SKILL.md","mode":"100644","size":7,"sha256":")" +
          kSha1 + R"("}]})");
  // Members with default values are still written, so a reader finds all four in every entry.
  Entry empty;
  EXPECT_EQ(json::Compact(EntryJSON(empty)), R"({"path":"","mode":"","size":0,"sha256":""})");
}

TEST(ManifestJSONTest, RoundTripReproducesTheDigest) {
  auto built = Build({Entry{.Path = "a/b.md", .Mode = "100755", .Size = 3, .SHA256 = kSha1},
                      Entry{.Path = "SKILL.md", .Mode = "100644", .Size = 1, .SHA256 = kSha2}});
  ASSERT_TRUE(built.ok());
  auto text = json::Indented(ManifestJSON(*built));
  auto decoded = json::Decode(text);
  ASSERT_TRUE(decoded.ok());
  auto back = ManifestFromJSON(*decoded);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->Digest, built->Digest);
  EXPECT_EQ(back->Files, built->Files);
  // Rebuilding recomputes the digest from the decoded files, so a path, mode, size or hash altered
  // on the way would show here.
  EXPECT_EQ(Build(back->Files)->Digest, built->Digest);
}

TEST(ManifestJSONTest, RefusesWhatItCannotRead) {
  struct Case {
    std::string doc, want;
  };
  // The last case lacks files as well as schema, and schema is the one reported. File errors carry
  // the index in files, counted from 0.
  std::vector<Case> cases = {
      {R"([])", "skilltree: manifest is not an object"},
      {R"({"schema":"zolvane.skill-tree/v2","digest":"","modeSource":"","files":[]})",
       "skilltree: unsupported manifest schema \"zolvane.skill-tree/v2\""},
      {R"({"schema":"zolvane.skill-tree/v1","digest":"d","modeSource":"recorded"})",
       "skilltree: manifest member \"files\" is missing or not an array"},
      {R"({"schema":"zolvane.skill-tree/v1","digest":"d","modeSource":"recorded","files":[{"path":"a","mode":"100644","size":1.5,"sha256":"x"}]})",
       "skilltree: manifest file 0: skilltree: entry member \"size\" is missing or not an integer"},
      {R"({"schema":"zolvane.skill-tree/v1","digest":"d","modeSource":"recorded","files":[{"path":1}]})",
       "skilltree: manifest file 0: skilltree: entry member \"path\" is missing or not a string"},
      {R"({"digest":"d"})", "skilltree: manifest member \"schema\" is missing or not a string"},
  };
  for (const auto& c : cases) {
    auto v = json::Decode(c.doc);
    ASSERT_TRUE(v.ok()) << c.doc;
    auto m = ManifestFromJSON(*v);
    EXPECT_EQ(m.ok() ? "" : m.error().Message(), c.want) << c.doc;
  }
}

}  // namespace
}  // namespace zv::skilltree
