/*
 * Exercises the ownership manifest against real files in temporary folders: which documents are
 * accepted, how entries are tracked, dropped and verified, and how a project is found from a
 * folder below it. Most tests create a manifest with New or write raw JSON in its place, change
 * the files behind the tracker's back, then compare statuses, messages or the manifest's bytes.
 * State lives both in a Tracker and on disk, so several tests reopen the manifest to prove that
 * the two agree. An Error converts to true when it holds a failure, so ASSERT_FALSE around a
 * TrackAll call means that it succeeded.
 */
#include "core/projects/ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/strutil/strutil.h"
#include "core/projects/discover.h"
#include "core/projects/lock.h"
#include "platform/digest/sha256.h"
#include "support/testenv.h"

namespace zv::projects {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// The function-local static is built once, on first use, and C++ makes that initialization safe
// across threads. The concurrent test depends on this, as its workers call bg() too.
const ctx::Context& bg() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

// rel is pasted in without JSON escaping, so callers pass text that is already escaped. The C++
// literal "a\\\\b" puts a\\b into the document, which decodes to the path a\b. Mode 420 is decimal
// for octal 0644, since JSON has no octal numbers.
std::string entryJSON(const std::string& rel) {
  return R"({"rel_path":)" + std::string("\"") + rel +
         R"(","sha256":"00","mode":420,"created_by":"zv","installed_at":"2026-01-01T00:00:00Z"})";
}

// Entries keep the order given and nothing is sorted or deduplicated, so an index in an error such
// as files[2] matches the position in rels.
std::string manifestWith(const std::vector<std::string>& rels) {
  std::string files;
  for (const std::string& r : rels) files += (files.empty() ? "" : ",") + entryJSON(r);
  return R"({"version":1,"project_id":"p1","created_at":"2026-01-01T00:00:00Z","created_by":"t","files":[)" +
         files + "]}";
}

// Each test gets its own fixture object and so its own temporary project folder, which keeps one
// test's manifest out of the next.
struct Ownership : ::testing::Test {
  TempDir dir;
  std::string root() const { return dir.path(); }
  void writeManifest(const std::string& body) { WriteFile(ManifestPath(root()), body); }
  // ASSERT macros return without a value and can't be used in a function that returns one. A
  // failure is therefore recorded with EXPECT and null is returned, and callers must check the
  // pointer before using it.
  std::unique_ptr<Tracker> fresh() {
    auto t = New(bg(), root(), "p1", "test");
    EXPECT_TRUE(t.ok()) << t.error().Message();
    return t.ok() ? std::move(*t) : nullptr;
  }
};

// Each bad document must be refused as a whole, even when just one entry is at fault: "ok.txt"
// before "./a" doesn't save the manifest. The index in the message is that of the offending entry,
// and for a duplicate that of the later one, so x, y, x names files[2].
TEST_F(Ownership, HostileManifestsAreRefusedWhole) {
  struct Case {
    std::string body;
    std::string want;  // after "ownership: corrupt manifest: "
  };
  // Two refusals are told apart. A path that could be cleaned into a usable one, such as "a/" or
  // "./a", is non-canonical. One that is absolute, climbs out or names a reserved file is invalid:
  // in "a/../../b" the first ".." cancels a and the second leaves the root.
  const std::vector<Case> cases = {
      {"[]", "manifest root must be an object"},
      {R"({"version":1,"project_id":"p","files":null})", "files must be an array"},
      {R"({"version":2,"project_id":"p","files":[]})", "unsupported version 2 (want 1)"},
      {R"({"version":1,"project_id":"","files":[]})", "missing project_id"},
      {manifestWith({"a\\\\b"}), "non-canonical rel_path at files[0]"},
      {manifestWith({"ok.txt", "./a"}), "non-canonical rel_path at files[1]"},
      {manifestWith({"a/"}), "non-canonical rel_path at files[0]"},
      {manifestWith({"a/../../b"}), "invalid rel_path at files[0]"},
      {manifestWith({"/etc/passwd"}), "invalid rel_path at files[0]"},
      {manifestWith({"\\\\\\\\server\\\\share\\\\x"}), "invalid rel_path at files[0]"},
      {manifestWith({".zolvane/.lock"}), "invalid rel_path at files[0]"},
      {manifestWith({".zolvane/ownership.json"}), "invalid rel_path at files[0]"},
      {manifestWith({"x", "y", "x"}), "duplicate rel_path at files[2]"},
      {R"({"version":1,"project_id":"p","created_at":"yesterday","files":[]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    writeManifest(c.body);
    auto t = Open(bg(), root());
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(errors::Is(t.error(), ErrCorruptManifest()));
    // An empty want skips the exact text. The unparsable created_at uses this, so for it just the
    // error kind is pinned.
    if (!c.want.empty()) {
      EXPECT_EQ(t.error().Message(), "ownership: corrupt manifest: " + c.want);
    }
    // A writer refuses it too and leaves it as it was.
    WriteFile(dir.Join("f.txt"), "x");
    // The tracker is built directly with an empty manifest, as Open would refuse this one. Track
    // can then meet the bad document only by reading the disk again, and f.txt exists so that a
    // missing file can't be the cause of the failure.
    Tracker tracker(root(), Manifest{});
    EXPECT_TRUE(tracker.Track(bg(), "f.txt", 0644));
    EXPECT_EQ(ReadFile(ManifestPath(root())), c.body);
  }
  // Case and a file name under .zolvane other than the two reserved are fine.
  writeManifest(manifestWith({".zolvane/config.yaml", "A.txt", "a.txt"}));
  auto ok = Open(bg(), root());
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok.value()->GetManifest().Files.size(), 3u);
  // A document without files opens with none.
  writeManifest(R"({"version":1,"project_id":"p"})");
  EXPECT_TRUE(Open(bg(), root()).ok());
}

