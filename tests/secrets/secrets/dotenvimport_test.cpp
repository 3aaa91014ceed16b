/*
 * Tests how secrets enter and leave the store as files: finding dotenv files in a project, reading
 * them, importing their entries and sealing an export document. Discovery returns files to read
 * and files ignored with a reason, and a discovered file is read later only if it is still the
 * same one. The import tests run against a memory-backed store with its surroundings redirected to
 * temporary folders. They check skip reasons, limits and dry runs, then query the store to see
 * what was written. The export test decrypts the sealed document and compares it byte for byte.
 */
#include "secrets/secrets/dotenvimport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "secrets/secrets/age/age.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/export.h"
#include "secrets/secrets/store.h"
#include "secrets/secrets/vault.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::secrets {
namespace {

using testing::TempDir;
using testing::WriteFile;

// The static context lives until the program ends, so the returned reference stays valid in every
// test.
const ctx::Context& Bg() {
  static ctx::Context c = ctx::Context::Background();
  return c;
}

// Uses EXPECT_GE because googletest's ASSERT macros return without a value and so cannot be used
// in a function that returns one. A failed open is recorded and the test carries on with
// descriptor -1.
fsutil::File OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  return fsutil::File(fd, path);
}

// A memory store whose index lives in this test's own folder.
struct MemoryStore {
  // Members are destroyed in reverse order, so the store goes first, while the environment and the
  // folder it was opened with are still in place. Keep `store` last.
  TempDir tmp;
  testing::ScopedHome home;
  testing::ScopedEnv env;
  std::unique_ptr<Store> store;
  MemoryStore() {
    // TMPDIR has to be set before Store::Open, since that is what places the index in this test's
    // folder.
    env.Set("TMPDIR", tmp.path());
    Config c;
    c.Backend = "memory";
    auto s = Store::Open(c);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    store = std::move(s).value();
  }
};

TEST(DotenvDiscovery, NamesDepthAndReasons) {
  TempDir dir;
  const std::string root = dir.Join("proj");
  struct File {
    std::string rel;
    // The table pins how names are read: ".env.local.Production" drops "local" and lower-cases the
    // rest to "production", and ".env..qa" skips the empty part. A file three folders down is read
    // and one four down is not, while .git, build and node_modules are not entered.
    std::string found;  // "" not a candidate; "file:<environment>" read; else the ignore reason
  } files[] = {
      {".env", "file:"},
      {".env.local", "file:"},
      {".env.local.Production", "file:production"},
      {".env..qa", "file:qa"},
      {".ENV", ""},
      {"app.env", ""},
      {".env.", ""},
      {".env.EXAMPLE", "example, template or backup file"},
      {".env.prod~", "backup file"},
      {".env.me", "dotenv-vault identity file"},
      {".env.keys", "dotenvx private-key file"},
      {".env.staging.vault", "encrypted dotenv-vault file"},
      {"a/b/c/.env", "file:"},
      {"a/b/c/d/.env", ""},
      {".git/.env", ""},
      {"build/.env", ""},
      {"node_modules/.env", ""},
  };
  for (const File& f : files) WriteFile(root + "/" + f.rel, "K=v\n");
  // One byte over the limit, so the file is still reported, but among the ignored ones with a
  // reason.
  WriteFile(root + "/.env.huge", std::string(kMaxImportBytes + 1, 'x'));
  std::filesystem::create_directory(root + "/.env.dir");
  auto got = DiscoverDotenvFiles(root);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Both result lists are merged into one map by relative path. A path missing from it was not a
  // candidate at all, which is different from being ignored with a reason.
  std::map<std::string, std::string> seen;
  for (const auto& d : got->Files) {
    seen[d.RelPath] = "file:" + d.Environment;
    EXPECT_EQ(d.Path, got->Root + "/" + d.RelPath);
  }
  for (const auto& i : got->Ignored) seen[i.RelPath] = i.Reason;
  for (const File& f : files) {
    auto it = seen.find(f.rel);
    if (f.found.empty())
      EXPECT_EQ(it, seen.end()) << f.rel;
    else
      EXPECT_EQ(it == seen.end() ? "(missing)" : it->second, f.found) << f.rel;
  }
  EXPECT_EQ(seen[".env.huge"], "over the 1 MiB import limit");
  EXPECT_EQ(seen.count(".env.dir"), 0u) << "a folder is walked, never read";
  EXPECT_TRUE(std::is_sorted(got->Files.begin(), got->Files.end(),
                             [](const auto& a, const auto& b) { return a.RelPath < b.RelPath; }));
  // The project is named after the folder that directly holds the file, so a/b/c/.env belongs to
  // "c" and files at the top to "proj".
  for (const auto& d : got->Files)
    EXPECT_EQ(d.Project, d.RelPath == "a/b/c/.env" ? "c" : "proj") << d.RelPath;

  WriteFile(dir.Join("plain"), "K=v\n");
  auto not_dir = DiscoverDotenvFiles(dir.Join("plain"));
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error().Message(), "secrets: " + dir.Join("plain") + " is not a directory");
}

