/*
 * Checks how a signed release becomes files on disk, and at which point each refusal stops it.
 * Most tests publish a file list with an archive, resolve the release through a new client, then
 * fetch into a new directory. The list and the archive are given separately, so a test can make
 * what is signed disagree with what is served. Afterwards the directory's contents and the count
 * of artifact requests show how far the fetch got. The last two tests call ReadArchive directly on
 * archives held in memory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/vendrasource/client.h"
#include "core/vendrasource/release_fixture.h"
#include "install/skillstore/store.h"
#include "platform/digest/sha256.h"
#include "platform/lockhome/lockhome.h"
#include "support/tar_writer.h"

namespace zv::vendrasource {
namespace {

using fixture::Bg;
using fixture::EmptyDir;
using fixture::EntriesOf;
using fixture::kFiles;
using fixture::ReadAll;
using fixture::SignedFile;
using zv::testing::Tar;
using zv::testing::TarEntry;

class FetchTest : public fixture::ReleaseTest {};

TEST_F(FetchTest, WritesTheSignedTreeAndServesTheCacheNextTime) {
  Publish(kFiles, Tar(EntriesOf(kFiles)));
  std::unique_ptr<Client> c = NewClient();
  const skillsource::Resolution res = Resolved(*c);
  const std::string dir = NewDir("out");
  Result<skillsource::FetchResult> r = c->Fetch(Bg(), res, dir);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->TreeDigest, digest_);
  EXPECT_EQ(r->Trust, "local-unverified");
  EXPECT_EQ(r->Warnings, std::vector<std::string>{});
  for (const SignedFile& f : kFiles) {
    EXPECT_EQ(ReadAll(dir + "/" + f.path), f.content) << f.path;
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/" + f.path).c_str(), &st), 0);
    // Signed modes reach the store through staging, never through Fetch.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << f.path;
  }
  EXPECT_EQ(requestsTo(artifactPath()), 1u);

  // The verified artifact is in the blob cache: a second fetch sends no
  // artifact request, and so does a prefetch.
  ASSERT_TRUE(c->Fetch(Bg(), res, NewDir("again")).ok());
  ASSERT_TRUE(c->Prefetch(Bg(), res).ok());
  EXPECT_EQ(requestsTo(artifactPath()), 1u);
}

TEST_F(FetchTest, RefusesAnOutOfRangeSignedSizeBeforeAnyRequest) {
  for (int64_t size : {int64_t{0}, kMaxArtifactSize + 1}) {
    // The edit changes only the signed size; the archive itself is normal. 0 lies just below the
    // range and 33554433 just above it, so both ends are covered. Resolving still succeeds, which
    // leaves the check to Fetch, and it must run before the artifact is asked for and before
    // anything is written.
    Publish(kFiles, Tar(EntriesOf(kFiles)), [&](json::Object& m) { m.Set("artifactSize", size); });
    std::unique_ptr<Client> c = NewClient();
    const skillsource::Resolution res = Resolved(*c);
    const std::string dir = NewDir("out" + std::to_string(size));
    Result<skillsource::FetchResult> r = c->Fetch(Bg(), res, dir);
    ASSERT_FALSE(r.ok()) << size;
    EXPECT_EQ(skillsource::CodeOf(r.error()), "source.untrusted");
    EXPECT_NE(r.error().Message().find(fmt::format("artifact size {} of @acme/tool@1.2.3 is outside 1 to 33554432 "
                                                   "bytes; nothing was requested",
                                                   size)),
              std::string::npos)
        << r.error().Message();
    EXPECT_EQ(requestsTo(artifactPath()), 0u);
    EXPECT_TRUE(EmptyDir(dir));
  }
}

TEST_F(FetchTest, DropsACachedBlobWhoseDigestIsWrongAndFetchesAgain) {
  const std::string artifact = Tar(EntriesOf(kFiles));
  Publish(kFiles, artifact);
  std::unique_ptr<Client> c = NewClient();
  const skillsource::Resolution res = Resolved(*c);
  const std::string key = digest::Sha256Hex(artifact);
  // The filler has the artifact's exact length, so the size looks right and only hashing can
  // reveal it. BlobGet hands it back all the same, which shows that the digest check belongs to
  // Fetch.
  c->BlobPut(key, std::string(artifact.size(), 'x'));
  ASSERT_TRUE(c->BlobGet(key, static_cast<int64_t>(artifact.size())).has_value());

  Result<skillsource::FetchResult> r = c->Fetch(Bg(), res, NewDir("out"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(requestsTo(artifactPath()), 1u);
  EXPECT_EQ(c->BlobGet(key, static_cast<int64_t>(artifact.size())), artifact);
}

TEST_F(FetchTest, RefusesAnArtifactThatIsNotTheSignedOne) {
  const std::string artifact = Tar(EntriesOf(kFiles));
  Publish(kFiles, artifact, [&](json::Object& m) { m.Set("artifactDigest", "sha256:" + std::string(64, 'e')); });
  std::unique_ptr<Client> c = NewClient();
  const skillsource::Resolution res = Resolved(*c);
  const std::string dir = NewDir("out");
  Result<skillsource::FetchResult> r = c->Fetch(Bg(), res, dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(skillsource::CodeOf(r.error()), "source.untrusted");
  EXPECT_NE(r.error().Message().find("the artifact of @acme/tool@1.2.3 does not match its signed size and digest"),
            std::string::npos);
  // The refused bytes must not enter the cache, not even under their own real digest.
  EXPECT_FALSE(c->BlobGet(digest::Sha256Hex(artifact), static_cast<int64_t>(artifact.size())).has_value());
  EXPECT_TRUE(EmptyDir(dir));
}

TEST_F(FetchTest, RefusesArchivesTheTreeRulesOrTheSignedListRejectWithNothingWritten) {
  std::vector<TarEntry> good = EntriesOf(kFiles);
  // Copies the good entries and adds one at the end. With the bad entry last, a reader that wrote
  // files as it went would leave the good ones behind, so an empty directory shows that the whole
  // archive is checked before the first write.
  auto with = [&](TarEntry extra) {
    std::vector<TarEntry> out = good;
    out.push_back(std::move(extra));
    return Tar(out);
  };
  struct Case {
    std::string name, artifact, code, message;
  };
  std::vector<TarEntry> oddMode = good;
  oddMode[1].mode = 0600;
  std::vector<TarEntry> fullMode = good;
  // 0100600 is mode 0600 with the regular-file type bits included; the error must quote the mode
  // as the archive stores it.
  fullMode[1].mode = 0100600;
  // The codes are prefixes, so "tree." accepts any code of that family. Links, the fifo, sparse
  // headers and odd modes break the tree rules. An extra file or changed content is a valid tree
  // with another digest, so it is caught only by comparison with the signed one. The 2048 z bytes
  // are four 512-byte tar blocks without a valid header.
  const std::vector<Case> cases = {
      {"symbolic link", with({"link", "", '2', 0777, {}, "SKILL.md"}), "tree.", "kind 1"},
      {"hard link", with({"hard", "", '1', 0644, {}, "SKILL.md"}), "tree.", "kind 2"},
      {"fifo", with({"pipe", "", '6', 0644}), "tree.", "kind 3"},
      {"sparse file", with({"sparse.bin", "abc", '0', 0644, {{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}}}),
       "tree.", "artifact: "},
      {"mode 600", Tar(oddMode), "tree.", "0600"},
      {"mode 100600", Tar(fullMode), "tree.", "0100600"},
      {"one extra file", with({"extra.txt", "more", '0', 0644}), "store.digest_mismatch",
       "the artifact tree of @acme/tool@1.2.3 has digest sha256:"},
      {"changed content", [&] {
         std::vector<TarEntry> out = good;
         out[1].content = "A guide!\n";
         return Tar(out);
       }(),
       "store.digest_mismatch", "not the signed sha256:"},
      {"not a tar archive", std::string(2048, 'z'), "tree.read_failed", "the artifact is not a readable tar archive"},
  };
  for (const Case& tc : cases) {
    Publish(kFiles, tc.artifact);
    std::unique_ptr<Client> c = NewClient();
    const skillsource::Resolution res = Resolved(*c);
    const std::string dir = NewDir("out-" + std::to_string(&tc - cases.data()));
    Result<skillsource::FetchResult> r = c->Fetch(Bg(), res, dir);
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_EQ(skillsource::CodeOf(r.error()).rfind(tc.code, 0), 0u) << tc.name << ": " << r.error().Message();
    EXPECT_NE(r.error().Message().find(tc.message), std::string::npos) << tc.name << ": " << r.error().Message();
    EXPECT_TRUE(EmptyDir(dir)) << tc.name;
  }
}

TEST_F(FetchTest, AnOccupiedTargetStopsAtThatFileAndKeepsTheOnesBefore) {
  Publish(kFiles, Tar(EntriesOf(kFiles)));
  std::unique_ptr<Client> c = NewClient();
  const skillsource::Resolution res = Resolved(*c);
  const std::string dir = NewDir("out");
  // Only docs/guide.md is in the way. Files are written in byte order, where capitals come first:
  // SKILL.md is already on disk, docs/guide.md fails without being overwritten, and scripts/run.sh
  // is not reached. Fetch does not undo what it wrote before the failure.
  std::filesystem::create_directories(dir + "/docs");
  { std::ofstream(dir + "/docs/guide.md") << "mine"; }
  Result<skillsource::FetchResult> r = c->Fetch(Bg(), res, dir);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("vendrasource: stage docs/guide.md: "), std::string::npos)
      << r.error().Message();
  EXPECT_EQ(ReadAll(dir + "/docs/guide.md"), "mine");
  EXPECT_EQ(ReadAll(dir + "/SKILL.md"), kFiles[0].content);  // sorted before it
  EXPECT_FALSE(std::filesystem::exists(dir + "/scripts/run.sh"));
}

TEST_F(FetchTest, ALinkedSubdirectoryIsNotFollowed) {
  Publish(kFiles, Tar(EntriesOf(kFiles)));
  std::unique_ptr<Client> c = NewClient();
  const skillsource::Resolution res = Resolved(*c);
  const std::string dir = NewDir("out");
  const std::string elsewhere = NewDir("elsewhere");
  // The docs directory the artifact needs is already there as a link to a place outside the
  // target. Creating the staging directory must fail on it, or guide.md would land in the linked
  // directory.
  std::filesystem::create_directory_symlink(elsewhere, dir + "/docs");
  Result<skillsource::FetchResult> r = c->Fetch(Bg(), res, dir);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("vendrasource: create staging directory for docs/guide.md: "), std::string::npos)
      << r.error().Message();
  EXPECT_TRUE(EmptyDir(elsewhere));
}

TEST_F(FetchTest, ReleaseRefusesAResolutionItDidNotVerify) {
  Publish(kFiles, Tar(EntriesOf(kFiles)));
  std::unique_ptr<Client> c = NewClient();
  const skillsource::Resolution good = Resolved(*c);
  struct Case {
    std::string name;
    std::function<void(skillsource::Resolution&)> change;
    std::string message;
  };
  // The kit base case fails because Resolved was called without its lock argument. "1.2" lacks the
  // third version part, and "sha256:ABC" is too short and in capitals. The last two values are
  // well formed, so only comparison with the served manifest exposes them.
  const std::vector<Case> cases = {
      {"other provider", [](auto& r) { r.Provider = "kit"; }, "resolution from provider \"kit\" host"},
      {"other host", [](auto& r) { r.Source.Host = "other.test"; }, "host \"other.test\" is not for registry.test"},
      {"unlocked kit base", [](auto& r) { r.KitBase = true; },
       "a kit base read of @acme/tool must come from a lock; nothing was sent"},
      {"bad version", [](auto& r) { r.Version = "1.2"; }, "resolution version or tree digest is malformed"},
      {"bad digest", [](auto& r) { r.TreeDigest = "sha256:ABC"; }, "resolution version or tree digest is malformed"},
      {"other key", [](auto& r) { r.Source.KeyID = "vendra-reg-other"; },
       "served manifest is not the one the resolution verified"},
      {"other manifest", [](auto& r) { r.Source.ManifestDigest = "sha256:" + std::string(64, '1'); },
       "served manifest is not the one the resolution verified"},
  };
  for (const Case& tc : cases) {
    // Each case changes its own copy, so a failure comes from that one change.
    skillsource::Resolution res = good;
    tc.change(res);
    const std::string dir = NewDir("out-" + std::to_string(&tc - cases.data()));
    Result<skillsource::FetchResult> r = c->Fetch(Bg(), res, dir);
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_EQ(skillsource::CodeOf(r.error()), "source.untrusted") << tc.name;
    EXPECT_NE(r.error().Message().find(tc.message), std::string::npos) << tc.name << ": " << r.error().Message();
    EXPECT_TRUE(EmptyDir(dir));
  }
  EXPECT_EQ(requestsTo(artifactPath()), 0u);
}

TEST_F(FetchTest, AYankedReleaseIsFetchedOnlyThroughALock) {
  Publish(kFiles, Tar(EntriesOf(kFiles)), {}, {{"X-Vendra-Release-State", "yanked"}});
  std::unique_ptr<Client> c = NewClient();
  // The second argument of Resolved marks the resolution as coming from a lock. Without it a
  // yanked release is refused as revoked; with it the fetch goes through and the state is passed
  // on as a warning.
  Result<skillsource::FetchResult> loose = c->Fetch(Bg(), Resolved(*c), NewDir("loose"));
  ASSERT_FALSE(loose.ok());
  EXPECT_EQ(skillsource::CodeOf(loose.error()), "source.revoked");
  Result<skillsource::FetchResult> locked = c->Fetch(Bg(), Resolved(*c, true), NewDir("locked"));
  ASSERT_TRUE(locked.ok()) << locked.error().Message();
  EXPECT_EQ(locked->Warnings, std::vector<std::string>{"yanked"});
}

TEST_F(FetchTest, AKitBaseIsFetchedWhenLockedButNeverPrefetchedOrStaged) {
  Publish(kFiles, Tar(EntriesOf(kFiles)));
  std::unique_ptr<Client> c = NewClient();
  skillsource::Resolution res = Resolved(*c, true);
  res.KitBase = true;
  ASSERT_TRUE(c->Fetch(Bg(), res, NewDir("out")).ok());
  // Taken after the permitted fetch, so the comparison at the end covers only the two refused
  // calls, and it counts requests of every kind, not just artifact ones.
  const size_t before = requests().size();
  Status pre = c->Prefetch(Bg(), res);
  Result<skillstore::Store> store = skillstore::Store::New(home_.home() + "/store");
  ASSERT_TRUE(store.ok()) << store.error().Message();
  auto staged = c->StageRelease(Bg(), *store, res);
  // An unexpected success of StageRelease becomes an empty Error, which the assertion treats as
  // false. Both calls therefore have to fail, and with the same text.
  for (const Error& err : {pre, staged.ok() ? Error() : staged.error()}) {
    ASSERT_TRUE(err) << "a kit base was installed";
    EXPECT_NE(err.Message().find("@acme/tool is a kit base mirror and cannot be installed; nothing was fetched"),
              std::string::npos);
  }
  EXPECT_EQ(requests().size(), before);
}

TEST_F(FetchTest, StageReleaseGivesTheStoreTheSignedModes) {
  Publish(kFiles, Tar(EntriesOf(kFiles)));
  std::unique_ptr<Client> c = NewClient();
  std::filesystem::create_directories(home_.home() + "/store");
  Result<skillstore::Store> store = skillstore::Store::New(home_.home() + "/store");
  ASSERT_TRUE(store.ok()) << store.error().Message();
  // The caller holds the kit lifecycle lock around staging.
  const ctx::Context held = lockhome::WithKitLifecycleLockHeld(Bg());
  // Staging applies the signed modes, unlike a plain Fetch, which leaves 0644. The result is a
  // pair: the staged release with its store manifest, and the fetch result; both must carry the
  // same tree digest.
  auto staged = c->StageRelease(held, *store, Resolved(*c));
  ASSERT_TRUE(staged.ok()) << staged.error().Message();
  EXPECT_EQ(staged->first.Digest(), digest_);
  EXPECT_EQ(staged->second.TreeDigest, digest_);
  // The sizes must match before the loop indexes both lists. Comparing by position also needs the
  // manifest to keep the order of kFiles.
  ASSERT_EQ(staged->first.manifest.Files.size(), kFiles.size());
  for (size_t i = 0; i < kFiles.size(); ++i) EXPECT_EQ(staged->first.manifest.Files[i].Mode, kFiles[i].mode);
}

// readArchive's limits, on archives built in memory.
TEST(ReadArchive, CountsEntriesFilesAndBytesAgainstTheLimits) {
  auto dirs = [](int n) {
    std::vector<TarEntry> out;
    for (int i = 0; i < n; ++i) out.push_back({fmt::format("d{}/", i), "", '5', 0755});
    return out;
  };
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::string error;  // empty: read
  };
  // 9999 directories and one file make exactly 10000 entries, the most allowed; one more directory
  // makes 10001.
  std::vector<TarEntry> maxEntries = dirs(9999);
  maxEntries.push_back({"SKILL.md", "x"});
  std::vector<TarEntry> overEntries = maxEntries;
  overEntries.push_back({"d-last/", "", '5', 0755});
  // 5 + 4097 is 4102 entries, far below the entry limit, so only the file limit of 4096 can trip.
  std::vector<TarEntry> overFiles = dirs(5);
  for (int i = 0; i < 4097; ++i) overFiles.push_back({fmt::format("f{}.txt", i), "x"});
  // The entry and byte limits are inclusive, so each is tried at the limit and one above; 32 MiB
  // is 33554432 bytes.
  const std::vector<Case> cases = {
      {"10000 entries", maxEntries, ""},
      {"10001 entries", overEntries, "the artifact has more than 10000 entries"},
      {"4097 files", overFiles, "the artifact has more than 4096 files"},
      {"32 MiB file", {{"big.bin", std::string(33554432, 'a')}}, ""},
      {"32 MiB and a byte", {{"big.bin", std::string(33554433, 'a')}}, "artifact entry \"big.bin\" exceeds 33554432 bytes"},
  };
  for (const Case& tc : cases) {
    const std::string bytes = Tar(tc.entries);
    Result<unpacked> r = ReadArchive(Bg(), bytes);
    if (tc.error.empty()) {
      EXPECT_TRUE(r.ok()) << tc.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok()) << tc.name;
      EXPECT_EQ(skillsource::CodeOf(r.error()), "tree.limit_exceeded") << tc.name;
      EXPECT_NE(r.error().Message().find(tc.error), std::string::npos) << tc.name << ": " << r.error().Message();
    }
  }
}

TEST(ReadArchive, StopsWhenTheContextEnds) {
  // Cancelled before the call, so even an archive with a single small entry must not be read
  // successfully.
  ctx::Cancellable cc = ctx::WithCancel(Bg());
  cc.cancel();
  Result<unpacked> r = ReadArchive(cc.ctx, Tar({{"SKILL.md", "x"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("vendrasource: read artifact: ", 0), 0u) << r.error().Message();
}

}  // namespace
}  // namespace zv::vendrasource
