/*
 * Runs CollectRequest against a real git repository in a temporary folder and checks the request
 * it builds: resolved revisions, change list, digests and policy decision. The fixture commits
 * four files before each test; a test then moves the repository to some state through Git and
 * Write, collects, and compares the result with the state it made. One test rebuilds the change
 * hash by hand from git's output, and another checks that collecting leaves the index file alone.
 * The rest cover refused paths, git failures, output limits and the parser for git's NUL-separated
 * change records.
 */
#include "core/testimpact/request.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/json/json.h"
#include "core/testimpact/git.h"
#include "platform/digest/sha256.h"
#include "base/strutil/strutil.h"
#include "platform/procx/procx.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::testimpact {
namespace {

using namespace std::string_literals;

// A single group owns every path and is also the full suite, which is the least a manifest needs
// here. The text is fixed, so each call gives the same digest and a test may build the manifest
// anew to compare.
Manifest SmallManifest() {
  auto m = ParseManifest(R"({"schema_version":1,"groups":[{"id":"all","argv":["true"],"cwd":".",)"
                         R"("owned_paths":["**"],"execution_class":"serial-global"}],"full_suite":["all"]})");
  EXPECT_TRUE(m.ok());
  return *m;
}

// A repository in a temporary folder, with git configured only by the
// environment (no system or user configuration is read).
struct TestImpactRepo : ::testing::Test {
  testing::ScopedHome home;
  testing::ScopedEnv env;
  testing::TempDir dir;
  std::string root;

  void SetUp() override {
    // The four identity variables below stand in for the user configuration that is shut out;
    // without a name and address git may refuse to commit.
    env.Set("GIT_CONFIG_NOSYSTEM", "1");
    env.Set("GIT_AUTHOR_NAME", "T");
    env.Set("GIT_AUTHOR_EMAIL", "t@example.invalid");
    env.Set("GIT_COMMITTER_NAME", "T");
    env.Set("GIT_COMMITTER_EMAIL", "t@example.invalid");
    // The path is made canonical because the stored Root is compared with it as text, and a
    // temporary folder reached through a link would differ. The repository sits one level down, so
    // dir itself stays a place outside it for tests that need one.
    root = std::filesystem::canonical(dir.path()).string() + "/repo";
    std::filesystem::create_directories(root);
    // The branch name is fixed because a test passes "main" as the base; git's default name
    // depends on its configuration.
    Git({"init", "-q", "-b", "main"});
    Write("src/a.c", "int a;\n");
    Write("src/b.c", "int b;\n");
    Write("README.md", "hello\n");
    Write(".gitignore", "*.log\n");
    Git({"add", "-A"});
    Git({"commit", "-q", "-m", "one"});
  }
  // Runs in the repository root and returns stdout as is, final newline included, so callers that
  // compare a commit id trim it. A failed command is recorded as a test failure and gives "", and
  // the test goes on. args must not be empty, since args[0] goes into the message.
  std::string Git(const std::vector<std::string>& args) {
    procx::RunSpec s;
    s.program = "git";
    s.args = args;
    s.cwd = root;
    s.timeout = std::chrono::milliseconds(60000);
    auto r = procx::RunChecked(ctx::Context::Background(), s);
    EXPECT_TRUE(r.ok()) << args[0] << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? r->out : "";
  }
  void Write(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
    testing::WriteFile(root + "/" + rel, content);
  }
  // Starts from the src folder, not the root, so each use also shows that the repository is found
  // from below. An empty head is passed on as given. On failure the test is marked failed and an
  // empty Collected comes back.
  Collected Collect(const std::string& base, const std::string& head = "") {
    auto c = CollectRequest(ctx::Context::Background(), root + "/src", base, head, SmallManifest());
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Message());
    return c.ok() ? *c : Collected{};
  }
  // Success gives "", so comparing the result with "" asserts that the collection went through.
  std::string CollectError(const std::string& base) {
    auto c = CollectRequest(ctx::Context::Background(), root, base, "", SmallManifest());
    return c.ok() ? "" : c.error().Message();
  }
  // Writes one line for each change in the order the request holds them, such as "R src/b.c ->
  // src/renamed.c", so comparing the text checks the order too.
  static std::string Changes(const Request& r) {
    std::string out;
    for (const Change& c : r.Changes) out += c.Kind + " " + (c.OldPath.empty() ? "" : c.OldPath + " -> ") + c.Path + "\n";
    return out;
  }
};