// Covers both limits, on entries and on bytes, at the last accepted value and one past it.
TEST_F(Ownership, ReadLimitsCountBeforeDecoding) {
  // 50,000 entries open; one more is refused by the streaming count.
  auto minimal = [](int n) {
    std::string files;
    // The names f0, f1 and so on are distinct, so the duplicate check can't fire first. An entry
    // takes about 22 bytes, which puts 50,001 of them near 1.1 MB, well below the byte limit, so
    // the count is what gets refused.
    for (int i = 0; i < n; ++i) files += (i ? ",{\"rel_path\":\"f" : "{\"rel_path\":\"f") + std::to_string(i) + "\"}";
    return R"({"version":1,"project_id":"p","files":[)" + files + "]}";
  };
  writeManifest(minimal(50001));
  auto over = Open(bg(), root());
  ASSERT_FALSE(over.ok());
  // The message has no actual count, unlike the one from Track below, which knows the full total
  // of 50001.
  EXPECT_EQ(over.error().Message(), "ownership: corrupt manifest: too many files (max 50000)");
  writeManifest(minimal(50000));
  auto at_limit = Open(bg(), root());
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().Message();
  // A Track that would make it 50,001 is refused and changes nothing.
  const std::string before = ReadFile(ManifestPath(root()));
  WriteFile(dir.Join("new"), "n");
  // The file exists and its path is valid, so the entry limit is the one thing left to refuse it.
  // The byte comparison afterwards shows that the full manifest wasn't rewritten.
  Error grow = at_limit.value()->Track(bg(), "new", 0644);
  EXPECT_EQ(grow.Message(), "ownership: corrupt manifest: too many files 50001 (max 50000)");
  EXPECT_EQ(ReadFile(ManifestPath(root())), before);

  // A document of exactly the byte limit is read; one byte more is not.
  std::string exact = manifestWith({"a"});
  // Trailing spaces are legal JSON whitespace, so padding changes the size and not the meaning.
  // The document ends up exactly kManifestMaxBytes long, and the extra space below makes it
  // 5242881 bytes.
  exact.append(kManifestMaxBytes - exact.size(), ' ');
  writeManifest(exact);
  EXPECT_TRUE(Open(bg(), root()).ok());
  writeManifest(exact + " ");
  auto large = Open(bg(), root());
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error().Message(), "ownership: corrupt manifest: manifest exceeds 5242880 bytes");
}

