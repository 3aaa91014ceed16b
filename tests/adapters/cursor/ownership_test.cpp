/*
 * Checks the Cursor ownership index and the claims derived from it: the exact JSON saved, the
 * documents loading refuses, the paths validation refuses, and how the indexes of neighbouring kit
 * folders combine. An index records paths, MCP servers and hook ids, with or without a digest. In
 * sibling claims a recorded digest has to match, while a bare record matches whatever digest is
 * asked for. Path claims compare the file on disk while it exists and fall back to the cleaned
 * spelling when it does not, so several tests build real hard links and symlinks in a temporary
 * folder.
 */
#include "adapters/cursor/ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fsutil/errors.h"
#include "support/testenv.h"

namespace zv::cursor {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

class CursorOwnership : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither the kit folder nor the index is created here, so each test decides whether the index
    // is missing, a plain file or a link.
    lifecycle = dir_.path() + "/p/.zolvane/adapters/cursor/demo";
    index = lifecycle + "/cursor-ownership.json";
  }
  zv::testing::ScopedHome home_;
  TempDir dir_;
  std::string lifecycle, index;
};

TEST_F(CursorOwnership, SavedDocumentIsDeduplicatedSortedAndOmitsEmptyDigests) {
  OwnershipIndex idx;
  idx.AddPath("/p/.cursor/b", "");
  // Cleaned to /p/.cursor/a before it is stored, and sorted ahead of b in the saved file although
  // it was added later.
  idx.AddPath("/p/.cursor/./a", "d1");
  idx.AddPath("/p/.cursor/b", "");
  idx.HookIDs = {"z", "a", "z"};
  // A server with an empty digest is left out entirely, so "gone" does not reach mcp_servers. A
  // path with an empty digest behaves differently: b stays in paths and is missing from
  // path_hashes alone.
  SetOwnedMCPHashes(idx, {{"srv", "h"}, {"gone", ""}});
  // An Error converts to true when it holds a failure, so false means the save succeeded.
  ASSERT_FALSE(SaveOwnership(ctx::Context::Background(), index, idx, lifecycle));
  EXPECT_EQ(ReadFile(index),
            "{\n  \"paths\": [\n    \"/p/.cursor/a\",\n    \"/p/.cursor/b\"\n  ],\n"
            "  \"path_hashes\": {\n    \"/p/.cursor/a\": \"d1\"\n  },\n"
            "  \"mcp_servers\": [\n    \"srv\"\n  ],\n  \"mcp_hashes\": {\n    \"srv\": \"h\"\n  },\n"
            "  \"hook_ids\": [\n    \"a\",\n    \"z\"\n  ]\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(index.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = LoadOwnership(index, lifecycle);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->PathHash("/p/.cursor/a"), "d1");
  // A path saved without a digest reads back as an empty string, which is how a bare claim looks
  // after a round trip.
  EXPECT_EQ(back->PathHash("/p/.cursor/b"), "");
  EXPECT_EQ(back->MCPServers, std::vector<std::string>{"srv"});
}

TEST_F(CursorOwnership, LoadingTakesMissingAndEmptyAsEmptyAndRefusesTheRest) {
  auto missing = LoadOwnership(index, lifecycle);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->Paths.empty());
  struct Case {
    std::string doc;
    std::string error;  // prefix; empty: loads
  };
  // Null members, empty lists and unknown members load, but a null document is refused with its
  // own message. Member types are checked down to the values: a digest given as the number 1 fails
  // the load.
  std::vector<Case> cases = {
      {"{}", ""},
      {R"({"paths":null,"hook_ids":[],"extra":1})", ""},
      {"null", "parse ownership index: null is not a valid ownership index"},
      {"[]", "parse ownership index: "},
      {R"({"paths":"x"})", "parse ownership index: "},
      {R"({"path_hashes":{"a":1}})", "parse ownership index: "},
      {"{", "parse ownership index: json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    WriteFile(index, c.doc);
    auto got = LoadOwnership(index, lifecycle);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok());
      // rfind with start 0 matches at the beginning or not at all, so this is a prefix test. The
      // decoder's own wording after the prefix is not pinned down.
      EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
    }
  }
}

