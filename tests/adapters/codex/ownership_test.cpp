/*
 * Exercises the codex ownership record: loading it, encoding it as indented JSON, saving it, and
 * collecting the claims that neighbouring folders' records make. Each test builds its files in its
 * own temporary folder or works on indexes in memory, so no state passes between tests. Encoded
 * text is compared byte for byte, either with a literal or with a second encoding built from the
 * general JSON encoder. Load failures are checked by message as well as by result.
 */
#include "adapters/codex/ownership.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json/json.h"

#include "support/testenv.h"

namespace zv::codex {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// An absent file loads as an empty index rather than as an error. Its encoding still holds "paths"
// and "hook_ids" as empty lists, while empty hash tables and an empty rules hash are left out.
TEST(CodexOwnershipIndex, LoadsAndEncodes) {
  TempDir dir;
  const std::string path = dir.Join("kit/codex-ownership.json");
  auto missing = LoadCodexOwnershipIndex(path);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(EncodeCodexOwnershipIndex(*missing), "{\n  \"paths\": [],\n  \"hook_ids\": []\n}\n");

  // A bare null is well-formed JSON, yet it must be refused instead of passing for an empty
  // record.
  WriteFile(path, "null");
  auto null = LoadCodexOwnershipIndex(path);
  ASSERT_FALSE(null.ok());
  EXPECT_EQ(null.error().Message(),
            "codex ownership: \"" + path + "\": null is not a valid ownership index");
  WriteFile(path, "{not json");
  auto broken = LoadCodexOwnershipIndex(path);
  ASSERT_FALSE(broken.ok());
  // rfind with position 0 matches only at the start, so the test fixes the prefix and the path but
  // not the parser's own wording after them.
  EXPECT_EQ(broken.error().Message().rfind("codex ownership: parse \"" + path + "\": ", 0), 0u);

  // The paths come unsorted and with "/b" twice, and come back as "/a", "/b". The unknown member
  // is accepted on load and is gone from the encoding.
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

// The record's bytes are the JSON encoder's two-space form of its members,
// in their order, for every text a string can hold oddly and lists in any
// order; replacing its hook claims gives the bytes of an index holding
// those.
TEST(CodexOwnershipIndex, EncodesAsTheIndentedDocument) {
  // The index is taken by value, so Dedup here works on a copy and the encoder under test still
  // gets the raw, unordered members.
  auto reference = [](CodexOwnershipIndex index) {
    index.Dedup();
    auto list = [](const std::vector<std::string>& l) {
      json::Array a;
      for (const std::string& s : l) a.emplace_back(s);
      return json::Value(std::move(a));
    };
    // An empty table adds no key at all, unlike the two lists. std::map iterates in key order,
    // which fixes the order of the entries.
    auto table = [](json::Object* o, const char* key, const std::map<std::string, std::string>& m) {
      if (m.empty()) return;
      json::Object t;
      for (const auto& [k, v] : m) t.Append(k, json::Value(v));
      o->Append(key, json::Value(std::move(t)));
    };
    json::Object o;
    // The order of these appends is the order of members the encoder must keep, since the
    // comparison is on bytes.
    o.Append("paths", list(index.Paths));
    table(&o, "path_hashes", index.PathHashes);
    o.Append("hook_ids", list(index.HookIDs));
    table(&o, "hook_hashes", index.HookHashes);
    table(&o, "pending_hashes", index.PendingHashes);
    table(&o, "deferred_hashes", index.DeferredHashes);
    if (!index.RulesHash.empty()) o.Append("rules_hash", json::Value(index.RulesHash));
    json::EncodeOptions opts;
    opts.indent = "  ";
    opts.trailing_newline = true;
    return json::Encode(json::Value(std::move(o)), opts);
  };
  // The texts cover quotes and a backslash, HTML characters, the U+2028 line separator, control
  // characters, bytes that are not valid UTF-8, and a hook id that itself holds nested, escaped
  // JSON.
  const std::string odd[] = {"/h/a \"q\" \\.sh", "/h/<b>&c", "/h/\xe2\x80\xa8", "/h/\x01\t",
                             "/h/\xff\xed\xa0\x80", "v1:[\"Stop\",\"\",\"v1:[\\\"node '/h/x'\\\",\\\"\\\"]\"]"};
  // The first case stays untouched, so the wholly empty index is compared too.
  std::vector<CodexOwnershipIndex> cases(6);
  cases[1].Paths = {"/b", "/a", "/b"};
  cases[2].HookIDs = {"k2", "k1", "k1"};
  cases[2].HookHashes = {{"k1", "h1"}};
  cases[3].RulesHash = "r";
  cases[3].PendingHashes = {{"/p", "hp"}};
  // Each odd text serves as a list item and a table key, and in three of the four tables also as a
  // value, so escaping is checked in every position.
  for (const std::string& s : odd) {
    cases[4].Paths.push_back(s);
    cases[4].PathHashes[s] = s;
    cases[4].HookIDs.push_back(s);
    cases[4].HookHashes[s] = "h";
    cases[4].PendingHashes[s] = s;
    cases[4].DeferredHashes[s] = s;
  }
  cases[4].RulesHash = odd[0];
  cases[5].DeferredHashes = {{"/d", "x"}};
  // Being in order is not enough to skip the clean-up: this list is sorted and must still lose its
  // second "/a".
  cases[5].Paths = {"/a", "/a", "/b"};  // sorted, one twice
  for (const CodexOwnershipIndex& c : cases) {
    EXPECT_EQ(EncodeCodexOwnershipIndex(c), reference(c));
    // The expected index keeps the other members of the case and swaps only the hook ids and
    // hashes. The new ids are unordered with "z" twice, so the variant must tidy them as well, and
    // claims such as "k1" in the third case must not survive.
    CodexOwnershipIndex replaced = c;
    replaced.HookIDs = {"z", "a", "z"};
    replaced.HookHashes = {{"a", "ha"}};
    EXPECT_EQ(EncodeCodexOwnershipIndexWithHooks(c, {"z", "a", "z"}, {{"a", "ha"}}),
              reference(replaced));
  }
}

// A record read back right after it was saved holds what decoding the file
// gives: its members as saved, invalid UTF-8 as U+FFFD, and the file's
// content when it changed since, even to a record of the same size.
TEST(CodexOwnershipIndex, ARecordReadBackIsWhatItsFileHolds) {
  TempDir dir;
  const std::string path = dir.Join("kit/codex-ownership.json");
  const ctx::Context ctx = ctx::Context::Background();
  CodexOwnershipIndex saved;
  saved.Paths = {"/h/b.sh", "/h/a \"q\" <x>.sh", "/h/b.sh"};
  saved.PathHashes = {{"/h/b.sh", "hb"}};
  saved.HookIDs = {"v1:[\"Stop\",\"\",\"v1:[\\\"/h/b.sh\\\",\\\"\\\"]\"]"};
  saved.HookHashes = {{saved.HookIDs[0], "hh"}};
  saved.PendingHashes = {{"/h/p.sh", "hp"}};
  saved.DeferredHashes = {{"/h/d.sh", "hd"}};
  saved.RulesHash = "rules";
  // An Error tests true when it holds a failure, so ASSERT_FALSE demands that the save succeeded.
  ASSERT_FALSE(SaveCodexOwnershipIndex(ctx, path, &saved));
  auto expect_members = [](const CodexOwnershipIndex& got, const CodexOwnershipIndex& want) {
    EXPECT_EQ(got.Paths, want.Paths);
    EXPECT_EQ(got.PathHashes, want.PathHashes);
    EXPECT_EQ(got.HookIDs, want.HookIDs);
    EXPECT_EQ(got.HookHashes, want.HookHashes);
    EXPECT_EQ(got.PendingHashes, want.PendingHashes);
    EXPECT_EQ(got.DeferredHashes, want.DeferredHashes);
    EXPECT_EQ(got.RulesHash, want.RulesHash);
  };
  auto back = LoadCodexOwnershipIndex(path);
  ASSERT_TRUE(back.ok());
  // The saved paths were unsorted and held "/h/b.sh" twice, so the expectation goes through Dedup
  // before it is compared.
  CodexOwnershipIndex want = saved;
  want.Dedup();
  expect_members(*back, want);

  // Changed on disk since, to the same length: the file is read.
  std::string text = EncodeCodexOwnershipIndex(want);
  // The closing quote in the search text matters: it matches the value "rules" but not the key
  // "rules_hash". Position at + 1 then skips the opening quote, and five letters replace five,
  // which keeps the file size the same.
  const size_t at = text.find("\"rules\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at + 1, 5, "other");
  // This write goes around SaveCodexOwnershipIndex, so a load that answered from what was last
  // saved, or compared sizes alone, would still report "rules".
  WriteFile(path, text);
  back = LoadCodexOwnershipIndex(path);
  ASSERT_TRUE(back.ok());
  want.RulesHash = "other";
  expect_members(*back, want);

  // Invalid UTF-8 reads back replaced, as the file says.
  CodexOwnershipIndex odd;
  // The bad byte stands in a list item, a table key and a table value. Each single byte comes back
  // as the three bytes of U+FFFD.
  odd.Paths = {"/h/bad \xff.sh"};
  odd.PathHashes = {{"/h/bad \xff.sh", "h\xfe"}};
  ASSERT_FALSE(SaveCodexOwnershipIndex(ctx, path, &odd));
  back = LoadCodexOwnershipIndex(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Paths, std::vector<std::string>{"/h/bad \xef\xbf\xbd.sh"});
  EXPECT_EQ(back->PathHashes,
            (std::map<std::string, std::string>{{"/h/bad \xef\xbf\xbd.sh", "h\xef\xbf\xbd"}}));
}

// Claims come from the folders beside the given one, whose own record must not count. A sibling
// folder without a record and a plain file among the siblings are passed over without error.
TEST(CodexOwnershipIndex, SiblingClaims) {
  TempDir dir;
  WriteFile(dir.Join("mine/codex-ownership.json"), R"({"hook_ids": ["own"]})");
  // "/s/x" has a hash, "/s/./y" has none and is expected under its normalized form "/s/y", and
  // "/s/p" is known only through its pending hash.
  WriteFile(dir.Join("a/codex-ownership.json"),
            R"({"paths": ["/s/x", "/s/./y"], "path_hashes": {"/s/x": "hx"},)"
            R"( "pending_hashes": {"/s/p": "hp"}, "hook_ids": ["k1", "k2"],)"
            R"( "hook_hashes": {"k1": "h1"}})");
  WriteFile(dir.Join("b/notes.txt"), "no index here");
  WriteFile(dir.Join("file-beside"), "x");
  auto claims = LoadSiblingCodexOwnershipClaims(dir.Join("mine"));
  ASSERT_TRUE(claims.ok()) << claims.error().Message();
  EXPECT_EQ(claims->Paths.Hashed.at("/s/x"), std::set<std::string>{"hx"});
  // A pending hash counts as a claim with content, even though the path is not listed under
  // "paths".
  EXPECT_EQ(claims->Paths.Hashed.at("/s/p"), std::set<std::string>{"hp"});
  EXPECT_TRUE(claims->Paths.Bare.count("/s/y"));
  // A claim with a hash covers that content alone: "k1" matches "h1" and not "other". A claim
  // without one, like "k2", matches whatever content is asked about.
  EXPECT_TRUE(claims->HookClaimsContent("k1", "h1"));
  EXPECT_FALSE(claims->HookClaimsContent("k1", "other"));
  EXPECT_TRUE(claims->HookClaimsContent("k2", "anything"));
  EXPECT_TRUE(claims->HookClaimsAny("k1"));
  // "own" is recorded only in the folder asking, so it is no sibling's claim. An empty id is
  // claimed by nobody.
  EXPECT_FALSE(claims->HookClaimsAny("own"));
  EXPECT_FALSE(claims->HookClaimsAny(""));

  // With no parent folder there are no siblings, which gives an empty set of claims and not a
  // failure.
  auto none = LoadSiblingCodexOwnershipClaims(dir.Join("missing/parent/kit"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Hooks.Hashed.empty());
  // One unreadable sibling record fails the whole load, so its claims cannot go missing unnoticed.
  // The message names the sibling folder and then carries the loader's own text.
  WriteFile(dir.Join("c/codex-ownership.json"), "null");
  auto broken = LoadSiblingCodexOwnershipClaims(dir.Join("mine"));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(),
            "codex ownership: sibling c: codex ownership: \"" + dir.Join("c/codex-ownership.json") +
                "\": null is not a valid ownership index");
  // These ask the claims of the first, successful load. The hash "hx" does exist there, but under
  // "/s/x", so an empty path must not match it.
  EXPECT_FALSE(claims->PathClaimsAny(""));
  EXPECT_FALSE(claims->PathClaimsContent("", "hx"));
}

}  // namespace
}  // namespace zv::codex