TEST_F(Ownership, TrackRecordsCanonicalSortedEntries) {
  auto t = fresh();
  ASSERT_TRUE(t);
  std::filesystem::create_directories(dir.Join("a"));
  WriteFile(dir.Join("a/b"), "one");
  WriteFile(dir.Join("0first"), "zero");
  // The backslash path must be stored as a/b, and 0100644 carries the regular-file type bits of
  // st_mode above the permissions. Masking to nine bits leaves 0644.
  ASSERT_TRUE(t->Track(bg(), "a\\b", 0100644).ok());
  ASSERT_TRUE(t->Track(bg(), "0first", 0600).ok());
  auto files = t->GetManifest().Files;
  ASSERT_EQ(files.size(), 2u);
  // Entries are sorted by path and not by time of tracking: 0first was added second but comes
  // first, as '0' sorts before 'a'.
  EXPECT_EQ(files[0].RelPath, "0first");
  EXPECT_EQ(files[1].RelPath, "a/b");
  EXPECT_EQ(files[1].Mode, 0644u);  // the low nine bits only
  EXPECT_EQ(files[1].CreatedBy, "zv");
  // Re-tracking replaces the entry.
  const std::string old_sum = files[1].SHA256;
  WriteFile(dir.Join("a/b"), "two");
  // This call spells the path with a slash where the first used a backslash. Both must reach the
  // same entry, or the list would grow to three.
  ASSERT_TRUE(t->Track(bg(), "a/b", 0600).ok());
  files = t->GetManifest().Files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(files[1].SHA256, old_sum);
  EXPECT_EQ(files[1].Mode, 0600u);

  // Entries another tracker recorded meanwhile survive a merge.
  auto other = Open(bg(), root());
  ASSERT_TRUE(other.ok());
  WriteFile(dir.Join("later"), "l");
  ASSERT_TRUE(other.value()->Track(bg(), "later", 0644).ok());
  WriteFile(dir.Join("mine"), "m");
  // t last saw two entries, while the other tracker has since brought the disk to three. Track has
  // to merge with what is on disk to reach four; writing from its own memory would give three and
  // lose "later".
  ASSERT_TRUE(t->Track(bg(), "mine", 0644).ok());
  EXPECT_EQ(t->GetManifest().Files.size(), 4u);

  std::filesystem::create_directories(dir.Join("sub"));
  // The link points at a regular file inside the project and is refused all the same: Track judges
  // the path itself and doesn't follow it.
  ASSERT_EQ(::symlink("a/b", dir.Join("link").c_str()), 0);
  struct Refusal {
    std::string rel, want;
  };
  // Wants are compared as prefixes, because a message such as the lstat one goes on with the
  // system's own error text.
  for (const Refusal& r : std::vector<Refusal>{{"link", "ownership: link is a symlink"},
                                               {"sub", "ownership: sub is not a regular file"},
                                               {".", "ownership: invalid rel path"},
                                               {"../x", "ownership: invalid rel path"},
                                               {"nope", "ownership: lstat nope: "}}) {
    SCOPED_TRACE(r.rel);
    Error err = t->Track(bg(), r.rel, 0644);
    ASSERT_TRUE(err);
    EXPECT_TRUE(strutil::HasPrefix(err.Message(), r.want)) << err.Message();
  }
}

// TrackAll takes the files to record and, optionally, the paths to drop, and applies both or
// neither.
TEST_F(Ownership, TrackAllRecordsAndDropsInOneWrite) {
  auto t = fresh();
  ASSERT_TRUE(t);
  WriteFile(dir.Join("keep"), "k");
  WriteFile(dir.Join("old"), "o");
  ASSERT_FALSE(t->TrackAll(bg(), {{"keep", 0644, ""}, {"old", 0644, ""}}));
  const std::string before = ReadFile(ManifestPath(root()));
  // A refused file changes nothing, the valid ones included.
  WriteFile(dir.Join("a/new"), "n");
  ASSERT_EQ(::symlink("keep", dir.Join("link").c_str()), 0);
  // "a/new" is valid and comes first, and "old" is a valid drop, yet the link makes the whole call
  // fail. Had entries been written one by one, the manifest would already differ here.
  Error err = t->TrackAll(bg(), {{"a/new", 0640, ""}, {"link", 0640, ""}}, {"old"});
  ASSERT_TRUE(err);
  EXPECT_EQ(ReadFile(ManifestPath(root())), before);
  // Re-tracked, added and dropped together.
  WriteFile(dir.Join("keep"), "k2");
  // Two entries, plus a/new, minus old, gives two. The text "adopted" doesn't reach CreatedBy,
  // which is still "zv" below.
  ASSERT_FALSE(t->TrackAll(bg(), {{"a/new", 0640, "adopted"}, {"keep", 0600, ""}}, {"old"}));
  auto files = t->GetManifest().Files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].RelPath, "a/new");
  EXPECT_EQ(files[0].Mode, 0640u);
  EXPECT_EQ(files[0].CreatedBy, "zv");
  EXPECT_EQ(files[1].RelPath, "keep");
  EXPECT_EQ(files[1].Mode, 0600u);
  // Reading the manifest again shows that the result is on disk and not just in the tracker's
  // memory.
  auto reread = Open(bg(), root());
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ((*reread)->GetManifest().Files.size(), 2u);
}

