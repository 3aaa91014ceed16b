/*
 * Checks how legacy files are hashed, how the install metadata beside them is read, and how both
 * lead to a verdict for each file. The hasher tests work at the edges of the size limit and use a
 * probe to change a file in the middle of hashing. The metadata tests expect either a reason with
 * no checksums or a map from absolute path to checksum. The classification tests build findings
 * over folders on disk and compare the state and reason of the resulting entries, in which
 * ownership by Zolvane takes precedence over a matching checksum.
 */
#include "state/migrate/legacyfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/digest/sha256.h"
#include "support/testenv.h"

namespace zv::migrate {
namespace {

namespace fs = std::filesystem;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Creates the file first because truncate needs an existing one, then extends it with zero bytes.
// This gives files of many megabytes without writing their content.
void Sized(const std::string& path, int64_t size) {
  WriteFile(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

TEST(LegacyHasher, HashesRegularFilesWithinTheLimit) {
  TempDir t;
  WriteFile(t.Join("a"), "hello");
  auto h = HashLegacyPreimage(ctx::Context::Background(), t.Join("a"));
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(h->sha256, digest::Sha256Hex("hello"));
  EXPECT_EQ(h->size, 5);

  // The limit is inclusive: 32 * 1024 * 1024 = 33554432 bytes still hash, and the next test
  // refuses a file one byte larger.
  Sized(t.Join("exact"), 33554432);
  auto exact = HashLegacyPreimage(ctx::Context::Background(), t.Join("exact"));
  ASSERT_TRUE(exact.ok()) << exact.error().Message();
  EXPECT_EQ(exact->size, 33554432);
  EXPECT_EQ(exact->sha256.size(), 64u);
}

TEST(LegacyHasher, RefusesLinksSpecialFilesAndOversizedFiles) {
  TempDir t;
  WriteFile(t.Join("target"), "x");
  // The target is an ordinary file that would hash by itself, so the refusal is about the link.
  fs::create_symlink(t.Join("target"), t.Join("link"));
  // Opening a FIFO for reading normally waits for a writer, so a hasher that simply opened the
  // path would hang here.
  ASSERT_EQ(::mkfifo(t.Join("fifo").c_str(), 0600), 0);
  fs::create_directory(t.Join("dir"));
  Sized(t.Join("big"), 33554433);
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {{"link", "path is not a regular file"},
                        {"fifo", "path is not a regular file"},
                        {"dir", "path is not a regular file"},
                        {"big", "file exceeds the size limit"}};
  for (const Case& c : cases) {
    auto h = HashLegacyPreimage(ctx::Context::Background(), t.Join(c.name));
    ASSERT_FALSE(h.ok()) << c.name;
    EXPECT_EQ(h.error().Message(), c.want) << c.name;
  }
  auto missing = HashLegacyPreimage(ctx::Context::Background(), t.Join("none"));
  ASSERT_FALSE(missing.ok());
  // Only part of the message is compared, since this error comes with more text around the
  // system's own wording.
  EXPECT_NE(missing.error().Message().find("no such file"), std::string::npos)
      << missing.error().Message();
}

TEST(LegacyHasher, RefusesAFileChangedWhileItIsHashed) {
  TempDir t;
  // The rename puts a different file at the same path. "replaced" and "original" are both 8 bytes
  // long, so the size gives nothing away and only the file's identity can reveal the swap.
  auto swap = [](const std::string& p) {
    WriteFile(p + ".new", "replaced");
    std::rename((p + ".new").c_str(), p.c_str());
  };
  // Appends 4 bytes to the same file, taking it from 8 to 12. The identity stays the same, so the
  // size check has to catch this one.
  auto grow = [](const std::string& p) {
    FILE* f = std::fopen(p.c_str(), "a");
    std::fputs("more", f);
    std::fclose(f);
  };
  struct Case {
    const char* name;
    const char* stage;
    std::function<void(const std::string&)> change;
    std::string want;
  };
  // The same swap gives two different messages, "before hashing" or "while hashing", depending on
  // the stage at which it happens.
  const Case cases[] = {
      {"swapped before the open", "open", swap, "file identity changed before hashing"},
      {"grown before the read", "open", grow, "file size changed while hashing"},
      {"swapped after the read", "read", swap, "file identity changed while hashing"},
  };
  for (const Case& c : cases) {
    const std::string path = t.Join("f");
    // Writes the 8 original bytes anew for each case, since the one before left changed content at
    // this path.
    WriteFile(path, "original");
    SetLegacyHashProbeForTesting([&](const std::string& p, std::string_view stage) {
      if (stage == c.stage) c.change(p);
    });
    auto h = HashLegacyPreimage(ctx::Context::Background(), path);
    // Cleared before the assertions: a failing ASSERT leaves the test at once, and the probe would
    // stay installed with references to locals that no longer exist.
    SetLegacyHashProbeForTesting(nullptr);
    ASSERT_FALSE(h.ok()) << c.name;
    EXPECT_EQ(h.error().Message(), c.want) << c.name;
  }
  EXPECT_TRUE(errors::Is(ErrLegacyIdentityBefore(), ErrLegacyIdentityBefore()));

  ctx::Cancellable c = ctx::WithCancel(ctx::Context::Background());
  // Cancelled before the call, on a file that would otherwise hash, so cancellation is the only
  // possible cause of the failure.
  c.cancel();
  WriteFile(t.Join("c"), "x");
  auto h = HashLegacyPreimage(c.ctx, t.Join("c"));
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(errors::Is(h.error(), errors::ErrCanceled()));
}

// The checksum the fixtures record. A file counts as unchanged when its content is exactly
// "pristine\n", line end included.
const std::string kSum = digest::Sha256Hex("pristine\n");

TEST(LegacyMetadata, ReasonsAndMaps) {
  struct Case {
    const char* name;
    std::string content;  // "" with link: a link; "<none>": no file
    std::string want_reason;
    std::vector<std::string> want_paths;
  };
  // The same checksum in capitals with a space on each side. It must be accepted and come back as
  // plain kSum.
  const std::string upper = " " + [] {
    std::string u = kSum;
    for (char& ch : u) ch = static_cast<char>(std::toupper(ch));
    return u;
  }() + " ";
  // Where "kits" is present it decides alone: listing only velcana gives torvik no files, although
  // "files" has a valid entry. An owner of " QM " is accepted despite its spaces and capitals. The
  // JSON text "d\\a" stands for d\a, which becomes d/a and so collides with the second entry. The
  // short checksum has 62 digits where 64 are needed.
  const std::vector<Case> cases = {
      {"missing", "<none>", "Quillmere metadata is missing", {}},
      {"empty", "", "Quillmere metadata is empty", {}},
      {"malformed", "{", "Quillmere metadata is malformed: ", {}},
      {"not an object", "[]", "Quillmere metadata is malformed: ", {}},
      {"unsupported", "{}", "Quillmere metadata uses an unsupported format", {}},
      {"no files", R"({"files":[]})", "Quillmere metadata has no tracked files", {}},
      {"kits wins over files",
       R"({"kits":{"velcana":{"files":[{"path":"a","checksum":")" + kSum + R"("}]}},"files":[{"path":"a","checksum":")" + kSum + R"("}]})",
       "Quillmere metadata has no files for the detected kit family",
       {}},
      {"kits for the family",
       R"({"kits":{"torvik":{"files":[{"path":"plugins/x/a.md","checksum":")" + upper + R"("}]}}})",
       "",
       {"plugins/x/a.md"}},
      {"other owner skipped",
       R"({"files":[{"path":"a","checksum":")" + kSum + R"(","ownership":"user"},{"path":"b","checksum":")" + kSum + R"(","ownership":" QM "}]})",
       "",
       {"b"}},
      {"only other owners",
       R"({"files":[{"path":"a","checksum":")" + kSum + R"(","ownership":"user"}]})",
       "Quillmere metadata has no QM-owned tracked files",
       {}},
      {"duplicate by separator",
       R"({"files":[{"path":"d\\a","checksum":")" + kSum + R"("},{"path":"d/a","checksum":")" + kSum + R"("}]})",
       "Quillmere metadata path \"d/a\" is duplicated",
       {}},
      {"short checksum",
       R"({"files":[{"path":"a","checksum":")" + kSum.substr(2) + R"("}]})",
       "Quillmere metadata path \"a\" has an invalid SHA-256",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    if (c.content != "<none>") WriteFile(t.Join("metadata.json"), c.content);
    LegacyQMMetadataIndex idx = ReadLegacyQMMetadataIndex(t.path(), "torvik");
    if (!c.want_reason.empty()) {
      // Compares only the start, because the malformed cases go on with the parser's own text.
      EXPECT_TRUE(idx.reason.starts_with(c.want_reason)) << idx.reason;
      // A reason and checksums exclude each other: one bad entry empties the map and does not
      // merely drop itself.
      EXPECT_TRUE(idx.checksums.empty());
      continue;
    }
    EXPECT_EQ(idx.reason, "");
    std::vector<std::string> got;
    for (const auto& [p, sum] : idx.checksums) {
      // The keys are absolute, so the folder and the slash after it are cut off before comparing.
      got.push_back(p.substr(t.path().size() + 1));
      EXPECT_EQ(sum, kSum);
    }
    EXPECT_EQ(got, c.want_paths);
  }
}

TEST(LegacyMetadata, UnsafePathsAndFileShape) {
  // "a/../b" would stay inside the root once cleaned, and "./a" too, yet both are refused: the
  // path must already be in clean relative form.
  for (const char* p : {"C:/x", "/abs", "../up", "./a", "a/", "", "a//b", "a/../b"}) {
    auto r = NormalizeLegacyQMMetadataPath("/root", p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().Message(), std::string("Quillmere metadata path \"") + p + "\" is unsafe");
  }
  // Backslashes and surrounding spaces are the differences that are put right and not refused.
  EXPECT_EQ(*NormalizeLegacyQMMetadataPath("/root", " a\\b "), "/root/a/b");

  TempDir t, elsewhere;
  WriteFile(elsewhere.Join("m.json"), R"({"files":[]})");
  // The link leads to well-formed metadata, so it is refused for being a link and not for its
  // content.
  fs::create_symlink(elsewhere.Join("m.json"), t.Join("metadata.json"));
  EXPECT_EQ(ReadLegacyQMMetadataIndex(t.path(), "torvik").reason,
            "Quillmere metadata is not a regular file");
  TempDir big;
  // One byte more than 4 * 1024 * 1024 = 4194304.
  Sized(big.Join("metadata.json"), 4194305);
  EXPECT_EQ(ReadLegacyQMMetadataIndex(big.path(), "torvik").reason,
            "Quillmere metadata exceeds the size limit");
}

TEST(LegacyClassification, EntriesFromAMetadataFixture) {
  TempDir t;
  const std::string root = t.Join(".claude");
  const std::string plugin = root + "/plugins/quillmere-torvik";
  WriteFile(plugin + "/pristine.md", "pristine\n");
  WriteFile(plugin + "/modified.md", "changed\n");
  WriteFile(plugin + "/extra.md", "mine\n");
  // Has the recorded bytes and is listed in the metadata, yet must come out as shared-zv, because
  // the claimed path below wins over the checksum.
  WriteFile(plugin + "/ours.md", "pristine\n");
  // Also has matching bytes but is not in the metadata. Its verdict comes from
  // ZolvaneUncertainPaths.
  WriteFile(plugin + "/unsure.md", "pristine\n");
  fs::create_symlink(plugin + "/pristine.md", plugin + "/link.md");
  WriteFile(root + "/metadata.json",
            R"({"files":[{"path":"plugins/quillmere-torvik/pristine.md","checksum":")" + kSum +
                R"("},{"path":"plugins/quillmere-torvik/modified.md","checksum":")" + kSum +
                R"("},{"path":"plugins/quillmere-torvik/ours.md","checksum":")" + kSum + R"("}]})");
  LegacyFinding f;
  f.ID = "claude-code:global:torvik";
  f.Runtime = "claude-code";
  f.Scope = "global";
  f.Family = "torvik";
  f.Root = root;
  f.ZolvaneClaimedPaths = {plugin + "/ours.md"};
  f.ZolvaneUncertainPaths = {plugin + "/unsure.md"};
  f.Artifacts = {{"plugin", plugin}};
  auto out = ClassifyLegacyArtifactEntries(ctx::Context::Background(), {f});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  const auto& entries = (*out)[0].Artifacts[0].Entries;
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : entries) got.emplace_back(e.Path.substr(plugin.size() + 1), e.MutationState);
  // Entries come sorted by path, and the checks below rely on these positions: 1 is the link, 2
  // the modified file, 3 the shared one, 4 the pristine one and 5 the uncertain one.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"extra.md", "untracked"},
                     {"link.md", "indeterminate"},
                     {"modified.md", "modified"},
                     {"ours.md", "shared-zv"},
                     {"pristine.md", "pristine"},
                     {"unsure.md", "indeterminate"},
                 }));
  EXPECT_EQ(entries[1].Reason, "path is not a regular file");
  EXPECT_EQ(entries[2].PreimageSHA256, digest::Sha256Hex("changed\n"));
  // "changed\n" is 7 letters and the line end.
  EXPECT_EQ(entries[2].SizeBytes, 8);
  EXPECT_EQ(entries[4].PreimageSHA256, kSum);
  EXPECT_EQ(entries[4].Reason, "current SHA-256 matches Quillmere install metadata");
  // A file shared with Zolvane is given no preimage digest.
  EXPECT_TRUE(entries[3].PreimageSHA256.empty());
  EXPECT_EQ(entries[5].Reason,
            "Zolvane records this path but its current bytes no longer verify against the "
            "recorded SHA-256");
}

