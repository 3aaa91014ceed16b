/*
 * Checks the ownership index kept for each kit: how it is loaded, validated and saved, and how
 * sibling indexes, the write policy's receipt, the native path lists and the search for a live
 * file build on it. The tests work in a temporary tree, feed index JSON or claims to the shared
 * functions along with a member descriptor, and compare results, often down to the exact message
 * or bytes. Running the same functions for OpenCode, Grok and dsh pins down where their rules
 * differ.
 */
#include "adapters/writefamily/ownership.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/dsh/writepolicy.h"
#include "adapters/grok/writepolicy.h"
#include "adapters/opencode/fixture.h"
#include "adapters/opencode/writepolicy.h"
#include "base/strutil/strutil.h"

namespace zv::opencode {

// The write-policy family OpenCode builds on.
using namespace ::zv::writefamily;
namespace {

using testing::Bg;
using testing::Get;
using testing::Put;

// The descriptor passed to a shared function selects the index file name, the prefix of error
// messages and the member's own validation rules.
const Member& kOC = OpenCodeMember();
const Member& kGrok = grok::GrokMember();
const Member& kDSH = dsh::DshMember();

// Two distinct well-formed hashes, 64 lower-case hex digits each, so a test can tell which one was
// matched or kept.
const std::string kH1(64, 'a');
const std::string kH2(64, 'b');

// Gives each test its own temporary tree, with root_ as the folder of the kit named "kit" and
// adapters_ as its parent, where sibling kits go.
class FamilyOwnership : public ::testing::Test {
 protected:
  // Computes paths only. No folder is made here, because the missing-index test expects root_ not
  // to exist after a load.
  void SetUp() override {
    adapters_ = dir_.path() + "/.zolvane/adapters/opencode";
    root_ = adapters_ + "/kit";
  }
  // Builds one claim object without escaping anything. The extra text is pasted after the class
  // member, so it has to start with its own comma.
  std::string Claim(const std::string& path, const std::string& sha, const std::string& extra = "",
                    const std::string& kit = "kit", const std::string& cls = "native") {
    return "{\"path\": \"" + path + "\", \"sha256\": \"" + sha +
           "\", \"kind\": \"skill\", \"kit\": \"" + kit + "\", \"class\": \"" + cls + "\"" + extra +
           "}";
  }
  // Wraps comma-joined Claim results in an index. The kit given here is the header's and may
  // differ from the folder's name, which is how tests make an index invalid.
  std::string Doc(const std::string& claims, const std::string& kit = "kit", int version = 1) {
    return "{\"version\": " + std::to_string(version) + ", \"kit\": \"" + kit +
           "\", \"claims\": [" + claims + "]}";
  }
  zv::testing::TempDir dir_;
  std::string adapters_, root_;
};

TEST_F(FamilyOwnership, MissingIndexIsFreshAndSavesNullClaims) {
  auto idx = LoadOwnership(kOC, root_, "kit");
  ASSERT_TRUE(idx.ok()) << idx.error().Message();
  EXPECT_EQ(idx->version, 1);
  EXPECT_EQ(idx->kit, "kit");
  EXPECT_TRUE(idx->claims.empty());
  // Loading leaves the disk alone; the folder first appears with the save below.
  EXPECT_FALSE(testing::Exists(root_));
  // A save returns an error value that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(SaveOwnership(Bg(), kOC, root_, *idx));
  EXPECT_EQ(Get(root_ + "/opencode-ownership.json"),
            "{\n  \"version\": 1,\n  \"kit\": \"kit\",\n  \"claims\": null\n}\n");
}

TEST_F(FamilyOwnership, SaveSortsByPathBytesAndLoadsBack) {
  OwnershipIndex idx = FreshIndex("kit");
  OwnershipClaim b{"/p/b<x>", kH1, "skill", "kit", "native"};
  // The last three values are the recovery state: pending, the previous hash, and whether the
  // previous content was owned.
  OwnershipClaim a{"/p/a", kH2, "skill", "kit", "native", true, kH1, true};
  // 'Z' is byte 0x5A and 'a' is 0x61, so this path sorts first; an order that ignored case would
  // put it last.
  OwnershipClaim upper{"/p/Z", kH1, "agents_md", "kit", "native"};
  upper.sectionSHA256 = kH2;
  idx.Append(b);
  idx.Append(a);
  idx.Append(upper);
  ASSERT_FALSE(SaveOwnership(Bg(), kOC, root_, idx));
  const std::string text = Get(root_ + "/opencode-ownership.json");
  EXPECT_LT(text.find("/p/Z"), text.find("/p/a"));
  EXPECT_NE(text.find("\"/p/b\\u003cx\\u003e\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"pending\": true,\n      \"previous_sha256\": \"" + kH1 +
                      "\",\n      \"previous_owned\": true"),
            std::string::npos)
      << text;
  auto back = LoadOwnership(kOC, root_, "kit");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Appended as b, a, upper, the claims come back as upper, a, b.
  EXPECT_EQ(back->claims, (std::vector<OwnershipClaim>{upper, a, b}));
}

TEST_F(FamilyOwnership, InvalidIndexes) {
  // This path is already in normal form. The conflict row spells it again as root_/y/../x with
  // another hash, and the message names the normalized path.
  const std::string p = root_ + "/x";
  // Each row gives a document and the full message its load must produce. Recovery fields are
  // allowed only on a pending claim, previous_owned needs a previous hash, and a section hash is
  // refused on a skill claim. The class rules_block is invalid for OpenCode but known to dsh,
  // whose row therefore gets as far as the separator check.
  struct Case {
    std::string doc, want;
    Member m = kOC;
  } cases[] = {
      {"null", "opencode: invalid ownership index for kit \"kit\""},
      {Doc("", "kit", 2), "opencode: invalid ownership index for kit \"kit\""},
      {Doc("", "other"), "opencode: invalid ownership index for kit \"kit\""},
      {Doc(Claim("rel/x", kH1)), "opencode: invalid ownership claim for \"rel/x\""},
      {Doc(Claim(p, std::string(63, 'a'))), "opencode: invalid ownership claim for \"" + p + "\""},
      {Doc(Claim(p, std::string(64, 'A'))), "opencode: invalid ownership claim for \"" + p + "\""},
      {Doc(Claim(p, kH1, "", "kit", "rules_block")),
       "opencode: invalid ownership claim for \"" + p + "\""},
      {Doc(Claim(p, kH1, ", \"previous_owned\": true")),
       "opencode: finalized ownership claim retains recovery state for \"" + p + "\""},
      {Doc(Claim(p, kH1, ", \"pending\": true, \"previous_owned\": true")),
       "opencode: previous ownership for \"" + p + "\" has no hash"},
      {Doc(Claim(p, kH1, ", \"pending\": true, \"previous_sha256\": \"zz\"")),
       "opencode: invalid previous ownership hash for \"" + p + "\""},
      {Doc(Claim(p, kH1, ", \"section_sha256\": \"" + kH2 + "\"")),
       "opencode: invalid AGENTS.md section hash for \"" + p + "\""},
      {Doc(Claim(p, kH1) + "," + Claim(root_ + "/y/../x", kH2)),
       "opencode: conflicting ownership claims for \"" + p + "\""},
      {Doc(Claim(p, kH1, ", \"separator\": \" \"", "kit", "rules_block")),
       "dsh: invalid rules separator for \"" + p + "\"", kDSH},
  };
  for (const Case& c : cases) {
    // The file name comes from the row's member, so the dsh row is written to and read from its
    // own index.
    Put(root_ + "/" + c.m.OwnershipFileName(), c.doc);
    auto got = LoadOwnership(c.m, root_, "kit");
    ASSERT_FALSE(got.ok()) << c.doc;
    EXPECT_EQ(got.error().Message(), c.want) << c.doc;
  }
  // A version of the wrong JSON type fails while parsing, before the validation above. Only the
  // prefix is compared, as the rest is the parser's wording.
  Put(root_ + "/opencode-ownership.json", "{\"version\": \"1\"}");
  auto parse = LoadOwnership(kOC, root_, "kit");
  ASSERT_FALSE(parse.ok());
  EXPECT_TRUE(strutil::HasPrefix(parse.error().Message(), "opencode: parse ownership index: "));
}

TEST_F(FamilyOwnership, CaseOfHashesAndMemberNames) {
  const std::string p = root_ + "/x";
  // Member names match without regard to case; Grok accepts upper-case hex.
  Put(root_ + "/grok-ownership.json",
      "{\"Version\": 1, \"KIT\": \"kit\", \"claims\": [" + Claim(p, std::string(64, 'A')) + "," +
          Claim(root_ + "/y/../x", std::string(64, 'A')) + "]}");
  auto got = LoadOwnership(kGrok, root_, "kit");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Both claims normalize to one path with one hash. That is no conflict, and the two entries are
  // kept rather than merged.
  ASSERT_EQ(got->claims.size(), 2u);
  EXPECT_EQ(got->claims[1].path, p);
}

TEST_F(FamilyOwnership, OpenCodeSiblingsSkipBrokenIndexesAndPendingClaims) {
  const std::string a = adapters_ + "/alpha";
  const std::string b = adapters_ + "/beta";
  const std::string c = adapters_ + "/gamma";
  Put(a + "/opencode-ownership.json", Doc(Claim("/x/settled", kH1, "", "alpha") + "," +
                                              Claim("/x/pending", kH1, ", \"pending\": true",
                                                    "alpha"),
                                          "alpha"));
  // The header names another kit than the folder, so this index is invalid and OpenCode leaves
  // beta out.
  Put(b + "/opencode-ownership.json", Doc("", "not-beta"));
  std::filesystem::create_directories(c);
  Put(adapters_ + "/delta", "a file, not a kit folder");
  // The kit's own index lies among the siblings but must not be counted as one.
  Put(root_ + "/opencode-ownership.json", Doc(Claim("/x/own", kH1)));
  auto sib = LoadSiblingClaims(kOC, root_);
  ASSERT_TRUE(sib.ok()) << sib.error().Message();
  EXPECT_EQ(sib->byKit.size(), 2u);  // alpha and the index-less gamma
  EXPECT_TRUE(sib->Has("/x/settled", kH1));
  // A match needs both path and hash.
  EXPECT_FALSE(sib->Has("/x/settled", kH2));
  EXPECT_FALSE(sib->Has("/x/pending", kH1));
  EXPECT_FALSE(sib->Has("/x/own", kH1));
}

TEST_F(FamilyOwnership, GrokSiblingsFailOnBrokenIndexesAndKeepRecoveringEntries) {
  const std::string gadapters = dir_.path() + "/.zolvane/adapters/grok";
  const std::string groot = gadapters + "/kit";
  // An interrupted change from kH1 to kH2: the new hash is in sha256 and the earlier, owned one in
  // previous_sha256.
  const std::string recovering =
      Claim("/x/f", kH2, ", \"pending\": true, \"previous_sha256\": \"" + kH1 +
                             "\", \"previous_owned\": true",
            "alpha");
  Put(gadapters + "/alpha/grok-ownership.json", Doc(recovering, "alpha"));
  Put(gadapters + "/beta/grok-ownership.json", Doc(Claim("/x/f", kH1, "", "beta"), "beta"));
  auto sib = LoadSiblingClaims(kGrok, groot);
  ASSERT_TRUE(sib.ok()) << sib.error().Message();
  // Recovery is looked up by the previous hash, so kH1 is found and the new kH2 is not.
  EXPECT_TRUE(sib->Recovering("/x/f", kH1));
  EXPECT_FALSE(sib->Recovering("/x/f", kH2));
  // Alpha's previous hash and beta's settled claim both fit kH1; alpha's entry is the one
  // returned.
  ASSERT_NE(sib->Lookup("/x/f", kH1), nullptr);
  EXPECT_EQ(sib->Lookup("/x/f", kH1)->kit, "alpha");

  // The kind of mismatch OpenCode skips makes the whole load fail for Grok, with the sibling's
  // folder name put before the inner message.
  Put(gadapters + "/broken/grok-ownership.json", Doc("", "someone-else"));
  auto failed = LoadSiblingClaims(kGrok, groot);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(),
            "grok: sibling \"broken\" ownership: grok: invalid ownership index for kit \"broken\"");
}

TEST_F(FamilyOwnership, GrokPolicyChecksPriorClaimPaths) {
  const std::string base = dir_.path() + "/project";
  const std::string native = base + "/.grok";
  const std::string groot = base + "/.zolvane/adapters/grok/kit";
  // The claimed file is inside the project but outside its .grok folder, which is what Grok
  // refuses.
  Put(groot + "/grok-ownership.json", Doc(Claim(base + "/elsewhere.md", kH1)));
  framework::EmitRequest req;
  auto kit = std::make_shared<kitloader::Kit>();
  kit->Name = "kit";
  req.Kit = kit;
  auto wp = NewWritePolicy(kGrok, groot, base, native, req);
  ASSERT_FALSE(wp.ok());
  EXPECT_EQ(wp.error().Message(), "grok: prior ownership claim: indexed native path \"" + base +
                                      "/elsewhere.md\" escapes \"" + native + "\"");
  // OpenCode does not check prior claim paths when the policy is made.
  Put(root_ + "/opencode-ownership.json", Doc(Claim(base + "/elsewhere.md", kH1)));
  auto oc = NewWritePolicy(kOC, root_, base, base + "/.opencode", req);
  ASSERT_TRUE(oc.ok()) << oc.error().Message();
  // The loaded claim goes into prior and also starts off the receipt, while next begins empty.
  EXPECT_EQ(oc->prior.size(), 1u);
  EXPECT_TRUE(oc->next.claims.empty());
  EXPECT_EQ(oc->receipt.claims.size(), 1u);
}

// The receipt merges each claim into the first claim for its path, also
// after a save has reordered the list, and settles it in place.
TEST_F(FamilyOwnership, ReceiptMergesByPathAcrossSaves) {
  const std::string base = dir_.path() + "/project";
  const std::string a = base + "/.opencode/skills/a.md";
  const std::string z = base + "/.opencode/skills/z.md";
  // Loaded out of order, with a repeated claim for one path.
  Put(root_ + "/opencode-ownership.json",
      Doc(Claim(z, kH1) + ", " + Claim(a, kH1) + ", " + Claim(a, kH1)));
  framework::EmitRequest req;
  auto kit = std::make_shared<kitloader::Kit>();
  kit->Name = "kit";
  req.Kit = kit;
  auto wp = NewWritePolicy(kOC, root_, base, base + "/.opencode", req);
  ASSERT_TRUE(wp.ok()) << wp.error().Message();
  // A pending change of z from kH1 to kH2.
  OwnershipClaim pending{z, kH2, "skill", "kit", "native", true, kH1, true};
  wp->MergeIntoReceipt(pending);
  ASSERT_EQ(wp->receipt.claims.size(), 3u);
  // Loading keeps the file's order z, a, a, so z is still first and is replaced there.
  EXPECT_EQ(wp->receipt.claims[0], pending);
  ASSERT_FALSE(wp->SaveReceipt(Bg()));  // sorts: a, a, z
  ASSERT_EQ(wp->receipt.claims.size(), 3u);
  EXPECT_EQ(wp->receipt.claims[2].path, z);
  // The save moved z from position 0 to 2, so settling has to find it by path at its new place.
  wp->SettleInReceipt(OwnershipClaim{z, kH2, "skill", "kit", "native"});
  OwnershipClaim fresh{base + "/.opencode/skills/m.md", kH2, "skill", "kit", "native", true};
  wp->MergeIntoReceipt(fresh);
  wp->MergeIntoReceipt(OwnershipClaim{a, kH1, "skill", "kit", "native", true, kH2, true});
  // Only m.md is new: three claims plus one. The change to a went into the first of its two
  // entries.
  ASSERT_EQ(wp->receipt.claims.size(), 4u);
  EXPECT_TRUE(wp->receipt.claims[0].pending);  // the first claim for a
  EXPECT_FALSE(wp->receipt.claims[1].pending);
  EXPECT_EQ(wp->receipt.claims[2], (OwnershipClaim{z, kH2, "skill", "kit", "native"}));
  EXPECT_EQ(wp->receipt.claims[3], fresh);
  ASSERT_FALSE(wp->SaveReceipt(Bg()));
  auto saved = LoadOwnership(kOC, root_, "kit");
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  ASSERT_EQ(saved->claims.size(), 4u);
  // Sorted again, the order is a, a, m, z.
  EXPECT_EQ(saved->claims[2], fresh);
  EXPECT_FALSE(saved->claims[3].pending);
}

TEST_F(FamilyOwnership, NativeIndexesListSettledNativeClaims) {
  OwnershipIndex idx = FreshIndex("kit");
  idx.Append({"/p/b", kH1, "skill", "kit", "native"});
  idx.Append({"/p/A", kH2, "agent", "kit", "native"});
  // Pending, agents_md and sidecar claims are the three that OpenCode's lists must leave out.
  idx.Append({"/p/pending", kH1, "skill", "kit", "native", true});
  idx.Append({"/p/AGENTS.md", kH1, "agents_md", "kit", "native"});
  idx.Append({"/l/sidecars/x", kH1, "scripts", "kit", "sidecar"});
  auto paths = WriteNativeOwnershipIndexes(Bg(), kOC, root_, idx);
  ASSERT_TRUE(paths.ok()) << paths.error().Message();
  EXPECT_EQ(*paths, (std::vector<std::string>{root_ + "/.zolvane/native-skill-paths.json",
                                              root_ + "/.zolvane/native-skill-hashes.json"}));
  EXPECT_EQ(Get((*paths)[0]), "[\n  \"/p/A\",\n  \"/p/b\"\n]\n");
  EXPECT_EQ(Get((*paths)[1]),
            "{\n  \"/p/A\": \"" + kH2 + "\",\n  \"/p/b\": \"" + kH1 + "\"\n}\n");
  // Grok keeps AGENTS.md-like claims of any kind.
  auto grok = WriteNativeOwnershipIndexes(Bg(), kGrok, dir_.path() + "/g", idx);
  ASSERT_TRUE(grok.ok()) << grok.error().Message();
  EXPECT_NE(Get((*grok)[0]).find("/p/AGENTS.md"), std::string::npos);

  // Empty lists are written as [] and {}, unlike the null claims of the ownership index, and
  // replace the earlier contents.
  auto empty = WriteNativeOwnershipIndexes(Bg(), kOC, root_, FreshIndex("kit"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(Get((*empty)[0]), "[]\n");
  EXPECT_EQ(Get((*empty)[1]), "{}\n");
}

TEST_F(FamilyOwnership, LiveOwnedFileIsTheFirstUnchangedRegularFile) {
  const std::string files = dir_.path() + "/files";
  Put(files + "/edited", "changed");
  Put(files + "/live", "live");
  Put(files + "/also-live", "also");
  Put(files + "/target", "live");
  // The target's bytes match the claimed hash, so only being a symlink rules this path out.
  ASSERT_EQ(::symlink((files + "/target").c_str(), (files + "/linked").c_str()), 0);
  OwnershipIndex idx = FreshIndex("kit");
  idx.Append({files + "/AGENTS.md", HashBytes("x"), "agents_md", "kit", "native"});
  idx.Append({files + "/gone", HashBytes("gone"), "skill", "kit", "native"});
  idx.Append({files + "/linked", HashBytes("live"), "skill", "kit", "native"});
  idx.Append({files + "/edited", HashBytes("original"), "skill", "kit", "native"});
  idx.Append({files + "/live", HashBytes("live"), "skill", "kit", "native"});
  idx.Append({files + "/zz-also-live", HashBytes("also"), "skill", "kit", "native"});
  Put(files + "/AGENTS.md", "x");
  // Saving sorts the claims, so AGENTS.md, edited, gone and linked all come before live. They are
  // passed over for their kind, changed content, absence and file type in turn.
  ASSERT_FALSE(SaveOwnership(Bg(), kOC, root_, idx));
  auto live = LiveOwnedFile(kOC, root_, "kit");
  ASSERT_TRUE(live.ok()) << live.error().Message();
  EXPECT_EQ(*live, files + "/live");
  // No index means no owned file: an empty path, not an error.
  auto none = LiveOwnedFile(kOC, dir_.path() + "/no-index", "kit");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  // Hashes are compared with regard to case, so the right digest in upper case does not match.
  EXPECT_FALSE(*RegularFileHasHash(files + "/live", strutil::ToUpper(HashBytes("live"))));
}

}  // namespace
}  // namespace zv::opencode
