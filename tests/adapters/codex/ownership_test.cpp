#include "adapters/codex/ownership.h"

#include <gtest/gtest.h>

#include <string>

#include "support/testenv.h"

namespace zv::codex {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

TEST(CodexOwnershipIndex, LoadsAndEncodes) {
  TempDir dir;
  const std::string path = dir.Join("kit/codex-ownership.json");
  auto missing = LoadCodexOwnershipIndex(path);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(EncodeCodexOwnershipIndex(*missing), "{\n  \"paths\": [],\n  \"hook_ids\": []\n}\n");

  WriteFile(path, "null");
  auto null = LoadCodexOwnershipIndex(path);
  ASSERT_FALSE(null.ok());
  EXPECT_EQ(null.error().Message(),
            "codex ownership: \"" + path + "\": null is not a valid ownership index");
  WriteFile(path, "{not json");
  auto broken = LoadCodexOwnershipIndex(path);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message().rfind("codex ownership: parse \"" + path + "\": ", 0), 0u);

  WriteFile(path,
            R"({"paths": ["/b", "/a", "/b"], "path_hashes": {"/a": "h"}, "hook_ids": ["k"],)"
            R"( "unknown": 1, "deferred_hashes": {"/d": "x"}})");
  auto loaded = LoadCodexOwnershipIndex(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(EncodeCodexOwnershipIndex(*loaded),
            "{\n  \"paths\": [\n    \"/a\",\n    \"/b\"\n  ],\n  \"path_hashes\": {\n"
            "    \"/a\": \"h\"\n  },\n  \"hook_ids\": [\n    \"k\"\n  ],\n"
            "  \"deferred_hashes\": {\n    \"/d\": \"x\"\n  }\n}\n");
}

TEST(CodexOwnershipIndex, SiblingClaims) {
  TempDir dir;
  WriteFile(dir.Join("mine/codex-ownership.json"), R"({"hook_ids": ["own"]})");
  WriteFile(dir.Join("a/codex-ownership.json"),
            R"({"paths": ["/s/x", "/s/./y"], "path_hashes": {"/s/x": "hx"},)"
            R"( "pending_hashes": {"/s/p": "hp"}, "hook_ids": ["k1", "k2"],)"
            R"( "hook_hashes": {"k1": "h1"}})");
  WriteFile(dir.Join("b/notes.txt"), "no index here");
  WriteFile(dir.Join("file-beside"), "x");
  auto claims = LoadSiblingCodexOwnershipClaims(dir.Join("mine"));
  ASSERT_TRUE(claims.ok()) << claims.error().Message();
  EXPECT_EQ(claims->PathHashes.at("/s/x"), std::set<std::string>{"hx"});
  EXPECT_EQ(claims->PathHashes.at("/s/p"), std::set<std::string>{"hp"});
  EXPECT_TRUE(claims->UnhashedPaths.count("/s/y"));
  EXPECT_TRUE(claims->HookClaimsContent("k1", "h1"));
  EXPECT_FALSE(claims->HookClaimsContent("k1", "other"));
  EXPECT_TRUE(claims->HookClaimsContent("k2", "anything"));
  EXPECT_TRUE(claims->HookClaimsAny("k1"));
  EXPECT_FALSE(claims->HookClaimsAny("own"));
  EXPECT_FALSE(claims->HookClaimsAny(""));

  auto none = LoadSiblingCodexOwnershipClaims(dir.Join("missing/parent/kit"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->HookHashes.empty());
}

}  // namespace
}  // namespace zv::codex