TEST(LegacyClassification, WholeArtifactVerdictsAndCodex) {
  TempDir t;
  // The plugin folder is left empty on purpose, so that the artifact yields one entry for itself
  // in place of entries for files.
  fs::create_directories(t.Join(".claude/plugins/quillmere-velcana"));
  WriteFile(t.Join(".agents/skills/qm-a/SKILL.md"), "x");
  WriteFile(t.Join(".agents/skills/qm-a/ours.md"), "x");
  LegacyFinding claude;
  claude.Runtime = "claude-code";
  claude.Scope = "global";
  claude.Family = "velcana";
  claude.Root = t.Join(".claude");
  claude.Artifacts = {{"plugin", t.Join(".claude/plugins/quillmere-velcana")},
                      {"settings", t.Join(".claude/settings.json")}};
  LegacyFinding codex;
  codex.Runtime = "codex";
  codex.Scope = "global";
  codex.Family = "unknown";
  codex.Root = t.path();
  codex.CodexSkillsRoot = t.Join(".agents/skills");
  codex.ZolvaneClaimedPaths = {t.Join(".agents/skills/qm-a/ours.md")};
  codex.Artifacts = {{"native-skill", t.Join(".agents/skills/qm-a")}};
  auto out = ClassifyLegacyArtifactEntries(ctx::Context::Background(), {claude, codex});
  ASSERT_TRUE(out.ok());
  const auto& plugin = (*out)[0].Artifacts[0].Entries;
  ASSERT_EQ(plugin.size(), 1u);
  EXPECT_EQ(plugin[0].Reason, "legacy artifact contains no classifiable files");
  EXPECT_TRUE((*out)[0].Artifacts[1].Entries.empty());  // settings get no entries
  const auto& skill = (*out)[1].Artifacts[0].Entries;
  ASSERT_EQ(skill.size(), 2u);
  // Byte order: "SKILL.md" before "ours.md".
  EXPECT_EQ(skill[0].MutationState, "indeterminate");
  // The file is readable, but Codex has no checksum metadata to compare it with, so it can be
  // called neither pristine nor modified.
  EXPECT_EQ(skill[0].Reason, "trustworthy Quillmere checksum metadata is unavailable for this runtime");
  EXPECT_EQ(skill[1].MutationState, "shared-zv");

  // Native ownership that cannot be established covers the skills root only.
  (*out)[1].ZolvaneClaimsIndeterminate = true;
  (*out)[1].ZolvaneClaimedPaths.clear();
  // Feeds the already classified finding back in. The entries must be worked out anew: ours.md,
  // shared in the first pass, now gets the ownership reason like its neighbour.
  auto again = ClassifyLegacyArtifactEntries(ctx::Context::Background(), {(*out)[1]});
  ASSERT_TRUE(again.ok());
  for (const auto& e : (*again)[0].Artifacts[0].Entries)
    EXPECT_EQ(e.Reason, "active Zolvane native ownership indexes are unavailable");
}

// Exactly 10000 entries are still listed one by one. With one more the list is replaced by a
// single entry for the folder itself.
TEST(LegacyClassification, EntryLimit) {
  TempDir t;
  const std::string dir = t.Join("plugin");
  fs::create_directories(dir);
  for (int i = 0; i < 10000; ++i) WriteFile(dir + "/f" + std::to_string(i), "");
  LegacyClassifyInputs in;
  // With metadata marked unavailable no checksums need to be supplied, so the number of files is
  // all that differs between the two calls.
  in.unavailable = "no metadata";
  auto ok = ClassifyLegacyDirectoryArtifact(ctx::Context::Background(), in, {"plugin", dir});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 10000u);
  WriteFile(dir + "/one-more", "");
  auto over = ClassifyLegacyDirectoryArtifact(ctx::Context::Background(), in, {"plugin", dir});
  ASSERT_TRUE(over.ok());
  ASSERT_EQ(over->size(), 1u);
  EXPECT_EQ((*over)[0].Path, dir);
  EXPECT_TRUE((*over)[0].Reason.ends_with("legacy artifact exceeds the entry limit"));
}

}  // namespace
}  // namespace zv::migrate
