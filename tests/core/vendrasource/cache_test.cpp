/*
 * Exercises the registry client's disk cache, which keeps metadata answers and content-addressed
 * blobs under one folder. Metadata is looked up by group, path and credential, goes stale after a
 * minute and is limited by entry count and bytes; blobs are limited by bytes and evicted by last
 * use. The fixture's clock drives age and eviction order, so tests advance it between writes
 * instead of sleeping. Further tests check that symbolic links are not followed and that a revoked
 * release loses its cached metadata.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/vendrasource/client.h"
#include "core/vendrasource/registry_fixture.h"
#include "platform/digest/sha256.h"

namespace zv::vendrasource {
namespace {

using fixture::RegistryTest;
using fixture::StandinRequest;
using fixture::StandinResponse;
namespace fs = std::filesystem;

response Answer(std::string body, Headers headers = {}) {
  response r;
  r.body = std::move(body);
  r.header = std::move(headers);
  return r;
}

// A missing folder counts as 0 files: with the error code the iterator starts out at its end
// instead of throwing. Linked subfolders are not entered.
size_t FilesBelow(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
    n += it->is_regular_file() ? 1 : 0;
  return n;
}

TEST_F(RegistryTest, MetadataIsFreshForAMinutePerCredential) {
  std::unique_ptr<Client> c = NewClient();
  c->MetaPut("g", "/p", "anonymous", Answer("body", {{"x-vendra-version", "1.2.3"}, {"Content-Type", "json"}}));
  // The key gives the group's folder and the entry's file. Both are private to the user, with
  // modes 0700 and 0600.
  const auto [dir, file] = c->MetaKey("g", "/p", "anonymous");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // At 59 seconds the entry is still fresh; one more second below makes it 60 and a miss. The last
  // argument of MetaGet set to true accepts an entry of that age, which separates "stale" from
  // "gone".
  Advance(59);
  std::optional<response> hit = c->MetaGet("g", "/p", "anonymous", false);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->body, "body");
  EXPECT_TRUE(hit->cached);
  // Only the registry's own headers are kept, under their canonical names.
  EXPECT_EQ(hit->header, (Headers{{"X-Vendra-Version", "1.2.3"}}));
  // The same path under another credential is a miss, so an answer fetched for one identity is not
  // served to another.
  EXPECT_FALSE(c->MetaGet("g", "/p", CredentialFingerprint(host(), "tok"), false));
  EXPECT_FALSE(c->MetaGet("g", "/other", "anonymous", false));

  Advance(1);
  EXPECT_FALSE(c->MetaGet("g", "/p", "anonymous", false));
  EXPECT_TRUE(c->MetaGet("g", "/p", "anonymous", true));

  // An entry stamped in the future is never fresh.
  Advance(-120);
  EXPECT_FALSE(c->MetaGet("g", "/p", "anonymous", false));

  // Dropping a group removes its folder, so even a lookup that accepts stale entries finds
  // nothing.
  c->MetaDrop("g");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(c->MetaGet("g", "/p", "anonymous", true));
}

TEST_F(RegistryTest, MetadataCapsEvictOldestStoredFirst) {
  // The one-second steps give the entries distinct ages. Storing g3 makes four against a cap of
  // three, and g0 as the oldest goes.
  std::unique_ptr<Client> c = NewClient(nullptr, [](ClientOptions& o) { o.MetaMaxEntries = 3; });
  for (int i = 0; i < 3; ++i) {
    c->MetaPut("g" + std::to_string(i), "/p", "anonymous", Answer("b"));
    Advance(1);
  }
  // A stray file among the entries is neither counted nor removed.
  const std::string stray = c->MetaKey("g0", "/p", "anonymous").first + "/tmp-123.json";
  zv::testing::WriteFile(stray, "x");
  c->MetaPut("g3", "/p", "anonymous", Answer("b"));
  EXPECT_FALSE(c->MetaGet("g0", "/p", "anonymous", true));
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(c->MetaGet("g" + std::to_string(i), "/p", "anonymous", true)) << i;
  EXPECT_TRUE(fs::exists(stray));

  std::unique_ptr<Client> bytes = NewClient(nullptr, [](ClientOptions& o) { o.MetaMaxBytes = 400; });
  bytes->MetaPut("b1", "/p", "anonymous", Answer(std::string(100, 'a')));
  Advance(1);
  bytes->MetaPut("b2", "/p", "anonymous", Answer(std::string(100, 'a')));
  Advance(1);
  // Each entry is some 200 bytes with its envelope: 400 hold no three.
  bytes->MetaPut("b3", "/p", "anonymous", Answer(std::string(100, 'a')));
  EXPECT_TRUE(bytes->MetaGet("b3", "/p", "anonymous", true));
  EXPECT_FALSE(bytes->MetaGet("b1", "/p", "anonymous", true));
}

TEST_F(RegistryTest, BlobsKeepTheirByteCap) {
  // The cap is 100 bytes. The two 40-byte blobs fit at 80; the third of 41 raises the sum to 121,
  // and evicting b brings it to 81.
  Result<std::unique_ptr<Client>> capped =
      New(host(), nullptr, cacheDir(), 100, {}, [this] { return SystemTime(std::chrono::seconds(clock_.load())); }, {},
          Options());
  ASSERT_TRUE(capped.ok());
  Client& b = **capped;
  const std::string a40(40, 'a'), b40(40, 'b'), c100(100, 'c'), d101(101, 'd');
  // A blob's name is the SHA-256 of its content, so different content means a different file.
  auto name = [](const std::string& s) { return digest::Sha256Hex(s); };
  b.BlobPut(name(a40), a40);
  Advance(1);
  b.BlobPut(name(b40), b40);
  Advance(1);
  // A hit renews a blob: a is now the most recently used.
  ASSERT_TRUE(b.BlobGet(name(a40), 40));
  Advance(1);
  b.BlobPut(name(b40 + "x"), b40 + "x");  // 121 bytes in all: the least recently used goes
  // b was stored after a, but the hit on a made b the least recently used.
  EXPECT_FALSE(b.BlobGet(name(b40), 40));
  EXPECT_TRUE(b.BlobGet(name(a40), 40));
  // Exactly the cap is stored and evicts every other blob; one more byte is not stored.
  Advance(1);
  b.BlobPut(name(c100), c100);
  EXPECT_TRUE(b.BlobGet(name(c100), 100));
  EXPECT_EQ(FilesBelow(cacheDir() + "/blobs"), 1u);
  b.BlobPut(name(d101), d101);
  EXPECT_FALSE(b.BlobGet(name(d101), 101));
  // A file one byte longer or shorter than expected is a miss.
  EXPECT_FALSE(b.BlobGet(name(c100), 99));
  EXPECT_FALSE(b.BlobGet(name(c100), 101));
  b.BlobDrop(name(c100));
  EXPECT_EQ(FilesBelow(cacheDir() + "/blobs"), 0u);
}

TEST_F(RegistryTest, TheCacheNeverGoesThroughALink) {
  Route("/api/v1/x", {200, "application/json", "network"});
  std::unique_ptr<Client> c = NewClient();
  const std::string elsewhere = home_.home() + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(cacheDir());
  ASSERT_EQ(::symlink(elsewhere.c_str(), (cacheDir() + "/meta").c_str()), 0);

  // Nothing is written through the link, and nothing read through it.
  c->MetaPut("/api/v1/x", "/api/v1/x", "anonymous", Answer("cached"));
  EXPECT_EQ(FilesBelow(elsewhere), 0u);
  // The second part needs a real entry behind the link. The first link is removed, other writes a
  // normal cache, and that folder is then moved away and replaced by a link to it. Following the
  // link would now find a valid entry.
  std::unique_ptr<Client> other = NewClient();
  fs::remove(cacheDir() + "/meta");
  other->MetaPut("/api/v1/x", "/api/v1/x", "anonymous", Answer("cached"));
  fs::rename(cacheDir() + "/meta", elsewhere + "/meta");
  ASSERT_EQ(::symlink((elsewhere + "/meta").c_str(), (cacheDir() + "/meta").c_str()), 0);
  EXPECT_FALSE(other->MetaGet("/api/v1/x", "/api/v1/x", "anonymous", true));
  // The cached entry cannot be reached, so the body comes from the routed answer, and the single
  // request proves that the network was asked.
  Result<response> r = other->get(ctx::Context::Background(), "", "/api/v1/x", 1024, true);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->body, "network");
  EXPECT_EQ(requests().size(), 1u);
  // Trimming and dropping leave the linked folder alone.
  other->MetaDrop("/api/v1/x");
  EXPECT_EQ(FilesBelow(elsewhere + "/meta"), 1u);

  // A blob that is a link is never read, replaced or removed.
  fs::create_directories(cacheDir() + "/blobs/sha256");
  const std::string data = "blob";
  const std::string name = digest::Sha256Hex(data);
  // The target holds exactly the bytes the name promises, so neither size nor digest could cause
  // the miss; only the link can.
  zv::testing::WriteFile(elsewhere + "/target", data);
  const std::string blobPath = cacheDir() + "/blobs/sha256/" + name;
  ASSERT_EQ(::symlink((elsewhere + "/target").c_str(), blobPath.c_str()), 0);
  EXPECT_FALSE(other->BlobGet(name, 4));
  other->BlobPut(name, data);
  other->BlobDrop(name);
  EXPECT_TRUE(fs::is_symlink(blobPath));
}

TEST_F(RegistryTest, ARevokedFailureForgetsTheReleaseAndItsList) {
  std::unique_ptr<Client> c = NewClient();
  // The release's metadata and the release list lie in separate groups, so forgetting a release
  // has to drop both.
  c->MetaPut(ReleaseGroup("@acme/tool", "1.2.3"), "/m", "anonymous", Answer("m"));
  c->MetaPut(ReleaseListPath("@acme/tool"), ReleaseListPath("@acme/tool"), "anonymous", Answer("l"));
  const Error offline = skillsource::Errorf("source.offline", "down");
  // The error is handed back as the same node in both cases, so a caller can pass its failure
  // through. Only "source.revoked" clears the cache; being offline must keep it, since stale
  // entries are still useful then.
  EXPECT_EQ(c->ForgetIfRevoked(offline, "@acme/tool", "1.2.3").node(), offline.node());
  EXPECT_TRUE(c->MetaGet(ReleaseGroup("@acme/tool", "1.2.3"), "/m", "anonymous", true));
  const Error revoked = skillsource::Errorf("source.revoked", "gone");
  EXPECT_EQ(c->ForgetIfRevoked(revoked, "@acme/tool", "1.2.3").node(), revoked.node());
  EXPECT_FALSE(c->MetaGet(ReleaseGroup("@acme/tool", "1.2.3"), "/m", "anonymous", true));
  EXPECT_FALSE(c->MetaGet(ReleaseListPath("@acme/tool"), ReleaseListPath("@acme/tool"), "anonymous", true));
}

}  // namespace
}  // namespace zv::vendrasource