TEST_F(TestImpactRepo, ACleanTreeIsAnEmptyStableRequest) {
  // The stored revisions carry no newline, so git's output is trimmed before comparing.
  const std::string head = std::string(strutil::TrimSpace(Git({"rev-parse", "HEAD"})));
  Collected a = Collect("HEAD");
  // The same state named another way: a branch as base and an explicit head. Equal fingerprints
  // below show that the resolved commits count, not the words used for them.
  Collected b = Collect("main", "HEAD");
  EXPECT_EQ(a.Request.Root, root);
  EXPECT_EQ(a.Request.Base, head);
  EXPECT_EQ(a.Request.Head, head);
  EXPECT_EQ(b.Request.Base, head);  // a branch name is stored as its commit
  EXPECT_TRUE(a.Request.Changes.empty());
  // A SHA-256 digest is 32 bytes, thus 64 hex digits.
  EXPECT_EQ(a.Request.Fingerprint.size(), 64u);
  EXPECT_EQ(a.Request.Fingerprint, b.Request.Fingerprint);
  EXPECT_EQ(a.Request.DiffDigest, b.Request.DiffDigest);
  EXPECT_EQ(a.Request.ManifestDigest, ManifestDigest(SmallManifest()));
  // The repository has no policy file, and the field still holds a full digest, that of zero
  // bytes.
  EXPECT_EQ(a.Request.PolicyDigest, digest::Sha256Hex(""));
  EXPECT_EQ(a.Decision.Outcome, "allow");
  EXPECT_TRUE(a.Request.Uncertainty.empty());
  EXPECT_EQ(json::Compact(*RequestJSON(a.Request).Get("changes")), "[]");
  // The fingerprint can be worked out again from the finished request, so a stored request can be
  // checked against itself.
  EXPECT_EQ(a.Request.Fingerprint, RequestFingerprint(a.Request));
}

TEST_F(TestImpactRepo, CommittedStagedUnstagedAndUntrackedChanges) {
  // Taken before the next commit, so that the range from base to HEAD holds the rename.
  const std::string base = std::string(strutil::TrimSpace(Git({"rev-parse", "HEAD"})));
  Git({"mv", "src/b.c", "src/renamed.c"});
  Git({"commit", "-q", "-m", "rename"});
  // Modified in the index and again in the tree: one M.
  Write("src/a.c", "int a = 1;\n");
  // The first edit shows up between HEAD and the index, the second between the index and the tree.
  // Both give M for the same path and are merged.
  Git({"add", "src/a.c"});
  Write("src/a.c", "int a = 2;\n");
  // Staged as added, then modified: A and M.
  Write("src/new.c", "new\n");
  // Here the two comparisons give different kinds, so both records stay.
  Git({"add", "src/new.c"});
  Write("src/new.c", "newer\n");
  // Deleted in the tree.
  std::filesystem::remove(root + "/README.md");
  Write("notes.txt", "untracked\n");
  Write("debug.log", "ignored\n");
  Collected c = Collect(base);
  // Records are sorted by path bytes, so the capital in README.md comes before notes.txt. A rename
  // sorts by its new path: by the old one, src/b.c would stand before src/new.c. The ignored
  // debug.log is absent.
  EXPECT_EQ(Changes(c.Request),
            "D README.md\n"
            "? notes.txt\n"
            "M src/a.c\n"
            "A src/new.c\n"
            "M src/new.c\n"
            "R src/b.c -> src/renamed.c\n");
  // Six records also give six paths, but not one for one: src/new.c has two records and counts
  // once, while the rename adds both its old and its new path.
  EXPECT_EQ(ChangedPaths(c.Request),
            (std::vector<std::string>{"README.md", "notes.txt", "src/a.c", "src/b.c", "src/new.c", "src/renamed.c"}));

  // Stable while nothing moves; every kind of change moves the digests.
  Collected again = Collect(base);
  EXPECT_EQ(again.Request.Fingerprint, c.Request.Fingerprint);
  EXPECT_EQ(again.Request.DiffDigest, c.Request.DiffDigest);
  // The steps build on each other. In turn they change content alone, the mode alone, the set of
  // untracked files, the index alone (notes.txt goes from untracked to added) and the head commit,
  // while the base stays the same.
  const std::vector<std::function<void()>> moves = {
      [&] { Write("src/a.c", "int a = 3;\n"); },
      [&] { ::chmod((root + "/src/a.c").c_str(), 0755); },
      [&] { Write("more.txt", "x\n"); },
      [&] { Git({"add", "notes.txt"}); },
      [&] { Git({"commit", "-q", "-m", "three"}); },
  };
  std::string last = c.Request.Fingerprint;
  for (size_t i = 0; i < moves.size(); ++i) {
    moves[i]();
    Collected now = Collect(base);
    // Each state is compared with the one just before it, so a failure names the step whose effect
    // was missed.
    EXPECT_NE(now.Request.Fingerprint, last) << i;
    last = now.Request.Fingerprint;
  }
}

