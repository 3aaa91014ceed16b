/*
 * Covers the install manifest from writing to judging. The recording functions list the payload
 * files under a root with their hashes and merge that list with an earlier manifest of the same
 * kit. ReadInstallManifest gives back the stored value or none, while InspectInstallManifest also
 * checks it against the files on disk and says why it fails. Most tests record into a temporary
 * root and read the result back; those for bad input write the JSON by hand, since they need
 * documents in shapes that recording would not give.
 */
#include "adapters/framework/manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "adapters/framework/lineendings.h"
#include "base/json/json.h"
#include "platform/fsutil/file.h"
#include "support/testenv.h"

namespace zv::framework {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

std::string ManifestFile(const TempDir& d) { return d.Join(".zolvane/install-manifest.json"); }

// The read has two layers: the outer result reports a failed read, the inner optional the lack of
// a usable manifest. EXPECT is used because ASSERT cannot appear in a function that returns a
// value; the empty manifest lets the caller's own checks fail in place of reading an absent value.
InstallManifest ReadBack(const TempDir& d) {
  auto m = ReadInstallManifest(d.path());
  EXPECT_TRUE(m.ok());
  EXPECT_TRUE(m.ok() && m->has_value());
  return m.ok() && m->has_value() ? **m : InstallManifest{};
}

// The text is compared byte for byte, so field order, indentation and the final newline are part
// of what is fixed here.
TEST(InstallManifest, WritesTheDocumentFormatAndReadsItBack) {
  TempDir d;
  WriteFile(d.Join("skills/b/SKILL.md"), "b\n");
  WriteFile(d.Join("agents/a.md"), "a\r\n");
  WriteFile(d.Join(".zolvane/native-skill-paths.json"), "[]\n");  // metadata: never recorded
  WriteFile(d.Join("skills/.zv-tmp.0123"), "tmp");                // atomic writer's temporary
  WriteFile(d.Join("skills/.zv-tmp."), "kept");                   // exactly the prefix: a file
  RecordOptions opts;
  opts.KitVersion = "1.2.0";
  opts.Selection = SkillSelectionManifest{"include", {"b"}, 1, 3};
  opts.Provenance = InstallProvenance{.Origin = "local",
                                      .EmittedByCLI = "0.9.0",
                                      .Runtime = "claude-code",
                                      .Scope = "global",
                                      .DeliveryMode = "native"};
  // The empty list of preserved paths is left out of the JSON, so last_emit holds just two fields
  // in the expected text.
  opts.LastEmit = InstallLastEmit{"complete", {}, "0.9.0"};
  ASSERT_FALSE(RecordInstallManifestWithOptions(d.path(), "demo", opts));

  // Entries are sorted by path, not by creation: agents/a.md comes first though it was written
  // second, and "skills/.zv-tmp." precedes "skills/b/" because a dot sorts before a letter. Hashes
  // are of the raw bytes, so the CRLF file keeps its CRLF hash.
  const std::string want =
      "{\n"
      "  \"version\": 1,\n"
      "  \"kit\": \"demo\",\n"
      "  \"kit_version\": \"1.2.0\",\n"
      "  \"files\": [\n"
      "    {\n      \"rel_path\": \"agents/a.md\",\n      \"sha256\": \"" +
      HashBytes("a\r\n") +
      "\"\n    },\n"
      "    {\n      \"rel_path\": \"skills/.zv-tmp.\",\n      \"sha256\": \"" +
      HashBytes("kept") +
      "\"\n    },\n"
      "    {\n      \"rel_path\": \"skills/b/SKILL.md\",\n      \"sha256\": \"" +
      HashBytes("b\n") +
      "\"\n    }\n"
      "  ],\n"
      "  \"skill_selection\": {\n    \"mode\": \"include\",\n    \"skills\": [\n      \"b\"\n    "
      "],\n"
      "    \"selected_count\": 1,\n    \"total_count\": 3\n  },\n"
      "  \"provenance\": {\n    \"origin\": \"local\",\n    \"emitted_by_cli\": \"0.9.0\",\n"
      "    \"runtime\": \"claude-code\",\n    \"scope\": \"global\",\n    \"delivery_mode\": "
      "\"native\"\n  },\n"
      "  \"last_emit\": {\n    \"result\": \"complete\",\n    \"emitted_by_cli\": \"0.9.0\"\n  }\n"
      "}\n";
  EXPECT_EQ(ReadFile(ManifestFile(d)), want);
  struct stat st {};
  ASSERT_EQ(::stat(ManifestFile(d).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  InstallManifest m = ReadBack(d);
  EXPECT_EQ(m.Kit, "demo");
  EXPECT_EQ(m.Files.size(), 3u);
  EXPECT_EQ(m.SkillSelection, opts.Selection);
  EXPECT_EQ(m.Provenance, opts.Provenance);
  EXPECT_EQ(m.LastEmit, opts.LastEmit);
  // The CRLF payload's line-ending pair was noted beside the manifest.
  auto le = json::Decode(ReadFile(d.Join(".zolvane/line-ending-hashes.json")));
  ASSERT_TRUE(le.ok());
  // The key is the hash listed in the manifest, which lets a later LF copy of agents/a.md be
  // matched to it.
  EXPECT_EQ(le->Get("lf_sha256")->GetString(HashBytes("a\r\n")), HashBytes("a\n"));
}

TEST(InstallManifest, EmptyRootWritesEmptyFilesAndNullSkills) {
  TempDir d;
  RecordOptions opts;
  // An empty skill list is written as null, while an empty file list stays an array. The
  // difference matters because inspection refuses a null files field.
  opts.Selection = SkillSelectionManifest{"all", {}, 0, 0};
  ASSERT_FALSE(RecordInstallManifestWithOptions(d.path(), "demo", opts));
  auto doc = json::Decode(ReadFile(ManifestFile(d)));
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(doc->Get("files")->is_array());
  EXPECT_TRUE(doc->Get("files")->as_array().empty());
  EXPECT_TRUE(doc->Get("skill_selection")->Get("skills")->is_null());
  // Get returns a null pointer for a missing key, so this shows that an empty kit version is left
  // out and not written as "".
  EXPECT_EQ(doc->Get("kit_version"), nullptr);

  auto insp = InspectInstallManifest(d.path(), "demo");
  EXPECT_EQ(insp.Status, "invalid");
  EXPECT_EQ(insp.Detail, "manifest must fingerprint at least one payload file");
  // An identified metadata-only receipt is valid.
  opts.Provenance = InstallProvenance{
      .Origin = "remote", .Runtime = "claude-code", .Scope = "global", .DeliveryMode = "plugin"};
  ASSERT_FALSE(RecordInstallManifestWithOptions(d.path(), "demo", opts));
  EXPECT_EQ(InspectInstallManifest(d.path(), "demo").Status, "valid");
}

TEST(InstallManifest, RerecordKeepsEarlierHashesDropsRemovedAddsNew) {
  TempDir d;
  WriteFile(d.Join("keep.md"), "v1");
  WriteFile(d.Join("gone.md"), "x");
  ASSERT_FALSE(RecordInstallManifestWithOptions(d.path(), "demo", {}));
  WriteFile(d.Join("keep.md"), "v2");
  ASSERT_EQ(::unlink(d.Join("gone.md").c_str()), 0);
  WriteFile(d.Join("new.md"), "n");
  // The padded kit name must be trimmed before it is compared with the stored "demo". Without that
  // the earlier manifest would count as another kit's, and keep.md would get the hash of v2 in the
  // check below.
  ASSERT_FALSE(RecordInstallManifestWithOptions(d.path(), " demo ", {}));
  InstallManifest m = ReadBack(d);
  ASSERT_EQ(m.Files.size(), 2u);
  // keep.md now holds v2 but its entry stays at v1, so a later inspection can see that the file
  // was changed after it was installed.
  EXPECT_EQ(m.Files[0], (InstallManifestEntry{"keep.md", HashBytes("v1")}));
  EXPECT_EQ(m.Files[1], (InstallManifestEntry{"new.md", HashBytes("n")}));

  // Another kit ignores the old entries.
  ASSERT_FALSE(RecordInstallManifestWithOptions(d.path(), "other", {}));
  m = ReadBack(d);
  EXPECT_EQ(m.Files[0], (InstallManifestEntry{"keep.md", HashBytes("v2")}));
}

// A refresh that rewrote a file records the bytes it wrote: an earlier
// entry wins only for a file this run did not write (one the user changed
// and the run kept), else an uninstall would take the refreshed file for
// the user's and leave it behind.
TEST(InstallManifest, ARewrittenFileTakesItsNewHash) {
  TempDir d;
  WriteFile(d.Join(".zolvane/commands/ship.md"), "v1");
  WriteFile(d.Join("kept.md"), "k1");
  ASSERT_FALSE(RecordInstallManifestWithOptions(d.path(), "demo", {}));
  WriteFile(d.Join(".zolvane/commands/ship.md"), "v2");
  WriteFile(d.Join("kept.md"), "the user's");
  // Only ship.md is named, by its full path under the root. The options hold a pointer to this
  // list, so it must stay alive through the call.
  const std::vector<std::string> written = {d.Join(".zolvane/commands/ship.md")};
  RecordOptions opts;
  opts.WrittenPaths = &written;
  ASSERT_FALSE(RecordInstallManifestWithOptions(d.path(), "demo", opts));
  InstallManifest m = ReadBack(d);
  ASSERT_EQ(m.Files.size(), 2u);
  // ship.md is listed although it lies under .zolvane: only certain metadata files there are left
  // out, not the whole folder.
  EXPECT_EQ(m.Files[0], (InstallManifestEntry{".zolvane/commands/ship.md", HashBytes("v2")}));
  EXPECT_EQ(m.Files[1], (InstallManifestEntry{"kept.md", HashBytes("k1")}));
}

// A file the run wrote takes the digest it reported only while the file is
// the one its look after the write saw; anything that changed it since is
// read and hashed as it is now.
TEST(InstallManifest, WrittenDigestsOnlyForFilesStillAsWritten) {
  struct Case {
    const char* name;
    // Runs between the look at the file and the recording, to play the part of whatever touched
    // the file in that gap. The lambdas capture nothing, so they convert to a plain function
    // pointer.
    void (*after_look)(const std::string& path);
    bool reported_digest;
  };
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, true},
      {"rewritten in place", [](const std::string& p) { WriteFile(p, "edited by the user\n"); },
       false},
      {"replaced by another file",
       [](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         WriteFile(p, "a new file\n");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string path = d.Join("skills/s/SKILL.md");
    WriteFile(path, "written\r\n");
    // Must be taken before after_look runs. The recorder compares this snapshot with the file it
    // finds, and a later snapshot would make the changed files look untouched.
    auto look = fsutil::Lstat(path);
    ASSERT_TRUE(look.ok());
    // A digest no real bytes have: the manifest shows whether it was taken.
    const std::string reported(64, 'a');
    WrittenFiles written;
    // Holds the reported digest, the line-ending pair that belongs to it, and the snapshot.
    written[path] = {reported, {{reported, std::string(64, 'b')}}, *look};
    c.after_look(path);
    RecordOptions opts;
    opts.Written = &written;
    ASSERT_FALSE(RecordInstallManifestWithOptions(d.path(), "demo", opts));
    InstallManifest m = ReadBack(d);
    ASSERT_EQ(m.Files.size(), 1u);
    EXPECT_EQ(m.Files[0].RelPath, "skills/s/SKILL.md");
    // For "untouched" the manifest must show the made-up digest, which proves the file was not
    // hashed again; in the other rows it must show the hash of the bytes now on disk.
    EXPECT_EQ(m.Files[0].SHA256, c.reported_digest ? reported : HashBytes(ReadFile(path)));
    // The line-ending note goes with the digest it belongs to.
    EXPECT_EQ(ReadLifecycleLineEndingHashes(d.path()).count(reported), c.reported_digest ? 1u : 0u);
  }
}

// The receipt lists the regular files reached through real folders: a
// link (to a file or to a folder) is neither recorded nor walked through,
// nor is anything that is not a regular file, however deep it lies.
TEST(InstallManifest, RecordsOnlyRegularFilesReachedThroughRealFolders) {
  TempDir d;
  TempDir outside;
  WriteFile(d.Join("a/b/c/deep.md"), "deep");
  WriteFile(d.Join("a/top.md"), "top");
  WriteFile(outside.Join("x.md"), "outside");
  // An empty folder yields no entry, as the receipt lists files only.
  ASSERT_EQ(::mkdir(d.Join("empty").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), d.Join("a/b/linked-dir").c_str()), 0);
  ASSERT_EQ(::symlink(d.Join("a/top.md").c_str(), d.Join("a/b/linked.md").c_str()), 0);
  ASSERT_EQ(::symlink(d.Join("missing").c_str(), d.Join("dangling").c_str()), 0);
  // Opening a pipe for reading can block until a writer appears, so the walk has to go by file
  // type before it opens anything; a recorder that hashed first could hang here.
  ASSERT_EQ(::mkfifo(d.Join("a/pipe").c_str(), 0600), 0);
  ASSERT_FALSE(RecordInstallManifestWithOptions(d.path(), "demo", {}));
  InstallManifest m = ReadBack(d);
  EXPECT_EQ(m.Files, (std::vector<InstallManifestEntry>{{"a/b/c/deep.md", HashBytes("deep")},
                                                        {"a/top.md", HashBytes("top")}}));

  // A root that is itself a link is refused, not walked.
  TempDir holder;
  const std::string link_root = holder.Join("root");
  ASSERT_EQ(::symlink(outside.path().c_str(), link_root.c_str()), 0);
  Status st = RecordInstallManifestWithOptions(link_root, "demo", {});
  ASSERT_TRUE(st);
  EXPECT_NE(st.Message().find("not a directory"), std::string::npos) << st.Message();
  // Looks in the link's target: the refusal must come before a manifest is written through the
  // link.
  EXPECT_FALSE(fsutil::Lstat(outside.Join(".zolvane/install-manifest.json")).ok());

  // A folder that cannot be listed fails the receipt, naming the folder
  // (the superuser lists every folder, so this part needs another user).
  if (::geteuid() != 0) {
    // The mode is restored before the assertions, because a failed ASSERT leaves the test at once
    // and would leave a locked folder for the temporary directory to remove.
    ASSERT_EQ(::chmod(d.Join("a/b").c_str(), 0), 0);
    Status locked = RecordInstallManifestWithOptions(d.path(), "demo", {});
    ::chmod(d.Join("a/b").c_str(), 0755);
    ASSERT_TRUE(locked);
    EXPECT_NE(locked.Message().find(d.Join("a/b")), std::string::npos) << locked.Message();
  }
}

TEST(InstallManifest, RecordFromPaths) {
  TempDir d;
  WriteFile(d.Join("a.md"), "a");
  TempDir outside;
  WriteFile(outside.Join("o.md"), "o");
  // Carried entries are taken without looking at the disk: c.md was never written here, yet it is
  // recorded. "../x" leads out of the root and is dropped.
  std::vector<InstallManifestEntry> carried = {{"c.md", HashBytes("c")}, {"../x", "00"}};
  // Of the three paths only a.md is kept. The file outside the root and the manifest itself are
  // passed over without an error, which together with c.md gives the two entries checked below.
  ASSERT_FALSE(RecordInstallManifestFromPathsWithOptions(
      d.path(), "demo",
      {d.Join("a.md"), outside.Join("o.md"), d.Join(".zolvane/install-manifest.json")}, carried,
      {}));
  InstallManifest m = ReadBack(d);
  ASSERT_EQ(m.Files.size(), 2u);
  EXPECT_EQ(m.Files[0].RelPath, "a.md");
  EXPECT_EQ(m.Files[1].RelPath, "c.md");
  // A written path that vanished fails the recording with the stat error.
  Error err =
      RecordInstallManifestFromPathsWithOptions(d.path(), "demo", {d.Join("vanished.md")}, {}, {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("vanished.md"), std::string::npos);
}

// Reading and inspecting differ on purpose-built bad input: the read succeeds with no value, so a
// caller goes on as if nothing were installed, while the inspection keeps the cause in Detail and
// Reason.
TEST(InstallManifest, ReadTreatsOtherVersionsAndGarbageAsNone) {
  TempDir d;
  WriteFile(ManifestFile(d), "{\"version\":2,\"kit\":\"demo\",\"files\":[]}");
  auto m = ReadInstallManifest(d.path());
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->has_value());
  auto insp = InspectInstallManifest(d.path(), "demo");
  EXPECT_EQ(insp.Detail, "unsupported manifest version 2");
  EXPECT_EQ(insp.Reason, "malformed");
  WriteFile(ManifestFile(d), "not json");
  m = ReadInstallManifest(d.path());
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->has_value());
  EXPECT_EQ(InspectInstallManifest(d.path(), "demo").Detail.rfind("parse manifest: ", 0), 0u);
  // A missing manifest has a status of its own, "absent", apart from "invalid".
  EXPECT_EQ(InspectInstallManifest(TempDir().path(), "demo").Status, "absent");
}

// Puts the document together as text, so a test can give `files` a wrong type. `extra` goes in
// right before the closing brace and must bring its own leading comma.
std::string Doc(const std::string& files, const std::string& extra = "") {
  return "{\"version\":1,\"kit\":\"demo\",\"files\":" + files + extra + "}";
}

// The path is quoted as JSON, so a backslash in it survives decoding; the hash is inserted as it
// is and may be malformed.
std::string Entry(const std::string& rel, const std::string& sha) {
  return "{\"rel_path\":" + json::Quote(rel) + ",\"sha256\":\"" + sha + "\"}";
}

TEST(InspectInstallManifest, ChecksEntriesInOrder) {
  const std::string ok = HashBytes("a");
  struct Case {
    std::string doc;
    // Empty means the text is not compared, as in the missing.md row, where only the reason is
    // checked.
    std::string detail;
    // Empty marks the row as one that must be valid. In this table that is the last row, whose
    // empty last_emit result is accepted while "partial" is not.
    std::string reason;
  };
  // The backslash row expects a doubled one in the message, because the path is printed in quoted,
  // escaped form. "a/./b.md" is refused although it names a place inside the root: a stored path
  // must already be in its shortest form.
  const Case cases[] = {
      {Doc("[" + Entry("a/./b.md", ok) + "]"), "manifest file path \"a/./b.md\" is invalid",
       "malformed"},
      {Doc("[" + Entry("a\\b.md", ok) + "]"), "manifest file path \"a\\\\b.md\" is invalid",
       "malformed"},
      {Doc("[" + Entry("../x", ok) + "]"), "manifest file path \"../x\" is invalid", "malformed"},
      {Doc("[" + Entry(".zolvane/native-skill-paths.json", ok) + "]"),
       "manifest file path \".zolvane/native-skill-paths.json\" is invalid", "malformed"},
      {Doc("[" + Entry("a.md", ok) + "," + Entry("a.md", ok) + "]"),
       "manifest file path \"a.md\" is duplicated", "malformed"},
      {Doc("[" + Entry("a.md", "abc") + "]"), "manifest file \"a.md\" has an invalid sha256",
       "malformed"},
      {Doc("[" + Entry("missing.md", ok) + "]"), "", "payload_unavailable"},
      {Doc("[" + Entry("link.md", ok) + "]"), "manifest file \"link.md\" is not a regular file",
       "malformed"},
      {Doc("[" + Entry("edited.md", ok) + "]"),
       "manifest file \"edited.md\" does not match its recorded sha256", "payload_modified"},
      {Doc("null"), "manifest files field is required", "malformed"},
      {"{\"version\":1,\"kit\":\"demo\"}", "manifest files field is required", "malformed"},
      {Doc("[" + Entry("a.md", ok) + "]", ",\"provenance\":{\"channel\":\"nightly\"}"),
       "manifest provenance channel is invalid", "malformed"},
      {Doc("[" + Entry("a.md", ok) + "]", ",\"provenance\":{\"channel\":5}"),
       "manifest channel is malformed", "malformed"},
      {Doc("[" + Entry("a.md", ok) + "]", ",\"provenance\":[]"), "manifest provenance is malformed",
       "malformed"},
      {Doc("[" + Entry("a.md", ok) + "]", ",\"last_emit\":{\"result\":\"partial\"}"),
       "manifest last_emit result \"partial\" is invalid", "malformed"},
      {Doc("[" + Entry("a.md", ok) + "]", ",\"last_emit\":{\"preserved\":[\"../x\"]}"),
       "manifest last_emit preserved path \"../x\" is invalid", "malformed"},
      {Doc("[" + Entry("a.md", ok) + "]", ",\"last_emit\":{\"preserved\":\"a\"}"),
       "manifest last_emit preserved is malformed", "malformed"},
      {Doc("[" + Entry("a.md", ok) + "]", ",\"last_emit\":{\"result\":\"\"}"), "", ""},
  };
  for (const Case& c : cases) {
    TempDir d;
    WriteFile(d.Join("a.md"), "a");
    WriteFile(d.Join("edited.md"), "changed");
    WriteFile(d.Join("target.md"), "a");
    // The target has the very bytes that `ok` was made from, so a check that followed the link
    // would find a matching hash. The row can only fail on the file type.
    ASSERT_EQ(::symlink(d.Join("target.md").c_str(), d.Join("link.md").c_str()), 0);
    WriteFile(ManifestFile(d), c.doc);
    auto insp = InspectInstallManifest(d.path(), "demo");
    if (c.reason.empty()) {
      EXPECT_EQ(insp.Status, "valid") << c.doc << " " << insp.Detail;
      continue;
    }
    EXPECT_EQ(insp.Status, "invalid") << c.doc;
    EXPECT_EQ(insp.Reason, c.reason) << c.doc;
    if (!c.detail.empty()) {
      EXPECT_EQ(insp.Detail, c.detail) << c.doc;
    }
    // An invalid manifest is not handed out, so callers must test for it before use.
    EXPECT_FALSE(insp.Manifest.has_value());
  }
}

TEST(InspectInstallManifest, UpperCaseHashPassesAndKitMustMatch) {
  TempDir d;
  WriteFile(d.Join("a.md"), "a");
  std::string upper = HashBytes("a");
  // The cast to unsigned char is needed because toupper has undefined behavior for negative values
  // other than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  WriteFile(ManifestFile(d), Doc("[" + Entry("a.md", upper) + "]"));
  auto insp = InspectInstallManifest(d.path(), "demo");
  EXPECT_EQ(insp.Status, "valid") << insp.Detail;
  ASSERT_TRUE(insp.Manifest.has_value());
  EXPECT_EQ(insp.ManifestPath, ManifestFile(d));
  // An empty kit name is compared like any other and does not stand for "any kit".
  EXPECT_EQ(InspectInstallManifest(d.path(), "").Detail,
            "manifest kit \"demo\" does not match \"\"");
}

TEST(InstallManifestOwnsPath, ExactlyOneEntryWithTheHash) {
  TempDir d;
  std::string h = HashBytes("a");
  // Neither listed file exists on disk, so the answers below come from the manifest alone.
  WriteFile(ManifestFile(d), Doc("[" + Entry("x/a.md", h) + "," + Entry("x/b.md", h) + "," +
                                 Entry("x/b.md", h) + "]"));
  // A mismatch is an answer of false and not an error, which is why every call must come back ok,
  // even for another kit. The path is passed in full, and the first check shows that blanks around
  // the hash are ignored.
  auto owns = [&](const std::string& kit, const std::string& rel, const std::string& sha) {
    auto r = InstallManifestOwnsPath(d.path(), kit, d.Join(rel), sha);
    EXPECT_TRUE(r.ok());
    return r.ok() && *r;
  };
  EXPECT_TRUE(owns("demo", "x/a.md", " " + h + " "));
  EXPECT_FALSE(owns("demo", "x/a.md", HashBytes("b")));
  EXPECT_FALSE(owns("demo", "x/b.md", h));  // listed twice
  EXPECT_FALSE(owns("", "x/a.md", h));
  EXPECT_FALSE(owns("other", "x/a.md", h));
}

TEST(ValidateInstallManifestMetadata, ChecksInMemoryManifests) {
  InstallManifest m;
  // A false status means no error, so both the default manifest and a null pointer pass: with no
  // metadata there is nothing to refuse.
  EXPECT_FALSE(ValidateInstallManifestMetadata(&m));
  EXPECT_FALSE(ValidateInstallManifestMetadata(nullptr));
  m.Provenance = InstallProvenance{.Origin = "remote",
                                   .RegistryVersion = "v1.2.3-rc.1+b5",
                                   .SourceCommit = "abcdef0",
                                   .ArtifactSHA256 = HashBytes("z")};
  EXPECT_FALSE(ValidateInstallManifestMetadata(&m));
  // Same digits in upper case: a commit must be lower-case hex, unlike a file's sha256, which may
  // be in either case.
  m.Provenance->SourceCommit = "ABCDEF0";
  EXPECT_EQ(ValidateInstallManifestMetadata(&m).Message(),
            "manifest provenance source_commit is invalid");
  m.Provenance->SourceCommit = "dry-run";
  // The blank in "bad cli" is what fails. The expected message names that field, and neither the
  // commit "dry-run" nor the preserved path.
  m.LastEmit = InstallLastEmit{"preserved", {"a/b.md"}, "bad cli"};
  EXPECT_EQ(ValidateInstallManifestMetadata(&m).Message(),
            "manifest last_emit emitted_by_cli is invalid");
}

// The verdict rests on where the path ends up once its dots are resolved: "a/../b" comes to "b"
// and passes, "a/../.." comes to ".." and fails. Inspection is stricter and also refuses paths
// that are not in shortest form.
TEST(InstallManifestRelPath, Safety) {
  for (const char* ok : {"a", "a/b", "a/../b", ".zolvane/x"})
    EXPECT_TRUE(InstallManifestRelPathIsSafe(ok)) << ok;
  for (const char* bad : {"", "/a", ".", "..", "../a", "a/../.."})
    EXPECT_FALSE(InstallManifestRelPathIsSafe(bad)) << bad;
}

}  // namespace
}  // namespace zv::framework

namespace zv::framework {
namespace {

TEST(InspectInstallManifest, HashesPayloadsLargerThanOneReadInPieces) {
  zv::testing::TempDir d;
  // 204817 bytes, an odd length, so the last piece is a short one for any even read size. The
  // single 'y' keeps the content from being uniform, where pieces in the wrong order could go
  // unnoticed.
  std::string big(200 * 1024 + 17, 'x');
  big[100000] = 'y';
  zv::testing::WriteFile(d.Join("big.bin"), big);
  zv::testing::WriteFile(d.Join(".zolvane/install-manifest.json"),
                         "{\"version\":1,\"kit\":\"demo\",\"files\":[{\"rel_path\":\"big.bin\","
                         "\"sha256\":\"" +
                             HashBytes(big) + "\"}]}");
  EXPECT_EQ(InspectInstallManifest(d.path(), "demo").Status, "valid");
  // The length stays the same and the changed byte lies far from the start, so only a hash that
  // covers the later pieces can notice it.
  big[150000] = 'z';
  zv::testing::WriteFile(d.Join("big.bin"), big);
  EXPECT_EQ(InspectInstallManifest(d.path(), "demo").Reason, "payload_modified");
}

}  // namespace
}  // namespace zv::framework
