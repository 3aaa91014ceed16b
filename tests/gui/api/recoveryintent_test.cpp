/*
 * Checks the record that lets a kit operation be picked up again: how it is written, read back,
 * validated and cleared under the state folder of one home. Valid builds a record that passes, and
 * the tests then spoil one thing at a time, in the record or in the file on disk, and compare the
 * exact refusal. Reading is stricter than writing, since a record for another home can be written
 * but not read back.
 */
#include "gui/api/recoveryintent.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/testenv.h"

namespace zv::api {
namespace {

// The paths come from the given home because validation compares them with it; a record built for
// one ScopedHome is refused in another.
KitRecoveryIntent Valid(const testing::ScopedHome& home) {
  KitRecoveryIntent in;
  in.ID = "0123456789abcdef01234567";
  in.Kind = "install";
  RemoteKitActivationDTO r;
  r.KitID = "alpha";
  r.Target = "codex";
  in.Requests = {r};
  in.KitIDs = {"alpha"};
  in.FromVersion = "1.0.0";
  in.RequiredVersion = "1.1.0";
  in.TargetVersion = "1.2.0";
  in.HomeDir = home.home();
  in.ZolvaneHome = home.zolvane_home();
  in.State = "awaiting_restart";
  in.CreatedAt = in.UpdatedAt = std::chrono::system_clock::now();
  return in;
}

// An empty string stands for a successful read, so success and refusal can be compared in one
// expression.
std::string ErrorOf(const std::string& zv) {
  auto r = ReadKitRecoveryIntent(zv);
  return r.ok() ? "" : r.error().Message();
}

TEST(RecoveryIntent, RoundTripsPrivately) {
  testing::ScopedHome home;
  const std::string zv = home.zolvane_home();
  auto none = ReadKitRecoveryIntent(zv);
  ASSERT_TRUE(none.ok());
  // No file is not an error: the result is ok and the flag in second is false.
  EXPECT_FALSE(none->second);
  KitRecoveryIntent in = Valid(home);
  ASSERT_TRUE(WriteKitRecoveryIntent(zv, in).ok());
  auto back = ReadKitRecoveryIntent(zv);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_TRUE(back->second);
  // Both sides are compared as JSON, so times only have to agree in the form that is stored.
  EXPECT_EQ(json::Compact(IntentToJSON(back->first)), json::Compact(IntentToJSON(in)));
  struct stat file{}, dir{};
  ASSERT_EQ(::stat(RecoveryIntentPath(zv).c_str(), &file), 0);
  ASSERT_EQ(::stat((zv + "/state").c_str(), &dir), 0);
  // The mask drops the file type bits and leaves the permissions: owner only, for the file and for
  // its folder.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  std::string text = testing::ReadFile(RecoveryIntentPath(zv));
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": 1,\n  \"id\": "));
  EXPECT_NE(text.back(), '\n');
  ASSERT_TRUE(ClearKitRecoveryIntent(zv).ok());
  // Clearing again with no file left must also succeed.
  EXPECT_TRUE(ClearKitRecoveryIntent(zv).ok());
  EXPECT_FALSE(ReadKitRecoveryIntent(zv)->second);
}