TEST_F(CursorOwnership, PathChecksRefuseLinksRelativePathsAndFolders) {
  // The target holds "{}", which loads without error as a plain index, so the refusal below can
  // come from the link alone.
  WriteFile(dir_.path() + "/elsewhere.json", "{}");
  ::mkdir((dir_.path() + "/p").c_str(), 0750);
  ::mkdir((dir_.path() + "/p/.zolvane").c_str(), 0750);
  ::mkdir((dir_.path() + "/p/.zolvane/adapters").c_str(), 0750);
  ::mkdir((dir_.path() + "/p/.zolvane/adapters/cursor").c_str(), 0750);
  ::mkdir(lifecycle.c_str(), 0750);
  ASSERT_EQ(::symlink((dir_.path() + "/elsewhere.json").c_str(), index.c_str()), 0);
  Error link = ValidateCursorLifecycleFilePath(lifecycle, index, true, nullptr);
  EXPECT_EQ(link.Message(), "cursor lifecycle path \"" + index + "\" is a symlink");
  EXPECT_FALSE(LoadOwnership(index, lifecycle).ok());

  Error rel = ValidateCursorLifecycleFilePath("rel/demo", "rel/demo/x.json", true, nullptr);
  EXPECT_EQ(rel.Message(), "cursor lifecycle path \"rel/demo/x.json\" must be absolute under "
                           "\"rel/demo\"");
  // The path is absolute, so it gets past the check before and fails for lying outside the
  // lifecycle folder.
  Error outside = ValidateCursorLifecycleFilePath(lifecycle, dir_.path() + "/x", true, nullptr);
  EXPECT_EQ(outside.Message(), "cursor lifecycle path \"" + dir_.path() +
                                   "/x\" is outside lifecycle root \"" + lifecycle + "\"");

  const std::string root = dir_.path() + "/p/.cursor";
  ::mkdir(root.c_str(), 0750);
  ::mkdir((root + "/hooks.json").c_str(), 0750);
  Error folder = ValidateCursorRuntimeConfigPath(dir_.path() + "/p", root, root + "/hooks.json",
                                                 true, nullptr);
  EXPECT_EQ(folder.Message(),
            "cursor managed config path \"" + root + "/hooks.json\" is not a regular file");
  std::string cleaned;
  // An absent file yields a not-exist error, yet the cleaned path is still filled in. A caller can
  // therefore tell "not there yet" from a refusal and go on with the path.
  Error missing = ValidateCursorRuntimeConfigPath(dir_.path() + "/p", root, root + "/mcp.json",
                                                  true, &cleaned);
  EXPECT_TRUE(fsutil::IsNotExist(missing));
  EXPECT_EQ(cleaned, root + "/mcp.json");
}

// The siblings' indexes as the emission reads them: each kit folder's
// paths, MCP servers and hooks, hashed or bare; a kit whose index cannot
// be read stops the emission in words that name it.
TEST_F(CursorOwnership, SiblingIndexesAreReadAndABrokenOneNamed) {
  const std::string parent = dir_.path() + "/p/.zolvane/adapters/cursor";
  OwnershipIndex other;
  other.AddPath(dir_.path() + "/p/.cursor/rules/<a>.mdc", "d1");
  other.AddPath(dir_.path() + "/p/.cursor/rules/b.mdc", "");
  SetOwnedMCPHashes(other, {{"srv", "m1"}});
  other.HookIDs = {"bare-hook"};
  ASSERT_FALSE(SaveOwnership(ctx::Context::Background(), parent + "/other/cursor-ownership.json",
                             other, parent + "/other"));
  EXPECT_EQ(ReadFile(parent + "/other/cursor-ownership.json"),
            "{\n  \"paths\": [\n    \"" + dir_.path() + "/p/.cursor/rules/\\u003ca\\u003e.mdc\",\n"
            "    \"" + dir_.path() + "/p/.cursor/rules/b.mdc\"\n  ],\n"
            "  \"path_hashes\": {\n    \"" + dir_.path() +
                "/p/.cursor/rules/\\u003ca\\u003e.mdc\": \"d1\"\n  },\n"
            "  \"mcp_servers\": [\n    \"srv\"\n  ],\n  \"mcp_hashes\": {\n    \"srv\": \"m1\"\n  },\n"
            "  \"hook_ids\": [\n    \"bare-hook\"\n  ]\n}\n");
  // A plain file among the kit folders must be passed over, not reported as a broken sibling.
  WriteFile(parent + "/stray-file", "x");
  // This is the index of the kit being emitted. Its hook "own" must not appear among the sibling
  // claims, or the kit would find its own entries claimed by someone else.
  WriteFile(index, R"({"hook_ids":["own"]})");

  auto got = LoadSiblingOwnershipClaims(lifecycle);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->Paths.Has(dir_.path() + "/p/.cursor/rules/<a>.mdc", "d1"));
  EXPECT_FALSE(got->Paths.Has(dir_.path() + "/p/.cursor/rules/<a>.mdc", "d2"));
  // The sibling recorded b.mdc without a digest, so the claim holds for whatever digest is asked
  // about.
  EXPECT_TRUE(got->Paths.Has(dir_.path() + "/p/.cursor/rules/b.mdc", "any"));
  EXPECT_TRUE(got->MCP.Owns("srv", "m1"));
  EXPECT_FALSE(got->MCP.Owns("srv", "m2"));
  EXPECT_TRUE(got->Hooks.IsBare("bare-hook"));
  EXPECT_FALSE(got->Hooks.Claims("own"));

  // The name in the error is taken from the folder, "broken", since the document itself says
  // nothing about its kit.
  WriteFile(parent + "/broken/cursor-ownership.json", "null");
  auto broken = LoadSiblingOwnershipClaims(lifecycle);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(),
            "sibling broken: parse ownership index: null is not a valid ownership index");
}