// A digest the caller gives is what gets recorded, without the file being
// read: a file changed since the caller wrote it is found modified next.
TEST_F(Ownership, TrackAllRecordsAKnownDigestWithoutReadingTheFile) {
  auto t = fresh();
  ASSERT_TRUE(t);
  WriteFile(dir.Join("a/known"), "what the caller wrote");
  WriteFile(dir.Join("a/read"), "read from disk");
  const std::string known = digest::Sha256Hex("what the caller wrote");
  ASSERT_FALSE(t->TrackAll(bg(), {{"a/known", 0640, "", known}, {"a/read", 0640, ""}}));
  auto files = t->GetManifest().Files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].SHA256, known);
  EXPECT_EQ(files[1].SHA256, digest::Sha256Hex("read from disk"));
  WriteFile(dir.Join("a/known"), "changed after the write");
  // The file on disk no longer matches the digest passed in. Had TrackAll hashed the file itself,
  // the new content would be recorded and the check below would report "ok" instead of "modified".
  ASSERT_FALSE(t->TrackAll(bg(), {{"a/known", 0640, "", known}}));
  auto res = t->VerifyExcludingPrefixes(bg(), {});
  ASSERT_TRUE(res.ok()) << res.error().Message();
  ASSERT_EQ(res->size(), 2u);
  EXPECT_EQ((*res)[0].Status, "modified");
  EXPECT_EQ((*res)[1].Status, "ok");
  // A known digest spares none of the checks: a link is still refused.
  ASSERT_EQ(::symlink("read", dir.Join("a/link").c_str()), 0);
  // The link leads to a/read, a regular file in the same folder, so it is refused for being a link
  // and not for where it goes.
  EXPECT_TRUE(t->TrackAll(bg(), {{"a/link", 0640, "", known}}));
}

// A manifest large enough to be compared by several threads gives what one
// pass in order gives: every entry in manifest order, and of several
// failures the first in that order.
TEST_F(Ownership, VerifyOfAManyFileManifestKeepsItsOrderAndFirstFailure) {
  auto t = fresh();
  ASSERT_TRUE(t);
  std::vector<TrackRequest> reqs;
  char name[32];
  for (int i = 0; i < 600; ++i) {
    // Forty files go to each folder, so file 590 lands in d14. Zero padding makes the sorted order
    // of the paths equal to the order of i, which the index arithmetic below needs.
    std::snprintf(name, sizeof name, "d%02d/f%03d.md", i / 40, i);
    WriteFile(dir.Join(name), "content " + std::to_string(i));
    reqs.push_back({name, 0640, ""});
  }
  ASSERT_FALSE(t->TrackAll(bg(), reqs));
  WriteFile(dir.Join("d00/f007.md"), "edited");
  ASSERT_EQ(::unlink(dir.Join("d14/f590.md").c_str()), 0);
  auto res = t->VerifyExcludingPrefixes(bg(), {"d01"});
  ASSERT_TRUE(res.ok()) << res.error().Message();
  ASSERT_EQ(res->size(), 560u);
  for (size_t i = 0; i < res->size(); ++i) {
    // Excluding d01 removes files 40 to 79, leaving 560 results. From index 40 on, the file number
    // is therefore 40 higher: index 39 is file 39, index 40 is file 80 and index 550 is the
    // deleted file 590.
    const int k = static_cast<int>(i < 40 ? i : i + 40);
    std::snprintf(name, sizeof name, "d%02d/f%03d.md", k / 40, k);
    SCOPED_TRACE(name);
    EXPECT_EQ((*res)[i].RelPath, name);
    EXPECT_EQ((*res)[i].Status, k == 7 ? "modified" : k == 590 ? "missing" : "ok");
  }
  // Two links out of the project, far apart: the earlier one is named.
  TempDir elsewhere;
  WriteFile(elsewhere.Join("x.md"), "x");
  for (const char* rel : {"d03/f130.md", "d12/f500.md"}) {
    // The old file is unlinked first because symlink fails when the path already exists.
    ASSERT_EQ(::unlink(dir.Join(rel).c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.Join("x.md").c_str(), dir.Join(rel).c_str()), 0);
  }
  // A missing or edited file is a status in the list, but a link out of the project fails the
  // whole call. File 130 must be named whichever thread finishes first, so the outcome doesn't
  // depend on timing.
  auto bad = t->VerifyExcludingPrefixes(bg(), {});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find(dir.Join("d03/f130.md") + " is a link to"),
            std::string::npos)
      << bad.error().Message();
}