TEST(DotenvDiscovery, AFileChangedAfterDiscoveryIsNotRead) {
  TempDir dir;
  WriteFile(dir.Join(".env"), "A=first-value-1234\n");
  WriteFile(dir.Join(".env.production"), "B=second-value-5678\n");
  WriteFile(dir.Join("elsewhere"), "B=planted-value-0000\n");
  auto found = DiscoverDotenvFiles(dir.path());
  ASSERT_TRUE(found.ok());
  // The indexes used below rely on discovery sorting by relative path, which puts .env at 0 and
  // .env.production at 1.
  ASSERT_EQ(found->Files.size(), 2u);
  auto same = ReadDiscoveredDotenv(found->Files[0]);
  ASSERT_TRUE(same.ok()) << same.error().Message();
  EXPECT_EQ(same->entries.size(), 1u);

  // Another file put in its place, then a link in its place.
  std::filesystem::rename(dir.Join("elsewhere"), dir.Join(".env.production"));
  // The path and the name are unchanged, so reading must compare the file itself with the one seen
  // at discovery.
  auto replaced = ReadDiscoveredDotenv(found->Files[1]);
  ASSERT_FALSE(replaced.ok());
  EXPECT_TRUE(errors::Is(replaced.error(), ErrDotenvFile()));
  EXPECT_EQ(replaced.error().Message(), "secrets: dotenv file: changed after it was discovered");
  std::filesystem::remove(dir.Join(".env"));
  std::filesystem::create_symlink(dir.Join(".env.production"), dir.Join(".env"));
  // The link leads to a regular, readable dotenv file, so the refusal must come from the change
  // itself and not from a failed open.
  EXPECT_FALSE(ReadDiscoveredDotenv(found->Files[0]).ok());
}

TEST(ImportEnv, TheOneMebibyteLimitIsExact) {
  MemoryStore m;
  TempDir dir;
  std::string line = "BIG=";
  // "BIG=" takes 4 bytes and the value 1048572, which makes exactly 1048576 together. The second
  // file is one byte longer.
  std::string exact = line + std::string(kMaxImportBytes - line.size(), 'x');
  WriteFile(dir.Join("exact.env"), exact);
  WriteFile(dir.Join("over.env"), exact + "x");
  fsutil::File in = OpenFile(dir.Join("exact.env"));
  auto ok = ImportEnv(Bg(), *m.store, in, "cli", false, false, false);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->Imported.size(), 1u);
  fsutil::File over = OpenFile(dir.Join("over.env"));
  // Overwrite is on, so BIG being stored already by the first import has no bearing on the
  // refusal.
  auto refused = ImportEnv(Bg(), *m.store, over, "cli", true, false, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(errors::Is(refused.error(), ErrImportTooLarge()));
  EXPECT_EQ(refused.error().Message(), "secrets: import input is over the 1 MiB limit of 1048576 bytes");
}

TEST(ImportEnv, ADryRunWithOverwriteNamesWhatItWouldReplaceAndWritesNothing) {
  MemoryStore m;
  TempDir dir;
  ASSERT_FALSE(m.store->Set(Bg(), "OLD", "stored-before-0001", "cli"));
  WriteFile(dir.Join("x.env"), "NEW=fresh-value-0002\nOLD=replacement-0003\n");
  // Neither pass may write, so both start from the same store. The file is opened afresh each time
  // because the previous import has already read from its descriptor.
  for (bool overwrite : {false, true}) {
    fsutil::File in = OpenFile(dir.Join("x.env"));
    auto r = ImportEnv(Bg(), *m.store, in, "desktop", overwrite, true, false);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_TRUE(r->DryRun);
    if (overwrite) {
      ASSERT_EQ(r->Imported.size(), 2u);
      EXPECT_EQ(r->WouldReplace, std::vector<std::string>{"OLD"});
      EXPECT_TRUE(r->Skipped.empty());
    } else {
      ASSERT_EQ(r->Imported.size(), 1u);
      ASSERT_EQ(r->Skipped.size(), 1u);
      EXPECT_EQ(r->Skipped[0].Reason, "already exists (overwrite to replace it)");
      // Line numbers count from 1: OLD stands on the second line of the file.
      EXPECT_EQ(r->Skipped[0].Line, 2);
    }
  }
  // Checked after both passes: NEW must not exist and OLD must still hold its first value, which
  // shows that the reported imports were only a forecast.
  EXPECT_TRUE(errors::Is(m.store->Describe(Bg(), "NEW").error(), ErrRefNotFound()));
  EXPECT_EQ(m.store->Get(Bg(), "OLD").value().first, "stored-before-0001");
}