TEST(CursorSiblingClaims, BareAndHashedClaims) {
  TempDir dir;
  WriteFile(dir.path() + "/a", "x");
  SharedPathHashes claims;
  claims.Add(dir.path() + "/a", "d");
  // This file does not exist on disk, so the claim rests on its spelling.
  claims.Add(dir.path() + "/b", "");
  EXPECT_TRUE(claims.Has(dir.path() + "/a", "d"));
  EXPECT_TRUE(claims.Has(dir.path() + "/./a", "d"));
  EXPECT_FALSE(claims.Has(dir.path() + "/a", "other"));
  EXPECT_TRUE(claims.Claims(dir.path() + "/a"));
  EXPECT_TRUE(claims.Has(dir.path() + "/b", "anything"));
  EXPECT_TRUE(claims.Claims(dir.path() + "/b"));
  EXPECT_FALSE(claims.Claims(dir.path() + "/c"));
  // The same file reached through a link on the way.
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir.path() + "/via").c_str()), 0);
  // via points at the folder that contains it, so via/a resolves to the same file as a, and the
  // digest "d" holds there too.
  EXPECT_TRUE(claims.Has(dir.path() + "/via/a", "d"));

  SharedHashClaims hooks;
  hooks.Add("k", "h");
  hooks.Add("bare", "");
  // An empty key is dropped, as the last check of this test shows.
  hooks.Add("", "h");
  EXPECT_TRUE(hooks.Owns("k", "h"));
  // A key recorded with a hash is not owned by an empty one; the empty hash succeeds for "bare"
  // because that key was recorded without any.
  EXPECT_FALSE(hooks.Owns("k", ""));
  EXPECT_TRUE(hooks.Owns("bare", ""));
  EXPECT_TRUE(hooks.Claims("k"));
  EXPECT_FALSE(hooks.Claims(""));
}

