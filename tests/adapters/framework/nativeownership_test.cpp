#include "adapters/framework/nativeownership.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "adapters/framework/manifest.h"
#include "base/json/json.h"
#include "support/testenv.h"

namespace zv::framework {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

std::map<std::string, std::string> Hashes(const std::string& lc) {
  auto r = ReadNativeHashesFile(lc, nullptr);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::map<std::string, std::string>{};
}

TEST(NativePathIndex, WritesBothFilesInTheirFormats) {
  TempDir home, lc;
  WriteFile(home.Join("skills/a/SKILL.md"), "a");
  WriteFile(home.Join("skills/b/SKILL.md"), "b\r\n");
  std::string a = home.Join("skills/a/SKILL.md"), b = home.Join("skills/b/SKILL.md");
  ASSERT_FALSE(WriteNativePathIndex(lc.path(), {b, a, a + "/", a, home.Join("missing.md")}, false,
                                    {{b, framework::HashBytes("b\n")}}));
  EXPECT_EQ(ReadFile(lc.Join(".zolvane/native-skill-paths.json")),
            "[\n  " + json::Quote(home.Join("missing.md")) + ",\n  " + json::Quote(a) + ",\n  " +
                json::Quote(b) + "\n]\n");
  // The supplied hash wins over the CRLF bytes on disk; an unreadable path
  // gets no hash member.
  EXPECT_EQ(ReadFile(lc.Join(".zolvane/native-skill-hashes.json")),
            "{\n  " + json::Quote(a) + ": \"" + framework::HashBytes("a") + "\",\n  " +
                json::Quote(b) + ": \"" + framework::HashBytes("b\n") + "\"\n}\n");
}

TEST(NativePathIndex, EmptyListTouchesNothingAndMergeKeepsOldRecords) {
  TempDir home, lc;
  WriteFile(home.Join("old.md"), "old");
  WriteFile(home.Join("new.md"), "new");
  ASSERT_FALSE(WriteNativePathIndex(lc.path(), {home.Join("old.md")}, false, {}));
  std::string before = ReadFile(lc.Join(".zolvane/native-skill-paths.json"));
  ASSERT_FALSE(WriteNativePathIndex(lc.path(), {}, false, {}));
  EXPECT_EQ(ReadFile(lc.Join(".zolvane/native-skill-paths.json")), before);

  WriteFile(home.Join("old.md"), "changed since");
  ASSERT_FALSE(WriteNativePathIndex(lc.path(), {home.Join("new.md")}, true, {}));
  EXPECT_EQ(ReadNativePathsFile(lc.path()),
            (std::vector<std::string>{home.Join("new.md"), home.Join("old.md")}));
  EXPECT_EQ(Hashes(lc.path())[home.Join("old.md")], framework::HashBytes("old"));
  EXPECT_EQ(Hashes(lc.path())[home.Join("new.md")], framework::HashBytes("new"));

  // Without merge the records describe exactly the given paths.
  ASSERT_FALSE(WriteNativePathIndex(lc.path(), {home.Join("new.md")}, false, {}));
  EXPECT_EQ(Hashes(lc.path()).size(), 1u);
}

TEST(LifecycleRoots, SiblingHashesOnlyFromOwnLifecycleDirectories) {
  TempDir parent;
  // A sibling recognised by its install manifest under the "zv-" name.
  WriteFile(parent.Join("zv-alpha/.zolvane/install-manifest.json"),
            "{\"version\":1,\"kit\":\"alpha\",\"files\":[]}");
  WriteFile(parent.Join("zv-alpha/.zolvane/native-skill-hashes.json"),
            "{\"/h/x\":\"h1\",\"/h/y/\":\"\"}");
  // A sibling recognised by its plugin manifest.
  WriteFile(parent.Join("beta/.claude-plugin/plugin.json"),
            "{\"name\":\"zv-beta\",\"author\":{\"name\":\"Zolvane\"}}");
  WriteFile(parent.Join("beta/.zolvane/native-skill-hashes.json"), "{\"/h/x\":\"h2\"}");
  // Foreign: plugin by someone else, install manifest of another kit.
  WriteFile(parent.Join("gamma/.claude-plugin/plugin.json"),
            "{\"name\":\"gamma\",\"author\":{\"name\":\"Someone\"}}");
  WriteFile(parent.Join("gamma/.zolvane/install-manifest.json"),
            "{\"version\":1,\"kit\":\"delta\",\"files\":[]}");
  WriteFile(parent.Join("gamma/.zolvane/native-skill-hashes.json"), "{\"/h/x\":\"h3\"}");
  // Own directory.
  WriteFile(parent.Join("own/.zolvane/native-skill-hashes.json"), "{\"/h/x\":\"h4\"}");

  EXPECT_TRUE(IsZolvaneLifecycleRoot("zv-alpha", parent.Join("zv-alpha")));
  EXPECT_TRUE(IsZolvaneLifecycleRoot("beta", parent.Join("beta")));
  EXPECT_FALSE(IsZolvaneLifecycleRoot("gamma", parent.Join("gamma")));

  auto s = LoadLifecycleNativeSkillHashes(parent.path(), parent.Join("own"), false);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ((*s)["/h/x"], (std::set<std::string>{"h1", "h2"}));
  EXPECT_EQ(s->count("/h/y"), 0u);
  auto with_own = LoadLifecycleNativeSkillHashes(parent.path(), parent.Join("own"), true);
  ASSERT_TRUE(with_own.ok());
  EXPECT_EQ((*with_own)["/h/x"], (std::set<std::string>{"h1", "h2", "h4"}));

  // A corrupt sibling index stops the caller.
  WriteFile(parent.Join("beta/.zolvane/native-skill-hashes.json"), "[1]");
  auto bad = LoadLifecycleNativeSkillHashes(parent.path(), parent.Join("own"), false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(
      bad.error().Message().rfind("parse native skill hashes \"" + parent.Join("beta") + "\": ", 0),
      0u);
  // A missing parent is empty.
  auto none = LoadLifecycleNativeSkillHashes(parent.Join("nope"), "", false);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(OwnershipHash, LineEndingRule) {
  const std::string lf = "a\nb\n", crlf = "a\r\nb\r\n";
  // A file the kit wrote with LF, checked out with CRLF: owned through its LF form.
  auto r = OwnershipHash(crlf, AcceptHashes({framework::HashBytes(lf)}, {}), {});
  EXPECT_EQ(r.Hash, framework::HashBytes(lf));
  EXPECT_TRUE(r.Tolerated);
  // The same file with LF endings: its raw hash, no flag.
  r = OwnershipHash(lf, AcceptHashes({framework::HashBytes(lf)}, {}), {});
  EXPECT_EQ(r.Hash, framework::HashBytes(lf));
  EXPECT_FALSE(r.Tolerated);
  // A CRLF file checked out as LF: found through the candidate content.
  r = OwnershipHash(lf, AcceptHashes({framework::HashBytes(crlf)}, {}), {std::string_view(crlf)});
  EXPECT_EQ(r.Hash, framework::HashBytes(crlf));
  EXPECT_TRUE(r.Tolerated);
  // ... or through a recorded pair; of two accepted raw hashes the smaller wins.
  framework::LineEndingHashes pairs = {{"ffff", framework::HashBytes(lf)},
                                       {"0000", framework::HashBytes(lf)}};
  r = OwnershipHash(lf, AcceptHashes({"ffff", "0000"}, {}), {}, pairs);
  EXPECT_EQ(r.Hash, "0000");
  EXPECT_TRUE(r.Tolerated);
  // Nothing accepted: the raw hash, not accepted.
  r = OwnershipHash(lf, AcceptHashes({"", "zz"}, {}), {});
  EXPECT_EQ(r.Hash, framework::HashBytes(lf));
  EXPECT_FALSE(r.Tolerated);
  std::set<std::string> set = {framework::HashBytes(lf)};
  EXPECT_TRUE(AcceptHashes({}, {&set, nullptr})(framework::HashBytes(lf)));
  EXPECT_FALSE(AcceptHashes({""}, {})(""));
}

TEST(LFIfCRLFCheckout, KeepsRecordedFormOtherwiseLF) {
  EXPECT_EQ(LFIfCRLFCheckout("a\r\n", framework::HashBytes("a\r\n")), "a\r\n");
  EXPECT_EQ(LFIfCRLFCheckout("a\r\n", framework::HashBytes("a\n")), "a\n");
  EXPECT_EQ(LFIfCRLFCheckout("a\r\n", ""), "a\n");
}

}  // namespace
}  // namespace zv::framework