// One check shared by many paths resolves each folder once, yet a path that
// is a link, or lies below a folder that is, is resolved to where it leads.
TEST_F(Ownership, ASharedInsideCheckStillFindsLinksOut) {
  TempDir elsewhere;
  WriteFile(elsewhere.Join("out.md"), "x");
  WriteFile(dir.Join("real/a.md"), "a");
  WriteFile(dir.Join("real/inner.md"), "i");
  ASSERT_EQ(::symlink(elsewhere.Join("out.md").c_str(), dir.Join("real/leaf.md").c_str()), 0);
  ASSERT_EQ(::symlink("inner.md", dir.Join("real/near.md").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), dir.Join("away").c_str()), 0);
  ASSERT_EQ(::symlink("real", dir.Join("alias").c_str()), 0);
  // The single instance serves all the cases below, so what it learned about a folder from one
  // path is in use for the next.
  insideRootCheck inside(root());
  struct Case {
    std::string rel;
    bool inside;
  };
  // Folder "real" holds both a link that stays inside and one that leaves, so an answer for the
  // folder can't stand for its files. A path that doesn't exist still counts as inside, and
  // real/a.md comes again at the end to show that the refusals in between didn't change its
  // answer.
  for (const Case& c : std::vector<Case>{{"real/a.md", true},
                                         {"real/leaf.md", false},
                                         {"real/near.md", true},
                                         {"away/out.md", false},
                                         {"alias/a.md", true},
                                         {"real/missing.md", true},
                                         {"real/a.md", true}}) {
    SCOPED_TRACE(c.rel);
    Error e = inside.Verify(dir.Join(c.rel));
    EXPECT_EQ(!e, c.inside) << (e ? e.Message() : "");
    // The one-off function must agree with the shared check on each path, which guards against
    // answers that come from sharing alone.
    EXPECT_EQ(!VerifyInsideRoot(root(), dir.Join(c.rel)), c.inside);
    if (!c.inside) {
      EXPECT_TRUE(errors::Is(e, ErrInvalidRelPath()));
      EXPECT_NE(e.Message().find("outside the project"), std::string::npos) << e.Message();
    }
  }
}