// A sibling's claim is found by file identity (device and inode, through
// links), not by how its name is spelled; a deleted file by its spelling.
TEST(CursorSiblingClaims, FilesAreKnownByIdentity) {
  TempDir dir;
  const std::string d = dir.path();
  WriteFile(d + "/rules/Style.mdc", "x");
  WriteFile(d + "/rules/other.mdc", "x");
  WriteFile(d + "/gone.mdc", "y");
  // A hard link shares device and inode with Style.mdc but has a path of its own, so no resolving
  // of names could connect the two.
  ASSERT_EQ(::link((d + "/rules/Style.mdc").c_str(), (d + "/hard.mdc").c_str()), 0);
  ASSERT_EQ(::symlink((d + "/rules").c_str(), (d + "/via").c_str()), 0);
  SharedPathHashes claims;
  claims.Add(d + "/rules/Style.mdc", "d1");
  // Claimed while the file exists and queried after it is deleted, so the claim must keep the
  // spelling besides the identity, or it would be lost with the file.
  claims.Add(d + "/gone.mdc", "d2");
  claims.Add(d + "/via/Style.mdc", "d3");  // the same file: one key with both digests
  ::unlink((d + "/gone.mdc").c_str());
  struct Case {
    std::string path, digest;
    bool has;
  };
  // Style.mdc carries d1 from its own name and d3 from via/Style.mdc, so both digests hold under
  // either spelling. Digest d2 belongs to gone.mdc and must not leak over. The spelling
  // via/../gone.mdc still matches after the deletion because cleaning reduces it to gone.mdc.
  const std::vector<Case> cases = {
      {d + "/rules/Style.mdc", "d1", true},
      {d + "/rules/Style.mdc", "d3", true},
      {d + "/hard.mdc", "d1", true},
      {d + "/via/Style.mdc", "d1", true},
      {d + "/rules/../rules/Style.mdc", "d3", true},
      {d + "/rules/other.mdc", "d1", false},  // same bytes, another file
      {d + "/rules/style.mdc", "d1", false},  // names compare exactly here
      {d + "/gone.mdc", "d2", true},
      {d + "/via/../gone.mdc", "d2", true},
      {d + "/rules/Style.mdc", "d2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(claims.Has(c.path, c.digest), c.has) << c.path << " " << c.digest;
  EXPECT_TRUE(claims.Claims(d + "/hard.mdc"));
  EXPECT_FALSE(claims.Claims(d + "/rules/other.mdc"));
}

TEST(CursorSiblingClaims, NameFolding) {
  EXPECT_EQ(PlatformNameCase(), NameCase::kExact);
  EXPECT_EQ(FoldName("/P/Rules.MDC", NameCase::kExact), "/P/Rules.MDC");
  // Both sides are folded and compared with each other, so the test does not depend on whether
  // folding yields upper or lower case.
  EXPECT_EQ(FoldName("/P/Rules.MDC", NameCase::kFolded), FoldName("/p/rules.mdc", NameCase::kFolded));
  EXPECT_NE(FoldName("/p/a", NameCase::kFolded), FoldName("/p/b", NameCase::kFolded));
}

TEST(CursorLifecycleAnchor, ProductHomeOrFourLevelsUp) {
  zv::testing::ScopedHome home;
  // Four steps up from kit pass cursor, adapters and .zolvane and end at /p.
  EXPECT_EQ(CursorLifecycleAnchor("/p/.zolvane/adapters/cursor/kit"), "/p");
  // Two levels are fewer than four, so the climb stops at the root.
  EXPECT_EQ(CursorLifecycleAnchor("/a/b"), "/");
  // The kit folder lies three levels below this home, so four steps would overshoot to its parent.
  // The home has to be recognised and returned itself.
  EXPECT_EQ(CursorLifecycleAnchor(home.zolvane_home() + "/adapters/cursor/kit"),
            home.zolvane_home());
}

}  // namespace
}  // namespace zv::cursor

namespace zv::cursor {
namespace {

TEST(CursorOwnershipIndex, PathClaimsMatchTheSameFileUnderAnotherSpelling) {
  zv::testing::TempDir dir;
  zv::testing::WriteFile(dir.path() + "/a", "x");
  ASSERT_EQ(::link((dir.path() + "/a").c_str(), (dir.path() + "/hard").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir.path() + "/via").c_str()), 0);
  OwnershipIndex idx;
  idx.AddPath(dir.path() + "/a", "d");
  // No such file is created, so this claim can be matched by spelling alone.
  idx.AddPath(dir.path() + "/gone", "d");
  EXPECT_TRUE(idx.HasPathClaim(dir.path() + "/./a"));
  EXPECT_TRUE(idx.HasPathClaim(dir.path() + "/via/a"));
  EXPECT_TRUE(idx.HasPathClaim(dir.path() + "/hard"));
  EXPECT_TRUE(idx.HasPathClaim(dir.path() + "/gone"));
  // With no file behind either name there is no identity to compare, and via/gone is spelled
  // differently from gone. For the existing file a, the same detour through via does match.
  EXPECT_FALSE(idx.HasPathClaim(dir.path() + "/via/gone"));
  EXPECT_FALSE(idx.HasPathClaim(dir.path() + "/b"));
}

}  // namespace
}  // namespace zv::cursor
