/*
 * Covers the lock, receipts, registered roots and plan digest that together record installed
 * skills. The lock ties package identities and digests to owners, and receipts describe what was
 * projected into a target. Roots remember hashes of state files, so that Trusted can tell recorded
 * bytes from edited ones. Most documents here are loaded, changed in memory and encoded to text,
 * which reaches disk only when a test writes it. Sorted output and order-independent digests make
 * equal content give equal results.
 */
#include "install/skillstate/state.h"

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::skillstate {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// Well-formed digests of 71 characters, 7 for the prefix and 64 hex digits; kA sorts before kB,
// which the ordering checks rely on.
const std::string kA = "sha256:" + std::string(64, 'a');
const std::string kB = "sha256:" + std::string(64, 'b');

// Loads from a folder with no lock file, giving a fresh lock. It is used after the folder object
// is gone, so it must not need that folder any more.
Lock NewLock() {
  TempDir dir;
  auto lock = LoadLock(dir.path(), kGlobalLockPath, "global");
  EXPECT_TRUE(lock.ok());
  return std::move(lock).value();
}

Object Source(std::string provider) {
  Object s;
  s.Set("provider", json::Value(provider));
  return s;
}

TEST(SkillLock, AbsentFileGivesGenerationZeroAndEncodeRaisesIt) {
  Lock lock = NewLock();
  // Zero means that nothing has been stored yet. Encode writes the next generation, so the first
  // document already says 1.
  EXPECT_EQ(lock.Generation(), 0u);
  EXPECT_TRUE(lock.Raw().empty());
  EXPECT_EQ(
      lock.Encode(),
      "{\n  \"generation\": 1,\n  \"packages\": [],\n  \"schema\": \"zolvane.skill-lock/v1\",\n"
      "  \"scope\": \"global\"\n}\n");
}

TEST(SkillLock, SetOwnerMovesThePinAndSortsEverything) {
  Lock lock = NewLock();
  EXPECT_TRUE(lock.SetOwner("@p/z", kA, "user", Source("vendra"), "1.0", "zed", "public", false,
                            "verified"));
  EXPECT_TRUE(
      lock.SetOwner("@p/s", kA, "user", Source("local"), "1.0", "Beta", "public", true, "local"));
  EXPECT_TRUE(
      lock.SetOwner("@p/s", kA, "kit:k", Source("kit"), "1.0", "alpha", "public", true, "local"));
  // The same call again changes nothing.
  EXPECT_FALSE(
      lock.SetOwner("@p/s", kA, "kit:k", Source("kit"), "1.0", "alpha", "public", true, "local"));
  // "user" moves from A to B; A keeps kit:k.
  EXPECT_TRUE(
      lock.SetOwner("@p/s", kB, "user", Source("local"), "2.0", "beta", "public", false, "local"));
  const Object* a = lock.Find("@p/s", kA);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(Lock::Sources(*a).size(), 1u);
  EXPECT_EQ(Lock::Sources(*a)[0].Str("owner"), "kit:k");
  // Aliases sort by byte value, so capital "Beta" comes before "alpha". "Beta" stays on kA
  // although the owner that brought it has moved to kB.
  EXPECT_EQ(a->Strings("aliases"), (std::vector<std::string>{"Beta", "alpha"}));
  ASSERT_NE(lock.Find("@p/s", kB), nullptr);
  // The lookup goes by owner, without a digest, and returns both the package now pinned and that
  // owner's own source.
  auto hit = lock.OwnerEntry("@p/s", "user");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->package->Str("treeDigest"), kB);
  EXPECT_EQ(hit->source.Str("provider"), "local");

  // "user" leaves z entirely: the package goes with its only owner.
  EXPECT_TRUE(lock.RemoveOwner("@p/z", "user"));
  EXPECT_EQ(lock.Find("@p/z", kA), nullptr);
  // A second removal finds nothing and returns false, so callers can use the result to tell
  // whether the lock changed.
  EXPECT_FALSE(lock.RemoveOwner("@p/z", "user"));

  std::string doc = lock.Encode();
  size_t first = doc.find(kA), second = doc.find(kB);
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(first, second);  // packages by identity, then digest
  // Only the kA entry of @p/s was set with true, so this text can come from no other package.
  EXPECT_NE(doc.find("\"scripts\": {\n        \"declared\": true\n      }"), std::string::npos);
}