TEST_F(TestImpactRepo, TheIndexIsNotWritten) {
  Write("src/a.c", "changed\n");
  // A file whose time changed but not its content: `git diff` against the
  // work tree refreshes such an entry's stat data and writes the index
  // back, unless it reads a copy. A time well before the index's own keeps
  // git's same-second rule out of it.
  const struct timespec old_times[2] = {{::time(nullptr) - 100, 0}, {::time(nullptr) - 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/src/b.c").c_str(), old_times, 0), 0);
  struct stat before {};
  ASSERT_EQ(::stat((root + "/.git/index").c_str(), &before), 0);
  // The index is captured after the setup and right before collecting, so a difference found later
  // can come only from Collect.
  const std::string bytes = testing::ReadFile(root + "/.git/index");
  Collected c = Collect("HEAD");
  // The touched src/b.c is not a change, because its content is the same.
  EXPECT_EQ(Changes(c.Request), "M src/a.c\n");
  struct stat after {};
  ASSERT_EQ(::stat((root + "/.git/index").c_str(), &after), 0);
  EXPECT_EQ(testing::ReadFile(root + "/.git/index"), bytes);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // Git writes a new index to a lock file and renames it into place, so a rewrite with the same
  // bytes would still show as another inode.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// The change hash as the framing defines it, worked out here from git's
// own output: each field its length, a colon and its bytes; a file its
// size, a colon and its content.
std::string Field(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }

TEST_F(TestImpactRepo, ARenamesVanishedSourceHashesAsAbsent) {
  Git({"mv", "src/b.c", "src/c.c"});
  Collected renamed = Collect("HEAD");
  EXPECT_EQ(Changes(renamed.Request), "R src/b.c -> src/c.c\n");
  // The output goes in untrimmed, so this field's length counts the newline after the commit id.
  std::string stream = Field(Git({"rev-parse", "HEAD"}));
  // The three comparisons are base to head, head to index, and index to tree. Only the middle one
  // has output here: base and head are the same commit, and git mv changes index and tree alike.
  // The other two still add "0:" each, so their order in the stream matters.
  for (std::vector<std::string> range : {std::vector<std::string>{"HEAD", "HEAD"}, {"--cached", "HEAD"}, {}}) {
    std::vector<std::string> args = {"diff", "--no-ext-diff", "--no-textconv", "--no-renames", "--binary"};
    args.insert(args.end(), range.begin(), range.end());
    args.emplace_back("--");
    stream += Field(Git(args));
  }
  struct stat st {};
  ASSERT_EQ(::stat((root + "/src/c.c").c_str(), &st), 0);
  std::string mode = "-";
  // Shifts one bit from owner read down to others' execute, taking the letter at the same place.
  // Mode 0644 gives "-rw-r--r--", with the leading dash set above.
  for (int i = 0; i < 9; ++i) mode += (st.st_mode & (0400u >> i)) ? "rwxrwxrwx"[i] : '-';
  stream += Field("src/b.c") + Field("absent");
  // The content "int b;\n" is 7 bytes. The vanished source before it gets the word "absent" in
  // place of a mode and content.
  stream += Field("src/c.c") + Field(mode) + "7:int b;\n";
  EXPECT_EQ(renamed.Request.DiffDigest, digest::Sha256Hex(stream));
}

TEST_F(TestImpactRepo, RefusedPaths) {
  // A changed folder: a nested repository's folder recorded as a submodule.
  std::filesystem::create_directories(root + "/sub");
  {
    // A spec of its own is used because Git runs in the outer repository's root.
    procx::RunSpec s;
    s.program = "git";
    s.cwd = root + "/sub";
    s.args = {"init", "-q"};
    ASSERT_TRUE(procx::RunChecked(ctx::Context::Background(), s).ok());
    testing::WriteFile(root + "/sub/f", "x");
    s.args = {"add", "f"};
    ASSERT_TRUE(procx::RunChecked(ctx::Context::Background(), s).ok());
    // Git records a nested repository by its current commit, so there must be one before the outer
    // add below.
    s.args = {"commit", "-q", "-m", "sub"};
    ASSERT_TRUE(procx::RunChecked(ctx::Context::Background(), s).ok());
  }
  Git({"add", "sub"});
  EXPECT_EQ(CollectError("HEAD"), "test impact: unsupported changed path type \"sub\"");
  // The nested repository is taken out of both index and tree, or its refusal would hide the
  // results of the cases that follow.
  Git({"reset", "-q", "sub"});
  std::filesystem::remove_all(root + "/sub");

  // A changed path whose parent folder is a link out of the repository.
  std::filesystem::create_directories(dir.Join("outside"));
  testing::WriteFile(dir.Join("outside/x.c"), "x");
  ASSERT_EQ(::symlink(dir.Join("outside").c_str(), (root + "/out").c_str()), 0);
  Write(".gitignore", "*.log\n");
  // Listed by name through the index, as git would list a tracked path.
  Git({"add", "-f", "out"});
  EXPECT_EQ(CollectError("HEAD"), "") << "a link itself is a plain change";
  Git({"commit", "-q", "-m", "link"});
  // A path below the link, tracked before the folder became a link.
  Git({"rm", "-q", "out"});
  std::filesystem::create_directories(root + "/out");
  Write("out/x.c", "x");
  Git({"add", "out/x.c"});
  Git({"commit", "-q", "-m", "folder"});
  // HEAD still tracks out/x.c, but on disk that path will lead through the link to the existing
  // outside/x.c. Reading it would take in a file from beyond the root, so the refusal cannot be
  // put down to a missing file.
  std::filesystem::remove_all(root + "/out");
  ASSERT_EQ(::symlink(dir.Join("outside").c_str(), (root + "/out").c_str()), 0);
  EXPECT_EQ(CollectError("HEAD"), "test impact: path leaves repository");
}

TEST_F(TestImpactRepo, GitFailuresAndTheBase) {
  // An empty base is refused with its own message; the next case shows that git is the one to
  // reject an unknown revision.
  EXPECT_EQ(CollectError(""), "test impact: base revision is required");
  const std::string bad = CollectError("no-such-rev");
  // Only the start of the message is compared, since what follows the exit status is git's own
  // wording. Git exits with 128 on a fatal error.
  EXPECT_EQ(bad.rfind("test impact: git rev-parse: exit status 128: ", 0), 0u) << bad;
  // Called directly because the helpers start inside the repository; dir is its parent.
  auto outside = CollectRequest(ctx::Context::Background(), dir.path(), "HEAD", "", SmallManifest());
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().Message().rfind("test impact: git rev-parse: exit status 128: fatal: not a git repository", 0),
            0u)
      << outside.error().Message();
  Manifest broken = SmallManifest();
  // Only the version is broken. The manifest was changed after parsing, so the error shows that
  // CollectRequest checks it again.
  broken.SchemaVersion = 2;
  auto refused = CollectRequest(ctx::Context::Background(), root, "HEAD", "", broken);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "test impact: manifest requires schema_version 1, 1..1024 groups and a nonempty full_suite");
}

TEST_F(TestImpactRepo, OutputIsBoundedEvenOnSuccess) {
  // A command of the test's own, as an alias from the environment.
  env.Set("GIT_CONFIG_COUNT", "1");
  // Git takes the key and value pair from the environment as configuration, and an alias starting
  // with "!" runs in a shell. The test thereby chooses the output size and exit status; the value
  // is set for each case.
  env.Set("GIT_CONFIG_KEY_0", "alias.noisy");
  struct Case {
    std::string command;
    bool ok;
  };
  // Each stream is tried at its limit and one byte past it: 8192 bytes (8 KiB) on stderr and
  // 67108864 bytes (64 MiB) on stdout.
  const std::vector<Case> cases = {
      {"!head -c 8192 /dev/zero >&2", true},
      {"!head -c 8193 /dev/zero >&2", false},
      {"!head -c 67108864 /dev/zero", true},
      {"!head -c 67108865 /dev/zero", false},
  };
  for (const Case& c : cases) {
    env.Set("GIT_CONFIG_VALUE_0", c.command);
    auto r = GitOutput(ctx::Context::Background(), root, {"noisy"});
    EXPECT_EQ(r.ok(), c.ok) << c.command;
    if (!r.ok()) {
      EXPECT_EQ(r.error().Message().rfind("test impact: git noisy: git output exceeds limit: ", 0), 0u)
          << c.command;
    } else if (c.command.find(">&2") == std::string::npos) {
      // The result is full length, so output at the limit is not cut. The stderr cases are left
      // out because their stdout is empty.
      EXPECT_EQ(r->size(), kGitStdoutMax);
    }
  }
  env.Set("GIT_CONFIG_VALUE_0", "!echo oops >&2; exit 3");
  auto failed = GitOutput(ctx::Context::Background(), root, {"noisy"});
  ASSERT_FALSE(failed.ok());
  // The newline that echo adds is gone from the message.
  EXPECT_EQ(failed.error().Message(), "test impact: git noisy: exit status 3: oops");
}

TEST_F(TestImpactRepo, ThePolicyDecision) {
  Write("src/a.c", "changed\n");
  Write(".zolvane/policy.yaml", "this: [is not a policy\n");
  Collected bad = Collect("HEAD");
  // Collecting still succeeds with a policy that does not parse: the failure becomes an
  // uncertainty and an "error" decision for the selection to act on.
  EXPECT_EQ(bad.Request.Uncertainty, std::vector<std::string>{"active policy could not be loaded"});
  EXPECT_EQ(bad.Decision.Outcome, "error");
  EXPECT_FALSE(bad.Decision.Explanation.empty());
  EXPECT_TRUE(bad.Decision.Matches.empty());
  // The digest is taken over the raw bytes, so a policy that cannot be loaded is still identified.
  EXPECT_EQ(bad.Request.PolicyDigest, digest::Sha256Hex("this: [is not a policy\n"));
  EXPECT_NE(json::Compact(RequestJSON(bad.Request)).find(R"("uncertainty":["active policy could not be loaded"])"),
            std::string::npos);
}

TEST(TestImpactChanges, NameStatusRecords) {
  // The s suffix keeps the embedded NULs; a plain literal would end at the first. The ten fields
  // form four records, as R and C take two paths each. The similarity digits are dropped, so R087
  // becomes "R".
  auto ok = ParseChanges("M\0a\0R087\0old\0new\0C100\0x\0y\0A\0b\0"s);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  ASSERT_EQ(ok->size(), 4u);
  EXPECT_EQ((*ok)[1].Kind, "R");
  EXPECT_EQ((*ok)[1].OldPath, "old");
  EXPECT_EQ((*ok)[1].Path, "new");
  EXPECT_EQ((*ok)[2].Kind, "C");
  EXPECT_EQ((*ok)[3].Path, "b");
  // No input means no changes and is not an error.
  EXPECT_TRUE(ParseChanges("")->empty());
  // In turn: no path, an empty path, a kind without its closing NUL, a rename without its new
  // path, and a rename whose new path is empty.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"M\0"s, "test impact: malformed Git path record"},
      {"M\0\0"s, "test impact: malformed Git path record"},
      {"M"s, "test impact: malformed Git path record"},
      {"R100\0old\0"s, "test impact: malformed Git rename record"},
      {"R100\0old\0\0"s, "test impact: malformed Git rename record"},
  };
  for (const auto& [text, error] : bad) {
    auto r = ParseChanges(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), error);
  }
}

}  // namespace
}  // namespace zv::testimpact
