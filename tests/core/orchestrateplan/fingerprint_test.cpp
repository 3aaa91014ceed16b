/*
 * Checks how a job's workspace is reduced to a fingerprint of git revision, uncommitted changes,
 * owned trees and inputs, and how file hashes are cached between walks. The tests work on real
 * files and repositories in a temporary folder, and the run directory lies outside the workspace,
 * so the cache is not part of the tree being hashed. The engine's clock is replaceable: moving it
 * ahead makes newly written files old enough to cache, which many of the expected hash counts rely
 * on. Declared outputs, blocked attempts and progress lines are checked at the end.
 */
#include "core/orchestrateplan/fingerprint.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/json/json.h"
#include "core/orchestrateplan/paths.h"
#include "platform/procx/procx.h"
#include "support/testenv.h"

namespace zv::orchestrateplan {
namespace {

// Identity and signing are given on the command line, so commits do not depend on the machine's
// git settings. The fatal assertions return from this helper only; the calling test carries on
// after a failure.
void Git(const std::string& dir, std::vector<std::string> args) {
  procx::RunSpec spec;
  spec.program = "git";
  spec.args = {"-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.invalid",
               "-c", "commit.gpgsign=false"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto out = procx::Run(ctx::Context::Background(), spec);
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(out->ok()) << out->err;
}

class FingerprintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = dir_.Join("ws");
    ::mkdir(ws_.c_str(), 0700);
    testing::WriteFile(ws_ + "/src/a.txt", "alpha");
    testing::WriteFile(ws_ + "/src/sub/b.txt", "beta");
    testing::WriteFile(ws_ + "/notes.txt", "n");
    job_.ID = "j";
    job_.Cwd = ws_;
    // Owns one path that exists and one that does not yet, so both kinds show up in each
    // fingerprint.
    job_.OwnedPaths = {"src", "gen"};
    engine_.RunDir = dir_.Join("run");
    ::mkdir(engine_.RunDir.c_str(), 0700);
    // Every file written by the fixture counts as quiet for long enough.
    engine_.WalkClock = [] { return std::chrono::system_clock::now() + std::chrono::seconds(10); };
  }
  void Commit() {
    Git(ws_, {"add", "-A"});
    Git(ws_, {"commit", "-q", "-m", "c"});
  }
  // Fatal assertions need a void function, so a failure is recorded here and an empty fingerprint
  // is returned for the caller to compare.
  Fingerprint Take() {
    auto f = TakeFingerprint(engine_, job_);
    EXPECT_TRUE(f.ok()) << f.error().Message();
    return f.ok() ? *f : Fingerprint{};
  }
  testing::ScopedHome home_;
  testing::TempDir dir_;
  std::string ws_;
  Job job_;
  Engine engine_;
};

TEST_F(FingerprintTest, OutsideARepositoryStillFingerprints) {
  Fingerprint f = Take();
  EXPECT_EQ(f.BaseRevision, "");
  // With no repository the revision is empty, but the dirty field is still a digest, that of empty
  // text.
  EXPECT_EQ(f.Dirty, Digest(""));
  // An absent owned path gets this word in place of a 64-character digest, so creating it later
  // changes the fingerprint.
  EXPECT_EQ(f.Owned.at("gen"), "missing");
  EXPECT_EQ(f.Owned.at("src").size(), 64u);
  testing::WriteFile(ws_ + "/gen/out", "x");
  Fingerprint g = Take();
  EXPECT_EQ(g.Owned.at("gen").size(), 64u);
  EXPECT_FALSE(SameFingerprint(f, g));
}

TEST_F(FingerprintTest, CommitsEditsRenamesAndTouches) {
  Git(ws_, {"init", "-q"});
  Commit();
  Fingerprint base = Take();
  // 40 hex characters is the length of a SHA-1 commit name.
  EXPECT_EQ(base.BaseRevision.size(), 40u);
  EXPECT_EQ(base.Dirty, Digest(""));
  EXPECT_TRUE(SameFingerprint(base, Take()));

  // A new commit of a file nobody owns moves the revision only.
  testing::WriteFile(ws_ + "/notes.txt", "n2");
  Commit();
  Fingerprint committed = Take();
  EXPECT_NE(committed.BaseRevision, base.BaseRevision);
  // notes.txt lies outside src and gen, so committing it must not touch the owned trees.
  EXPECT_EQ(committed.Owned, base.Owned);
  EXPECT_EQ(committed.Dirty, base.Dirty);

  // An uncommitted owned edit changes the diff digest and the tree.
  testing::WriteFile(ws_ + "/src/a.txt", "alpha2");
  Fingerprint edited = Take();
  EXPECT_NE(edited.Dirty, committed.Dirty);
  EXPECT_NE(edited.Owned.at("src"), committed.Owned.at("src"));
  EXPECT_EQ(edited.BaseRevision, committed.BaseRevision);

  // Same bytes under another name: another tree.
  ASSERT_EQ(::rename((ws_ + "/src/sub/b.txt").c_str(), (ws_ + "/src/sub/c.txt").c_str()), 0);
  auto renamed = TreeHash(engine_, ws_, "src");
  ASSERT_TRUE(renamed.ok());
  // The bytes are the same and only b.txt became c.txt, so the tree digest must cover names as
  // well as contents.
  EXPECT_NE(renamed->Digest, edited.Owned.at("src"));

  // Touching keeps the digest and rehashes that one file only.
  auto before = TreeHash(engine_, ws_, "src");
  ASSERT_TRUE(before.ok());
  // The walk just after the rename has already cached both files, so this one reads none.
  EXPECT_EQ(before->Hashed, 0u);
  // Sets access and modification time to a fixed moment long past, which is sure to differ from
  // the recorded one.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (ws_ + "/src/a.txt").c_str(), times, 0), 0);
  auto touched = TreeHash(engine_, ws_, "src");
  ASSERT_TRUE(touched.ok());
  EXPECT_EQ(touched->Digest, before->Digest);
  // Only a.txt looks different and is read again; its contents are the same, so the digest stays.
  EXPECT_EQ(touched->Hashed, 1u);
}

TEST_F(FingerprintTest, GitVariablesAroundZvDoNotRedirectTheFingerprint) {
  Git(ws_, {"init", "-q"});
  Commit();
  Fingerprint mine = Take();
  std::string other = dir_.Join("other");
  ::mkdir(other.c_str(), 0700);
  testing::WriteFile(other + "/f", "other");
  Git(other, {"init", "-q"});
  Git(other, {"add", "-A"});
  Git(other, {"commit", "-q", "-m", "o"});
  ::setenv("GIT_DIR", (other + "/.git").c_str(), 1);
  ::setenv("GIT_WORK_TREE", other.c_str(), 1);
  // The environment belongs to the whole process, so the variables are set only around this call
  // and removed before anything else runs git.
  Fingerprint redirected = Take();
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
  EXPECT_EQ(redirected.BaseRevision, mine.BaseRevision);
  for (const auto& e : GitEnvironment()) EXPECT_FALSE(e.starts_with("GIT_DIR=")) << e;
}

TEST_F(FingerprintTest, SecondWalkOfAnUnchangedTreeReadsNothing) {
  auto first = TreeHash(engine_, ws_, "src");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The two files are src/a.txt and src/sub/b.txt; notes.txt is outside the walked path.
  EXPECT_EQ(first->Files, 2u);
  EXPECT_EQ(first->Hashed, 2u);
  auto second = TreeHash(engine_, ws_, "src");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Hashed, 0u);
  EXPECT_EQ(second->Digest, first->Digest);
  // Each walked root has its own cache file, named after the root's full path.
  std::string cache = engine_.RunDir + "/.fingerprint-cache/" + CacheFileName(ws_ + "/src") + ".json";
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A deleted file drops out of the cache file at the next save.
  ::unlink((ws_ + "/src/sub/b.txt").c_str());
  // Nothing needs hashing in this walk, yet the cache must still be saved in order to drop the
  // deleted entry.
  ASSERT_TRUE(TreeHash(engine_, ws_, "src").ok());
  auto doc = json::Decode(testing::ReadFile(cache));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->Get("files")->as_object().size(), 1u);
  EXPECT_EQ(doc->GetString("root"), ws_ + "/src");
}

