// The drift check: listing and hashing without following links, the
// difference against the record, and the plugin and native audits.
#include "kits/kitaudit/kitaudit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/json/json.h"
#include "platform/digest/sha256.h"
#include "support/testenv.h"

namespace zv::kitaudit {
namespace {

using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;
namespace fs = std::filesystem;

// Gives the hex form in which the manifests and the hash index record file contents.
std::string Sha(std::string_view s) {
  digest::Sha256 h;
  h.Update(s);
  return h.HexDigest();
}

// A plugin folder zv-<kit> as a plugin install leaves it: plugin.json, the
// files, and an install manifest recording them.
void Plugin(const std::string& root, const std::string& kit,
            const std::map<std::string, std::string>& files, const std::string& author = "Zolvane") {
  std::string dir = root + "/zv-" + kit;
  std::string pj = "{\"name\":\"zv-" + kit + "\",\"author\":{\"name\":\"" + author + "\"}}";
  WriteFile(dir + "/.claude-plugin/plugin.json", pj);
  json::Array entries;
  // The manifest records plugin.json as well. Without this entry the audit would report that file
  // as added in every plugin built here.
  json::Object pe;
  pe.Set("rel_path", ".claude-plugin/plugin.json");
  pe.Set("sha256", Sha(pj));
  entries.push_back(json::Value(std::move(pe)));
  for (const auto& [rel, body] : files) {
    WriteFile(dir + "/" + rel, body);
    json::Object e;
    e.Set("rel_path", rel);
    e.Set("sha256", Sha(body));
    entries.push_back(json::Value(std::move(e)));
  }
  json::Object m;
  m.Set("version", int64_t{1});
  m.Set("kit", kit);
  m.Set("files", json::Value(std::move(entries)));
  WriteFile(dir + "/.zolvane/install-manifest.json", json::Compact(json::Value(std::move(m))));
}

// Here a is unchanged, b and c differ, gone has no current file and new has no record. The three
// named files under .zolvane are the installer's own and are skipped, but other.json in the same
// folder still counts as added. The result is sorted by path, not grouped by kind.
TEST(DiffManifest, Kinds) {
  std::map<std::string, std::string> recorded = {
      {"a", "1"}, {"b", "2"}, {"c", "AB"}, {"gone", "3"}};
  std::map<std::string, std::string> current = {{"a", "1"},
                                                {"b", "9"},
                                                {"c", "ab"},  // case counts
                                                {"new", "4"},
                                                {".zolvane/install-manifest.json", "x"},
                                                {".zolvane/native-skill-paths.json", "x"},
                                                {".zolvane/line-ending-hashes.json", "x"},
                                                {".zolvane/other.json", "x"}};
  std::vector<DriftEntry> want = {{".zolvane/other.json", "added"},
                                  {"b", "modified"},
                                  {"c", "modified"},
                                  {"gone", "removed"},
                                  {"new", "added"}};
  EXPECT_EQ(DiffManifest(recorded, current), want);
}

// Nothing below outside may show up, neither through linkdir nor through linkfile, while files in
// hidden folders are listed and hashed like the rest.
TEST(ListRegularFiles, SkipsLinksAndIrregularEntries) {
  TempDir t;
  WriteFile(t.Join("p/a.txt"), "a");
  WriteFile(t.Join("p/.hidden/b"), "b");
  WriteFile(t.Join("outside/secret"), "s");
  fs::create_directory_symlink(t.Join("outside"), t.Join("p/linkdir"));
  fs::create_symlink(t.Join("outside/secret"), t.Join("p/linkfile"));
  // Opening a pipe for reading blocks until a writer appears, so a listing that tried to hash this
  // entry would hang.
  ASSERT_EQ(mkfifo(t.Join("p/pipe").c_str(), 0600), 0);
  auto got = ListRegularFiles(t.Join("p"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  std::map<std::string, std::string> want = {{".hidden/b", Sha("b")}, {"a.txt", Sha("a")}};
  EXPECT_EQ(*got, want);
  // A root that is itself a link gives an empty listing and no error, although its target holds
  // files.
  fs::create_directory_symlink(t.Join("p"), t.Join("plink"));
  auto linked = ListRegularFiles(t.Join("plink"));
  ASSERT_TRUE(linked.ok());
  EXPECT_TRUE(linked->empty());
}

TEST(LookIndexedPath, OnlyRegularFilesUnderTheCapAreRead) {
  TempDir t;
  WriteFile(t.Join("f"), "hello");
  ASSERT_EQ(mkfifo(t.Join("fifo").c_str(), 0600), 0);
  fs::create_symlink(t.Join("f"), t.Join("link"));
  fs::create_directory_symlink(t.path(), t.Join("dirlink"));
  {
    FILE* big = fopen(t.Join("big").c_str(), "w");
    ASSERT_NE(big, nullptr);
    // Extending the file with ftruncate sets its size to one byte over the cap without writing
    // that much data.
    ASSERT_EQ(ftruncate(fileno(big), kIndexedFileCap + 1), 0);
    fclose(big);
  }
  struct Case {
    std::string path;
    IndexedLook::Kind kind;
  };
  // In dirlink/f the last part is a regular file, but a folder on the way is a link, and that is
  // enough to make the path irregular.
  const Case cases[] = {
      {t.Join("f"), IndexedLook::kDigest},
      {t.Join("missing"), IndexedLook::kAbsent},
      {t.Join("fifo"), IndexedLook::kIrregular},  // never opened for a blocking read
      {"/dev/zero", IndexedLook::kIrregular},     // never read to the end
      {t.Join("link"), IndexedLook::kIrregular},
      {t.Join("dirlink/f"), IndexedLook::kIrregular},
      {t.Join("big"), IndexedLook::kIrregular},
      {t.path(), IndexedLook::kIrregular},
  };
  for (const Case& c : cases) {
    // Missing and irregular paths are states of a successful look, not errors, so an audit can go
    // on to the next path.
    auto got = LookIndexedPath(c.path);
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().Message();
    EXPECT_EQ(got->State, c.kind) << c.path;
  }
  EXPECT_EQ(LookIndexedPath(t.Join("f"))->Digest, Sha("hello"));
}

// Walks one plugin through the three kinds of drift, then plugins whose manifest cannot be used.
// The last argument of AuditKit decides whether a plugin that is not ours is reported as an issue
// or passed over quietly.
TEST(AuditKit, DriftIssuesAndLegacy) {
  TempDir root;
  Plugin(root.path(), "torvik", {{"skills/s/SKILL.md", "x\n"}, {"agents/a.md", "a\n"}});
  std::string dir = root.Join("zv-torvik");
  WriteFile(dir + "/skills/s/SKILL.md", "x\r\n");  // CRLF conversion
  fs::remove(dir + "/agents/a.md");
  WriteFile(dir + "/extra.md", "e");
  // The presence of this file neither shows up as drift nor excuses the changed line endings:
  // SKILL.md is still modified.
  WriteFile(dir + "/.zolvane/line-ending-hashes.json", "{}");
  auto ka = AuditKit("zv-torvik", dir, false);
  ASSERT_TRUE(ka.ok()) << ka.error().Message();
  EXPECT_TRUE(ka->HasManifest);
  std::vector<DriftEntry> want = {
      {"agents/a.md", "removed"}, {"extra.md", "added"}, {"skills/s/SKILL.md", "modified"}};
  EXPECT_EQ(ka->Drift, want);

  // The plugin differs from ours by its author alone. With the flag set, that is an ownership
  // mismatch; without it, the result has no issue and no manifest.
  Plugin(root.path(), "other", {}, "Someone");
  auto foreign = AuditKit("zv-other", root.Join("zv-other"), true);
  ASSERT_TRUE(foreign.ok());
  EXPECT_EQ(foreign->ManifestIssue, "plugin manifest ownership mismatch");
  auto legacy = AuditKit("zv-other", root.Join("zv-other"), false);
  ASSERT_TRUE(legacy.ok());
  EXPECT_EQ(legacy->ManifestIssue, "");
  EXPECT_FALSE(legacy->HasManifest);

  Plugin(root.path(), "bare", {});
  // The plugin.json stays, so the plugin is still recognised as ours and the audit gets as far as
  // the missing manifest. The next two writes put back a manifest with another version and one
  // that does not parse, each with its own message.
  fs::remove(root.Join("zv-bare/.zolvane/install-manifest.json"));
  auto bare = AuditKit("zv-bare", root.Join("zv-bare"), false);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->ManifestIssue, "manifest missing");
  WriteFile(root.Join("zv-bare/.zolvane/install-manifest.json"), "{\"version\":2}");
  EXPECT_EQ(AuditKit("zv-bare", root.Join("zv-bare"), false)->ManifestIssue,
            "manifest unsupported version");
  WriteFile(root.Join("zv-bare/.zolvane/install-manifest.json"), "{");
  EXPECT_EQ(AuditKit("zv-bare", root.Join("zv-bare"), false)->ManifestIssue, "manifest invalid");

  // Only our own plugins are targets of a run without a kit argument.
  auto targets = AuditTargets(root.path(), "");
  ASSERT_TRUE(targets.ok());
  // Three plugin folders exist by now; zv-other has a foreign author and drops out. The broken
  // manifest of zv-bare does not exclude it, since that is what an audit should find.
  ASSERT_EQ(targets->size(), 2u);
  EXPECT_EQ((*targets)[0].Name, "zv-bare");
  EXPECT_EQ((*targets)[1].Name, "zv-torvik");
  // A root that does not exist yields an empty target list, not an error.
  EXPECT_TRUE(AuditTargets(root.Join("none"), "")->empty());
}

// A native kit keeps its files outside its own folder, so the audit follows an index from absolute
// path to hash instead of listing a directory. The manifest in lc says which kit the folder
// belongs to.
TEST(AuditNativeKit, HashIndexCases) {
  TempDir t;
  std::string lc = t.Join("proj/.zolvane/adapters/claude-code/demo");
  WriteFile(lc + "/.zolvane/install-manifest.json",
            "{\"version\":1,\"kit\":\"demo\",\"files\":[]}");
  // The manifest is valid but no index has been written, so HasManifest is true and an issue is
  // reported all the same.
  auto missing = AuditNativeKit("demo", lc, false);
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_TRUE(missing->HasManifest);
  EXPECT_EQ(missing->ManifestIssue, "native ownership hash index missing");

  WriteFile(t.Join("proj/.claude/skills/s/SKILL.md"), "same");
  WriteFile(t.Join("proj/.claude/skills/s/changed.md"), "new");
  ASSERT_EQ(mkfifo(t.Join("proj/.claude/fifo").c_str(), 0600), 0);
  json::Object idx;
  idx.Set(t.Join("proj/.claude/skills/s/SKILL.md"), Sha("same"));
  idx.Set(t.Join("proj/.claude/skills/s/changed.md"), Sha("old"));
  idx.Set(t.Join("proj/.claude/skills/s/gone.md"), Sha("gone"));
  // The recorded hash is that of empty content. Both the pipe and /dev/zero must come out as
  // modified because they are not regular files, without being read.
  idx.Set(t.Join("proj/.claude/fifo"), Sha(""));
  idx.Set("/dev/zero", Sha(""));
  WriteFile(lc + "/.zolvane/native-skill-hashes.json", json::Compact(json::Value(std::move(idx))));
  auto ka = AuditNativeKit("demo", lc, false);
  ASSERT_TRUE(ka.ok()) << ka.error().Message();
  // SKILL.md matches its hash and is left out. Entries carry the absolute path from the index,
  // unlike the relative paths of a plugin audit.
  std::vector<DriftEntry> want = {{"/dev/zero", "modified"},
                                  {t.Join("proj/.claude/fifo"), "modified"},
                                  {t.Join("proj/.claude/skills/s/changed.md"), "modified"},
                                  {t.Join("proj/.claude/skills/s/gone.md"), "removed"}};
  EXPECT_EQ(ka->Drift, want);

  // The file is valid JSON, but the value is a number where a hash string is needed, so the whole
  // index is refused.
  WriteFile(lc + "/.zolvane/native-skill-hashes.json", "{\"a\": 1}");
  EXPECT_EQ(AuditNativeKit("demo", lc, false)->ManifestIssue,
            "native ownership hash index invalid");
  // The folder's manifest names demo, not other. As with AuditKit, the flag turns this mismatch
  // into an issue, and without it the result stays silent.
  auto other = AuditNativeKit("other", lc, true);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->ManifestIssue, "manifest missing or ownership mismatch");
  EXPECT_EQ(AuditNativeKit("other", lc, false)->ManifestIssue, "");
}

}  // namespace
}  // namespace zv::kitaudit