TEST(SkillLock, LoadChecksScopeGenerationAndPackages) {
  TempDir dir;
  struct Case {
    std::string text;
    std::string detail;
  } cases[] = {
      {R"({"schema":"zolvane.skill-lock/v1","scope":"project"})",
       "records scope \"project\", want \"global\""},
      {R"({"schema":"zolvane.skill-lock/v1","scope":"global","generation":-1})",
       "invalid generation"},
      {R"({"schema":"zolvane.skill-lock/v1","scope":"global","generation":1.5})",
       "invalid generation"},
      {R"({"schema":"zolvane.skill-lock/v1","scope":"global","generation":"2"})",
       "invalid generation"},
      {R"({"schema":"zolvane.skill-lock/v1","scope":"global","packages":{}})", ""},
  };
  for (const Case& c : cases) {
    WriteFile(dir.Join("state/skill-lock.json"), c.text);
    auto lock = LoadLock(dir.path(), kGlobalLockPath, "global");
    ASSERT_FALSE(lock.ok()) << c.text;
    const Error* rec = errors::As<Error>(lock.error());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Code, "schema.invalid");
    if (!c.detail.empty()) {
      EXPECT_EQ(rec->Detail, c.detail);
    }
    EXPECT_EQ(rec->Path, dir.Join("state/skill-lock.json"));
  }
  WriteFile(
      dir.Join("state/skill-lock.json"),
      R"({"schema":"zolvane.skill-lock/v1","scope":"global","generation":41,"personalKits":{"k":1}})");
  auto lock = LoadLock(dir.path(), kGlobalLockPath, "global");
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(lock->Generation(), 41u);
  // Loaded at 41, written as 42. The unknown member personalKits must survive the same rewrite.
  EXPECT_NE(lock->Encode().find("\"generation\": 42"), std::string::npos);
  EXPECT_NE(lock->Encode().find("\"personalKits\""), std::string::npos);
  // Passing nullopt removes the member, and the true inside the result reports that something
  // changed.
  EXPECT_TRUE(*lock->SetMember("personalKits", std::nullopt));
  EXPECT_EQ(lock->Encode().find("personalKits"), std::string::npos);
  // Members the lock manages itself can't be replaced this way; otherwise a caller could overwrite
  // the package list without going through SetOwner.
  auto refused = lock->SetMember("packages", json::Value::MakeArray());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(errors::As<Error>(refused.error())->Detail, "lock member \"packages\" is not additive");
}

TEST(SkillReceipt, EncodeKeepsUnknownMembersAndFindsAliasByKey) {
  TempDir dir;
  WriteFile(
      dir.Join("r.json"),
      R"({"schema":"zolvane.skill-receipt/v1","later":true,"projections":[{"alias":"MySkill","x":1}]})");
  auto r = LoadReceipt(dir.path(), "r.json");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  const Receipt& receipt = **r;
  // Projection expects an already folded key, so the recorded alias MySkill is found under
  // "myskill".
  EXPECT_NE(receipt.Projection(AliasKey("MySkill")), nullptr);
  EXPECT_NE(receipt.Projection("myskill"), nullptr);
  // Only ASCII letters are lowered here: Ä stays while B becomes b. FoldPath lowers Ä too, so the
  // two keys aren't interchangeable.
  EXPECT_EQ(AliasKey("ÄB"), "Äb");

  // The owners are given with "user" first; the check further down expects "kit:k" ahead of it, so
  // they are sorted on the way to the document.
  Object p = NewProjection("zeta", "sha256:x", "claude-code/vendra-copy-1", "copy",
                           {{"SKILL.md", "100644", std::string(64, 'c')}},
                           {{"user", "@p/s", kB}, {"kit:k", "@p/s", kA}});
  // Passing the old receipt carries its unknown members over. The list holds zeta before MySkill,
  // so the order found below must come from sorting.
  std::string bytes = EncodeReceipt(&receipt, {p, receipt.Projections()[0]}, "claude-code",
                                    "global", "native", "/r", "/r", "posix:dev-0000000000000001:2");
  EXPECT_NE(bytes.find("\"later\": true"), std::string::npos);
  // The target keeps its field order; projections are sorted by alias.
  EXPECT_NE(
      bytes.find("\"target\": {\n    \"runtime\": \"claude-code\",\n    \"scope\": \"global\",\n"
                 "    \"delivery\": \"native\""),
      std::string::npos);
  EXPECT_LT(bytes.find("MySkill"), bytes.find("zeta"));
  EXPECT_LT(bytes.find("\"kit:k\""), bytes.find("\"user\""));
  auto none = LoadReceipt(dir.path(), "missing.json");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // The ID hashes the four parts joined by NUL bytes. The explicit length, 11 + 6 + 6 + 2 letters
  // plus 3 separators = 28, is needed because a plain C string would end at the first NUL.
  EXPECT_EQ(ReceiptID("claude-code", "global", "native", "id"),
            SHA256Hex(std::string("claude-code\0global\0native\0id", 28)));
}