// The cache file is read the same whether it has the writer's exact shape
// or any other spelling of the same document (white space, escapes,
// non-ASCII names): an unchanged tree reads no file either way.
TEST_F(FingerprintTest, CacheReadsAnySpellingOfItsDocument) {
  // The name holds an accented letter as two UTF-8 bytes, which JSON may write directly or as an
  // escape.
  testing::WriteFile(ws_ + "/src/caf\xc3\xa9.txt", "accent");
  auto first = TreeHash(engine_, ws_, "src");
  ASSERT_TRUE(first.ok());
  std::string cache = engine_.RunDir + "/.fingerprint-cache/" + CacheFileName(ws_ + "/src") + ".json";
  auto doc = json::Decode(testing::ReadFile(cache));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->Get("files")->as_object().size(), 3u);
  json::EncodeOptions pretty;
  pretty.indent = "  ";
  // One indented and one compact form of the same document; neither may cost a single read.
  for (const std::string& text : {json::Encode(*doc, pretty), json::Encode(*doc)}) {
    testing::WriteFile(cache, text);
    ::chmod(cache.c_str(), 0600);
    auto again = TreeHash(engine_, ws_, "src");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->Hashed, 0u);
    EXPECT_EQ(again->Digest, first->Digest);
  }
  // A file whose recorded look differs is read again, however it is spelled.
  std::string changed = json::Encode(*doc, pretty);
  // The searched text is five characters long, so at + 5 is where the value begins. Putting a 1 in
  // front turns, say, 5 into 15, and the entry no longer fits its file.
  size_t at = changed.find("\"s\": ");
  ASSERT_NE(at, std::string::npos);
  changed.insert(at + 5, "1");
  testing::WriteFile(cache, changed);
  auto third = TreeHash(engine_, ws_, "src");
  ASSERT_TRUE(third.ok());
  // Only the altered entry is distrusted; the other two files are still served from the cache.
  EXPECT_EQ(third->Hashed, 1u);
  EXPECT_EQ(third->Digest, first->Digest);
}