TEST(ImportSkipReason, FixedTextsPerStoreError) {
  struct Case {
    Error err;
    std::string reason;
  } cases[] = {
      {Errorf("secrets: set: {}", ErrRefExists()), "already exists (overwrite to replace it)"},
      {ErrValueTooLarge(), "value exceeds backend maximum size"},
      {Errorf("x: {}", ErrInvalidRef()), "invalid ref"},
      {Errorf("x: {}", ErrInvalidMetadata()),
       "refused: the profile or source text contains this or another stored secret value, or is invalid; edit it "
       "with `zv secrets annotate`"},
      {Error::New("disk full"), "store error"},
  };
  // Known errors are recognised even when wrapped in other text. An unknown one such as "disk
  // full" becomes the fixed "store error", so its own message does not reach the report.
  for (const Case& c : cases) EXPECT_EQ(ImportSkipReason(c.err), c.reason) << c.err.Message();
}

TEST(ProjectImport, AValueInThePathIsNeverRecordedWithIt) {
  MemoryStore m;
  TempDir dir;
  // The folder's name is also the value of PASSWORD, so recording the file path with that secret
  // would write the value down in clear metadata.
  const std::string root = dir.Join("hunter2-secret-folder");
  WriteFile(root + "/.env", "PASSWORD=hunter2-secret-folder\nOTHER=unrelated-value-77\n");
  auto r = ImportDotenvProject(Bg(), *m.store, root, "cli", false, false, "", true);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->Items.size(), 2u);
  // Only the entry whose value occurs in the path is skipped; OTHER comes from the same file and
  // is still imported.
  EXPECT_EQ(r->Items[0].Action, "skip");
  EXPECT_EQ(r->Items[0].Reason, "refused: the file path, project or environment recorded with it contains the value");
  EXPECT_EQ(r->Items[1].Action, "import");
  auto other = m.store->Describe(Bg(), "OTHER");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->Hint.has_value()) << "no hint was asked for";
  // Compared with the root that the import reports, not the one passed in, as the two may be
  // spelled differently.
  EXPECT_EQ(other->Source.path, r->Root + "/.env");
}

TEST(ExportDocument, SealsTheCompactDocumentToThePassphrase) {
  Export doc;
  // 1767052800 seconds is 2025-12-30T00:00:00Z. Taking off 24 hours and adding 250 ms gives the
  // created_at of 2025-12-29T00:00:00.25Z expected below, which checks that fractions are written
  // without trailing zeros.
  doc.ExportedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1767052800));
  doc.Backend = "file";
  ExportedSecret s;
  s.Name = "API";
  s.CreatedAt = doc.ExportedAt - std::chrono::hours(24) + std::chrono::milliseconds(250);
  s.RotateTTLDays = 90;
  s.Value = age::SecretBytes("the-value-itself");
  doc.Secrets.push_back(std::move(s));
  auto empty = EncryptExportDocument(doc, "");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(errors::Is(empty.error(), ErrPassphraseEmpty()));
  auto sealed = EncryptExportDocument(doc, " spaces kept ", 10);
  ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
  EXPECT_EQ(sealed->find("the-value-itself"), std::string::npos);
  // The passphrase must be given with its outer spaces, since sealing uses it exactly as typed.
  auto opened = age::Decrypt({age::Identity::Scrypt(" spaces kept ", 22)}, *sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  // The comparison pins field order and compact form. grant_count is written as 0 although the
  // test leaves it unset.
  EXPECT_EQ(opened->View(),
            "{\"schema_version\":1,\"exported_at\":\"2025-12-30T00:00:00Z\",\"backend\":\"file\",\"secrets\":[{\"name\":"
            "\"API\",\"created_at\":\"2025-12-29T00:00:00.25Z\",\"rotate_ttl_days\":90,\"grant_count\":0,\"value\":"
            "\"the-value-itself\"}]}");
  EXPECT_FALSE(age::Decrypt({age::Identity::Scrypt("spaces kept", 22)}, *sealed).ok()) << "no trimming";
}

}  // namespace
}  // namespace zv::secrets