TEST(RecoveryIntent, RefusesLinksForeignHomesAndOversizedFiles) {
  testing::ScopedHome home;
  const std::string zv = home.zolvane_home();
  const std::string path = RecoveryIntentPath(zv);
  ASSERT_TRUE(WriteKitRecoveryIntent(zv, Valid(home)).ok());
  // The link points at a record that was valid a moment ago, so the refusal can only be about the
  // link itself.
  std::filesystem::rename(path, zv + "/state/real.json");
  std::filesystem::create_symlink(zv + "/state/real.json", path);
  EXPECT_EQ(ErrorOf(zv), "kit recovery: intent is not a regular file");
  std::filesystem::remove(path);

  KitRecoveryIntent other = Valid(home);
  other.ZolvaneHome = "/another/.zolvane";
  // Write accepts the foreign home; the mismatch shows up when the record is read.
  ASSERT_TRUE(WriteKitRecoveryIntent(zv, other).ok());
  EXPECT_EQ(ErrorOf(zv), "kit recovery: intent belongs to another Zolvane home");
  other = Valid(home);
  other.HomeDir = "/home/someone-else";
  ASSERT_TRUE(WriteKitRecoveryIntent(zv, other).ok());
  EXPECT_EQ(ErrorOf(zv), "kit recovery: intent belongs to another user");

  // A valid record padded with white space to the byte: 65,536 reads, one
  // more is refused.
  std::string body = json::Compact(IntentToJSON(Valid(home)));
  for (size_t size : {kRecoveryIntentLimit, kRecoveryIntentLimit + 1}) {
    // The subtraction is unsigned, so the compact record must be shorter than the limit or the
    // padding length would wrap.
    std::string padded = body + std::string(size - body.size(), ' ');
    testing::WriteFile(path, padded);
    EXPECT_EQ(ErrorOf(zv), size == kRecoveryIntentLimit
                               ? ""
                               : "kit recovery: intent exceeds 65536 bytes");
  }
  KitRecoveryIntent huge = Valid(home);
  // The error text alone fills the limit, so the JSON around it pushes the record over.
  huge.LastError = std::string(kRecoveryIntentLimit, 'x');
  const std::string before = testing::ReadFile(path);
  EXPECT_EQ(WriteKitRecoveryIntent(zv, huge).Message(), "kit recovery: intent exceeds 65536 bytes");
  // A refused write must leave the earlier file as it was, here the padded one from the last pass
  // of the loop.
  EXPECT_EQ(testing::ReadFile(path), before);
}

TEST(RecoveryIntent, ValidationRules) {
  testing::ScopedHome home;
  const std::string zv = home.zolvane_home();
  struct Case {
    std::function<void(KitRecoveryIntent&)> change;
    std::string want;
  } cases[] = {
      {[](KitRecoveryIntent& in) { in.Schema = 2; }, "kit recovery: unsupported intent schema 2"},
      {[](KitRecoveryIntent& in) { in.ID = "  "; }, "kit recovery: intent is incomplete"},
      {[](KitRecoveryIntent& in) { in.KitIDs.clear(); }, "kit recovery: intent is incomplete"},
      {[](KitRecoveryIntent& in) { in.Requests.resize(17, in.Requests[0]); },
       "kit recovery: intent has 17 kit requests"},
      {[](KitRecoveryIntent& in) { in.Kind = "update_plan"; },
       "kit recovery: update intent has no plan request"},
      {[](KitRecoveryIntent& in) { in.Kind = "repair"; }, "kit recovery: unknown intent kind \"repair\""},
      {[](KitRecoveryIntent& in) { in.State = "paused"; },
       "kit recovery: unknown intent state \"paused\""},
      {[](KitRecoveryIntent& in) { in.ZolvaneHome = ""; },
       "kit recovery: intent belongs to another Zolvane home"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh valid record, so changes do not add up. Setting Kind to
    // "update_plan" is enough for its error because the base record carries no plan request.
    KitRecoveryIntent in = Valid(home);
    c.change(in);
    EXPECT_EQ(in.Validate(zv).Message(), c.want);
  }
  // Letter case and a trailing separator still name the same home.
  KitRecoveryIntent in = Valid(home);
  in.ZolvaneHome = zv + "/";
  EXPECT_TRUE(in.Validate(zv).ok());
  // Dropping "/./" and the last slash and ignoring case makes both sides /users/a/.zolvane.
  EXPECT_TRUE(SameCleanPath("/Users/A/.zolvane", "/users/a/./.zolvane/"));
  // A blank path matches nothing, not even itself, so an unset home cannot pass as equal.
  EXPECT_FALSE(SameCleanPath(" ", " "));
}

TEST(RecoveryIntent, UnknownMembersAreDroppedAndIDsAreFresh) {
  testing::ScopedHome home;
  const std::string zv = home.zolvane_home();
  json::Value doc = IntentToJSON(Valid(home));
  doc.as_object().Set("extra", "kept?");
  testing::WriteFile(RecoveryIntentPath(zv), json::Compact(doc));
  auto r = ReadKitRecoveryIntent(zv);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Reading tolerates the extra member; it disappears from disk only when the record is written
  // again.
  ASSERT_TRUE(WriteKitRecoveryIntent(zv, r->first).ok());
  EXPECT_EQ(testing::ReadFile(RecoveryIntentPath(zv)).find("extra"), std::string::npos);
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    std::string id = *NewKitRecoveryIntentID();
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.insert(id);
  }
  // The set drops duplicates, so a size of two proves that the two ids differ.
  EXPECT_EQ(ids.size(), 2u);
}

}  // namespace
}  // namespace zv::api