// A file written a moment ago could change again without its recorded look changing, so its hash
// must not be kept.
TEST_F(FingerprintTest, FreshFilesAreNeverCached) {
  engine_.WalkClock = nullptr;  // the files were written just now
  // The second pass is the one that tells: had the first cached anything, it would hash fewer than
  // two files.
  for (int pass = 0; pass < 2; ++pass) {
    auto t = TreeHash(engine_, ws_, "src");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->Hashed, 2u) << pass;
  }
  std::string cache = engine_.RunDir + "/.fingerprint-cache/" + CacheFileName(ws_ + "/src") + ".json";
  struct stat st {};
  // With no entry to keep, the cache file is not even created.
  EXPECT_NE(::stat(cache.c_str(), &st), 0);
}

TEST_F(FingerprintTest, ForeignOrDamagedCacheIsReplacedAndRelativeRunDirStaysInMemory) {
  std::string cache = engine_.RunDir + "/.fingerprint-cache/" + CacheFileName(ws_ + "/src") + ".json";
  auto clean = TreeHash(engine_, ws_, "src");
  ASSERT_TRUE(clean.ok());
  // In turn: a cache for another root, one with another version, and text that does not parse.
  for (std::string bad : {std::string(R"({"version":1,"root":"/elsewhere","files":{}})"),
                          std::string(R"({"version":2,"root":")") + ws_ + R"(/src","files":{}})",
                          std::string("not json")}) {
    testing::WriteFile(cache, bad);
    ::chmod(cache.c_str(), 0600);
    auto t = TreeHash(engine_, ws_, "src");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->Digest, clean->Digest);
    // Both files are read again, so a bad cache costs time but does not change the digest.
    EXPECT_EQ(t->Hashed, 2u);
    auto doc = json::Decode(testing::ReadFile(cache));
    ASSERT_TRUE(doc.ok()) << bad;
    EXPECT_EQ(doc->GetString("root"), ws_ + "/src");
  }
  // The copy keeps the shifted clock, so only the relative run directory differs. The digest must
  // match, and no cache folder may appear under the current directory.
  Engine rel = engine_;
  rel.RunDir = "run";
  auto t = TreeHash(rel, ws_, "src");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Digest, clean->Digest);
  struct stat st {};
  EXPECT_NE(::stat("run/.fingerprint-cache", &st), 0);
}

TEST_F(FingerprintTest, LinksAndInputs) {
  ::symlink("a.txt", (ws_ + "/src/sub/ln").c_str());
  // The link is refused for being a link: its target would be src/sub/a.txt, which does not exist.
  auto linked = TakeFingerprint(engine_, job_);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Message(), "owned symlink: " + ws_ + "/src/sub/ln");
  ::unlink((ws_ + "/src/sub/ln").c_str());

  job_.Inputs = {Artifact{"notes.txt", Digest("n"), "", ""}};
  Fingerprint f = Take();
  EXPECT_EQ(f.Inputs.at("notes.txt"), Digest("n"));
  // The file is unchanged and the declared hash now differs, so no fingerprint is produced.
  job_.Inputs[0].SHA256 = Digest("other");
  auto bad = TakeFingerprint(engine_, job_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "input hash mismatch: notes.txt");
}