TEST_F(Ownership, RemoveAndVerify) {
  auto t = fresh();
  ASSERT_TRUE(t);
  // docs/a.md, docs.md and docsx.md all begin with the same letters. Excluding the prefix "docs"
  // must drop just the file below that folder, so prefixes match whole path segments.
  for (const char* f : {"docs/a.md", "docs.md", "docsx.md", "keep.txt", "gone.txt", "dir-now",
                        "edited.txt", "fifo"}) {
    std::filesystem::create_directories(std::filesystem::path(dir.Join(f)).parent_path());
    WriteFile(dir.Join(f), std::string("content of ") + f);
    ASSERT_TRUE(t->Track(bg(), f, 0644).ok()) << f;
  }
  const std::string before = ReadFile(ManifestPath(root()));
  EXPECT_EQ(*t->RemoveManifestEntries(bg(), {}), 0);
  EXPECT_EQ(*t->RemoveManifestEntries(bg(), {"untracked"}), 0);
  // One path in a bad form refuses the call before anything is removed, so keep.txt stays tracked
  // although it is named correctly.
  auto bad = t->RemoveManifestEntries(bg(), {"keep.txt", "./a"});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(errors::Is(bad.error(), ErrInvalidRelPath()));
  EXPECT_EQ(ReadFile(ManifestPath(root())), before);

  std::filesystem::remove(dir.Join("gone.txt"));
  std::filesystem::remove(dir.Join("dir-now"));
  std::filesystem::create_directories(dir.Join("dir-now"));
  WriteFile(dir.Join("edited.txt"), "changed");
  std::filesystem::remove(dir.Join("fifo"));
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0644), 0);
  // A FIFO at a tracked path is reported without being opened for reading,
  // which would wait for a writer forever.
  auto res = t->VerifyExcludingPrefixes(bg(), {"docs"});
  ASSERT_TRUE(res.ok()) << res.error().Message();
  std::map<std::string, VerifyResult> by;
  for (const VerifyResult& r : *res) by[r.RelPath] = r;
  // Uses count and not by[], because operator[] would insert an empty result for an absent path.
  EXPECT_EQ(by.count("docs/a.md"), 0u);
  EXPECT_EQ(by["docsx.md"].Status, "ok");
  EXPECT_EQ(by["docs.md"].Status, "ok");
  EXPECT_EQ(by["keep.txt"].Status, "ok");
  EXPECT_EQ(by["keep.txt"].Actual, by["keep.txt"].Expected);
  EXPECT_EQ(by["gone.txt"].Status, "missing");
  EXPECT_FALSE(by["gone.txt"].Expected.empty());
  EXPECT_TRUE(by["gone.txt"].Actual.empty());
  // A folder where a file was tracked counts as missing, whereas the FIFO below counts as
  // modified.
  EXPECT_EQ(by["dir-now"].Status, "missing");
  EXPECT_EQ(by["edited.txt"].Status, "modified");
  EXPECT_NE(by["edited.txt"].Actual, by["edited.txt"].Expected);
  EXPECT_EQ(by["fifo"].Status, "modified");

  // The backslash form finds docs/a.md, and the untracked "never" adds nothing to the count. Two
  // of the eight entries go, which leaves the six found after reopening.
  auto dropped = t->RemoveManifestEntries(bg(), {"gone.txt", "docs\\a.md", "never"});
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(*dropped, 2);
  auto reopened = Open(bg(), root());
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened.value()->GetManifest().Files.size(), 6u);
}

TEST_F(Ownership, NewRefusesAnExistingManifestOrAHeldLock) {
  ASSERT_TRUE(fresh());
  const std::string before = ReadFile(ManifestPath(root()));
  auto again = New(bg(), root(), "p2", "x");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(errors::Is(again.error(), ErrManifestAlreadyExists()));
  EXPECT_EQ(ReadFile(ManifestPath(root())), before);

  TempDir other;
  // held stays in scope across the call to New, so the lock is still taken when New asks for it.
  // The last check makes sure that the refused call left no manifest behind.
  auto held = AcquireProjectLock(other.path());
  ASSERT_TRUE(held.ok()) << held.error().Message();
  auto busy = New(bg(), other.path(), "p", "x");
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().Message(), "ownership: lock busy (another tracker is active)");
  EXPECT_FALSE(std::filesystem::exists(ManifestPath(other.path())));
}

TEST_F(Ownership, DiscoverWalksUpToTheNearestManifest) {
  ASSERT_TRUE(fresh());
  std::filesystem::create_directories(dir.Join("inner/.zolvane"));  // no manifest: passed over
  std::filesystem::create_directories(dir.Join("inner/deep/er"));
  auto p = Discover(bg(), dir.Join("inner/deep/er"));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->Dir, root());
  EXPECT_EQ(p->Manifest.ProjectID, "p1");

  // A broken manifest in a nearer folder ends the search with an error. Walking on to the good one
  // in the root would silently pick another project.
  WriteFile(dir.Join("inner/.zolvane/ownership.json"), "{broken");
  auto corrupt = Discover(bg(), dir.Join("inner/deep/er"));
  ASSERT_FALSE(corrupt.ok());
  EXPECT_TRUE(errors::Is(corrupt.error(), ErrCorruptManifest()));

  TempDir none;
  // The search goes up past the temporary folder itself, so this expects that no folder above it
  // holds a manifest.
  EXPECT_TRUE(errors::Is(Discover(bg(), none.path()).error(), ErrNoProject()));
  EXPECT_EQ(Discover(bg(), "").error().Message(), "projects: empty dir");
}

