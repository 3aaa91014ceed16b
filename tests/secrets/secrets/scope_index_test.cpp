/*
 * Covers how a directory becomes a grant's project slot, how the index file keeps its refs,
 * tombstones and sequence numbers, and how the stream redactor treats very short values. The tests
 * lay out real files in temporary directories, including hand-made git metadata, and then change
 * one file at a time to move from an accepted state to a refused one. Later checks in a test build
 * on the files left by earlier ones.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "base/io/writer.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/grantscope.h"
#include "secrets/secrets/index.h"
#include "secrets/secrets/redactor.h"
#include "secrets/secrets/store.h"
#include "support/testenv.h"

namespace zv::secrets {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(RepoSlots, MainLinkedAndSubmodule) {
  TempDir tmp;
  // Slots are compared as text, so the path is made canonical first; a symlink in the temporary
  // path would otherwise make equal directories look different.
  std::string root = fs::canonical(tmp.path()).string() + "/repo";
  fs::create_directories(root + "/.git/worktrees/wt");
  fs::create_directories(root + "/svc/api");
  EXPECT_EQ(RepoProjectSlot(root).value(), "repo:" + root + "/.git");
  // The part after # is the directory relative to the top of the working tree, and the top itself
  // gets no suffix.
  EXPECT_EQ(RepoProjectSlot(root + "/svc/api").value(), "repo:" + root + "/.git#svc/api");
  // A linked worktree whose private directory points back at it.
  std::string wt = fs::canonical(tmp.path()).string() + "/wt";
  fs::create_directories(wt);
  testing::WriteFile(wt + "/.git", "gitdir: " + root + "/.git/worktrees/wt\n");
  // From .git/worktrees/wt this leads up two levels to .git, which is why the linked worktree
  // shares the main tree's slot. The gitdir file must point back at the worktree, or the claim is
  // refused.
  testing::WriteFile(root + "/.git/worktrees/wt/commondir", "../..\n");
  testing::WriteFile(root + "/.git/worktrees/wt/gitdir", wt + "/.git\n");
  EXPECT_EQ(RepoProjectSlot(wt).value(), "repo:" + root + "/.git");
  testing::WriteFile(root + "/.git/worktrees/wt/gitdir", tmp.path() + "/elsewhere/.git\n");
  auto other = RepoProjectSlot(wt);
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().Message().find("belongs to another worktree"), std::string::npos);
  // A submodule: its git directory has no commondir.
  std::string sub = fs::canonical(tmp.path()).string() + "/sub";
  fs::create_directories(sub);
  fs::create_directories(root + "/.git/modules/sub");
  testing::WriteFile(sub + "/.git", "gitdir: " + root + "/.git/modules/sub\n");
  auto s = RepoProjectSlot(sub);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(errors::Is(s.error(), ErrNotInRepository()));
  EXPECT_NE(s.error().Message().find("has no commondir (a submodule or separate git dir)"), std::string::npos);
  for (std::string bad : {"default", "relative/path", "repo:/x", ""})
    EXPECT_TRUE(errors::Is(RepoProjectSlot(bad).error(), ErrNotInRepository())) << bad;
}

TEST(GrantProjects, ResolveAndRevoke) {
  TempDir tmp;
  std::string project = fs::canonical(tmp.path()).string();
  fs::create_directories(project + "/sub");
  ProjectDiscoverer discover = [&](const std::string& dir) -> Result<std::optional<std::string>> {
    if (dir.rfind(project, 0) == 0) return std::optional<std::string>(project);
    return std::optional<std::string>();
  };
  auto ctx = ctx::Context::Background();
  EXPECT_EQ(ResolveGrantProject(ctx, "  default ", discover).value(), "default");
  EXPECT_TRUE(errors::Is(ResolveGrantProject(ctx, " ", discover).error(), ErrProjectEmpty()));
  EXPECT_EQ(ResolveGrantProject(ctx, project + "/sub", discover).value(), project);
  // A well-formed repository slot passes through as it is, without the path having to exist.
  EXPECT_EQ(ResolveGrantProject(ctx, "repo:/r/.git#a", discover).value(), "repo:/r/.git#a");
  EXPECT_NE(ResolveGrantProject(ctx, "repo:rel/.git", discover).error().Message().find("repository-wide slot"),
            std::string::npos);
  EXPECT_NE(ResolveGrantProject(ctx, "/nowhere/at/all", discover).error().Message().find("is not inside an ZV project"),
            std::string::npos);
  EXPECT_EQ(RevokeProjectSlots(ctx, project + "/sub", discover),
            (std::vector<std::string>{project + "/sub", project}));
  // The discoverer would match this path by its prefix, but the directory doesn't exist, so just
  // the path itself is returned and a grant on a removed directory can still be revoked.
  EXPECT_EQ(RevokeProjectSlots(ctx, project + "/gone", discover), (std::vector<std::string>{project + "/gone"}));
  // Without a discoverer the ownership manifest marks the project.
  testing::WriteFile(project + "/.zolvane/ownership.json", "{}");
  EXPECT_EQ(ResolveGrantProject(ctx, project + "/sub").value(), project);
  EXPECT_NE(ResolveGrantProject(ctx, "/").error().Message().find("is not inside an ZV project"), std::string::npos);
}

TEST(SecretsIndex, UnicodeFormsTombstonesAndImplausibleSidecar) {
  TempDir tmp;
  IndexDocument doc;
  IndexEntry e;
  e.ref = "caf\u00e9";  // precomposed
  doc.refs.push_back(e);
  EXPECT_EQ(StoredRefOf(doc, "cafe\u0301"), "caf\u00e9");
  IndexEntry d;
  d.ref = "cafe\u0301";
  doc.refs.push_back(d);
  EXPECT_EQ(StoredRefOf(doc, "cafe\u0301"), "cafe\u0301") << "an exact match wins";
  EXPECT_EQ(EquivalentRefs(doc, "caf\u00e9"), 2);
  // Refs r0 to r1000 get sequences 1 to 1001, one more than the list holds, so r0 falls out.
  // Recording r500 again moves it to the back with its new sequence instead of adding a second
  // entry.
  for (int i = 0; i < 1001; ++i) RecordTombstone(doc, "r" + std::to_string(i), i + 1);
  RecordTombstone(doc, "r500", 2000);
  ASSERT_EQ(doc.deleted.size(), 1000u);
  EXPECT_EQ(doc.deleted.front().ref, "r1") << "the oldest fell away";
  EXPECT_EQ(doc.deleted.back().ref, "r500");
  EXPECT_EQ(doc.deleted.back().seq, 2000);

  std::string path = tmp.Join("index.json");
  IndexDocument small;
  small.generation = "g";
  small.seq = 3;
  ASSERT_FALSE(SaveIndex(path, small));
  const int64_t big = (int64_t{1} << 62) + 10;
  ASSERT_FALSE(WriteSequenceSidecar(SidecarPath(path), "g", big));
  auto st = LoadIndexForWrite(path);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->regenerate) << "a sidecar far ahead of an index that never got near it is not trusted";
  // The next number comes from the index alone, 3 + 1, and the sidecar's huge value is ignored.
  EXPECT_EQ(NextSeq(st.value()).value(), 4);
  small.seq = (int64_t{1} << 62) + 9;
  ASSERT_FALSE(SaveIndex(path, small));
  st = LoadIndexForWrite(path);
  EXPECT_FALSE(st->regenerate);
  // Now the index stands at 2^62 + 9 and the sidecar is just one ahead, so the sidecar counts and
  // numbering goes on after it.
  EXPECT_EQ(NextSeq(st.value()).value(), big + 1);
  // The negative sequence blocks a load for writing but not a plain read, and the unknown key is
  // lost when the document is encoded again.
  testing::WriteFile(path, "{\"schemaVersion\":1,\"refs\":[{\"ref\":\"x\",\"createdAt\":\"2026-01-01T00:00:00Z\",\"seq\":-3}],\"extra\":1}");
  EXPECT_TRUE(errors::Is(LoadIndexForWrite(path).error(), ErrIndexCorrupt()));
  auto read = LoadIndex(path);
  ASSERT_TRUE(read.ok()) << "reads never refuse an index for its sequences";
  EXPECT_EQ(EncodeIndex(read.value()).find("extra"), std::string::npos);
  testing::WriteFile(path, "{not json");
  EXPECT_TRUE(errors::Is(LoadIndex(path).error(), ErrIndexCorrupt()));
}

TEST(StreamRedactor, ShortFormsScanEveryPosition) {
  // Forms shorter than three bytes cannot use the skip table.
  io::StringWriter out;
  StreamRedactor r(&out, {{"A", "ab"}, {"B", "x"}});
  // Writing one character at a time splits ab across calls, so the redactor has to hold back an a
  // until it sees what follows. The last a is released by Flush.
  for (char c : std::string("zabxab-a"))
    ASSERT_FALSE(r.Write(std::string(1, c)));
  ASSERT_FALSE(r.Flush());
  EXPECT_EQ(out.str(), "z[redacted:secret:A][redacted:secret:B][redacted:secret:A]-a");
}

}  // namespace
}  // namespace zv::secrets