TEST(SkillRoots, WithEntryKeepsRegisteredAtAndTrustsOnlyRecordedBytes) {
  TempDir dir;
  auto roots = LoadRoots(dir.path());
  ASSERT_TRUE(roots.ok());
  std::string lockBytes = "lock bytes";
  std::string first =
      roots->WithEntry("/p", "/p", "posix:dev-0000000000000001:9", "2026-01-01T00:00:00Z",
                       {{"skill-lock.json", SHA256Hex(lockBytes)}});
  WriteFile(dir.Join("state/skill-roots.json"), first);
  auto again = LoadRoots(dir.path());
  ASSERT_TRUE(again.ok());
  // The identity is the same as before, so this updates the entry: the path may change, but the
  // first registration time stays and 2027 is never written.
  std::string second =
      again->WithEntry("/p2", "/p2", "posix:dev-0000000000000001:9", "2027-01-01T00:00:00Z", {});
  EXPECT_NE(second.find("2026-01-01T00:00:00Z"), std::string::npos);
  EXPECT_EQ(second.find("2027"), std::string::npos);
  EXPECT_NE(second.find("\"stateFiles\": []"), std::string::npos);

  // The text returned above did not alter this object, which still holds the first entry's hash.
  // The file was recorded by its short name but is asked for by its path below the root.
  EXPECT_TRUE(again->Trusted("posix:dev-0000000000000001:9", ".zolvane/skill-state/skill-lock.json",
                             lockBytes));
  // Each refusal changes one thing from the trusted call: first the bytes, then a file that was
  // never recorded, then an identity that isn't registered.
  EXPECT_FALSE(again->Trusted("posix:dev-0000000000000001:9",
                              ".zolvane/skill-state/skill-lock.json", "edited by hand"));
  EXPECT_FALSE(again->Trusted("posix:dev-0000000000000001:9",
                              ".zolvane/skill-state/skill-projections/x.json", lockBytes));
  EXPECT_FALSE(again->Trusted("posix:dev-0000000000000001:8",
                              ".zolvane/skill-state/skill-lock.json", lockBytes));
}

TEST(PlanDigest, OrderIndependentAndBindsRootAbsent) {
  PlanBinding a;
  a.Operation = "install";
  a.Scope = "global";
  a.LockGeneration = 3;
  a.LockSha256 = std::string(64, 'd');
  a.Packages = {{"@p/b", kA}, {"@p/a", kB}};
  a.Targets = {{"codex", "/r2", "id2", false, "b", "create", "sha256:1"},
               {"claude-code", "/r1", "id1", false, "a", "create", "sha256:2"}};
  PlanBinding b = a;
  // Same content in the opposite order; the digest must sort both lists itself, or equal plans
  // would not match.
  std::reverse(b.Packages.begin(), b.Packages.end());
  std::reverse(b.Targets.begin(), b.Targets.end());
  std::string da = PlanDigest(a);
  EXPECT_TRUE(da.starts_with("sha256:"));
  EXPECT_EQ(da.size(), 71u);
  EXPECT_EQ(da, PlanDigest(b));
  // After the reversal, index 0 is the claude-code target. One flipped flag must be enough to
  // change the digest.
  b.Targets[0].RootAbsent = true;
  EXPECT_NE(da, PlanDigest(b));
  // Starts again from the first plan, so that the generation is the only difference being tested.
  b = a;
  b.LockGeneration = 4;
  EXPECT_NE(da, PlanDigest(b));
}

}  // namespace
}  // namespace zv::skillstate