TEST_F(FingerprintTest, VerifyArtifactsAgainstDeclaredOutputs) {
  testing::WriteFile(ws_ + "/gen/x", "xx");
  testing::WriteFile(ws_ + "/gen/y", "yy");
  testing::WriteFile(ws_ + "/gen/empty", "");
  // gen/x is declared without a digest and gen/y with one, which leads to different errors below.
  job_.Outputs = {Artifact{"gen/x", "", "", ""}, Artifact{"gen/y", Digest("yy"), "", ""}};
  const std::string x = Digest("xx"), y = Digest("yy");
  // Same digest in capitals, to show that only lowercase hex is accepted.
  std::string upper = x;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  struct Case {
    std::vector<Artifact> artifacts;
    std::string message;
  };
  // The first case passes with the artifacts in reverse order. Listing gen/x twice matches the
  // declared count of two, so it must be caught as a duplicate. A wrong hash for gen/y conflicts
  // with its declared digest, while for gen/x, which has none, it only shows against the file
  // itself.
  const Case cases[] = {
      {{{"gen/y", y, "", ""}, {"gen/x", x, "", ""}}, ""},
      {{{"gen/x", x, "", ""}}, "receipt must identify every declared output"},
      {{{"gen/x", x, "", ""}, {"gen/x", x, "", ""}}, "invalid or duplicate artifact hash"},
      {{{"gen/x", upper, "", ""}, {"gen/y", y, "", ""}}, "invalid or duplicate artifact hash"},
      {{{"gen/x", x, "", ""}, {"gen/y", x, "", ""}}, "declared output digest mismatch"},
      {{{"gen/x", x, "", ""}, {"gen/z", y, "", ""}}, "undeclared output"},
      {{{"gen/x", y, "", ""}, {"gen/y", y, "", ""}}, "empty or changed output: gen/x"},
  };
  for (const auto& c : cases) {
    Error err = VerifyArtifacts(c.artifacts, job_);
    EXPECT_EQ(err.Message(), c.message);
  }
  // The hash given is correct for the file, so the refusal is due to its being empty.
  job_.Outputs = {Artifact{"gen/empty", "", "", ""}};
  EXPECT_EQ(VerifyArtifacts({{"gen/empty", Digest(""), "", ""}}, job_).Message(),
            "empty or changed output: gen/empty");

  Attempt a;
  JobState js;
  Time now = Time{} + std::chrono::seconds(5);
  // One call settles the attempt and blocks the job, with the given time as the attempt's end and
  // the given text as the job's reason.
  BlockUnsupported(a, js, "no supervisor here", now);
  EXPECT_EQ(a.FinishedAt, now);
  EXPECT_TRUE(a.Settled);
  EXPECT_EQ(a.Status, "blocked");
  EXPECT_EQ(a.ErrorClass, "unsupported_platform");
  EXPECT_EQ(js.Status, "blocked");
  EXPECT_EQ(js.Reason, "no supervisor here");
}

}  // namespace
}  // namespace zv::orchestrateplan

namespace zv::orchestrateplan {
namespace {

// The clock is the variable now, so the test moves time by hand. The argument of Step tells
// whether the file was hashed; each call counts one file checked.
TEST(TreeProgress, QuietFirstThenRateLimited) {
  Time start = Time{} + std::chrono::seconds(1000);
  Time now = start;
  std::vector<std::string> lines;
  Engine e;
  e.WalkClock = [&] { return now; };
  e.Progress = [&](std::string_view s) { lines.emplace_back(s); };
  TreeProgress quiet(e, "src", start);
  quiet.Step(true);
  quiet.Done();
  EXPECT_TRUE(lines.empty());  // a walk under 3 seconds prints nothing

  TreeProgress p(e, "src", start);
  now = start + std::chrono::seconds(1);
  // Silent, as only one second has passed, but the file still counts towards the totals.
  p.Step(true);
  now = start + std::chrono::seconds(4);
  p.Step(false);
  // Six seconds after the line printed at 4 s, which is too soon for another one.
  now = start + std::chrono::seconds(10);
  p.Step(true);
  now = start + std::chrono::seconds(75);
  p.Step(true);
  p.Done();
  // Steps at 4 s and 75 s print, and Done adds the closing line. Three of the four steps passed
  // true, hence 4 files and 3 hashed.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "zv orchestrate: fingerprinting owned path src: 2 files checked, 1 hashed (4s)\n");
  EXPECT_EQ(lines[1], "zv orchestrate: fingerprinting owned path src: 4 files checked, 3 hashed (1m15s)\n");
  EXPECT_EQ(lines[2], "zv orchestrate: fingerprinted owned path src: 4 files, 3 hashed in 1m15s\n");
}

}  // namespace
}  // namespace zv::orchestrateplan