TEST_F(Ownership, ConcurrentTracksOfOneTrackerKeepEveryEntry) {
  auto t = fresh();
  ASSERT_TRUE(t);
  constexpr int kThreads = 4, kEach = 10;
  for (int i = 0; i < kThreads * kEach; ++i) WriteFile(dir.Join("f" + std::to_string(i)), "x");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < kThreads; ++w) {
    // Worker w handles files w*10 to w*10+9, so worker 2 at step 3 tracks f23 and no two workers
    // share a path. The files are all written beforehand, which leaves Track as the one thing run
    // in parallel; an update lost between two calls would leave fewer than 40 entries.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i)
        if (t->Track(bg(), "f" + std::to_string(w * kEach + i), 0644)) ++failures;
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto reopened = Open(bg(), root());
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened.value()->GetManifest().Files.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(t->GetManifest().Files.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(Ownership, AFifoManifestIsRefusedWithoutWaiting) {
  std::filesystem::create_directories(dir.Join(".zolvane"));
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // plain open would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo(ManifestPath(root()).c_str(), 0644), 0);
  auto t = Open(bg(), root());
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(errors::Is(t.error(), ErrCorruptManifest())) << t.error().Message();
}

TEST(ProjectName, Rules) {
  // The explicit length 3 keeps the NUL inside the string; without it the literal would end after
  // "a". Together with the list below, the length limit is pinned at 255 accepted and 256 refused.
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."),
                                 std::string("a..b"), std::string("a/b"), std::string("a\\b"),
                                 std::string("a\0b", 3), std::string(256, 'x')}) {
    EXPECT_TRUE(errors::Is(ValidateProjectName(bad), ErrInvalidProjectName())) << bad;
  }
  for (const std::string& good : {std::string(255, 'x'), std::string("my project"),
                                  std::string("Ärger.v2")}) {
    EXPECT_TRUE(ValidateProjectName(good).ok()) << good;
  }
}

TEST(RelPath, PortableRules) {
  struct Case {
    std::string in, want;  // empty want: refused
  };
  // Backslashes become slashes before ".." is resolved, so "a\..\..\b" is seen to climb out on any
  // platform. A drive such as "C:" gets no special treatment and passes as an ordinary segment.
  for (const Case& c : std::vector<Case>{{"a\\b", "a/b"},
                                         {"a//b/./c", "a/b/c"},
                                         {"a/x/../b", "a/b"},
                                         {"a\\..\\..\\b", ""},
                                         {"..", ""},
                                         {"/abs", ""},
                                         {"\\\\host\\share", ""},
                                         {"", ""},
                                         {".", "."},
                                         {"C:\\x", "C:/x"}}) {
    SCOPED_TRACE(c.in);
    auto r = ValidateRelPath(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(r.ok());
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, c.want);
    }
  }
  // The stricter form refuses what ValidateRelPath would clean up, "." included, and still
  // converts backslashes. In a stored manifest even the backslash is refused, as the first test
  // shows.
  EXPECT_FALSE(ValidateGivenRelPath("./a").ok());
  EXPECT_FALSE(ValidateGivenRelPath("a/").ok());
  EXPECT_FALSE(ValidateGivenRelPath("a//b").ok());
  EXPECT_FALSE(ValidateGivenRelPath(".").ok());
  EXPECT_EQ(*ValidateGivenRelPath("a\\b"), "a/b");
}

// A file zv wrote that is now a link out of the project is refused by
// name, with where it leads and what to do.
TEST_F(Ownership, AFileNowALinkOutOfTheProjectIsNamedWithItsTarget) {
  auto t = fresh();
  ASSERT_TRUE(t);
  WriteFile(dir.Join("docs/a.md"), "zv's own");
  ASSERT_TRUE(t->Track(bg(), "docs/a.md", 0644).ok());
  TempDir elsewhere;
  // The target has the same content as the tracked file, so a digest comparison would find nothing
  // wrong. The refusal has to come from where the link leads.
  WriteFile(elsewhere.Join("target.md"), "zv's own");
  std::filesystem::remove(dir.Join("docs/a.md"));
  std::filesystem::create_symlink(elsewhere.Join("target.md"), dir.Join("docs/a.md"));
  auto res = t->VerifyExcludingPrefixes(bg(), {});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(errors::Is(res.error(), ErrInvalidRelPath()));
  const std::string m = res.error().Message();
  EXPECT_NE(m.find(dir.Join("docs/a.md") + " is a link to "), std::string::npos) << m;
  // Just the end of the target's path is matched, so the test doesn't depend on how the temporary
  // folder's own path is spelled once resolved.
  EXPECT_NE(m.find("target.md, outside the project"), std::string::npos) << m;
  EXPECT_NE(m.find("move the link away or put a regular file there"), std::string::npos) << m;
}

}  // namespace
}  // namespace zv::projects
